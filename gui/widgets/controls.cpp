#include "gui/widgets/controls.h"

namespace SmartWin::private_ {

// A LF that already ends a CR LF is left as it is: one line end each.
std::string lfToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

FontPtr defaultGuiFont() {
  static const FontPtr font = Font::stock(DEFAULT_GUI_FONT);
  return font;
}

}  // namespace SmartWin::private_
