// Classes, creation, the message road, properties, subclassing, posting,
// the loop and destruction.
#include <QWidget>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "harness.h"

using namespace h6test;

namespace {

// The tests watch windows through the recorder. Its log holds the messages named in keep, and its
// hook sees a message first: returning true answers it with the result it set, returning false
// leaves it to the usual handling.
class Core : public Fixture {};

TEST_F(Core, CreationSendsNcCreateCreateAndSizeWithTheCreationParameter) {
  int marker = 42;
  LPVOID seenNc = nullptr, seenCreate = nullptr;
  std::string seenName;
  // lp is cast for any message but read only for the two creation messages, where it does point to
  // a CREATESTRUCTA.
  rec().hook = [&](HWND, UINT msg, WPARAM, LPARAM lp, LRESULT&) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
    if (msg == WM_NCCREATE) {
      seenNc = cs->lpCreateParams;
      seenName = cs->lpszName;
    }
    if (msg == WM_CREATE) seenCreate = cs->lpCreateParams;
    return false;
  };
  // WM_SHOWWINDOW is kept so that a stray one would show up: the list expected below has none.
  rec().keep = {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_SHOWWINDOW};
  HWND hwnd = topLevel(10, 20, 300, 200, WS_OVERLAPPEDWINDOW, &marker);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(messagesFor(hwnd), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE}));
  EXPECT_EQ(seenNc, &marker);
  EXPECT_EQ(seenCreate, &marker);
  EXPECT_EQ(seenName, "top");
  const Msg& size = rec().log.back();
  // WM_SIZE carries the width in the low word and the height in the high one. They equal the size
  // asked for, with nothing taken off for a frame.
  EXPECT_EQ(LOWORD(size.lParam), 300);
  EXPECT_EQ(HIWORD(size.lParam), 200);
  EXPECT_FALSE(IsWindowVisible(hwnd));  // created without WS_VISIBLE
  char title[16];
  EXPECT_EQ(GetWindowTextA(hwnd, title, sizeof title), 3);
  EXPECT_STREQ(title, "top");
}

TEST_F(Core, RefusedCreationLeavesNoWindow) {
  struct Case {
    UINT refuse;
    LRESULT answer;
  };
  // The two messages refuse in different ways: WM_NCCREATE by FALSE, WM_CREATE by -1.
  for (Case c : {Case{WM_NCCREATE, FALSE}, Case{WM_CREATE, -1}}) {
    // A fresh recorder also drops the last round's hook, which refers to that round's variables.
    rec() = Recorder{};
    HWND made = nullptr;
    rec().hook = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT& r) {
      // The failed creation returns null, so the hook is the one place to learn the handle. It is
      // noted before the message is looked at, whichever one is refused.
      made = h;
      if (msg != c.refuse) return false;
      r = c.answer;
      return true;
    };
    rec().keep = {WM_DESTROY, WM_NCDESTROY};
    EXPECT_EQ(
        CreateWindowExA(0, testClass(), "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_FALSE(IsWindow(made)) << c.refuse;
    EXPECT_FALSE(messagesFor(made).empty()) << "told of its end: " << c.refuse;
    EXPECT_EQ(messagesFor(made).back(), static_cast<UINT>(WM_NCDESTROY));
  }
}

TEST_F(Core, ClassRegistrationChecksItsInput) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = recordingProc;
  wc.lpszClassName = "H6Twice";
  ASSERT_NE(RegisterClassExA(&wc), 0);
  // Cleared first, so that the code checked below can't be one left from an earlier call.
  SetLastError(0);
  EXPECT_EQ(RegisterClassExA(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  wc.lpszClassName = "h6twice";  // names do not care about case
  EXPECT_EQ(RegisterClassExA(&wc), 0);

  // A copy with one field wrong at a time: first the size, then, with the size put right, the
  // procedure.
  WNDCLASSEXA bad = wc;
  bad.lpszClassName = "H6Bad";
  bad.cbSize = 12;
  EXPECT_EQ(RegisterClassExA(&bad), 0);
  bad.cbSize = sizeof bad;
  bad.lpfnWndProc = nullptr;
  EXPECT_EQ(RegisterClassExA(&bad), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  SetLastError(0);
  EXPECT_EQ(CreateWindowExA(0, "H6NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  // A child window without a parent is refused.
  EXPECT_EQ(CreateWindowExA(0, testClass(), "", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);

  HWND w = CreateWindowExA(0, "H6Twice", "", WS_OVERLAPPEDWINDOW, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  // The class is in use while w lives, so the window has to go before the class can.
  EXPECT_FALSE(UnregisterClassA("H6Twice", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(w);
  EXPECT_TRUE(UnregisterClassA("H6Twice", nullptr));
  // wc holds the name "h6twice" by now, so the last call also shows that unregistering ignores
  // case.
  EXPECT_NE(RegisterClassExA(&wc), 0);
  EXPECT_TRUE(UnregisterClassA("H6Twice", nullptr));
}

TEST_F(Core, PropertiesAreKeptPerWindowByNameWithoutCase) {
  HWND a = topLevel();
  HWND b = topLevel();
  int x = 0, y = 0;
  // The addresses of x and y are just two distinct values, so a mix-up between the windows would
  // show.
  EXPECT_TRUE(SetPropA(a, "_mainWndProc", &x));
  EXPECT_TRUE(SetPropA(b, "_mainWndProc", &y));
  EXPECT_EQ(GetPropA(a, "_MAINWNDPROC"), &x);
  EXPECT_EQ(GetPropA(b, "_mainWndProc"), &y);
  EXPECT_EQ(GetPropA(a, "other"), nullptr);
  EXPECT_EQ(RemovePropA(a, "_mainWndProc"), &x);
  EXPECT_EQ(GetPropA(a, "_mainWndProc"), nullptr);
  // A second removal finds nothing and gives null.
  EXPECT_EQ(RemovePropA(a, "_mainWndProc"), nullptr);
  HWND dead = topLevel();
  DestroyWindow(dead);
  EXPECT_FALSE(SetPropA(dead, "p", &x));
  EXPECT_EQ(GetPropA(dead, "p"), nullptr);
}

TEST_F(Core, SendMessageIsADirectReentrantCall) {
  HWND hwnd = topLevel();
  std::vector<int> depths;
  int depth = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM, LRESULT& r) {
    if (msg != WM_USER) return false;
    ++depth;
    depths.push_back(depth);
    // Sent with 3, the handler sends 2, 1 and 0 from within itself. The innermost call answers 1
    // and each outer one adds 1, which makes 4, at depths 1 to 4. A queued message could not give
    // this result, since the sender needs the answer before it goes on.
    r = wp == 0 ? 1 : SendMessageA(h, WM_USER, wp - 1, 0) + 1;
    --depth;
    return true;
  };
  EXPECT_EQ(SendMessageA(hwnd, WM_USER, 3, 0), 4);
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 3, 4}));
  SetLastError(0);
  EXPECT_EQ(SendMessageA(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Core, PostedMessagesArriveInOrderFromTheLoopAndQuitEndsIt) {
  HWND hwnd = topLevel();
  std::vector<WPARAM> seen;
  rec().hook = [&](HWND, UINT msg, WPARAM wp, LPARAM, LRESULT&) {
    if (msg != WM_USER + 1) return false;
    seen.push_back(wp);
    // The quit is posted from inside the third message, so by then all three have been handled.
    // Its 7 becomes the result of runLoop().
    if (wp == 3) PostQuitMessage(7);
    return true;
  };
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 1, i, 0));
  EXPECT_TRUE(seen.empty()) << "nothing is delivered before the loop runs";
  EXPECT_EQ(qv::ui::runLoop(), 7);
  EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2, 3}));

  // The loop can run again after a quit.
  PostMessageA(hwnd, WM_USER + 1, 3, 0);
  // The new message carries 3 as well, so the hook posts the same quit again.
  EXPECT_EQ(qv::ui::runLoop(), 7);
}

TEST_F(Core, MessagesPostedToAWindowThatDiesAreDropped) {
  HWND keepAlive = topLevel();
  HWND doomed = topLevel();
  int delivered = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT&) {
    if (msg == WM_USER + 2) {
      ++delivered;
      // The surviving window's message is posted last and ends the loop. Had the dead window's
      // message stayed in the queue, it would have come first and made the count 2.
      if (h == keepAlive) PostQuitMessage(0);
    }
    return false;
  };
  PostMessageA(doomed, WM_USER + 2, 0, 0);
  DestroyWindow(doomed);
  PostMessageA(keepAlive, WM_USER + 2, 0, 0);
  EXPECT_EQ(qv::ui::runLoop(), 0);
  EXPECT_EQ(delivered, 1);
  // Once the window is gone, posting fails at once instead of queueing.
  EXPECT_FALSE(PostMessageA(doomed, WM_USER, 0, 0));
}

TEST_F(Core, TimersTickFromTheLoopUntilKilled) {
  HWND hwnd = topLevel();
  int ticks = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM, LRESULT&) {
    if (msg != WM_TIMER || wp != 5) return false;
    if (++ticks == 3) {
      // Killed inside its own handler and before the quit, so the count stays at 3. The second
      // KillTimer below then finds no such timer.
      EXPECT_TRUE(KillTimer(h, 5));
      PostQuitMessage(0);
    }
    return true;
  };
  EXPECT_EQ(SetTimer(hwnd, 5, 1, nullptr), 5u);
  EXPECT_EQ(qv::ui::runLoop(), 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(KillTimer(hwnd, 5));
  // No window has this handle, so no timer starts and the answer is 0.
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x42), 1, 10, nullptr), 0u);
}

// Two timers due together: the first one's handler kills the second, which
// must not fire afterwards.
TEST_F(Core, AKilledTimerNeverFiresAgain) {
  HWND hwnd = topLevel();
  int firstTicks = 0, lateTicks = 0;
  bool killed = false;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM, LRESULT&) {
    if (msg != WM_TIMER) return false;
    if (wp == 7) {
      // Timer 7 may tick before it is killed, depending on which of the two comes first; what
      // counts here is a tick after that.
      if (killed) ++lateTicks;
      return true;
    }
    // The increment is part of this condition, so it runs for each tick of timer 6, and the branch
    // below compares a count already raised. Timer 7 has returned before this point and doesn't
    // disturb it.
    if (wp == 6 && ++firstTicks == 1) {
      EXPECT_TRUE(KillTimer(h, 7));
      killed = true;
    } else if (wp == 6 && firstTicks == 8) {
      // Timer 6 runs on to its eighth tick to give the dead timer several periods in which it
      // could wrongly fire.
      EXPECT_TRUE(KillTimer(h, 6));
      PostQuitMessage(0);
    }
    return true;
  };
  ASSERT_EQ(SetTimer(hwnd, 6, 10, nullptr), 6u);
  ASSERT_EQ(SetTimer(hwnd, 7, 10, nullptr), 7u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // both due at once
  EXPECT_EQ(qv::ui::runLoop(), 0);
  EXPECT_TRUE(killed);
  EXPECT_EQ(lateTicks, 0);
}

// A loop waiting for another thread's work ends once the work does, with
// nobody waking it, and delivers messages meanwhile; a quit ends it as not
// done.
TEST_F(Core, ANestedLoopWaitsForAnotherThreadsWork) {
  HWND hwnd = topLevel();
  int delivered = 0;
  rec().hook = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT&) {
    if (msg == WM_USER + 9) ++delivered;
    return false;
  };
  PostMessageA(hwnd, WM_USER + 9, 0, 0);
  // Written by the worker and read by the loop, hence atomic. It is declared before the thread, so
  // it outlives it even when the test leaves early and the jthread joins in its destructor.
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done = true;
  });
  EXPECT_TRUE(qv::ui::runNestedLoop(done));
  worker.join();
  // The message was posted before the nested loop began and no other loop has run, so the nested
  // one delivered it.
  EXPECT_EQ(delivered, 1);

  std::atomic<bool> never{false};
  PostQuitMessage(4);
  // The flag never turns true, so the pending quit is what ends this loop.
  EXPECT_FALSE(qv::ui::runNestedLoop(never));
  // The nested loop leaves the quit for the outer one: nothing posts it again, yet runLoop() ends
  // with its 4.
  EXPECT_EQ(qv::ui::runLoop(), 4);
}

TEST_F(Core, GetMessageReturnsPostedMessagesThenQuit) {
  HWND hwnd = topLevel();
  PostMessageA(hwnd, WM_USER + 5, 1, 2);
  PostQuitMessage(3);
  MSG msg{};
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 5));
  EXPECT_EQ(msg.wParam, 1u);
  // WM_QUIT makes GetMessageA return FALSE, which ends the usual message loop, but msg is still
  // filled and carries the exit code in wParam.
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(Core, SubclassingChainsToTheReplacedProcedure) {
  HWND top = topLevel();
  HWND edit = child(top, "Edit", ES_MULTILINE, 5);
  ASSERT_NE(edit, nullptr);
  // Static because the lambda has to convert to a plain WNDPROC, and a lambda that captures can't.
  static WNDPROC original = nullptr;
  static int seen = 0;
  // A static keeps its value when the test is repeated in one process, so it is reset here.
  seen = 0;
  // Upper-cases what is set, then lets the edit control store it.
  WNDPROC sub = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_SETTEXT) {
      ++seen;
      std::string up(reinterpret_cast<const char*>(lp));
      // toupper is undefined for negative values, which a plain char above 0x7F can have.
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // up lives only until this call returns, so the edit control has to take its own copy of the
      // text.
      return CallWindowProcA(original, h, msg, wp, reinterpret_cast<LPARAM>(up.c_str()));
    }
    return CallWindowProcA(original, h, msg, wp, lp);
  };
  // The call returns the procedure it replaces, which sub needs for passing messages on.
  original = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(edit, GWLP_WNDPROC)), sub);
  SetWindowTextA(edit, "abc");
  char buf[8];
  GetWindowTextA(edit, buf, sizeof buf);
  EXPECT_STREQ(buf, "ABC");
  EXPECT_EQ(seen, 1);
  // Putting the old procedure back ends the interception.
  SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
  SetWindowTextA(edit, "xyz");
  GetWindowTextA(edit, buf, sizeof buf);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(seen, 1);
}

TEST_F(Core, BuiltInProceduresCalledForAnotherWindowOnlyDoTheDefaults) {
  // What a toolkit does with a control's message routed from its parent.
  HWND top = topLevel();
  // The "#32770" class keeps its dialog procedure in a window's extra bytes at this offset. Called
  // for top, the built-in procedure must not take the number for an address and jump to it.
  SetWindowLongPtrA(top, static_cast<int>(sizeof(LONG_PTR)), 0xDEAD);  // not a dialog procedure
  SetWindowTextA(top, "kept");
  for (const char* cls :
       {"Edit", "Static", STATUSCLASSNAMEA, "Button", "ComboBox", DATETIMEPICK_CLASSA, "#32770", RICHEDIT_CLASSA}) {
    WNDCLASSEXA wc{};
    ASSERT_TRUE(GetClassInfoExA(nullptr, cls, &wc)) << cls;
    EXPECT_EQ(CallWindowProcA(wc.lpfnWndProc, top, WM_COMMAND, MAKEWPARAM(1, 0x300), 0), 0) << cls;
    // The length of "kept": the answer comes from top's own text, not from any state of a control,
    // which top doesn't have.
    EXPECT_EQ(CallWindowProcA(wc.lpfnWndProc, top, WM_GETTEXTLENGTH, 0, 0), 4) << cls;
  }
  EXPECT_TRUE(IsWindow(top));
}

TEST_F(Core, WindowLongsAndExtraBytes) {
  HWND top = topLevel();
  HWND c = child(top, testClass(), 0, 77);
  EXPECT_EQ(GetDlgCtrlID(c), 77);
  EXPECT_EQ(GetDlgItem(top, 77), c);
  EXPECT_EQ(GetParent(c), top);
  // The setter returns the value it replaces, which is 0 in a new window; the extra bytes below
  // start at 0 too.
  EXPECT_EQ(SetWindowLongPtrA(c, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrA(c, GWLP_USERDATA), 1234);
  EXPECT_EQ(SetWindowLongPtrA(c, static_cast<int>(sizeof(LONG_PTR)), -5), 0);
  EXPECT_EQ(GetWindowLongPtrA(c, static_cast<int>(sizeof(LONG_PTR))), -5);
  // Past the class's extra bytes: refused, nothing written.
  SetLastError(0);
  // With a LONG_PTR of 8 bytes the offset is 15, so the value would cover bytes 15 to 22. As 0 may
  // also be an old value, the error code is what tells the refusal.
  EXPECT_EQ(SetWindowLongPtrA(c, static_cast<int>(2 * sizeof(LONG_PTR) - 1), 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  // A window procedure does not fit a LONG here.
  EXPECT_EQ(SetWindowLongA(c, GWLP_WNDPROC, 1), 0);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(c, GWLP_WNDPROC)), recordingProc);
  EXPECT_TRUE(GetWindowLongA(c, GWL_STYLE) & WS_CHILD);
}

TEST_F(Core, DestroyGoesParentFirstThenChildrenFirst) {
  HWND top = topLevel();
  // The tree is top with the children a and b, and a1 inside a.
  HWND a = child(top, testClass(), 0, 1);
  HWND a1 = child(a, testClass(), 0, 11);
  HWND b = child(top, testClass(), 0, 2);
  rec().log.clear();
  rec().keep = {WM_DESTROY, WM_NCDESTROY};
  bool childAliveAtParentDestroy = false;
  rec().hook = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT&) {
    // A parent may still want to use its children while it handles WM_DESTROY, so even the
    // grandchild has to be alive then.
    if (h == top && msg == WM_DESTROY) childAliveAtParentDestroy = IsWindow(a1) != FALSE;
    return false;
  };
  ASSERT_TRUE(DestroyWindow(top));
  std::vector<std::pair<HWND, UINT>> order;
  for (const Msg& m : rec().log) order.emplace_back(m.hwnd, m.msg);
  // WM_NCDESTROY comes in exactly the reverse of the WM_DESTROY order, so a window gets its last
  // message after its children have had theirs.
  std::vector<std::pair<HWND, UINT>> expected = {{top, WM_DESTROY}, {a, WM_DESTROY},    {a1, WM_DESTROY},
                                                 {b, WM_DESTROY},   {b, WM_NCDESTROY},  {a1, WM_NCDESTROY},
                                                 {a, WM_NCDESTROY}, {top, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(childAliveAtParentDestroy);
  for (HWND h : {top, a, a1, b}) EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(DestroyWindow(top));
}

TEST_F(Core, DestroyingAChildLeavesTheParent) {
  HWND top = topLevel();
  HWND a = child(top, testClass(), 0, 1);
  HWND b = child(top, testClass(), 0, 2);
  DestroyWindow(a);
  EXPECT_TRUE(IsWindow(top));
  EXPECT_TRUE(IsWindow(b));
  // The parent forgets the child along with its id, and the sibling keeps its own.
  EXPECT_EQ(GetDlgItem(top, 1), nullptr);
  EXPECT_EQ(GetDlgItem(top, 2), b);
}

TEST_F(Core, CloseFromTheSystemMenuDestroysThroughTheDefaults) {
  HWND hwnd = topLevel();
  rec().log.clear();
  rec().keep = {WM_CLOSE, WM_DESTROY};
  // No hook is set, so the default handling does it all: SC_CLOSE sends WM_CLOSE, and that
  // destroys the window.
  SendMessageA(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(messagesFor(hwnd), (std::vector<UINT>{WM_CLOSE, WM_DESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
}

// The close box of a window blocked by a modal run does nothing; enabled
// again, it closes the window.
TEST_F(Core, TheCloseBoxOfADisabledWindowDoesNothing) {
  HWND hwnd = topLevel();
  ShowWindow(hwnd, SW_SHOW);
  QWidget* frame = qv::ui::widgetOf(hwnd);
  ASSERT_NE(frame, nullptr);
  rec().log.clear();
  rec().keep = {WM_CLOSE, WM_DESTROY};
  EnableWindow(hwnd, FALSE);
  // Closing the widget in Qt takes the place of the user's click on the close box.
  frame->close();
  // Runs what Qt may have put off, so that the empty log means the close was refused and not
  // merely late.
  qv::ui::processEvents();
  EXPECT_TRUE(messagesFor(hwnd).empty());
  EXPECT_TRUE(IsWindow(hwnd));
  EnableWindow(hwnd, TRUE);
  frame->close();
  qv::ui::processEvents();
  EXPECT_EQ(messagesFor(hwnd), (std::vector<UINT>{WM_CLOSE, WM_DESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(Core, ExceptionFromAWindowProcedureComesOutOfTheLoop) {
  HWND hwnd = topLevel();
  bool after = false;
  rec().hook = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT&) {
    // Thrown by the first of two posted messages, so the second is still queued when the loop
    // ends.
    if (msg == WM_USER + 9) throw std::runtime_error("from the procedure");
    if (msg == WM_USER + 10) after = true;
    return false;
  };
  PostMessageA(hwnd, WM_USER + 9, 0, 0);
  PostMessageA(hwnd, WM_USER + 10, 0, 0);
  try {
    qv::ui::runLoop();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from the procedure");
  }
  EXPECT_FALSE(after) << "nothing is delivered once the loop is ending";
  // The layer goes on working: the message left behind and a new quit.
  rec().hook = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT&) {
    if (msg == WM_USER + 10) {
      after = true;
      PostQuitMessage(5);
    }
    return false;
  };
  // The second message is not posted again: the one queued before the exception arrives now, and
  // its handler ends the loop with 5.
  EXPECT_EQ(qv::ui::runLoop(), 5);
  EXPECT_TRUE(after);
}

TEST_F(Core, ExceptionFromASentMessageReachesTheSender) {
  HWND hwnd = topLevel();
  rec().hook = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT&) -> bool {
    if (msg == WM_USER) throw std::logic_error("direct");
    return false;
  };
  // A sent message is a direct call, so the exception passes straight through to the sender, and
  // the window outlives it.
  EXPECT_THROW(SendMessageA(hwnd, WM_USER, 0, 0), std::logic_error);
  EXPECT_TRUE(IsWindow(hwnd));
}

TEST_F(Core, ExceptionWhileCreatingLeavesNoHalfWindow) {
  HWND seen = nullptr;
  rec().hook = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT&) -> bool {
    // The exception leaves no return value, so the handle is saved here.
    seen = h;
    if (msg == WM_CREATE) throw std::runtime_error("create");
    return false;
  };
  EXPECT_THROW(
      CreateWindowExA(0, testClass(), "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
      std::runtime_error);
  // Needed for the next check to mean anything: had the hook never run, seen would be null, which
  // is no window either.
  EXPECT_NE(seen, nullptr);
  EXPECT_FALSE(IsWindow(seen));
}

}  // namespace
