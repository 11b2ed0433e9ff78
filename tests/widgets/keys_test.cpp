/*
 * Pins down how a raw window message is matched to a handler. WindowMessage::keyOf reduces a
 * message to the parts that identify it, equality compares only the parts that matter for its
 * code, and MessageMapBase uses both to find a binding and run it. The tests go in that order:
 * keys, equality, then the map itself with handlers that record their calls. No real window is
 * needed, since handles are never compared and the messages go straight to the map.
 */
#include <gtest/gtest.h>

#include "gui/widgets/message_map.h"

using SmartWin::MessageMapBase;
using SmartWin::WindowMessage;
using SmartWin::private_::SignalContent;

namespace {

// Turns a number into a handle that serves only as a value to carry and compare.
HWND fakeWindow(std::uintptr_t n) { return reinterpret_cast<HWND>(n); }

TEST(MessageKey, RawMessagesBecomeKeys) {
  // The WM_NOTIFY case below holds only this header's address, so it must live as long as the
  // table.
  NMHDR header{fakeWindow(9), 3, 0xFFFFFFF4u};
  // For WM_COMMAND, lParam decides which half of wParam counts. Zero means a menu, and the low
  // word, 42, is the key; 1234 stands for a control, and the high word, EN_CHANGE, is the key.
  struct Case {
    const char* name;
    WindowMessage raw;
    WindowMessage key;
  } cases[] = {
      {"menu item: id from the low word",
       {fakeWindow(1), WM_COMMAND, MAKEWPARAM(42, 0), 0},
       WindowMessage::bindingKey(WM_COMMAND, 42)},
      {"control: notification code from the high word",
       {fakeWindow(1), WM_COMMAND, MAKEWPARAM(7, EN_CHANGE), 1234},
       WindowMessage::bindingKey(WM_COMMAND, EN_CHANGE)},
      {"notify: the header's code",
       {fakeWindow(1), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header)},
       WindowMessage::bindingKey(WM_NOTIFY, 0, static_cast<LPARAM>(0xFFFFFFF4u))},
      {"system command keeps wParam",
       {fakeWindow(1), WM_SYSCOMMAND, SC_CLOSE, 5},
       WindowMessage::bindingKey(WM_SYSCOMMAND, SC_CLOSE)},
      {"other messages: the code alone",
       {fakeWindow(1), WM_SIZE, SIZE_MAXIMIZED, 0x00100020},
       WindowMessage::bindingKey(WM_SIZE)},
  };
  for (const auto& c : cases) {
    const WindowMessage key = WindowMessage::keyOf(c.raw);
    EXPECT_TRUE(key == c.key) << c.name;
  }
  // The comparison above shows only that two keys match, so the id is also read out directly here.
  EXPECT_EQ(WindowMessage::keyOf({nullptr, WM_COMMAND, MAKEWPARAM(42, 0), 0}).WParam, 42u);
}

TEST(MessageKey, Equality) {
  struct Case {
    const char* name;
    WindowMessage a, b;
    bool equal;
  } cases[] = {
      {"handle never compared", {fakeWindow(1), WM_SIZE, 1, 2}, {fakeWindow(2), WM_SIZE, 3, 4}, true},
      {"codes differ", {nullptr, WM_SIZE, 0, 0}, {nullptr, WM_MOVE, 0, 0}, false},
      {"command ids differ", {nullptr, WM_COMMAND, 4, 0}, {nullptr, WM_COMMAND, 5, 0}, false},
      {"command lParam ignored", {nullptr, WM_COMMAND, 4, 0}, {nullptr, WM_COMMAND, 4, 9}, true},
      {"syscommand ids differ", {nullptr, WM_SYSCOMMAND, 4, 0}, {nullptr, WM_SYSCOMMAND, 5, 0}, false},
      {"notify codes differ", {nullptr, WM_NOTIFY, 0, 1}, {nullptr, WM_NOTIFY, 0, 2}, false},
      {"notify wParam ignored", {nullptr, WM_NOTIFY, 7, 1}, {nullptr, WM_NOTIFY, 8, 1}, true},
  };
  for (const auto& c : cases) {
    // Tried in both directions, because equality must not depend on which side is the binding.
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

// Makes bindings that note each call and the message they were given. The handlers keep a pointer
// to the recorder, so it must stay in place for as long as the map may call them.
struct Recorder {
  std::vector<std::string> calls;
  WindowMessage lastRaw;
  bool askDefault = false;

  MessageMapBase::SignalTupleType binding(WindowMessage key, std::string name, LRESULT result) {
    return {SignalContent(key, boost::any(), nullptr),
            MessageMapBase::SignalType([this, name, result](SignalContent& c) -> LRESULT {
              calls.push_back(name);
              lastRaw = c.Msg;
              // Read when the handler runs, not when it is bound, so a test can change askDefault
              // after adding the binding.
              c.CallDefaultWindowProc = askDefault;
              return result;
            })};
  }
};

TEST(MessageMap, LaterBindingOfOneKeyReplacesEarlier) {
  Recorder r;
  MessageMapBase map;
  map.addSignal(r.binding(WindowMessage::bindingKey(WM_SIZE), "first", 1));
  map.addSignal(r.binding(WindowMessage::bindingKey(WM_COMMAND, 3), "command", 2));
  map.addSignal(r.binding(WindowMessage::bindingKey(WM_SIZE), "second", 3));
  // Three bindings were added but two share the WM_SIZE key. The later one takes over the first
  // slot and WM_COMMAND stays second.
  ASSERT_EQ(map.bindings().size(), 2u);
  EXPECT_EQ(map.bindings()[0].first.Msg.Msg, static_cast<UINT>(WM_SIZE)) << "replaced in place";

  LRESULT result = 0;
  const WindowMessage raw(fakeWindow(5), WM_SIZE, SIZE_RESTORED, 0x00200010);
  ASSERT_TRUE(map.dispatchMessage(raw, result));
  EXPECT_EQ(result, 3);
  EXPECT_EQ(r.calls, std::vector<std::string>{"second"});
  // The key drops the handle and lParam, so a handler given the key in place of the raw message
  // would find neither.
  EXPECT_EQ(r.lastRaw.Handle, raw.Handle) << "the handler sees the raw message";
  EXPECT_EQ(r.lastRaw.LParam, raw.LParam);
}

TEST(MessageMap, DispatchFindsByKeyAndHonoursCallDefault) {
  Recorder r;
  MessageMapBase map;
  map.addSignal(r.binding(WindowMessage::bindingKey(WM_COMMAND, 3), "three", 7));
  LRESULT result = 0;
  // A miss returns false and runs no handler, which the empty call list confirms.
  EXPECT_FALSE(map.dispatchMessage({nullptr, WM_COMMAND, 4, 0}, result)) << "other id";
  EXPECT_FALSE(map.dispatchMessage({nullptr, WM_SIZE, 0, 0}, result)) << "other code";
  EXPECT_TRUE(r.calls.empty());

  ASSERT_TRUE(map.dispatchMessage({nullptr, WM_COMMAND, 3, 0}, result));
  EXPECT_EQ(result, 7);
  r.askDefault = true;
  EXPECT_FALSE(map.dispatchMessage({nullptr, WM_COMMAND, 3, 0}, result))
      << "a handler that asks for default processing leaves the message unhandled";
  // Both dispatches ran the handler. The second returned false only because default processing was
  // still wanted.
  EXPECT_EQ(r.calls.size(), 2u);
}

TEST(MessageMap, HandlerMayAddBindingsWhileRunning) {
  MessageMapBase map;
  int calls = 0;
  map.addSignal({SignalContent(WindowMessage::bindingKey(WM_SIZE), boost::any(), nullptr),
                 MessageMapBase::SignalType([&](SignalContent&) -> LRESULT {
                   ++calls;
                   // Adds 64 bindings from inside a running handler, enough to make a growing
                   // container move its elements. The dispatch in progress must still finish and
                   // return 11.
                   for (UINT m = WM_USER; m < WM_USER + 64; ++m)
                     map.addSignal({SignalContent(WindowMessage::bindingKey(m), boost::any(), nullptr),
                                    MessageMapBase::SignalType()});
                   return 11;
                 })});
  LRESULT result = 0;
  ASSERT_TRUE(map.dispatchMessage({nullptr, WM_SIZE, 0, 0}, result));
  EXPECT_EQ(result, 11);
  EXPECT_EQ(calls, 1);
  // The WM_SIZE binding and the 64 new ones; the empty handlers among them are never called.
  EXPECT_EQ(map.bindings().size(), 65u);
}

}  // namespace
