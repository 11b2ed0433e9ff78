// The message maps of a top-level window and of its controls and menus:
// what happens to a message that reaches a widget.
#pragma once

#include "gui/widgets/application.h"
#include "gui/widgets/events.h"
#include "gui/widgets/message_map.h"

namespace SmartWin {

struct MessageMapPolicyNormalWidget {};

namespace private_ {
// The leading fields of DRAWITEMSTRUCT, enough to find the control.
struct DrawItemHeader {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
};

// True when no registered top-level window other than `leaving` remains.
bool lastTopLevelWindow(const Widget* leaving);
// The messages a top-level window hands on to the control or menu they
// concern.
bool routedToWidgets(UINT msg);
// The window a parentless modal dialog blocks while it runs: the newest
// enabled top-level window, or null when there is none.
Widget* modalOwner(const Widget* dialog);
}  // namespace private_

// The message map of a top-level window whose handlers are members of Parent.
template <class Parent>
class MessageMap : public Widget, public MessageMapBase {
 public:
  explicit MessageMap(Widget* parent) : Widget(parent) {}

  LRESULT sendWidgetMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return normalWindowProc(hwnd, msg, wParam, lParam);
  }

  LRESULT normalWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  // Hands a control's or menu's message to the widget it concerns.
  virtual LRESULT routeWidgetMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 protected:
  // The message entry of a top-level window, a dialog's included: the bound
  // handlers first, then the end of the program with the last window, the
  // end of the widget's life (`endOfLife` at WM_NCDESTROY), the routing of
  // control and menu messages; `unhandled` answers the rest.
  template <class EndOfLife, class Unhandled>
  LRESULT topLevelEntry(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, EndOfLife endOfLife, Unhandled unhandled) {
    LRESULT result = 0;
    if (dispatchMessage(WindowMessage(hwnd, msg, wParam, lParam), result)) return result;
    switch (msg) {
      case WM_DESTROY:
        if (private_::lastTopLevelWindow(this)) PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        endOfLife();  // the object may be gone after this
        return 0;
      default:
        if (private_::routedToWidgets(msg)) return routeWidgetMessage(hwnd, msg, wParam, lParam);
        return unhandled();
    }
  }

 private:
  LRESULT routeMenuMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT routeToWindow(HWND target, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
};

// The message map of a control or menu of a window whose handlers are
// members of Parent.
template <class Parent, class WidgetType>
class MessageMapControl : public Widget, public MessageMapBase {
 public:
  explicit MessageMapControl(Widget* parent) : Widget(parent) {}

  LRESULT sendWidgetMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return controlWindowProc(hwnd, msg, wParam, lParam);
  }

  LRESULT controlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (dispatchMessage(WindowMessage(hwnd, msg, wParam, lParam), result)) return result;
    if (msg == WM_NCDESTROY && hwnd == handle() && hwnd) {
      killMe();
      return 0;
    }
    // The replaced procedure belongs to the control's own window; a message
    // routed from the parent carries the parent's handle and goes to the
    // default procedure instead.
    if (itsDefaultWindowProc && hwnd == handle())
      return CallWindowProcA(itsDefaultWindowProc, hwnd, msg, wParam, lParam);
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }

 protected:
  // Routes every message of the control's window through the toolkit first.
  void subclassWindow() {
    SetPropA(handle(), "_mainWndProc", static_cast<HANDLE>(static_cast<Widget*>(this)));
    itsDefaultWindowProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(handle(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&globalWindowProc)));
  }

  WNDPROC itsDefaultWindowProc = nullptr;
};

template <class Parent>
LRESULT MessageMap<Parent>::normalWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return topLevelEntry(
      hwnd, msg, wParam, lParam, [this] { killMe(); },
      [&]() -> LRESULT {
        // A modal dialog owns this window and runs on its stack: closing it
        // now would free what the dialog's caller still uses.
        if (msg == WM_CLOSE && !IsWindowEnabled(hwnd)) return 0;
        return DefWindowProcA(hwnd, msg, wParam, lParam);
      });
}

template <class Parent>
LRESULT MessageMap<Parent>::routeWidgetMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const bool menuCommand = msg == WM_COMMAND && lParam == 0 && wParam <= 0xFFFF;
  if (menuCommand || msg == WM_SYSCOMMAND || msg == WM_INITMENUPOPUP) {
    if (msg == WM_SYSCOMMAND && wParam >= SC_SIZE) return DefWindowProcA(hwnd, msg, wParam, lParam);
    return routeMenuMessage(hwnd, msg, wParam, lParam);
  }
  switch (msg) {
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      return routeToWindow(header ? header->hwndFrom : nullptr, hwnd, msg, wParam, lParam);
    }
    case WM_HSCROLL:
    case WM_VSCROLL:
      if ((wParam & 0xF) == SB_ENDSCROLL) return DefWindowProcA(hwnd, msg, wParam, lParam);
      return routeToWindow(reinterpret_cast<HWND>(lParam), hwnd, msg, wParam, lParam);
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const private_::DrawItemHeader*>(lParam);
      if (!item || !GetActiveWindow()) return DefWindowProcA(hwnd, msg, wParam, lParam);
      return routeToWindow(item->hwndItem, hwnd, msg, wParam, lParam);
    }
    case WM_MEASUREITEM:  // only owner-drawn menus, which this toolkit never makes
      return DefWindowProcA(hwnd, msg, wParam, lParam);
    default:  // WM_COMMAND from a control, WM_CTLCOLOR*
      return routeToWindow(reinterpret_cast<HWND>(lParam), hwnd, msg, wParam, lParam);
  }
}

template <class Parent>
LRESULT MessageMap<Parent>::routeMenuMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Application& app = Application::instance();
  const std::vector<Widget*> visit = app.widgets();  // a handler may add or remove widgets
  for (Widget* widget : visit) {
    if (!app.isRegistered(widget)) continue;
    auto* menu = dynamic_cast<WidgetMenu<Parent>*>(widget);
    if (!menu) continue;
    // Only the menus that hang below this window.
    Widget* top = menu;
    while (top->getParent()) top = top->getParent();
    if (top != this) continue;
    const LRESULT result = menu->sendWidgetMessage(hwnd, msg, wParam, lParam);
    if (result != 0) return result;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

template <class Parent>
LRESULT MessageMap<Parent>::routeToWindow(HWND target, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (target) {
    for (Widget* widget : Application::instance().widgets())
      if (widget->handle() == target && widget != this) return widget->sendWidgetMessage(hwnd, msg, wParam, lParam);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace SmartWin
