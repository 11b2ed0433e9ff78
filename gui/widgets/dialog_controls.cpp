/*
 * Rewrites style bits of a live window and has Windows work out its frame anew.
 */
#include "gui/widgets/dialog_controls.h"

#include "win32/user32.h"

namespace SmartWin {

namespace private_ {

void changeStyle(HWND hwnd, DWORD bits, bool add) {
  const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
  const bool allSet = (style & bits) == bits;
  if (add == allSet) return;
  const DWORD changed = add ? (style | bits) : (style & ~bits);
  SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(changed));
  // Windows caches frame data, so a new style shows only after SWP_FRAMECHANGED; the other flags
  // keep position, size and z-order.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
}

}  // namespace private_

}  // namespace SmartWin
