// Clicks and choices that a control reports to its parent as WM_COMMAND,
// bound in the control's own message map to a member of the handler class.
#pragma once

#include <type_traits>

#include <boost/any.hpp>

#include "gui/widgets/message_map.h"

namespace SmartWin {

// The control itself, never a parent of it.
template <class Control>
Control* castToControl(Widget* widget) {
  auto* control = dynamic_cast<Control*>(widget);
  if (!control) throw BadCast();
  return control;
}

// The handler object the widget is or lies in.
template <class Handler>
Handler* castToHandler(Widget* widget) {
  for (Widget* w = widget; w; w = w->getParent())
    if (auto* handler = dynamic_cast<Handler*>(w)) return handler;
  throw BadCast();
}

// The dialog the widget is or lies in: a dialog's own events and those of
// its controls go to the dialog's members.
template <class Dialog>
Dialog* castToInDialog(Widget* widget) {
  return castToHandler<Dialog>(widget);
}

template <class Handler, class Control>
using ControlMember = void (Handler::*)(Control*);

using EventDispatcher = LRESULT (*)(private_::SignalContent&);

namespace private_ {
// Calls the bound member with the control that sent the event. The result
// 0 leaves the rest of the message to the window's default processing.
template <class Handler, class Control>
LRESULT callControlMember(Handler* handler, Control* sender, const SignalContent& content) {
  const auto member = boost::any_cast<ControlMember<Handler, Control>>(content.FunctionThis);
  (handler->*member)(sender);
  return 0;
}
}  // namespace private_

// The event of a dialog's control: the member of the dialog it lies in.
template <class Dialog, class Control>
LRESULT dispatchDialogControlEvent(Control* sender, private_::SignalContent& content) {
  return private_::callControlMember(castToInDialog<Dialog>(content.This), sender, content);
}

template <class Handler, class Control>
LRESULT dispatchControlEvent(private_::SignalContent& content) {
  return private_::callControlMember(castToHandler<Handler>(content.This), castToControl<Control>(content.This),
                                     content);
}

namespace private_ {
template <class Handler, class Control>
void bindControlKey(Control& control, const WindowMessage& key, ControlMember<Handler, Control> member,
                    EventDispatcher dispatcher) {
  auto* map = dynamic_cast<MessageMapBase*>(&control);
  if (!map) throw BadCast();
  map->addSignal(
      MessageMapBase::SignalTupleType(SignalContent(key, member, &control), MessageMapBase::SignalType(dispatcher)));
}

// A notification the control sends its parent as WM_COMMAND.
template <class Handler, class Control>
void bindControlEvent(Control& control, WORD code, ControlMember<Handler, Control> member,
                      EventDispatcher dispatcher = &dispatchControlEvent<Handler, Control>) {
  bindControlKey<Handler, Control>(control, WindowMessage::bindingKey(WM_COMMAND, code), member, dispatcher);
}

// A message sent to the control itself; the bound member replaces what the
// control would do with it.
template <class Handler, class Control>
void bindControlMessage(Control& control, UINT msg, ControlMember<Handler, Control> member) {
  bindControlKey<Handler, Control>(control, WindowMessage::bindingKey(msg), member,
                                   &dispatchControlEvent<Handler, Control>);
}
}  // namespace private_

// BN_CLICKED and STN_CLICKED share the code 0. A control that names its
// own `clickDispatcher` sends its clicks through it, to its `EventHandler`.
template <class W>
class AspectClickable {
 public:
  template <class Handler>
  void registerClickHandler(ControlMember<Handler, W> member) {
    W& control = *static_cast<W*>(this);
    if constexpr (requires { W::clickDispatcher; }) {
      static_assert(std::is_same_v<Handler, typename W::EventHandler>, "clicks go to the window it was made for");
      private_::bindControlEvent<Handler, W>(control, 0, member, W::clickDispatcher);
    } else {
      private_::bindControlEvent<Handler, W>(control, 0, member);
    }
  }
};

}  // namespace SmartWin
