// Message keys, bindings and the list of bindings that every window and menu
// object keeps; the global window procedure that feeds them.
#pragma once

#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>

#include "gui/widgets/widget.h"
#include "win32/user32.h"

namespace SmartWin {

// A message as Windows passed it, or the key a binding is stored under.
struct WindowMessage {
  HWND Handle = nullptr;
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;

  WindowMessage() = default;
  WindowMessage(HWND handle, UINT msg, WPARAM wParam, LPARAM lParam)
      : Handle(handle), Msg(msg), WParam(wParam), LParam(lParam) {}

  // The key a raw message is looked up by: a menu command by its id, a
  // control notification by its code, WM_NOTIFY by the NMHDR code.
  static WindowMessage keyOf(const WindowMessage& raw);
  // The key of a binding; WM_COMMAND/WM_SYSCOMMAND carry the id in wParam,
  // WM_NOTIFY the notification code in lParam.
  static WindowMessage bindingKey(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

  // Key equality: the code, and for WM_NOTIFY the lParam, for WM_COMMAND
  // and WM_SYSCOMMAND the wParam. The handle is never compared.
  friend bool operator==(const WindowMessage& a, const WindowMessage& b);
};

namespace private_ {

struct SignalContent {
  WindowMessage Msg;
  boost::any Function;      // a plain function; the program never sets it
  boost::any FunctionThis;  // a pointer to a member of the event handler class
  Widget* This = nullptr;   // the widget the binding was made on
  bool CallDefaultWindowProc = false;

  SignalContent() = default;
  SignalContent(const WindowMessage& key, boost::any member, Widget* object)
      : Msg(key), FunctionThis(std::move(member)), This(object) {}
};

}  // namespace private_

namespace SigSlot {

template <class Result, class Argument>
class Signal {
 public:
  using Function = boost::function<Result(Argument&)>;

  Signal() = default;
  explicit Signal(Function f) : itsFunction(std::move(f)) {}

  Result call(Argument& argument) const { return itsFunction(argument); }
  explicit operator bool() const { return !itsFunction.empty(); }

 private:
  Function itsFunction;
};

}  // namespace SigSlot

class MessageMapBase {
 public:
  using SignalType = SigSlot::Signal<LRESULT, private_::SignalContent>;
  using SignalTupleType = std::pair<private_::SignalContent, SignalType>;

  virtual ~MessageMapBase() = default;

  // Stores a binding; a binding of an equal key is replaced in place.
  void addSignal(const SignalTupleType& binding);

  // Looks the message up; true when a binding handled it, with its result.
  virtual bool dispatchMessage(const WindowMessage& raw, LRESULT& result);

  const std::vector<SignalTupleType>& bindings() const { return itsSignals; }

 private:
  std::vector<SignalTupleType> itsSignals;
};

// Thrown by the casts of the dispatch road.
class BadCast : public std::bad_cast {
 public:
  const char* what() const noexcept override { return "bad cast"; }
};

// The window procedure of every class the toolkit registers and of every
// control it subclasses.
LRESULT CALLBACK globalWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The dialog procedure of a toolkit dialog and of its subclassed controls:
// the window is bound at WM_INITDIALOG, whose lParam is the widget.
INT_PTR CALLBACK globalDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The widget bound to a window, or null.
Widget* widgetOfWindow(HWND hwnd);

}  // namespace SmartWin
