/*
 * Brings window messages to the widget they belong to and finds the binding that handles them. The
 * window and dialog procedures tie a widget to its window through a window property at creation,
 * then pass messages to the widget. dispatchMessage reduces a raw message to a key, compares it
 * with the stored keys and calls the one that matches. The helpers at the end search the
 * application's widget list for top-level windows.
 */
#include "gui/widgets/message_map.h"

namespace SmartWin {

WindowMessage WindowMessage::keyOf(const WindowMessage& raw) {
  WindowMessage key = raw;
  switch (raw.Msg) {
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(raw.LParam);
      // The code is unsigned and notification codes are often negative numbers: -2 becomes
      // 0xFFFFFFFE, and in a 64-bit LPARAM it stays positive. A binding's key must be converted
      // the same way.
      key.LParam = header ? static_cast<LPARAM>(header->code) : 0;
      break;
    }
    case WM_COMMAND:
      // A nonzero lParam is a control's handle, and the code sits in the high word: 0x000903E9
      // from control 1001 gives 9. A menu command 0x65 gives its id, 101.
      key.WParam = raw.LParam != 0 ? HIWORD(raw.WParam) : LOWORD(raw.WParam);
      break;
    default:
      break;
  }
  return key;
}

WindowMessage WindowMessage::bindingKey(UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowMessage key(nullptr, msg, 0, 0);
  if (msg == WM_COMMAND || msg == WM_SYSCOMMAND) key.WParam = wParam;
  if (msg == WM_NOTIFY) key.LParam = lParam;
  return key;
}

bool operator==(const WindowMessage& a, const WindowMessage& b) {
  if (a.Msg != b.Msg) return false;
  switch (a.Msg) {
    case WM_NOTIFY:
      return a.LParam == b.LParam;
    case WM_COMMAND:
    case WM_SYSCOMMAND:
      return a.WParam == b.WParam;
    // Other messages match on the code alone, so a map holds one binding for each of them.
    default:
      return true;
  }
}

void MessageMapBase::addSignal(const SignalTupleType& binding) {
  for (auto& stored : itsSignals) {
    if (stored.first.Msg == binding.first.Msg) {
      stored = binding;
      return;
    }
  }
  itsSignals.push_back(binding);
}

bool MessageMapBase::dispatchMessage(const WindowMessage& raw, LRESULT& result) {
  const WindowMessage key = WindowMessage::keyOf(raw);
  for (const auto& stored : itsSignals) {
    if (!(stored.first.Msg == key)) continue;
    // Copies: the handler may add bindings to this map or delete its widget.
    private_::SignalContent content = stored.first;
    const SignalType signal = stored.second;
    // The stored message is only a key; the handler needs the real parameters.
    content.Msg = raw;
    content.CallDefaultWindowProc = false;
    result = signal.call(content);
    return !content.CallDefaultWindowProc;
  }
  return false;
}

Widget* widgetOfWindow(HWND hwnd) { return static_cast<Widget*>(GetPropA(hwnd, "_mainWndProc")); }

LRESULT CALLBACK globalWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Widget* widget = widgetOfWindow(hwnd);
  if (!widget) {
    // Messages that arrive before WM_NCCREATE have no widget yet and get the default handling.
    if (msg != WM_NCCREATE || lParam == 0) return DefWindowProcA(hwnd, msg, wParam, lParam);
    const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    // The pointer travels as void, so it must have been a Widget pointer when passed in; one to a
    // derived class could be off by a base offset.
    widget = static_cast<Widget*>(cs->lpCreateParams);
    if (!widget) return DefWindowProcA(hwnd, msg, wParam, lParam);
    SetPropA(hwnd, "_mainWndProc", static_cast<HANDLE>(widget));
    widget->setHandle(hwnd);
  }
  return widget->sendWidgetMessage(hwnd, msg, wParam, lParam);
}

INT_PTR CALLBACK globalDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Widget* widget = widgetOfWindow(hwnd);
  if (!widget) {
    if (msg != WM_INITDIALOG || lParam == 0) return FALSE;
    widget = reinterpret_cast<Widget*>(lParam);
    SetPropA(hwnd, "_mainWndProc", static_cast<HANDLE>(widget));
    widget->setHandle(hwnd);
  }
  return widget->sendWidgetMessage(hwnd, msg, wParam, lParam);
}

}  // namespace SmartWin

#include "gui/widgets/application.h"
#include "gui/widgets/message_map_t.h"

namespace SmartWin::private_ {

bool lastTopLevelWindow(const Widget* leaving) {
  for (const Widget* widget : Application::instance().widgets()) {
    if (widget == leaving || widget->isChildWindow()) continue;
    if (dynamic_cast<const OuterMostWidget*>(widget)) return false;
  }
  return true;
}

// These messages reach a window on behalf of a control, scroll bar or menu, so they may concern
// another widget than the receiver.
bool routedToWidgets(UINT msg) {
  switch (msg) {
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_NOTIFY:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_INITMENUPOPUP:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return true;
    default:
      return false;
  }
}

// Searches from the end of the list. If a dialog has disabled the main window, the main window is
// passed over and the enabled dialog is returned; with no candidate the result is null.
Widget* modalOwner(const Widget* dialog) {
  const std::vector<Widget*>& all = Application::instance().widgets();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    Widget* widget = *it;
    if (widget == dialog || widget->isChildWindow() || !widget->handle()) continue;
    if (!dynamic_cast<const OuterMostWidget*>(widget)) continue;
    // A window that another dialog blocks cannot own this one.
    if (IsWindowEnabled(widget->handle())) return widget;
  }
  return nullptr;
}

}  // namespace SmartWin::private_
