#include "gui/widgets/clipboard.h"

#include <cstring>

#include "gui/widgets/widget.h"
#include "gui/widgets/xception.h"
#include "win32/user32.h"

namespace SmartWin {

namespace {

HWND windowOf(const Widget* owner) { return owner ? owner->handle() : nullptr; }

void open(const Widget* owner) {
  if (!OpenClipboard(windowOf(owner))) throw xCeption("Couldn't open the clipboard");
}

}  // namespace

void ClipBoard::setText(const std::string& text, const Widget* owner) {
  // A NUL would end the text for every reader; store what precedes it.
  const std::size_t length = strnlen(text.c_str(), text.size());
  open(owner);
  HLOCAL block = LocalAlloc(LMEM_FIXED, length + 1);
  if (!block) {
    CloseClipboard();
    throw xCeption("Couldn't allocate memory to hold clipboard data");
  }
  std::memcpy(block, text.data(), length);
  static_cast<char*>(block)[length] = '\0';
  EmptyClipboard();
  if (!SetClipboardData(CF_TEXT, block)) {
    // Not taken: the block is still ours.
    const DWORD error = GetLastError();
    LocalFree(block);
    CloseClipboard();
    throw xCeption("Couldn't set clipboard data", error);
  }
  CloseClipboard();
}

bool ClipBoard::hasText() { return IsClipboardFormatAvailable(CF_TEXT) != FALSE; }

std::string ClipBoard::getText(const Widget* owner) {
  open(owner);
  std::string text;
  if (HANDLE block = GetClipboardData(CF_TEXT)) {
    // Read no further than the block, whether or not it holds a NUL.
    const auto* p = static_cast<const char*>(block);
    text.assign(p, strnlen(p, LocalSize(block)));
  }
  CloseClipboard();
  return text;
}

}  // namespace SmartWin
