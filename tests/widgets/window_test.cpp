/*
 * Tests the toolkit's top-level window from creation to deletion: size and drop events, menu
 * commands, control messages, and the end of the message loop. A message is sent, posted or
 * simulated at the window's handle, and the members of TestWindow record what arrived. Widgets are
 * made with new but deleted by the toolkit when their window is destroyed, which several tests
 * check through the alive count and the application's widget list. This makes the order important:
 * nothing may touch a widget after DestroyWindow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support/drain.h"
#include "qv/ui.h"
#include "test_window.h"

using SmartWin::Point;
using SmartWin::Rectangle;
using SmartWin::SizeEvent;

// The one definition of the counter, shared by all tests that use TestWindow.
int TestWindow::alive = 0;

namespace {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmartWin::Application::instance();
    window = new TestWindow;
    window->createHiddenWindow();
    // Kept apart from the widget, because window points to a deleted object once the window is
    // destroyed, while the handle can still be tested with IsWindow.
    hwnd = window->handle();
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    // A test may already have destroyed the window itself, as ControlsAreDeletedWithTheirWindows
    // does.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    qv::ui::processEvents();
    drainQuit();
  }

  TestWindow* window = nullptr;
  HWND hwnd = nullptr;
};

TEST_F(WindowTest, HiddenUntilShown) {
  EXPECT_FALSE(IsWindowVisible(hwnd));
  window->setBounds(Rectangle(10, 20, 300, 200));
  window->setText("caption");
  char buffer[32] = {};
  GetWindowTextA(hwnd, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "caption");
  // Neither setting the bounds nor the caption may make the window appear.
  EXPECT_FALSE(IsWindowVisible(hwnd));
  window->setVisible(true);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  // A search confined to position 0, so this asks whether the class name begins with SW_.
  EXPECT_EQ(window->registeredClassName().rfind("SW_", 0), 0u);
}

TEST_F(WindowTest, SecondSizeHandlerReplacesFirst) {
  window->registerSizeHandler(&TestWindow::sizeA);
  window->registerSizeHandler(&TestWindow::sizeB);
  // SendMessageA returns only after the handler has run, so the result can be checked at once.
  EXPECT_EQ(SendMessageA(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200)), 0);
  EXPECT_EQ(window->calls, std::vector<std::string>{"sizeB"});
}

TEST_F(WindowTest, SizeEventCarriesStateAndSize) {
  window->registerSizeHandler(&TestWindow::sizeA);
  struct Case {
    WPARAM state;
    bool maximized, minimized, restored;
  } cases[] = {
      {SIZE_MINIMIZED, false, true, false}, {SIZE_MAXIMIZED, true, false, false}, {SIZE_RESTORED, false, false, true}};
  for (const auto& c : cases) {
    // lParam packs the width, 640, in the low word and the height, 480, in the high word.
    SendMessageA(hwnd, WM_SIZE, c.state, MAKELPARAM(640, 480));
    EXPECT_EQ(window->lastSize.isMaximized, c.maximized) << c.state;
    EXPECT_EQ(window->lastSize.isMinimized, c.minimized) << c.state;
    EXPECT_EQ(window->lastSize.isRestored, c.restored) << c.state;
    EXPECT_EQ(window->lastSize.size, Point(640, 480));
  }
  // A real resize comes through the same road.
  window->calls.clear();
  window->setBounds(Rectangle(0, 0, 500, 400));
  // Checks only that something arrived, since one change of bounds may cause more than one size
  // message.
  EXPECT_FALSE(window->calls.empty());
}

TEST_F(WindowTest, MenuCommandsGoToMenusInCreationOrder) {
  auto bar = window->createMenu();
  auto first = bar->appendPopup("&First");
  auto second = bar->appendPopup("&Second");
  // Id 10 appears in both popups and id 20 twice in the second, which tests the two rules apart:
  // between menus the one created first wins, within one menu the later binding does.
  first->appendItem(10, "ten in first", &TestWindow::menuA);
  second->appendItem(10, "ten in second", &TestWindow::menuB);
  second->appendItem(20, "twenty", &TestWindow::menuA);
  second->appendItem(20, "twenty again", &TestWindow::menuB);
  bar->attach(window);

  // A handled menu command answers 1 and an unhandled one 0.
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(10, 0), 0), 1);
  EXPECT_EQ(window->calls, std::vector<std::string>{"menuA"}) << "the popup made first serves";
  EXPECT_EQ(window->lastMenu, first.get());
  EXPECT_EQ(window->lastId, 10u);

  window->calls.clear();
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(20, 0), 0), 1);
  EXPECT_EQ(window->calls, std::vector<std::string>{"menuB"}) << "the later binding of one menu";
  EXPECT_EQ(window->lastMenu, second.get());

  window->calls.clear();
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(30, 0), 0), 0) << "no item with that id";
  // A high word of 1 marks an accelerator. Id 10 exists, yet neither menu may take the command.
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(10, 1), 0), 0) << "an accelerator";
  EXPECT_TRUE(window->calls.empty());
}

TEST_F(WindowTest, BarItemsComeBeforePopupItems) {
  auto bar = window->createMenu();
  auto popup = bar->appendPopup("&Popup");
  popup->appendItem(5, "in popup", &TestWindow::menuA);
  // Appended after the popup's item but still served first: the order in which the menus were
  // created decides, and the bar came before its popup.
  bar->appendItem(5, "on bar", &TestWindow::menuB);
  bar->attach(window);
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, 5, 0), 1);
  EXPECT_EQ(window->calls, std::vector<std::string>{"menuB"});
  EXPECT_EQ(window->lastMenu, bar.get());
}

TEST_F(WindowTest, ClickedMenuItemReachesMember) {
  auto bar = window->createMenu();
  auto popup = bar->appendPopup("&Popup");
  popup->appendCheckedItem(7, "checked", &TestWindow::menuA);
  bar->attach(window);
  window->setVisible(true);
  ASSERT_TRUE(qv::ui::test::clickMenuItem(hwnd, 7));
  // The click only posts the command, so the member runs here.
  qv::ui::processEvents();
  EXPECT_EQ(window->calls, std::vector<std::string>{"menuA"});
  EXPECT_TRUE(popup->isChecked(7)) << "a click does not change the check mark";
}

TEST_F(WindowTest, CheckMarks) {
  auto bar = window->createMenu();
  auto popup = bar->appendPopup("&Popup");
  popup->appendCheckedItem(1, "starts checked", &TestWindow::menuA);
  popup->appendItem(2, "starts unchecked", &TestWindow::menuA);
  bar->attach(window);
  // Marks are read and set through the bar by id but confirmed on the popup, so both must refer to
  // the same item.
  EXPECT_TRUE(bar->isChecked(1)) << "found by id through the bar";
  EXPECT_FALSE(bar->isChecked(2));
  bar->checkItem(1, false);
  EXPECT_FALSE(popup->isChecked(1));
  bar->checkItem(1, true);
  EXPECT_TRUE(popup->isChecked(1));
}

TEST_F(WindowTest, DroppedFilesReachMemberInOrderAndWhole) {
  window->registerDropFilesHandler(&TestWindow::onDrop);
  window->setDragAcceptFiles(true);
  window->setVisible(true);
  // 5 + 300 + 9 = 314 characters, put between two short names so that a wrong length would also
  // disturb what follows it.
  const std::string longName = "/tmp/" + std::string(300, 'n') + "/file.bin";
  const std::vector<std::string> names = {"/tmp/a.txt", longName, "/tmp/c d.txt"};
  ASSERT_TRUE(qv::ui::test::dropFiles(hwnd, names, POINT{12, 34}));
  qv::ui::processEvents();
  EXPECT_EQ(window->calls, std::vector<std::string>{"drop"});
  EXPECT_EQ(window->dropped, names) << "a name past 260 bytes must not be cut";
  EXPECT_EQ(window->dropPoint, Point(12, 34));
}

TEST_F(WindowTest, ControlsAreDeletedWithTheirWindows) {
  auto& app = SmartWin::Application::instance();
  // Includes the fixture's window. If it is the only widget, the count goes from 1 to 4 with the
  // controls and to 0 after the window is destroyed.
  const std::size_t before = app.widgets().size();
  window->createTextBox();
  window->createStatic();
  window->createStatusBar();
  EXPECT_EQ(app.widgets().size(), before + 3);
  EXPECT_EQ(window->children().size(), 3u);
  DestroyWindow(hwnd);
  // Besides this window, it requires that no earlier test has left a TestWindow alive.
  EXPECT_EQ(TestWindow::alive, 0);
  EXPECT_EQ(app.widgets().size(), before - 1) << "the window and its three controls are gone";
}

TEST(Widgets, WidgetsNeedAParent) {
  // Takes a callable that builds the widget, so that the exception from the constructor is caught
  // here and its text compared exactly.
  auto expectText = [](auto make, const char* text) {
    try {
      make();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const SmartWin::xCeption& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectText([] { SmartWin::WidgetTextBox<TestWindow> w(nullptr); }, "Cant have a TextBox without a parent...");
  expectText([] { SmartWin::WidgetStatic<TestWindow> w(nullptr); }, "Can't have a TextBox without a parent...");
  expectText([] { SmartWin::WidgetStatusBar<TestWindow> w(nullptr); },
             "Cant have a WidgetStatusBar without a parent...");
  expectText([] { SmartWin::WidgetMenu<TestWindow> w(nullptr); }, "Can't have a Menu without a parent...");
}

TEST(RunLoop, ClosingTheLastWindowEndsTheLoopWithZero) {
  auto& app = SmartWin::Application::instance();
  auto* window = new TestWindow;
  window->createHiddenWindow();
  window->setVisible(true);
  // Done before the close is posted, so that the loop ends because of this window and not because
  // of a quit left by an earlier test.
  drainQuit();
  // Posted rather than sent, so that the close is handled inside run.
  PostMessageA(window->handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(TestWindow::alive, 0) << "the window object is deleted with its window";
}

TEST(RunLoop, SystemCloseEndsTheLoopWithZero) {
  auto& app = SmartWin::Application::instance();
  auto* window = new TestWindow;
  window->createHiddenWindow();
  window->setVisible(true);
  drainQuit();
  // Default processing of SC_CLOSE sends WM_CLOSE, so this is the road a click on the close button
  // takes.
  PostMessageA(window->handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(TestWindow::alive, 0);
}

}  // namespace

namespace {

// A binding on a control's own map that answers with a fixed result.
void bindOnControl(SmartWin::MessageMapBase& map, SmartWin::WindowMessage key, LRESULT result, int& calls) {
  // The result is copied into the handler but the counter is held by reference, so it must outlive
  // any message the control may still get.
  map.addSignal({SmartWin::private_::SignalContent(key, boost::any(), nullptr),
                 SmartWin::MessageMapBase::SignalType([result, &calls](SmartWin::private_::SignalContent&) -> LRESULT {
                   ++calls;
                   return result;
                 })});
}

TEST_F(WindowTest, ControlMessagesGoToTheControlTheyConcern) {
  auto* first = window->createTextBox();
  auto* second = window->createTextBox();
  int firstCalls = 0, secondCalls = 0;
  // Both boxes are bound to the same key with different results, so the answer shows which of them
  // was reached.
  bindOnControl(*first, SmartWin::WindowMessage::bindingKey(WM_COMMAND, EN_CHANGE), 11, firstCalls);
  bindOnControl(*second, SmartWin::WindowMessage::bindingKey(WM_COMMAND, EN_CHANGE), 22, secondCalls);
  bindOnControl(*second, SmartWin::WindowMessage::bindingKey(WM_CTLCOLOREDIT), 33, secondCalls);
  bindOnControl(*second, SmartWin::WindowMessage::bindingKey(WM_VSCROLL), 44, secondCalls);
  const auto from = [](SmartWin::Widget* w) { return reinterpret_cast<LPARAM>(w->handle()); };

  // The message goes to the parent window, and the control's handle in lParam decides whose map is
  // asked. The id in wParam is 1 in both sends and plays no part.
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(1, EN_CHANGE), from(second)), 22);
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(1, EN_CHANGE), from(first)), 11);
  EXPECT_EQ(SendMessageA(hwnd, WM_CTLCOLOREDIT, 0, from(second)), 33);
  EXPECT_EQ(SendMessageA(hwnd, WM_VSCROLL, SB_LINEDOWN, from(second)), 44);
  EXPECT_EQ(firstCalls, 1);
  // One call each for the change, the colour and the scroll.
  EXPECT_EQ(secondCalls, 3);
  // The binding for WM_VSCROLL would match this too, so the unchanged count shows that the parent
  // held it back.
  SendMessageA(hwnd, WM_VSCROLL, SB_ENDSCROLL, from(second));
  EXPECT_EQ(secondCalls, 3) << "the end of a scroll is not handed on";
}

}  // namespace
