/*
 * Drives the application's main window through menu commands, window messages and typed keys, then
 * compares its fields, check marks, boxes and geometry with the expected ones. The fixture builds
 * a new vekt window for each test and keeps its handle beside the object, so a test can still ask
 * about the window after closing it. Tests of start values rely on no command having run before
 * them. The dialog test hands its work to a timer callback through file-level globals, because the
 * modal call holds up the test body until the dialog ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/vekt.h"
#include "gui/indialog/in_dialog.h"
#include "gui_support/drain.h"
#include "gui_support/user_keys.h"
#include "qv/ui.h"

using SmartWin::Point;
using SmartWin::Rectangle;

namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmartWin::Application::instance();
    main = new vekt;
    main->createMainWindow();
    hwnd = main->handle();
  }
  void TearDown() override {
    // A test may already have closed the window, so the handle is asked first; only a window that
    // still exists is destroyed here.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    qv::ui::processEvents();
    drainQuit();
  }

  std::set<unsigned> checkedItems() const {
    std::set<unsigned> ids;
    // Ids 13, 72 and 73 have no menu item but are asked like the rest, so a mark reported for one
    // of them would show as an extra id in the set.
    for (unsigned id = 1; id <= 113; ++id)
      if (main->menu->isChecked(id)) ids.insert(id);
    return ids;
  }

  // Items of a menu in order: ids, 0 for a separator, ~0 for a submenu.
  static std::vector<unsigned> itemIds(HMENU menu) {
    std::vector<unsigned> ids;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) ids.push_back(GetMenuItemID(menu, i));
    return ids;
  }
  HMENU popup(int index) const { return GetSubMenu(GetMenu(hwnd), index); }

  vekt* main = nullptr;
  HWND hwnd = nullptr;
};

TEST_F(MainWindowTest, WindowTitleBoundsAndBoxes) {
  char title[32] = {};
  GetWindowTextA(hwnd, title, sizeof title);
  EXPECT_STREQ(title, "Quorvelan");
  EXPECT_TRUE(IsWindowVisible(hwnd));

  RECT desktop{}, window{};
  GetWindowRect(GetDesktopWindow(), &desktop);
  GetWindowRect(hwnd, &window);
  // The expected bounds are worked out from the desktop's present size, so the test doesn't depend
  // on one screen resolution.
  const Rectangle expected = vekt::mainWindowBounds(Point(desktop.right - desktop.left, desktop.bottom - desktop.top));
  EXPECT_EQ(Rectangle(window.left, window.top, window.right - window.left, window.bottom - window.top), expected);

  for (int i = 0; i < vekt::kBoxCount; ++i) {
    ASSERT_NE(main->box(i), nullptr);
    EXPECT_EQ(main->label(i)->getText(), vekt::kBoxNames[i]);
    EXPECT_EQ(SendMessageA(main->box(i)->handle(), EM_GETLIMITTEXT, 0, 0), 9000000);
    // Boxes 0 and 2 start with sample text and the others start empty; a sample put in the wrong
    // box fails under that box's name.
    const std::string start = i == 0 ? vekt::kSampleInput : i == 2 ? vekt::kSampleKey : "";
    EXPECT_EQ(main->box(i)->getText(), start) << vekt::kBoxNames[i];
  }
  EXPECT_EQ(std::string(vekt::kSampleKey).size(), 47u);
  EXPECT_EQ(std::string(vekt::kSampleKey).substr(0, 23), vekt::kSampleInput);
  EXPECT_EQ(main->currentBox(), main->box(0));
  EXPECT_NE(main->statusBar(), nullptr);
}

TEST_F(MainWindowTest, BoxesAreLaidOutAtStart) {
  const Point client = main->getClientAreaSize();
  const int status = main->statusBar()->getSize().y;
  RowLayout layout;
  const auto cells = vekt::boxCells(layout, client, status, true, true);
  const int labelHeight = main->label(0)->getBounds().height();
  EXPECT_GT(labelHeight, 0);
  for (int i = 0; i < vekt::kBoxCount; ++i) {
    const Rectangle& c = *cells[i];
    // The label takes the top of its cell and the box the rest: for a cell 100 high at y 40 with a
    // label 15 high, the box starts at y 55 and is 85 high.
    EXPECT_EQ(main->label(i)->getBounds(), Rectangle(c.pos.x, c.pos.y, c.width(), labelHeight));
    EXPECT_EQ(main->box(i)->getBounds(),
              Rectangle(c.pos.x, c.pos.y + labelHeight, c.width(), c.height() - labelHeight));
  }
}

TEST_F(MainWindowTest, StartOptionsAndCheckMarks) {
  // The whole set is compared, so an extra mark fails as well as a lost one. The fields read below
  // must tell the same story as these marks.
  EXPECT_EQ(checkedItems(), (std::set<unsigned>{4, 8, 9, 27, 31, 55, 56, 80, 83, 85, 90}));
  EXPECT_TRUE(main->hexEditing);
  EXPECT_EQ(main->cipherAlg, alg::tripleDes112);
  EXPECT_EQ(main->padMode, 11);
  EXPECT_TRUE(main->certInside);
  EXPECT_TRUE(main->msgInside);
  EXPECT_EQ(main->keyAlg, alg::rsaKeyx);
  EXPECT_EQ(main->keyBits, 1024);
  EXPECT_EQ(main->signPadFlags, 0u);
  EXPECT_EQ(main->hashAlg, alg::sha1);
}

TEST_F(MainWindowTest, MenuTreeShape) {
  HMENU bar = GetMenu(hwnd);
  ASSERT_EQ(GetMenuItemCount(bar), 12);
  const char* names[] = {"&File",      "&Selection", "&PIV Data Objects", "&Biometrics", "&Symmetric key",
                         "&Certstore", "&Cert",      "&SignedMessage",    "&RSA",        "&Hash",
                         "&Transform", "&Compress"};
  int items = 0;
  std::set<unsigned> seen;
  std::vector<HMENU> pending;
  for (int i = 0; i < 12; ++i) {
    char text[64] = {};
    GetMenuStringA(bar, i, text, sizeof text, MF_BYPOSITION);
    EXPECT_STREQ(text, names[i]);
    pending.push_back(GetSubMenu(bar, i));
  }
  // Walks the menus with a stack instead of recursion. The visiting order doesn't matter, since
  // only a count and a set of ids come out of it.
  while (!pending.empty()) {
    HMENU m = pending.back();
    pending.pop_back();
    for (int i = 0; i < GetMenuItemCount(m); ++i) {
      if (HMENU sub = GetSubMenu(m, i)) {
        pending.push_back(sub);
        continue;
      }
      const UINT id = GetMenuItemID(m, i);
      if (id == 0) continue;  // separator
      ++items;
      seen.insert(id);
    }
  }
  // Ids run from 1 to 113 with three gaps, which leaves 110. The count and the set size must both
  // be 110: an id used twice would raise the count but not the set.
  EXPECT_EQ(items, 110);
  EXPECT_EQ(seen.size(), 110u) << "every id once";
  for (unsigned none : {13u, 72u, 73u}) EXPECT_EQ(seen.count(none), 0u) << none;

  const std::vector<unsigned> symmetric = itemIds(popup(4));
  // Looks at positions 10 to 15 of the menu, where the order of items differs from the order of
  // ids: 32 comes after 34.
  EXPECT_EQ(std::vector<unsigned>(symmetric.begin() + 10, symmetric.begin() + 16),
            (std::vector<unsigned>{31, 33, 34, 32, 35, 36}));
  EXPECT_EQ(itemIds(GetSubMenu(popup(8), 0)), (std::vector<unsigned>{76, 78, 61, 62, 65, 67, 68, 71, 70, 74}));
  char text[64] = {};
  GetMenuStringA(bar, 105, text, sizeof text, MF_BYCOMMAND);
  EXPECT_STREQ(text, "Cleanup hex format  [in->out]");
}

TEST_F(MainWindowTest, RadioGroupsKeepOneChecked) {
  const struct {
    unsigned id;
    std::set<unsigned> group;
    unsigned checked;
  } cases[] = {
      {36, {31, 32, 33, 34, 35, 36}, 36},
      {36, {31, 32, 33, 34, 35, 36}, 36},
      {29, {26, 27, 28, 29, 30}, 29},
      {82, {82, 83, 84}, 82},
      {81, {80, 81}, 81},
      {87, {85, 86, 87}, 87},
      {92, {90, 91, 92}, 92},
  };
  for (const auto& c : cases) {
    // Id 36 is chosen twice in a row on purpose: choosing the item that is already checked must
    // leave it checked, not switch it off as a toggle would.
    main->onMenuCommand(main->menu, c.id);
    for (unsigned id : c.group) EXPECT_EQ(main->menu->isChecked(id), id == c.checked) << "after " << c.id << ": " << id;
  }
  EXPECT_EQ(main->padMode, 16);
  EXPECT_EQ(main->cipherAlg, alg::aes128);
  EXPECT_EQ(main->keyBits, 512);
  EXPECT_EQ(main->keyAlg, alg::rsaSign);
  EXPECT_EQ(main->signPadFlags, alg::x931Format);
  EXPECT_EQ(main->hashAlg, alg::md5);
}

TEST_F(MainWindowTest, ToggleTwiceRestores) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(qv::ui::test::clickMenuItem(hwnd, 55));
    qv::ui::processEvents();
    drainQuit();
    // The option starts on, so round 0 must switch it off and round 1 on again; field and check
    // mark have to move together.
    EXPECT_EQ(main->certInside, round == 1);
    EXPECT_EQ(main->menu->isChecked(55), round == 1);
  }
  EXPECT_TRUE(main->msgInside) << "56 untouched";
}

TEST_F(MainWindowTest, FocusedBoxBecomesCurrent) {
  main->box(1)->setFocus();
  ASSERT_TRUE(qv::ui::test::clickMenuItem(hwnd, 13 + 1));  // any item will do
  qv::ui::processEvents();
  EXPECT_EQ(main->currentBox(), main->box(1));

  // Moves the focus to the main window itself, which is no box, so the next command finds no
  // focused box to take as current.
  SetFocus(hwnd);
  main->onMenuCommand(main->menu, 72);
  EXPECT_EQ(main->currentBox(), main->box(1)) << "no box focused: the current box stays";

  main->box(5)->setFocus();
  const auto before = checkedItems();
  // Covers the three gaps in the numbering and the ids just outside its two ends, 0 and 114. The
  // command handler still takes the focused box as current for them.
  for (unsigned id : {13u, 72u, 73u, 0u, 114u}) main->onMenuCommand(main->menu, id);
  EXPECT_EQ(main->currentBox(), main->box(5));
  EXPECT_EQ(checkedItems(), before) << "ids without items change nothing else";
}

TEST_F(MainWindowTest, HidingAPairRelaysTheRest) {
  main->box(2)->setText("kept");
  main->onMenuCommand(main->menu, 8);
  EXPECT_FALSE(main->showSymkeyCert);
  EXPECT_FALSE(main->menu->isChecked(8));
  EXPECT_FALSE(main->box(2)->getVisible());
  EXPECT_FALSE(main->label(3)->getVisible());
  const int rowTwo = main->label(4)->getBounds().pos.y;
  // The second row starts below the first label and box plus a gap of 8: with the label at y 0 and
  // 15 high and a box 100 high, that is 0 + 15 + 100 + 8 = 123.
  EXPECT_EQ(rowTwo, main->label(0)->getBounds().pos.y + main->label(0)->getBounds().height() +
                        main->box(0)->getBounds().height() + 8)
      << "PUBKEY takes the second row";

  main->onMenuCommand(main->menu, 8);
  EXPECT_TRUE(main->box(2)->getVisible());
  EXPECT_EQ(main->box(2)->getText(), "kept");
  EXPECT_GT(main->label(4)->getBounds().pos.y, rowTwo) << "back to three rows";
}

TEST_F(MainWindowTest, ClosingEndsTheLoopWithZero) {
  // A quit message left in the queue would end run() before the posted WM_CLOSE was handled, and
  // the window would still exist.
  drainQuit();
  PostMessageA(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(SmartWin::Application::instance().run(), 0);
  EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace

namespace {

TEST_F(MainWindowTest, TinyWindowGetsNoNegativeSizes) {
  // At 30 by 30 the labels and status bar can need more room than there is, so a plain subtraction
  // in the layout could go below zero.
  main->setBounds(Rectangle(0, 0, 30, 30));
  for (int i = 0; i < vekt::kBoxCount; ++i) {
    EXPECT_GE(main->box(i)->getBounds().width(), 0);
    EXPECT_GE(main->box(i)->getBounds().height(), 0);
    EXPECT_GE(main->label(i)->getBounds().height(), 0);
  }
  main->setBounds(Rectangle(100, 0, 900, 700));
  EXPECT_GT(main->box(5)->getBounds().height(), 0) << "laid out again when it grows";
}

}  // namespace

namespace {

// What a command does while its dialog is up, run from the dialog's loop.
std::function<void(SmartWin::InDialog&)> g_whileUp;
// Null while no dialog is up, so a timer that fires late does nothing.
SmartWin::InDialog* g_dialog = nullptr;

void CALLBACK actOnDialog(HWND, UINT, UINT_PTR id, DWORD) {
  // A timer set with SetTimer repeats until killed; killing it first makes the action run once,
  // even if that action runs a message loop.
  KillTimer(nullptr, id);
  if (g_dialog) g_whileUp(*g_dialog);
}

// A command asks for a value; meanwhile the user closes the main window.
// Alt and a letter that several titles share move on to the next of them
// on each press, typed as on a keyboard into a box of the window.
TEST_F(MainWindowTest, SharedMnemonicsMoveOnToTheNextTitle) {
  ShowWindow(hwnd, SW_SHOW);
  user_keys::activate(qv::ui::widgetOf(hwnd));
  main->box(vekt::kInDat)->setFocus();
  // Gives the title of the menu that is open after the key press, or an empty string when none is,
  // which is how Escape is checked.
  auto press = [](const char* chord) {
    user_keys::type({chord});
    auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return open ? open->title().toStdString() : std::string();
  };
  for (const char* title : {"&Selection", "&Symmetric key", "&SignedMessage", "&Selection"})
    EXPECT_EQ(press("alt+s"), title);
  EXPECT_EQ(press("Escape"), "");
  for (const char* title : {"&Certstore", "&Cert", "&Compress", "&Certstore"}) EXPECT_EQ(press("alt+c"), title);
  EXPECT_EQ(press("Escape"), "");
}

TEST_F(MainWindowTest, ClosingTheWindowUnderADialogIsRefused) {
  bool enabledWhileUp = true, aliveAfterClose = false;
  int value = 1;
  SmartWin::InDialog dialog("Key size");
  dialog.addField("bits", &value);
  g_dialog = &dialog;
  g_whileUp = [&](SmartWin::InDialog& dlg) {
    enabledWhileUp = IsWindowEnabled(hwnd) != FALSE;
    // SendMessageA returns only after the window has handled WM_CLOSE, so the next line sees the
    // outcome of the refusal.
    SendMessageA(hwnd, WM_CLOSE, 0, 0);
    aliveAfterClose = IsWindow(hwnd) != FALSE;
    dlg.textBoxes.at(0)->setText("2048");
    SendMessageA(dlg.okButton->handle(), BM_CLICK, 0, 0);
  };
  // Set before showModal, which doesn't return until the dialog ends; the timer then fires from
  // the dialog's own loop.
  SetTimer(nullptr, 0, 10, &actOnDialog);
  const int result = dialog.showModal();
  g_dialog = nullptr;
  EXPECT_FALSE(enabledWhileUp);
  EXPECT_TRUE(aliveAfterClose);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(value, 2048);
  // The window object is still there for the command to use.
  ASSERT_TRUE(IsWindow(hwnd));
  main->setBoxText(1, "done");
  EXPECT_EQ(main->box(1)->getText(), "done");
  EXPECT_TRUE(IsWindowEnabled(hwnd));
  SendMessageA(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd)) << "closes as before once the dialog is gone";
}

}  // namespace
