#include "gui/widgets/controls.h"

namespace SmartWin::private_ {

std::string lfToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

FontPtr defaultGuiFont() {
  static const FontPtr font = Font::stock(DEFAULT_GUI_FONT);
  return font;
}

}  // namespace SmartWin::private_
