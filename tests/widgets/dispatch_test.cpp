/*
 * Takes the toolkit's message dispatch through its edge cases: a menu below the wrong kind of
 * window, casts that cannot succeed, a drop without a handle, and a window that gets its widget
 * only at WM_INITDIALOG. The heap-made windows are ended through DestroyWindow on their handle,
 * never by delete, and pending events are run afterwards. The last test instead binds a widget on
 * the stack to a plain system control and calls the global procedures directly.
 */
#include <gtest/gtest.h>

#include "gui_support/drain.h"
#include "qv/ui.h"
#include "test_window.h"

namespace {

// A second window class, so that a menu can hang below the wrong one.
class OtherWindow : public SmartWin::WidgetFactory<SmartWin::WidgetWindow, OtherWindow> {};

using SmartWin::private_::SignalContent;

TEST(Dispatch, MenuBelowNoMainWindowIsReported) {
  auto* other = new OtherWindow;
  other->createHidden(OtherWindow::defaultCreationParams());
  // The menu's type names TestWindow as its main window, but its parent is an OtherWindow, so the
  // search up the parents finds no match.
  SmartWin::WidgetMenu<TestWindow> stray(other);
  SignalContent content(SmartWin::WindowMessage::bindingKey(WM_COMMAND, 3),
                        SmartWin::MenuMember<TestWindow>(&TestWindow::menuA), &stray);
  // The key made above serves for matching only; dispatch gets the raw message, as it would for a
  // real command.
  content.Msg = SmartWin::WindowMessage(other->handle(), WM_COMMAND, 3, 0);
  try {
    SmartWin::dispatchMenuCommand<TestWindow>(content);
    ADD_FAILURE() << "no exception";
  } catch (const SmartWin::xCeption& e) {
    EXPECT_STREQ(e.what(),
                 "Serious error while trying to get MainWindow parent to menu, menu probably not "
                 "attached to Main WidgetFactory...");
  }
  DestroyWindow(other->handle());
  qv::ui::processEvents();
}

TEST(Dispatch, CastsFailWithBadCast) {
  auto* window = new TestWindow;
  window->createHiddenWindow();
  auto* label = window->createStatic();
  EXPECT_EQ(SmartWin::castToMainWindow<TestWindow>(label), window) << "found through the parent";
  // The label has a TestWindow above it but is no menu itself, so this cast has nothing to find.
  EXPECT_THROW(SmartWin::castToMenu<TestWindow>(label), std::bad_cast);
  // EXPECT_THROW checks only the type, so the text is checked by catching the exception here.
  try {
    SmartWin::castToMessageMap<OtherWindow>(*window);
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_cast& e) {
    EXPECT_STREQ(e.what(), "bad cast");
  }
  DestroyWindow(window->handle());
  qv::ui::processEvents();
}

TEST(Dispatch, DropWithoutHandleStillCallsMember) {
  auto* window = new TestWindow;
  window->createHiddenWindow();
  window->registerDropFilesHandler(&TestWindow::onDrop);
  // The default processing follows the member, so the window still sees it.
  SendMessageA(window->handle(), WM_DROPFILES, 0, 0);
  // A zero wParam means no drop handle. The member must still run once, with no names and the
  // point (0, 0).
  EXPECT_EQ(window->calls, std::vector<std::string>{"drop"});
  EXPECT_TRUE(window->dropped.empty());
  EXPECT_EQ(window->dropPoint, SmartWin::Point(0, 0));
  DestroyWindow(window->handle());
  qv::ui::processEvents();
}

}  // namespace

namespace {

// A widget that only records what its message entry receives.
class RecordingWidget : public SmartWin::Widget {
 public:
  RecordingWidget() : Widget(nullptr) {}
  LRESULT sendWidgetMessage(HWND hwnd, UINT msg, WPARAM, LPARAM) override {
    seen.push_back({hwnd, msg});
    // A value no default path gives, which tells an answer from this widget apart from the FALSE
    // of an unbound window.
    return 42;
  }
  std::vector<std::pair<HWND, UINT>> seen;
};

TEST(GlobalProcedures, BindTheWindowAtItsFirstMessage) {
  SmartWin::Application::instance();
  // Created outside the toolkit, so no widget belongs to it yet.
  HWND plain = CreateWindowExA(0, "Static", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  RecordingWidget widget;
  EXPECT_EQ(SmartWin::globalDialogProc(plain, WM_USER, 0, 0), FALSE) << "before WM_INITDIALOG";
  // WM_INITDIALOG carries the widget in lParam. The cast to Widget* comes first because an integer
  // cannot be adjusted to the base class later.
  EXPECT_EQ(SmartWin::globalDialogProc(plain, WM_INITDIALOG, 0,
                                       reinterpret_cast<LPARAM>(static_cast<SmartWin::Widget*>(&widget))),
            42);
  EXPECT_EQ(widget.handle(), plain);
  EXPECT_EQ(SmartWin::widgetOfWindow(plain), &widget);
  // The dialog procedure made the binding, and the window procedure must find the same one.
  EXPECT_EQ(SmartWin::globalWindowProc(plain, WM_USER + 1, 0, 0), 42) << "bound from now on";
  // WM_INITDIALOG and WM_USER + 1; the first WM_USER came before the binding and went unrecorded.
  ASSERT_EQ(widget.seen.size(), 2u);
  EXPECT_EQ(widget.seen[1], std::make_pair(plain, static_cast<UINT>(WM_USER + 1)));
  // Win32 expects a window's properties to be removed before the window is destroyed.
  RemovePropA(plain, "_mainWndProc");
  DestroyWindow(plain);
}

}  // namespace
