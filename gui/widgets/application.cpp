/*
 * Keeps one shared pointer to the application object, set by the first one constructed and cleared
 * when that one is destroyed. Widgets sit in a plain list that is searched from the front, and
 * class names come from a counter read under a lock. Running the message loop is passed on to the
 * window system.
 */
#include "gui/widgets/application.h"

#include <algorithm>

#include "gui/widgets/widget.h"
#include "qv/ui.h"

namespace SmartWin {

namespace {
Application* theApplication = nullptr;
}

Application::Application(int& argc, char** argv) : itsInstance(GetModuleHandleA(nullptr)) {
  qv::ui::initApplication(argc, argv);
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), 0x525};
  InitCommonControlsEx(&icc);
  if (!theApplication) theApplication = this;
}

Application::~Application() {
  if (theApplication == this) theApplication = nullptr;
}

Application& Application::instance() {
  if (!theApplication) {
    static int argc = 1;
    static char name[] = "quorvelan";
    static char* argv[] = {name, nullptr};
    // The constructor sets the shared pointer, which makes the dereference below valid.
    static Application fallback(argc, argv);
  }
  return *theApplication;
}

Application* Application::current() { return theApplication; }

std::string Application::generateClassName() {
  std::lock_guard<std::mutex> guard(itsLock);
  return "SW_" + std::to_string(itsClassCounter++);
}

void Application::addRegisteredClass(const std::string& name) { itsClasses.push_back(name); }

void Application::registerWidget(Widget* widget) {
  // A second registration is ignored, so a widget keeps its first place in the order.
  if (!isRegistered(widget)) itsWidgets.push_back(widget);
}

void Application::unregisterWidget(Widget* widget) {
  itsWidgets.erase(std::remove(itsWidgets.begin(), itsWidgets.end(), widget), itsWidgets.end());
}

bool Application::isRegistered(const Widget* widget) const {
  return std::find(itsWidgets.begin(), itsWidgets.end(), widget) != itsWidgets.end();
}

int Application::run() { return qv::ui::runLoop(); }

}  // namespace SmartWin
