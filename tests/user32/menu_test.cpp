// Menus: building, check marks, clicks and the popup notice.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include "gui_support/user_keys.h"
#include "harness.h"

using namespace h6test;

namespace {

// Puts a menu bar with two popups on a top-level window before each test. Ids 1, 4 and 9 sit in
// file_ and 26 to 28 in sym_, and the tests mostly reach them by id through bar_, which searches
// its submenus.
class Menus : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    top_ = topLevel();
    bar_ = CreateMenu();
    file_ = CreatePopupMenu();
    sym_ = CreatePopupMenu();
    // Some tests look items up by position, so the order counts: &Open is 0, &Hex editing 1, the
    // separator 2 and E&xit 3.
    AppendMenuA(file_, MF_STRING, 1, "&Open");
    AppendMenuA(file_, MF_CHECKED, 4, "&Hex editing");
    AppendMenuA(file_, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(file_, MF_STRING, 9, "E&xit");
    AppendMenuA(sym_, MF_CHECKED, 26, "&Single DES mode");
    AppendMenuA(sym_, MF_CHECKED, 27, "&Triple DES (2 key) mode");
    AppendMenuA(sym_, MF_CHECKED, 28, "&Triple DES (3 key) mode");
    // With MF_POPUP the id argument carries the submenu's handle, so the title has no id of its
    // own. The submenu then belongs to the bar and is destroyed along with it.
    AppendMenuA(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(file_), "&File");
    AppendMenuA(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(sym_), "&Symmetric key");
    ASSERT_TRUE(SetMenu(top_, bar_));
  }
  // The id must exist somewhere below bar_: GetMenuState answers an unknown id with 0xFFFFFFFF, in
  // which the check bit is set too.
  bool checked(UINT id) const { return (GetMenuState(bar_, id, MF_BYCOMMAND) & MF_CHECKED) != 0; }
  // Picks the WM_COMMAND messages that reached top_ out of the log, oldest first.
  std::vector<WPARAM> commands() const {
    std::vector<WPARAM> out;
    for (const Msg& m : rec().log)
      if (m.hwnd == top_ && m.msg == WM_COMMAND) out.push_back(m.wParam);
    return out;
  }
  HWND top_ = nullptr;
  HMENU bar_ = nullptr, file_ = nullptr, sym_ = nullptr;
};

TEST_F(Menus, StructureIsReadBack) {
  EXPECT_EQ(GetMenuItemCount(bar_), 2);
  EXPECT_EQ(GetSubMenu(bar_, 1), sym_);
  EXPECT_EQ(GetMenuItemCount(file_), 4);
  EXPECT_EQ(GetMenuItemID(file_, 3), 9u);
  // A title that opens a popup has no command id and reads back as -1.
  EXPECT_EQ(GetMenuItemID(bar_, 0), 0xFFFFFFFFu);
  EXPECT_TRUE(GetMenuState(file_, 2, MF_BYPOSITION) & MF_SEPARATOR);
  char buf[32];
  // The returned length counts the ampersand but not the closing zero.
  EXPECT_EQ(GetMenuStringA(bar_, 27, buf, sizeof buf, MF_BYCOMMAND), 24);
  EXPECT_STREQ(buf, "&Triple DES (2 key) mode");
  // A value that is no menu handle gives -1, which differs from the 0 of an empty menu.
  EXPECT_EQ(GetMenuItemCount(reinterpret_cast<HMENU>(0x77)), -1);
}

TEST_F(Menus, CheckMenuItemFindsItemsInSubmenusAndReturnsTheOldState) {
  EXPECT_TRUE(checked(4));
  // The return value is the state before the call, so clearing a checked item yields MF_CHECKED
  // and setting it again yields MF_UNCHECKED.
  EXPECT_EQ(CheckMenuItem(bar_, 4, MF_BYCOMMAND | MF_UNCHECKED), static_cast<DWORD>(MF_CHECKED));
  EXPECT_FALSE(checked(4));
  EXPECT_EQ(CheckMenuItem(bar_, 4, MF_BYCOMMAND | MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
  EXPECT_TRUE(checked(4));
  // MF_BYCOMMAND is zero, so leaving it out still means a search by id; no item has 555.
  EXPECT_EQ(CheckMenuItem(bar_, 555, MF_CHECKED), 0xFFFFFFFFu);
  // Position 0 of file_ is &Open, which the next line reads back by its id, 1.
  EXPECT_EQ(CheckMenuItem(file_, 0, MF_BYPOSITION | MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
  EXPECT_TRUE(checked(1));
  // SetUp checks all three modes. The radio call keeps the mark on 27 and takes it from the rest
  // of the range 26 to 28.
  ASSERT_TRUE(CheckMenuRadioItem(bar_, 26, 28, 27, MF_BYCOMMAND));
  EXPECT_FALSE(checked(26));
  EXPECT_TRUE(checked(27));
  EXPECT_FALSE(checked(28));
}

TEST_F(Menus, AClickPostsTheCommandAndLeavesTheCheckMarkAlone) {
  // SetUp checks 26, so it is cleared here to have an unchecked item beside the checked 4.
  CheckMenuItem(bar_, 26, MF_UNCHECKED);
  rec().log.clear();
  rec().keep = {WM_COMMAND};
  struct Case {
    UINT id;
    bool before;
  };
  for (Case c : {Case{4, true}, Case{26, false}, Case{1, false}}) {
    rec().log.clear();
    ASSERT_TRUE(qv::ui::test::clickMenuItem(top_, c.id));
    // The command waits in the queue until processEvents runs, so the log must still be empty
    // here.
    EXPECT_TRUE(commands().empty()) << "posted, not sent";
    qv::ui::processEvents();
    // A menu command has a zero high word, so the expected wParam equals the id, and lParam is 0
    // because no control sent it.
    EXPECT_EQ(commands(), (std::vector<WPARAM>{MAKEWPARAM(c.id, 0)})) << c.id;
    EXPECT_EQ(rec().log.back().lParam, 0);
    EXPECT_EQ(checked(c.id), c.before) << c.id;
  }
}

TEST_F(Menus, QtActionsMirrorTheCheckMarks) {
  QWidget* frame = qv::ui::widgetOf(top_);
  ASSERT_NE(frame, nullptr);
  // A checkable QAction flips itself when triggered, while a Win32 menu leaves the mark to the
  // program. After the click the action must still show item 4 as checked.
  qv::ui::test::clickMenuItem(top_, 4);
  qv::ui::processEvents();
  // The action Qt shows for the item tells what the menu holds.
  QAction* hex = nullptr;
  // The popup is found by its title among all live widgets, with the ampersand still in the text.
  for (QWidget* w : QApplication::allWidgets())
    if (auto* m = qobject_cast<QMenu*>(w); m && m->title() == "&File")
      for (QAction* a : m->actions())
        if (a->text() == "&Hex editing") hex = a;
  ASSERT_NE(hex, nullptr);
  EXPECT_TRUE(hex->isChecked());
  CheckMenuItem(bar_, 4, MF_UNCHECKED);
  // No events are processed in between, so the change must reach the action within the
  // CheckMenuItem call itself.
  EXPECT_FALSE(hex->isChecked());
  EXPECT_FALSE(qv::ui::test::clickMenuItem(top_, 999));
}

TEST_F(Menus, DisabledItemsCannotBeChosen) {
  EnableMenuItem(bar_, 1, MF_BYCOMMAND | MF_GRAYED);
  EXPECT_FALSE(qv::ui::test::clickMenuItem(top_, 1));
  EnableMenuItem(bar_, 1, MF_BYCOMMAND | MF_ENABLED);
  EXPECT_TRUE(qv::ui::test::clickMenuItem(top_, 1));
  // Delivers the command that the successful click posted, before the fixture takes the window
  // down.
  qv::ui::processEvents();
}

TEST_F(Menus, OpeningAPopupSendsInitMenuPopupWithItsHandle) {
  ShowWindow(top_, SW_SHOW);
  // Showing the window may log messages too, and the test expects exactly one entry afterwards.
  rec().log.clear();
  rec().keep = {WM_INITMENUPOPUP};
  QMenu* sym = nullptr;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* m = qobject_cast<QMenu*>(w); m && m->title() == "&Symmetric key") sym = m;
  ASSERT_NE(sym, nullptr);
  // Raising the signal by hand stands for opening the popup, so no real popup has to appear.
  emit sym->aboutToShow();
  ASSERT_EQ(rec().log.size(), 1u);
  EXPECT_EQ(reinterpret_cast<HMENU>(rec().log[0].wParam), sym_);
  // The low word of lParam is the popup's position in the bar, and &Symmetric key is second, at 1.
  EXPECT_EQ(LOWORD(rec().log[0].lParam), 1);
}

// Alt and a letter that several titles share move to the next of them on
// each press, with the menu open or closed by Escape, round to the first
// again; a letter only one title has opens it. Typed as real keys on an X
// display, where Alt reaches the open menu before the letter does.
TEST_F(Menus, AMnemonicSeveralTitlesShareMovesToTheNextOnEachPress) {
  HMENU selection = CreatePopupMenu();
  HMENU show = CreatePopupMenu();
  AppendMenuA(selection, MF_STRING, 40, "&Copy");
  AppendMenuA(show, MF_STRING, 41, "&Boxes");
  // With these titles the bar reads File, Symmetric key, Selection, Show & hide, Show. The letter
  // s belongs to the second, third and fifth; the fourth answers to h, and its double ampersand is
  // a literal one.
  AppendMenuA(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(selection), "&Selection");
  AppendMenuA(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(show), "S&how && hide");
  AppendMenuA(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(CreatePopupMenu()), "&Show");
  // The titles were added after SetMenu, so the bar has to be redrawn to take them in.
  DrawMenuBar(top_);
  // The keyboard types into a box of the window, as in the program.
  HWND box = child(top_, "Edit", WS_VISIBLE | ES_MULTILINE, 7);
  ShowWindow(top_, SW_SHOW);
  user_keys::activate(qv::ui::widgetOf(top_));
  SetFocus(box);
  // Types one chord and returns the title of the popup then open, or an empty string if there is
  // none.
  auto press = [&](const std::string& chord) {
    user_keys::type({chord});
    auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return open ? open->title().toStdString() : std::string();
  };
  EXPECT_EQ(press("alt+s"), "&Symmetric key");
  EXPECT_EQ(press("alt+s"), "&Selection");
  EXPECT_EQ(press("alt+s"), "&Show");
  EXPECT_EQ(press("alt+s"), "&Symmetric key") << "round to the first";
  EXPECT_EQ(press("Escape"), "");
  // Escape closed &Symmetric key but left its title highlighted, so the next press moves on to
  // &Selection instead of starting over.
  EXPECT_EQ(press("alt+s"), "&Selection") << "on from the title left highlighted";
  EXPECT_EQ(press("alt+h"), "S&how && hide") << "a letter of one title alone";
  EXPECT_EQ(press("alt"), "") << "Alt alone still leaves the menu";
  EXPECT_EQ(press("alt+f"), "&File");
  // Closes the last popup so that the window is not destroyed underneath an open menu.
  if (QWidget* open = QApplication::activePopupWidget()) open->close();
  qv::ui::processEvents();
}

TEST_F(Menus, DestroyingTheWindowDestroysItsMenu) {
  EXPECT_TRUE(IsMenu(file_));
  // A menu attached to a window goes with it, submenus included. The old handles are then invalid,
  // so DestroyMenu must fail on bar_.
  DestroyWindow(top_);
  EXPECT_FALSE(IsMenu(bar_));
  EXPECT_FALSE(IsMenu(file_));
  EXPECT_FALSE(DestroyMenu(bar_));
}

}  // namespace
