// Plain text on the system clipboard.
#pragma once

#include <string>

namespace SmartWin {

class Widget;

class ClipBoard {
 public:
  // Replaces the clipboard's contents with the text, owned by `owner`'s
  // window. Throws xCeption when the clipboard cannot be opened or the
  // memory for the text cannot be had; the clipboard is left closed.
  static void setText(const std::string& text, const Widget* owner);

  // Whether the clipboard holds plain text.
  static bool hasText();

  // The clipboard's plain text (empty when there is none); throws xCeption
  // when the clipboard cannot be opened.
  static std::string getText(const Widget* owner);
};

}  // namespace SmartWin
