// Clicks and choices that a control reports to its parent as WM_COMMAND,
// bound in the control's own message map to a member of the handler class.
#pragma once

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

template <class Handler, class Control>
using ControlMember = void (Handler::*)(Control*);

template <class Handler, class Control>
LRESULT dispatchControlEvent(private_::SignalContent& content) {
  Control* control = castToControl<Control>(content.This);
  Handler* handler = castToHandler<Handler>(content.This);
  const auto member = boost::any_cast<ControlMember<Handler, Control>>(content.FunctionThis);
  (handler->*member)(control);
  return 0;
}

namespace private_ {
template <class Handler, class Control>
void bindControlKey(Control& control, const WindowMessage& key, ControlMember<Handler, Control> member) {
  auto* map = dynamic_cast<MessageMapBase*>(&control);
  if (!map) throw BadCast();
  map->addSignal(MessageMapBase::SignalTupleType(SignalContent(key, member, &control),
                                                 MessageMapBase::SignalType(&dispatchControlEvent<Handler, Control>)));
}

// A notification the control sends its parent as WM_COMMAND.
template <class Handler, class Control>
void bindControlEvent(Control& control, WORD code, ControlMember<Handler, Control> member) {
  bindControlKey<Handler, Control>(control, WindowMessage::bindingKey(WM_COMMAND, code), member);
}

// A message sent to the control itself; the bound member replaces what the
// control would do with it.
template <class Handler, class Control>
void bindControlMessage(Control& control, UINT msg, ControlMember<Handler, Control> member) {
  bindControlKey<Handler, Control>(control, WindowMessage::bindingKey(msg), member);
}
}  // namespace private_

// BN_CLICKED and STN_CLICKED share the code 0.
template <class W>
class AspectClickable {
 public:
  template <class Handler>
  void registerClickHandler(ControlMember<Handler, W> member) {
    private_::bindControlEvent<Handler, W>(*static_cast<W*>(this), 0, member);
  }
};

}  // namespace SmartWin
