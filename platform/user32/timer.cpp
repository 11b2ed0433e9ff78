// Timers: a QTimer each, delivering WM_TIMER from Qt's loop.
#include <QTimer>

#include <algorithm>
#include <map>

#include "internal.h"

using namespace qv::ui::detail;

namespace {

struct Timers {
  std::map<std::pair<HWND, UINT_PTR>, std::unique_ptr<QTimer>> live;
  UINT_PTR nextId = 0x7F00;  // for timers without a window
};

Timers& timers() {
  static Timers t;
  return t;
}

}  // namespace

extern "C" {

UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  ensureInit();
  if (hwnd && !find(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!hwnd) id = ++timers().nextId;
  auto key = std::make_pair(hwnd, id);
  auto& slot = timers().live[key];
  if (!slot) slot = std::make_unique<QTimer>();
  QTimer* t = slot.get();
  t->disconnect();
  // Win32 never waits less than about 10 ms.
  t->setInterval(static_cast<int>(std::clamp<UINT>(elapse, 10, 0x7FFFFFFF)));
  QObject::connect(t, &QTimer::timeout, t, [hwnd, id, proc] {
    if (hwnd && !find(hwnd)) {
      KillTimer(hwnd, id);
      return;
    }
    guard([=] {
      if (proc)
        proc(hwnd, WM_TIMER, id, GetTickCount());
      else
        SendMessageA(hwnd, WM_TIMER, id, 0);
    });
  });
  t->start();
  return hwnd ? (id ? id : 1) : id;
}

BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
  auto& live = timers().live;
  auto it = live.find(std::make_pair(hwnd, id));
  if (it == live.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A killed timer never fires again, even when already due in this pass of
  // the loop; it may be called from the timer's own signal, so Qt deletes it.
  it->second->stop();
  it->second->disconnect();
  it->second.release()->deleteLater();
  live.erase(it);
  return TRUE;
}

}  // extern "C"
