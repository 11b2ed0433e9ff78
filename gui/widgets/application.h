// The process-wide application object: module handle, the widgets in the
// order they were registered, window class names, and the run loop.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "win32/user32.h"

namespace SmartWin {

class Widget;

class Application {
 public:
  // Starts the window system; there is one application object per process.
  Application(int& argc, char** argv);
  ~Application();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application object; one is made with an empty command line when the
  // process has none yet (tests).
  static Application& instance();
  // The application object if there is one, without making one.
  static Application* current();

  HINSTANCE getAppHandle() const { return itsInstance; }

  // "SW_" and a running number, unique in the process.
  std::string generateClassName();
  void addRegisteredClass(const std::string& name);

  void registerWidget(Widget* widget);
  void unregisterWidget(Widget* widget);
  bool isRegistered(const Widget* widget) const;
  // The registered widgets, oldest first.
  const std::vector<Widget*>& widgets() const { return itsWidgets; }

  // Runs the message loop until the quit message and returns its code.
  int run();

 private:
  HINSTANCE itsInstance;
  std::mutex itsLock;
  unsigned itsClassCounter = 0;
  std::vector<std::string> itsClasses;
  std::vector<Widget*> itsWidgets;
};

}  // namespace SmartWin
