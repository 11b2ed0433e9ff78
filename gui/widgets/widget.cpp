#include "gui/widgets/widget.h"

#include <algorithm>
#include <atomic>

#include <boost/lexical_cast.hpp>

#include "gui/widgets/application.h"
#include "gui/widgets/xception.h"
#include "win32/kernel32.h"

namespace SmartWin {

namespace {
// Child ids start well above the ids a program gives its own controls.
std::atomic<unsigned> nextWidgetId{0x8000};
}  // namespace

Widget::Widget(Widget* parent) : itsParent(parent), itsId(nextWidgetId++) {
  if (itsParent) itsParent->addChild(this);
}

Widget::~Widget() {
  if (Application* app = Application::current()) app->unregisterWidget(this);
  // Children outlived by their parent object must not point back at it.
  for (Widget* child : itsChildren) child->itsParent = nullptr;
  if (itsParent) itsParent->removeChild(this);
}

void Widget::addChild(Widget* child) {
  if (std::find(itsChildren.begin(), itsChildren.end(), child) == itsChildren.end()) itsChildren.push_back(child);
}

void Widget::removeChild(Widget* child) {
  itsChildren.erase(std::remove(itsChildren.begin(), itsChildren.end(), child), itsChildren.end());
}

void Widget::killMe() {
  if (itsHandle) RemovePropA(itsHandle, "_mainWndProc");
  if (itsParent) itsParent->removeChild(this);
  itsParent = nullptr;
  delete this;
}

void Widget::registerWidget() { Application::instance().registerWidget(this); }

void Widget::create(const CreationParams& params) {
  const bool child = (params.style & WS_CHILD) != 0;
  HWND parentHandle = itsParent ? itsParent->handle() : nullptr;
  // A top-level window takes a menu handle here, not an id: it gets none.
  HMENU menuOrId = nullptr;
  if (child) {
    const unsigned id = params.menuOrId == -1 ? itsId : static_cast<unsigned>(params.menuOrId);
    menuOrId = reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id));
  }
  HWND hwnd = CreateWindowExA(params.exStyle, params.className.c_str(), params.caption.c_str(), params.style, params.x,
                              params.y, params.width, params.height, parentHandle, menuOrId,
                              Application::instance().getAppHandle(), static_cast<Widget*>(this));
  if (!hwnd) {
    const DWORD error = GetLastError();
    throw xCeption("CreateWindowEx in Widget::create fizzled ... " + boost::lexical_cast<std::string>(error), error);
  }
  itsHandle = hwnd;
  itsIsChild = child;
  registerWidget();
}

}  // namespace SmartWin
