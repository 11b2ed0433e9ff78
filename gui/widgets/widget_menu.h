// A menu bar or popup menu. Its items' bindings live in its own message
// map; the popups it holds live as long as it does.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "gui/widgets/message_map_t.h"

namespace SmartWin {

template <class Parent>
class WidgetMenu;

// A menu has an HMENU but no window handle of its own, so the window's message map finds it by
// walking the registered widgets and following getParent() up to the window. Commands of nested
// popups arrive the same way.
template <class Parent>
class WidgetMenuPlatformImplementation : public MessageMapControl<Parent, WidgetMenu<Parent>> {
  using Base = MessageMapControl<Parent, WidgetMenu<Parent>>;

 public:
  using ObjectType = boost::shared_ptr<WidgetMenu<Parent>>;

  // The check runs before the base constructor, so a null parent throws before the widget joins
  // any child list.
  explicit WidgetMenuPlatformImplementation(Widget* parent) : Base(checkParent(parent)) {}

  ~WidgetMenuPlatformImplementation() override {
    // The popups first: each lets go of its own handle before ours goes.
    itsPopups.clear();
    if (itsMenuHandle) DestroyMenu(itsMenuHandle);
  }

  HMENU menuHandle() const { return itsMenuHandle; }
  bool isSystemMenu() const { return itsIsSysMenu; }
  const std::vector<ObjectType>& popups() const { return itsPopups; }

  // Call this before appending items or attaching the menu; registering is what lets
  // routeMenuMessage find it.
  void create() {
    itsMenuHandle = CreateMenu();
    if (!itsMenuHandle) throw xCeption("CreateMenu in WidgetManu::create fizzled...");
    this->registerWidget();
  }

  void attach(Widget* window) { SetMenu(window->handle(), itsMenuHandle); }

  ObjectType appendPopup(const std::string& name) {
    // The popup's parent is this menu, which keeps it in the chain routeMenuMessage follows. Its
    // create() must run before AppendMenuA, which needs the popup's handle.
    ObjectType popup(new WidgetMenu<Parent>(this));
    popup->create();
    AppendMenuA(itsMenuHandle, MF_POPUP, reinterpret_cast<UINT_PTR>(popup->menuHandle()), name.c_str());
    itsPopups.push_back(popup);
    return popup;
  }

  void appendItem(unsigned id, const std::string& text, MenuMember<Parent> handler) {
    AppendMenuA(itsMenuHandle, MF_STRING, id, text.c_str());
    bind(id, handler);
  }

  // The item starts checked. The system does not toggle the mark on a click, so changing it takes
  // a checkItem call.
  void appendCheckedItem(unsigned id, const std::string& text, MenuMember<Parent> handler) {
    AppendMenuA(itsMenuHandle, MF_CHECKED, id, text.c_str());
    bind(id, handler);
  }

  void appendSeparator() { AppendMenuA(itsMenuHandle, MF_SEPARATOR, 0, nullptr); }

  // Finds the item by its id in this menu or any popup below it.
  void checkItem(unsigned id, bool checked) {
    CheckMenuItem(itsMenuHandle, id, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
  }

  bool isChecked(unsigned id) const {
    const UINT state = GetMenuState(itsMenuHandle, id, MF_BYCOMMAND);
    // An unknown id gives 0xFFFFFFFF, which has every bit set and would read as checked without
    // the first test.
    return state != 0xFFFFFFFFu && (state & MF_CHECKED) != 0;
  }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption("Can't have a Menu without a parent...");
    return parent;
  }

  // The binding lives in the map of the menu the item was appended to, keyed by WM_COMMAND and the
  // item's id.
  void bind(unsigned id, MenuMember<Parent> handler) {
    this->addSignal(MessageMapBase::SignalTupleType(
        private_::SignalContent(WindowMessage::bindingKey(WM_COMMAND, id), handler, this),
        MessageMapBase::SignalType(&dispatchMenuCommand<Parent>)));
  }

  HMENU itsMenuHandle = nullptr;
  bool itsIsSysMenu = false;
  std::vector<ObjectType> itsPopups;
};

template <class Parent>
class WidgetMenu : public WidgetMenuPlatformImplementation<Parent> {
 public:
  explicit WidgetMenu(Widget* parent) : WidgetMenuPlatformImplementation<Parent>(parent) {}
};

}  // namespace SmartWin
