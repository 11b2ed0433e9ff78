// The main window, built fresh for each test and driven from its menu bar
// as a user would: focus a box, click an item, read boxes and status bar.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/vekt.h"
#include "gui_support/drain.h"
#include "qv/settings.h"
#include "qv/ui.h"
#include "support/scratch_dir.h"

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmartWin::Application::instance();
    qv::ui::test::setScripted(true);
    qv::ui::test::clearDialogs();
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    // Commands that leave exchange files behind leave them here.
    oldDir = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // Key containers and certificate stores go to the test's folder, not the user's.
    setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (dir / "containers").c_str(), 1);
    setenv("QV_SETTING_CRYPTO_STORE_DIR", (dir / "stores").c_str(), 1);
    // A settings file of the test's own: what the program stores goes there.
    // It names no exchange key, so none is made unless a test asks for it.
    std::ofstream(dir / "settings.ini") << "crypto.exchange_key =\n";
    setenv("QUORVELAN_SETTINGS", (dir / "settings.ini").c_str(), 1);
    qv::reloadSettings();
    main = new vekt;
    main->createMainWindow();
    hwnd = main->handle();
  }
  void TearDown() override {
    qv::ui::test::clearDialogs();
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    qv::ui::processEvents();
    drainQuit();
    std::filesystem::current_path(oldDir);
    unsetenv("QV_SETTING_CRYPTO_CONTAINER_DIR");
    unsetenv("QV_SETTING_CRYPTO_STORE_DIR");
    unsetenv("QUORVELAN_SETTINGS");
    qv::reloadSettings();
  }

  // A command as the user gives it: with `box` focused, from the menu bar.
  void command(unsigned id, int focus = vekt::kInDat) {
    main->box(focus)->setFocus();
    ASSERT_TRUE(qv::ui::test::clickMenuItem(hwnd, id)) << id;
    qv::ui::processEvents();
  }
  std::string status() const { return main->statusBar()->getText(); }
  void statusBarText(const std::string& t) { main->statusBar()->setText(t); }
  std::string text(int box) const { return main->box(box)->getText(); }
  void setText(int box, const std::string& t) { main->box(box)->SmartWin::AspectText<vekt::TextBox>::setText(t); }
  qv::ByteVector bytes(int box) const { return main->boxBytes(box); }
  void setBytes(int box, const qv::ByteVector& b) { main->setBoxBytes(b, box); }

  qvtest::ScratchDir scratch_{"qv-window-"};
  const std::filesystem::path& dir = scratch_.path();
  std::filesystem::path oldDir;
  vekt* main = nullptr;
  HWND hwnd = nullptr;
};

inline std::string asString(const qv::ByteVector& v) { return std::string(v.begin(), v.end()); }
inline qv::ByteVector asBytes(const std::string& s) { return qv::ByteVector(s.begin(), s.end()); }

// Lower-case hex digits of the bytes, no separators.
inline std::string plainHex(const qv::ByteVector& v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Bytes whose values run through every byte value many times.
inline qv::ByteVector patternBytes(std::size_t n, unsigned seed = 7) {
  qv::ByteVector v(n);
  unsigned x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}
