// A small top-level window whose members record what reaches them.
#pragma once

#include <string>
#include <vector>

#include "gui/widgets/smartwin.h"

// Offers handlers in pairs, so that a test can bind two to one event and see from calls which of
// them ran.
class TestWindow : public SmartWin::WidgetFactory<SmartWin::WidgetWindow, TestWindow> {
 public:
  using MenuPtr = boost::shared_ptr<SmartWin::WidgetMenu<TestWindow>>;

  // Objects constructed and not yet destroyed. Its definition is in window_test.cpp, which must be
  // linked with any test using this class.
  static int alive;

  TestWindow() { ++alive; }
  ~TestWindow() override { --alive; }

  void createHiddenWindow() { createHidden(defaultCreationParams()); }

  void sizeA(const SmartWin::SizeEvent& e) { record("sizeA", e); }
  void sizeB(const SmartWin::SizeEvent& e) { record("sizeB", e); }
  void onDrop(std::vector<std::string> names, SmartWin::Point at) {
    calls.push_back("drop");
    dropped = names;
    dropPoint = at;
  }
  void menuA(MenuPtr m, unsigned id) { recordMenu("menuA", m, id); }
  void menuB(MenuPtr m, unsigned id) { recordMenu("menuB", m, id); }

  std::vector<std::string> calls;
  SmartWin::SizeEvent lastSize;
  std::vector<std::string> dropped;
  SmartWin::Point dropPoint;
  // For comparing identity only: it does not keep the menu alive, so it may dangle once the menu
  // is gone.
  SmartWin::WidgetMenu<TestWindow>* lastMenu = nullptr;
  unsigned lastId = 0;

 private:
  void record(const char* what, const SmartWin::SizeEvent& e) {
    calls.push_back(what);
    lastSize = e;
  }
  void recordMenu(const char* what, const MenuPtr& m, unsigned id) {
    calls.push_back(what);
    lastMenu = m.get();
    // Holds the latest call only, while calls keeps them all in order.
    lastId = id;
  }
};
