// Keys typed as a user types them. On an X display they go through the X
// server (xdotool), so the window manager's focus and Qt's handling of real
// key events take part; on the offscreen platform Qt's test tool sends them
// where the keyboard's focus is (the open menu, else the focused window).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qv/ui.h"
#include "support/program.h"

namespace user_keys {

inline bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Runs a program of the X tools and returns what it wrote; a tool that is
// missing or fails is a test failure.
inline std::string runTool(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "no pipe for " << args[0];
    return {};
  }
  const pid_t pid = qvtest::startProgram(args, -1, out[1]);
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while (pid > 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (qvtest::waitProgram(pid) != 0) ADD_FAILURE() << args[0] << " could not run or failed (scripts/packages.txt)";
  return text;
}

// What xprop says of one property of a window on the X display.
inline std::string xprop(WId window, const char* property) {
  return runTool({"xprop", "-id", std::to_string(window), property});
}

// A window's id as xprop writes it.
inline std::string xId(WId window) { return QString("0x%1").arg(window, 0, 16).toStdString(); }

// Lets the program take in what the display sent it.
inline void settle(int ms = 120) {
  QElapsedTimer clock;
  clock.start();
  do {
    qv::ui::processEvents();
    QThread::msleep(2);
  } while (clock.elapsed() < ms);
}

// Waits up to `ms` for `condition`, taking events meanwhile. The display
// answers in milliseconds; the default only ends a wait that never would.
inline bool waitFor(const std::function<bool()>& condition, int ms = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > ms) return false;
    qv::ui::processEvents();
    QThread::msleep(2);
  }
  return true;
}

// The window the keys were last said to go to.
inline QPointer<QWidget>& typedWindow() {
  static QPointer<QWidget> window;
  return window;
}

// One chord in xdotool's names: "alt+s", "shift+Tab", "Return", "b".
inline void typeOffscreen(const std::string& chord) {
  // A closed menu gives the keyboard back to its window, as the window
  // manager does on a display.
  if (!QApplication::activePopupWidget() && !QGuiApplication::focusWindow() && typedWindow()) {
    typedWindow()->activateWindow();
    settle(10);
  }
  QStringList parts = QString::fromStdString(chord).split('+');
  const QString name = parts.takeLast();
  Qt::KeyboardModifiers modifiers;
  for (const QString& m : parts) {
    if (m == "alt") modifiers |= Qt::AltModifier;
    if (m == "ctrl") modifiers |= Qt::ControlModifier;
    if (m == "shift") modifiers |= Qt::ShiftModifier;
  }
  QWidget* none = nullptr;
  if (name.size() == 1) {
    QTest::keyClick(none, name[0].toLatin1(), modifiers);
    return;
  }
  Qt::Key key = name == "Return"      ? Qt::Key_Return
                : name == "Escape"    ? Qt::Key_Escape
                : name == "BackSpace" ? Qt::Key_Backspace
                : name == "space"     ? Qt::Key_Space
                : name == "Down"      ? Qt::Key_Down
                : name == "alt"       ? Qt::Key_Alt
                : name == "Tab"       ? ((modifiers & Qt::ShiftModifier) ? Qt::Key_Backtab : Qt::Key_Tab)
                                      : Qt::Key_unknown;
  ASSERT_NE(key, Qt::Key_unknown) << "no offscreen key for " << chord;
  QTest::keyClick(none, key, modifiers);
}

// A chord on the X display as a person types it: the modifiers go down
// first and the program sees them before the key comes.
inline void typeOnX11(const std::string& chord) {
  const std::size_t plus = chord.rfind('+');
  if (plus == std::string::npos) {
    runTool({"xdotool", "key", "--clearmodifiers", chord});
    return;
  }
  const std::string modifiers = chord.substr(0, plus);
  runTool({"xdotool", "keydown", "--clearmodifiers", modifiers});
  settle(60);
  runTool({"xdotool", "key", chord.substr(plus + 1)});
  settle(30);
  runTool({"xdotool", "keyup", modifiers});
}

// Types the chords in order, each pressed and released, to whatever has
// the keyboard's focus.
inline void type(const std::vector<std::string>& chords) {
  for (const std::string& chord : chords) {
    if (onX11())
      typeOnX11(chord);
    else
      typeOffscreen(chord);
    settle(onX11() ? 150 : 10);
  }
}

// Makes `widget`'s window the one the keyboard types into.
inline void activate(QWidget* widget) {
  ASSERT_NE(widget, nullptr);
  typedWindow() = widget->window();
  widget->activateWindow();
  if (onX11()) runTool({"xdotool", "windowactivate", "--sync", std::to_string(widget->window()->winId())});
  settle();
}

}  // namespace user_keys
