// Sizes, positions, visibility, focus, the desktop and the status bar.
#include <QLabel>
#include <QWidget>

#include "harness.h"

using namespace h6test;

namespace {

// Checks where windows are, how large they are, and which of them are shown, enabled or focused,
// using both the query calls and the messages the recording procedure logs. Tests that look at
// messages create their windows first, then clear rec().log and set rec().keep, so that creation
// messages do not mix with those under test. Others compare the Win32 view with the Qt widget
// behind the handle. The frame test at the end stands outside the fixture and runs the event loop
// itself before it looks at positions.
class Geometry : public Fixture {
 protected:
  // Returns the client sizes sent to one window, in order of arrival. WM_SIZE packs the width in
  // the low word of lParam and the height in the high word.
  std::vector<std::pair<int, int>> sizes(HWND hwnd) const {
    std::vector<std::pair<int, int>> out;
    for (const Msg& m : rec().log)
      if (m.hwnd == hwnd && m.msg == WM_SIZE) out.emplace_back(LOWORD(m.lParam), HIWORD(m.lParam));
    return out;
  }
};

TEST_F(Geometry, DesktopIsTheConfiguredOffscreenScreen) {
  // These numbers must agree with the screen chosen by the Qt platform setting that startQt fills
  // in when none is given.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &r));
  EXPECT_EQ(r.right - r.left, 1920);
  EXPECT_EQ(r.bottom - r.top, 1080);
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0));
  EXPECT_GT(r.right, 0);
}

TEST_F(Geometry, MoveWindowOfAHiddenWindowSendsSizeAtOnce) {
  HWND hwnd = topLevel(0, 0, 100, 100);
  rec().log.clear();
  rec().keep = {WM_SIZE};
  ASSERT_TRUE(MoveWindow(hwnd, 480, 0, 1440, 864, TRUE));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // No events are processed in between, so the message has to be sent from inside MoveWindow, even
  // though the window is hidden.
  EXPECT_EQ(sizes(hwnd), (std::vector<std::pair<int, int>>{{1440, 864}}));
  // The same bounds again: nothing changed, nothing sent.
  MoveWindow(hwnd, 480, 0, 1440, 864, TRUE);
  EXPECT_EQ(sizes(hwnd).size(), 1u);
  RECT w{}, c{};
  GetWindowRect(hwnd, &w);
  GetClientRect(hwnd, &c);
  EXPECT_EQ(w.left, 480);
  // 480 + 1440 = 1920. The client area below is as wide as the window, so no border is taken off
  // here.
  EXPECT_EQ(w.right, 1920);
  EXPECT_EQ(c.right, 1440);
  EXPECT_EQ(c.bottom, 864);
  // Negative sizes become empty, never negative.
  MoveWindow(hwnd, 0, 0, -5, -7, TRUE);
  GetClientRect(hwnd, &c);
  EXPECT_EQ(c.right, 0);
  EXPECT_EQ(c.bottom, 0);
}

TEST_F(Geometry, SetMenuShrinksTheClientAreaAndSaysSo) {
  HWND hwnd = topLevel(0, 0, 1000, 700);
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuA(file, MF_STRING, 1, "&Open");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  rec().log.clear();
  rec().keep = {WM_SIZE};
  ASSERT_TRUE(SetMenu(hwnd, bar));
  EXPECT_EQ(GetMenu(hwnd), bar);
  auto s = sizes(hwnd);
  ASSERT_EQ(s.size(), 1u);
  int menuHeight = GetSystemMetrics(SM_CYMENU);
  EXPECT_GT(menuHeight, 0);
  // The bar takes its height from the client area only: the width stays 1000 and the height drops
  // by menuHeight.
  EXPECT_EQ(s[0], std::make_pair(1000, 700 - menuHeight));
  RECT w{};
  GetWindowRect(hwnd, &w);
  EXPECT_EQ(w.bottom - w.top, 700) << "the window keeps its size";
  // Children sit below the bar on the screen.
  HWND c = child(hwnd, testClass(), WS_VISIBLE, 1);
  MoveWindow(c, 10, 20, 30, 40, FALSE);
  RECT cr{};
  GetWindowRect(c, &cr);
  EXPECT_EQ(cr.left, 10);
  // The parent is at 0,0, so a child at client y 20 lands on the screen at 20 plus the bar's
  // height.
  EXPECT_EQ(cr.top, 20 + menuHeight);
  SetMenu(hwnd, nullptr);
  // Without the menu the client area grows back to the full 700, and that is announced as well.
  EXPECT_EQ(sizes(hwnd).back(), std::make_pair(1000, 700));
}

TEST_F(Geometry, ShowWindowStatesAndSizeKinds) {
  HWND hwnd = topLevel(10, 10, 400, 300);
  rec().log.clear();
  rec().keep = {WM_SIZE, WM_SHOWWINDOW};
  // ShowWindow returns whether the window was visible before, not whether the call worked, so the
  // first show gives FALSE and the later hide gives TRUE.
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(qv::ui::widgetOf(hwnd)->isVisible());
  ShowWindow(hwnd, SW_MAXIMIZE);
  ShowWindow(hwnd, SW_MINIMIZE);
  ShowWindow(hwnd, SW_RESTORE);
  std::vector<WPARAM> kinds;
  for (const Msg& m : rec().log)
    if (m.msg == WM_SIZE) kinds.push_back(m.wParam);
  // The list is compared whole, so the first plain SW_SHOW must not add a WM_SIZE of its own.
  EXPECT_EQ(kinds, (std::vector<WPARAM>{SIZE_MAXIMIZED, SIZE_MINIMIZED, SIZE_RESTORED}));
  RECT c{};
  GetClientRect(hwnd, &c);
  // Restoring from minimized goes back to the original 400, not to the maximized size that came
  // before.
  EXPECT_EQ(c.right, 400);
  EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(Geometry, ChildVisibilityFollowsItsParent) {
  HWND top = topLevel();
  HWND c = child(top, testClass(), WS_VISIBLE, 1);
  EXPECT_FALSE(IsWindowVisible(c)) << "parent still hidden";
  ShowWindow(top, SW_SHOW);
  // The child's own visible style was kept while the parent was hidden, so showing the parent is
  // enough.
  EXPECT_TRUE(IsWindowVisible(c));
  ShowWindow(c, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(c));
}

TEST_F(Geometry, FocusMovesWithKillAndSetFocusMessages) {
  HWND top = topLevel();
  ShowWindow(top, SW_SHOW);
  HWND a = child(top, testClass(), WS_VISIBLE, 1);
  HWND b = child(top, testClass(), WS_VISIBLE, 2);
  // Focus is placed on the first child before the log is cleared, leaving only the change from one
  // child to the other to be recorded.
  SetFocus(a);
  rec().log.clear();
  rec().keep = {WM_SETFOCUS, WM_KILLFOCUS};
  EXPECT_EQ(SetFocus(b), a);
  EXPECT_EQ(GetFocus(), b);
  ASSERT_EQ(rec().log.size(), 2u);
  EXPECT_EQ(rec().log[0].hwnd, a);
  EXPECT_EQ(rec().log[0].msg, static_cast<UINT>(WM_KILLFOCUS));
  // Each message names the other window in wParam: WM_KILLFOCUS the one gaining focus, WM_SETFOCUS
  // the one losing it.
  EXPECT_EQ(reinterpret_cast<HWND>(rec().log[0].wParam), b);
  EXPECT_EQ(rec().log[1].hwnd, b);
  EXPECT_EQ(rec().log[1].msg, static_cast<UINT>(WM_SETFOCUS));
  EXPECT_EQ(reinterpret_cast<HWND>(rec().log[1].wParam), a);
  DestroyWindow(b);
  // Destroying the focused window leaves no focus at all; it does not return to the earlier child.
  EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(Geometry, StatusBarKeepsToTheBottomEdge) {
  HWND top = topLevel(0, 0, 640, 480);
  HWND bar = CreateWindowExA(0, STATUSCLASSNAMEA, "ready", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0, top,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  // Checks that the bar spans the client width and ends exactly at its bottom. The screen position
  // is turned into client coordinates first, because the parent may be anywhere.
  auto placed = [&](int clientW, int clientH) {
    RECT r{};
    GetWindowRect(bar, &r);
    POINT tl{r.left, r.top};
    ScreenToClient(top, &tl);
    EXPECT_EQ(tl.x, 0);
    EXPECT_EQ(tl.y + (r.bottom - r.top), clientH);
    EXPECT_EQ(r.right - r.left, clientW);
    EXPECT_GT(r.bottom - r.top, 0);
  };
  placed(640, 480);
  MoveWindow(top, 0, 0, 800, 600, TRUE);
  // The parent has to be resized first, since the bar takes its new place from the parent's client
  // area.
  MoveWindow(bar, 0, 0, 0, 0, TRUE);  // it ignores the rectangle
  placed(800, 600);
  char text[16];
  GetWindowTextA(bar, text, sizeof text);
  EXPECT_STREQ(text, "ready");
  SendMessageA(bar, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>("12 bytes"));
  GetWindowTextA(bar, text, sizeof text);
  EXPECT_STREQ(text, "12 bytes");
  // The low word of the answer is the length in characters, and "12 bytes" has 8.
  EXPECT_EQ(LOWORD(SendMessageA(bar, SB_GETTEXTLENGTHA, 0, 0)), 8);
}

// The bar is one line: its line ends show as blanks, its text stays whole.
TEST_F(Geometry, StatusBarShowsLineEndsAsBlanks) {
  HWND top = topLevel(0, 0, 640, 480);
  HWND bar =
      CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  // A "\r\n" pair becomes one blank, not two: the first case shows two only because the text has a
  // space of its own after the pair. A lone "\r" or "\n" also gives one blank.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Invalid Signature.\r\n from hash", "Invalid Signature.  from hash"},
      {"Bad Data.\r\n", "Bad Data. "},
      {"a\nb\rc", "a b c"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SetWindowTextA(bar, c.text);
    // The displayed text is read from the Qt label, as GetWindowTextA returns the stored text with
    // its line ends.
    auto* label = qobject_cast<QLabel*>(qv::ui::widgetOf(bar));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString(c.shown)) << c.text;
    char text[64];
    GetWindowTextA(bar, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(Geometry, EnableWindowReportsTheOldState) {
  HWND top = topLevel();
  // The result tells whether the window was disabled before, so FALSE here means it was enabled.
  EXPECT_FALSE(EnableWindow(top, FALSE));
  EXPECT_FALSE(IsWindowEnabled(top));
  EXPECT_TRUE(EnableWindow(top, TRUE));
  EXPECT_TRUE(IsWindowEnabled(top));
}

}  // namespace

namespace {

// The window rectangle places the frame: under a window manager that draws
// a title bar the frame's corner is where the program put the window, and
// the client area starts inside the frame. Also run with frames (see
// CMakeLists.txt); without frames both corners are the same.
TEST(FramePlacement, TheFrameSitsAtTheWindowPosition) {
  // A plain TEST gets no SetUp or TearDown, so Qt is started here and the window is destroyed at
  // the end.
  startQt();
  HWND hwnd = CreateWindowExA(0, testClass(), "framed", WS_OVERLAPPEDWINDOW, 480, 0, 640, 400, nullptr, nullptr,
                              nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  // Lets pending show and placement events arrive before the frame is measured; the move below
  // needs the same.
  qv::ui::processEvents();
  QWidget* frame = qv::ui::widgetOf(hwnd);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frameGeometry().topLeft(), QPoint(480, 0)) << "the title bar is on the screen";
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  EXPECT_EQ(rc.left, 480);
  EXPECT_EQ(rc.top, 0);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  const QPoint inside = frame->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(origin.x, inside.x());
  EXPECT_EQ(origin.y, inside.y()) << "client coordinates start inside the frame";
  MoveWindow(hwnd, 100, 50, 640, 400, TRUE);
  qv::ui::processEvents();
  EXPECT_EQ(frame->frameGeometry().topLeft(), QPoint(100, 50));
  DestroyWindow(hwnd);
  qv::ui::processEvents();
}

}  // namespace
