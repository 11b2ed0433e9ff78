// Shared set-up of the window-layer tests: one QApplication on the
// offscreen platform, and a window class whose procedure records messages.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qv/ui.h"
#include "win32/kernel32.h"
#include "win32/user32.h"

namespace h6test {

// Starts Qt once per process and gives tests windows whose messages can be inspected.
// Fixture::SetUp calls startQt and then empties the shared Recorder; windows of testClass() run
// recordingProc, which logs a message, offers it to the hook and otherwise passes it to
// DefWindowProcA. The environment must be set before initApplication, because Qt picks its
// platform when the application is created.
inline void startQt() {
  if (QCoreApplication::instance()) return;
  // Run directly (not through CTest): the same offscreen screen.
  if (!std::getenv("QT_QPA_PLATFORM")) {
    std::string platform = std::string("offscreen:configfile=") + QV_SOURCE_DIR + "/tests/gui_support/offscreen.json";
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  }
  setenv("QV_UI_SCRIPTED_DIALOGS", "1", 1);
  // Static because Qt keeps references to argc and argv for the application's lifetime.
  static int argc = 1;
  static char name[] = "qv_user32_tests";
  static char* argv[] = {name, nullptr};
  qv::ui::initApplication(argc, argv);
}

struct Msg {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// What the recording procedure saw, and an optional override per test.
struct Recorder {
  std::vector<Msg> log;
  // Returning true ends the handling, and the last argument becomes the procedure's result.
  std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)> hook;
  std::vector<UINT> keep;  // messages worth logging; empty: all
};

inline Recorder& rec() {
  static Recorder r;
  return r;
}

inline LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Recorder& r = rec();
  bool wanted = r.keep.empty();
  for (UINT k : r.keep) wanted = wanted || k == msg;
  // Logging comes before the hook, so messages the hook answers are recorded too.
  if (wanted) r.log.push_back(Msg{hwnd, msg, wParam, lParam});
  LRESULT result = 0;
  if (r.hook && r.hook(hwnd, msg, wParam, lParam, result)) return result;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

inline const char* testClass() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = "H6Recording";
    wc.cbWndExtra = 2 * sizeof(LONG_PTR);
    // A failed registration leaves the flag false, so the next call tries again.
    registered = RegisterClassExA(&wc) != 0;
  }
  return "H6Recording";
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    startQt();
    rec() = Recorder{};
    qv::ui::test::clearDialogs();
  }
  void TearDown() override {
    // The hook may refer to locals of the finished test, so it must go before DestroyWindow sends
    // more messages.
    rec().hook = nullptr;
    for (HWND h : owned_)
      if (IsWindow(h)) DestroyWindow(h);
    qv::ui::processEvents();
  }
  HWND topLevel(int x = 100, int y = 50, int w = 800, int h = 600, DWORD style = WS_OVERLAPPEDWINDOW,
                LPVOID param = nullptr) {
    HWND hwnd = CreateWindowExA(0, testClass(), "top", style, x, y, w, h, nullptr, nullptr, nullptr, param);
    owned_.push_back(hwnd);
    return hwnd;
  }
  // Not added to owned_: a child is destroyed along with its parent. For child windows the menu
  // argument carries the control id.
  HWND child(HWND parent, const char* cls, DWORD style, int id, const char* text = "") {
    return CreateWindowExA(0, cls, text, WS_CHILD | style, 0, 0, 200, 100, parent,
                           reinterpret_cast<HMENU>(static_cast<LONG_PTR>(id)), nullptr, nullptr);
  }
  std::vector<UINT> messagesFor(HWND hwnd) const {
    std::vector<UINT> out;
    for (const Msg& m : rec().log)
      if (m.hwnd == hwnd) out.push_back(m.msg);
    return out;
  }
  std::vector<HWND> owned_;
};

}  // namespace h6test
