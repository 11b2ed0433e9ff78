// What a create operation hands to CreateWindowExA. Callers copy a widget's
// defaults, change fields and pass the copy.
#pragma once

#include <string>

#include "gui/widgets/font.h"
#include "win32/user32.h"

namespace SmartWin {

struct CreationParams {
  DWORD style = WS_VISIBLE;
  DWORD exStyle = 0;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  int width = CW_USEDEFAULT;
  int height = CW_USEDEFAULT;
  std::string caption;
  std::string className;
  int menuOrId = -1;  // -1: the widget's own id

  virtual ~CreationParams() = default;
};

struct WindowCreationParams : CreationParams {
  HICON icon = nullptr;
  HBRUSH background = nullptr;
  std::string menuName;  // empty: no class menu
  HCURSOR cursor = nullptr;
};

struct ControlCreationParams : CreationParams {
  FontPtr font;
};

}  // namespace SmartWin
