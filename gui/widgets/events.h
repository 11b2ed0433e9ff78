// Event records, the casts of the dispatch road and the static dispatchers
// that turn a message into a call of a bound member.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "gui/widgets/geometry.h"
#include "gui/widgets/message_map.h"
#include "gui/widgets/xception.h"

namespace SmartWin {

template <class Parent>
class MessageMap;
template <class Parent>
class WidgetMenu;

// At most one flag is true; SIZE_MAXSHOW and SIZE_MAXHIDE leave all three false. The low word of
// lParam is the width, the high word the height: 0x01E00280 gives 0x0280 = 640 by 0x01E0 = 480.
struct SizeEvent {
  Point size;
  bool isMaximized = false;
  bool isMinimized = false;
  bool isRestored = false;

  SizeEvent() = default;
  SizeEvent(WPARAM wParam, LPARAM lParam)
      : size(static_cast<std::int16_t>(LOWORD(lParam)), static_cast<std::int16_t>(HIWORD(lParam))),
        isMaximized(wParam == SIZE_MAXIMIZED),
        isMinimized(wParam == SIZE_MINIMIZED),
        isRestored(wParam == SIZE_RESTORED) {}
};

// Members the program binds.
template <class Parent>
using SizeMember = void (Parent::*)(const SizeEvent&);
template <class Parent>
using DropFilesMember = void (Parent::*)(std::vector<std::string>, Point);
template <class Parent>
using MenuMember = void (Parent::*)(boost::shared_ptr<WidgetMenu<Parent>>, unsigned);

template <class Parent>
MessageMap<Parent>& castToMessageMap(Widget& widget) {
  auto* map = dynamic_cast<MessageMap<Parent>*>(&widget);
  if (!map) throw BadCast();
  return *map;
}

// The widget as the main window class, or its nearest parent that is one.
template <class Parent>
Parent* castToMainWindow(Widget* widget) {
  // The widget itself is tried first, then its parents. A null widget or a chain without a Parent
  // ends in BadCast.
  for (Widget* w = widget; w; w = w->getParent())
    if (auto* main = dynamic_cast<Parent*>(w)) return main;
  throw BadCast();
}

template <class Parent>
Parent* findMainWindow(Widget* widget) {
  // The same walk as in castToMainWindow, but failure is an xCeption whose text points at an
  // unattached menu.
  for (Widget* w = widget; w; w = w->getParent())
    if (auto* main = dynamic_cast<Parent*>(w)) return main;
  throw xCeption(
      "Serious error while trying to get MainWindow parent to menu, menu probably not attached "
      "to Main WidgetFactory...");
}

template <class Parent>
WidgetMenu<Parent>* castToMenu(Widget* widget) {
  // Looks at this one widget only, without trying its parents; null ends in BadCast too.
  auto* menu = dynamic_cast<WidgetMenu<Parent>*>(widget);
  if (!menu) throw BadCast();
  return menu;
}

namespace private_ {
// Calls the bound size member with the new client size and state.
template <class Parent>
void callSizeMember(Parent* window, const SignalContent& content) {
  // any_cast wants the exact type that was stored: a member kept under another class or signature
  // throws bad_any_cast.
  const auto member = boost::any_cast<SizeMember<Parent>>(content.FunctionThis);
  const SizeEvent event(content.Msg.WParam, content.Msg.LParam);
  (window->*member)(event);
}
}  // namespace private_

template <class Parent>
LRESULT dispatchSizeEvent(private_::SignalContent& content) {
  private_::callSizeMember(castToMainWindow<Parent>(content.This), content);
  return 0;
}

// Reads one dropped name whole, however long it is.
std::string queryDroppedFile(HDROP drop, UINT index);

template <class Parent>
LRESULT dispatchDropFiles(private_::SignalContent& content) {
  Parent* main = castToMainWindow<Parent>(content.This);
  const auto member = boost::any_cast<DropFilesMember<Parent>>(content.FunctionThis);
  HDROP drop = reinterpret_cast<HDROP>(content.Msg.WParam);
  std::vector<std::string> names;
  Point at(0, 0);
  // Without a drop handle the member is still called, with no names and the point (0, 0).
  if (drop) {
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < count; ++i) names.push_back(queryDroppedFile(drop, i));
    POINT pt{0, 0};
    DragQueryPoint(drop, &pt);
    at = Point(pt.x, pt.y);
    // Frees the drop's memory, so it has to follow the copying of names and point; the member then
    // works on copies alone.
    DragFinish(drop);
  }
  (main->*member)(names, at);
  // Makes dispatchMessage return false although the member has run.
  content.CallDefaultWindowProc = true;
  return 0;
}

template <class Parent>
LRESULT dispatchMenuCommand(private_::SignalContent& content) {
  // The search starts above the menu. A null This throws here, before the menu cast is reached.
  Parent* main = findMainWindow<Parent>(content.This ? content.This->getParent() : nullptr);
  boost::shared_ptr<WidgetMenu<Parent>> menu(castToMenu<Parent>(content.This), StayAliveDeleter());
  const auto member = boost::any_cast<MenuMember<Parent>>(content.FunctionThis);
  // The high word is 1 for an accelerator, so it is cut off: 0x00010065 gives 0x65 = 101.
  const unsigned id = LOWORD(content.Msg.WParam);
  (main->*member)(menu, id);
  return 1;
}

}  // namespace SmartWin
