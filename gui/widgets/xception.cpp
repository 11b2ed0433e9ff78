/*
 * Builds the toolkit's exceptions with a given error code or the thread's last one.
 */
#include "gui/widgets/xception.h"

#include "win32/kernel32.h"

namespace SmartWin {

xCeption::xCeption(const std::string& text) : itsText(text), itsErrorCode(GetLastError()) {}

xCeption::xCeption(const std::string& text, unsigned long errorCode) : itsText(text), itsErrorCode(errorCode) {}

}  // namespace SmartWin
