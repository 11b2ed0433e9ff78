// Forgets a quit message left behind by a window destroyed in an earlier
// test, so that the next loop runs until its own quit.
#pragma once

#include "win32/user32.h"

inline void drainQuit() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}
