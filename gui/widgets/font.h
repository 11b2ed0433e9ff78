// A font handle shared between the widgets that show it. Fonts made here are
// deleted with the last owner; stock fonts belong to the system.
#pragma once

#include <memory>
#include <string>

#include "win32/user32.h"

namespace SmartWin {

class Font {
 public:
  // A stock object such as ANSI_FIXED_FONT or DEFAULT_GUI_FONT.
  static std::shared_ptr<Font> stock(int which);

  Font(const std::string& faceName, int height, int width, int weight, int charSet, bool italic, bool underline,
       bool strikeOut, int escapement = 0, int orientation = 0, int outPrecision = 0, int clipPrecision = 0,
       int quality = 0, int pitchAndFamily = 0);
  Font(HFONT font, bool owned);
  ~Font();

  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  HFONT handle() const { return itsHandle; }

 private:
  HFONT itsHandle;
  bool itsOwned;
};

using FontPtr = std::shared_ptr<Font>;

}  // namespace SmartWin
