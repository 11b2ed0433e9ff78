// The input dialog's controls: buttons, check boxes, combo boxes, the date
// picker and the rich edit box.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>

#include "harness.h"

using namespace h6test;

namespace {

// The tests drive a control from both sides, by window messages as the program does and through
// its Qt widget as the user does, and check that the two agree and that the parent is told. They
// share one shown parent window, top_, and read its notifications from the recorder.
class Controls : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    top_ = topLevel();
    ShowWindow(top_, SW_SHOW);
  }
  // Notifications the parent received, as (id, code) pairs.
  std::vector<std::pair<int, int>> commands() const {
    // WM_COMMAND packs the control's id in the low word of wParam and the notification code in the
    // high one. The log grows through a test, so tests clear it once their controls exist, and
    // name WM_COMMAND in rec().keep.
    std::vector<std::pair<int, int>> out;
    for (const Msg& m : rec().log)
      if (m.hwnd == top_ && m.msg == WM_COMMAND) out.emplace_back(LOWORD(m.wParam), HIWORD(m.wParam));
    return out;
  }
  HWND top_ = nullptr;
};

TEST_F(Controls, CheckBoxesChangeOnClickOnlyWhenAutomatic) {
  struct Case {
    DWORD type;
    int afterClick;
  };
  // An automatic box flips its own mark. A plain BS_CHECKBOX leaves that to the program, so a
  // click reports BN_CLICKED and the mark stays as it was.
  for (Case c : {Case{BS_AUTOCHECKBOX, BST_CHECKED}, Case{BS_CHECKBOX, BST_UNCHECKED}}) {
    HWND box = child(top_, "Button", WS_VISIBLE | c.type, 40, "&Flag");
    rec().log.clear();
    rec().keep = {WM_COMMAND};
    auto* qbox = qobject_cast<QCheckBox*>(qv::ui::widgetOf(box));
    ASSERT_NE(qbox, nullptr);
    // A QCheckBox toggles itself when clicked, so for the plain style the layer has to keep the
    // widget in step with the unchanged control.
    qbox->click();
    EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), c.afterClick) << c.type;
    EXPECT_EQ(qbox->isChecked(), c.afterClick == BST_CHECKED) << "Qt shows what the control holds";
    EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{40, BN_CLICKED}}));
    // The parent can tell which control spoke by the handle in lParam.
    EXPECT_EQ(reinterpret_cast<HWND>(rec().log.back().lParam), box);
    SendMessageA(box, BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_TRUE(qbox->isChecked());
    SendMessageA(box, BM_SETCHECK, BST_UNCHECKED, 0);
    EXPECT_FALSE(qbox->isChecked());
    // The next round makes its box under the same id and parent.
    DestroyWindow(box);
  }
}

TEST_F(Controls, LabelsReportClicksOnlyWithNotify) {
  HWND quiet = child(top_, "Static", WS_VISIBLE, 80, "quiet");
  HWND loud = child(top_, "Static", WS_VISIBLE | SS_NOTIFY, 81, "File:");
  rec().log.clear();
  rec().keep = {WM_COMMAND};
  for (HWND label : {quiet, loud}) {
    QWidget* w = qv::ui::widgetOf(label);
    ASSERT_NE(w, nullptr);
    // The events go straight to the widget, with no real pointer. The release names the left
    // button as its cause but none as still held.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
  }
  // One entry in all: the quiet label adds none, and press and release together make a single
  // click.
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{81, STN_CLICKED}}));
}

TEST_F(Controls, PushButtonReportsClicks) {
  HWND ok = child(top_, "Button", WS_VISIBLE | BS_DEFPUSHBUTTON, IDOK, "ok");
  rec().log.clear();
  rec().keep = {WM_COMMAND};
  qobject_cast<QAbstractButton*>(qv::ui::widgetOf(ok))->click();
  // A click sent by the program is reported just like the user's above, hence two equal entries.
  SendMessageA(ok, BM_CLICK, 0, 0);
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{IDOK, BN_CLICKED}, {IDOK, BN_CLICKED}}));
  char text[8];
  GetWindowTextA(ok, text, sizeof text);
  EXPECT_STREQ(text, "ok");
}

TEST_F(Controls, ComboBoxListAndSelection) {
  HWND combo = child(top_, "ComboBox", WS_VISIBLE | CBS_DROPDOWNLIST | CBS_HASSTRINGS, 50);
  for (const char* item : {"alpha", "beta", "gamma"}) {
    LRESULT at = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    // Without CBS_SORT a new item goes last, so its index is the new count less one.
    EXPECT_EQ(at, SendMessageA(combo, CB_GETCOUNT, 0, 0) - 1);
  }
  // A QComboBox selects its first item when it is filled from empty. The control must still say
  // that nothing is selected.
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXTLEN, 1, 0), 4);
  char buf[8];
  // Lengths leave out the NUL: "beta" is 4, though the buffer needs 5 bytes.
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(buf)), 4);
  EXPECT_STREQ(buf, "beta");
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXTLEN, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(buf)), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, 2, 0), 2);
  GetWindowTextA(combo, buf, sizeof buf);
  EXPECT_STREQ(buf, "gamma");
  // An index past the end fails and also clears the selection, so the earlier 2 is gone
  // afterwards.
  EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, 9, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  // Starting from -1 searches the whole list, and case does not count: "BETA" finds "beta" at 1.
  EXPECT_EQ(SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("BETA")), 1);

  // The user picks an item in Qt.
  rec().log.clear();
  rec().keep = {WM_COMMAND};
  auto* q = qobject_cast<QComboBox*>(qv::ui::widgetOf(combo));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->count(), 3);
  // Qt emits activated for a user's choice and not for setCurrentIndex, so the test emits it
  // itself. The single pair of notifications below also shows that the index change alone tells
  // the parent nothing.
  q->setCurrentIndex(1);
  emit q->activated(1);
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{50, CBN_SELCHANGE}, {50, CBN_SELENDOK}}));
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 1);

  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 0);
  // Emptying the control by message has to empty the widget as well.
  EXPECT_EQ(q->count(), 0);
}

TEST_F(Controls, SortedComboBoxInsertsInOrder) {
  HWND combo = child(top_, "ComboBox", WS_VISIBLE | CBS_DROPDOWN | CBS_SORT, 51);
  SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("m"));
  SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("a"));
  // The list is a, m by now, so "z" lands at 2; "c" then goes between a and m, at 1.
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("z")), 2);
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("c")), 1);
  // CBS_DROPDOWN has a field to type in, so its text may be one that no item has.
  SetWindowTextA(combo, "typed");
  char buf[8];
  GetWindowTextA(combo, buf, sizeof buf);
  EXPECT_STREQ(buf, "typed");
}

TEST_F(Controls, DatePickerKeepsDatesAndRefusesBadOnes) {
  HWND picker = child(top_, DATETIMEPICK_CLASSA, WS_VISIBLE, 60);
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 2;
  t.wDay = 29;
  EXPECT_TRUE(SendMessageA(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&t)));
  SYSTEMTIME back{};
  EXPECT_EQ(SendMessageA(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&back)), GDT_VALID);
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  // t left wDayOfWeek at 0, so the 4 was worked out from the date, counting from Sunday as 0.
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  SYSTEMTIME bad = t;
  bad.wYear = 2023;  // no 29 February
  EXPECT_FALSE(SendMessageA(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&bad)));
  SendMessageA(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&back));
  // The refused date leaves the one set before in place.
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_FALSE(SendMessageA(picker, DTM_SETSYSTEMTIME, GDT_NONE, 0)) << "needs DTS_SHOWNONE";

  SendMessageA(picker, DTM_SETFORMATA, 0, reinterpret_cast<LPARAM>("yyyy.MM.dd"));
  auto* q = qobject_cast<QDateTimeEdit*>(qv::ui::widgetOf(picker));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->displayFormat(), QString("yyyy.MM.dd"));
  // A new format changes how the date is written, not the date.
  EXPECT_EQ(q->date(), QDate(2024, 2, 29));
  // The answer is the colour being replaced: 0 at first, then the 0x808080 set here.
  EXPECT_EQ(SendMessageA(picker, DTM_SETMCCOLOR, MCSC_MONTHBK, 0x808080), 0);
  EXPECT_EQ(SendMessageA(picker, DTM_SETMCCOLOR, MCSC_MONTHBK, 0x202020), 0x808080);

  // A date chosen in Qt reaches the program and the parent hears of it.
  UINT code = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM, LPARAM lp, LRESULT&) {
    // The header lp points to belongs to the sender, so the code is copied out during the call.
    // Returning false leaves the message to its usual handling.
    if (h == top_ && msg == WM_NOTIFY) code = reinterpret_cast<NMHDR*>(lp)->code;
    return false;
  };
  q->setDate(QDate(2030, 12, 31));
  EXPECT_EQ(code, static_cast<UINT>(DTN_DATETIMECHANGE));
  SendMessageA(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&back));
  EXPECT_EQ(back.wYear, 2030);
  EXPECT_EQ(back.wDay, 31);
}

TEST_F(Controls, RichEditKeepsTextLikeAnEditBox) {
  HWND rich = child(top_, RICHEDIT_CLASSA, WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 70);
  ASSERT_NE(rich, nullptr);
  SetWindowTextA(rich, "x\r\ny\nz");
  char buf[16];
  GetWindowTextA(rich, buf, sizeof buf);
  // Line ends stay as they were set: the lone LF does not become CR LF.
  EXPECT_STREQ(buf, "x\r\ny\nz");
  SendMessageA(rich, EM_EXLIMITTEXT, 0, 4);
  SendMessageA(rich, EM_SETSEL, 0, -1);
  // The selection covers all the old text, so the whole limit of 4 is free for the new one and
  // "123456" is cut to "1234".
  SendMessageA(rich, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("123456"));
  GetWindowTextA(rich, buf, sizeof buf);
  EXPECT_STREQ(buf, "1234");
  // This too answers with the colour it replaces, which is white for a new control.
  EXPECT_EQ(SendMessageA(rich, EM_SETBKGNDCOLOR, 0, 0x00FF00), 0xFFFFFF);
  EXPECT_EQ(SendMessageA(rich, EM_SETBKGNDCOLOR, 0, 0xFFFFFF), 0x00FF00);
  // Positions 1 to 3 take in two characters of "1234" and lie within the text, so nothing needs
  // clamping.
  CHARRANGE r{1, 3};
  SendMessageA(rich, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&r));
  CHARRANGE got{};
  SendMessageA(rich, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&got));
  EXPECT_EQ(got.cpMin, 1);
  EXPECT_EQ(got.cpMax, 3);
}

// What the program shows as a message (the status bar, labels, buttons,
// captions) names files as the file system writes them, UTF-8; bytes that
// are not well-formed UTF-8, and controls, show as \xNN so that none of them
// garbles or cuts the line. The window still holds the bytes.
TEST_F(Controls, MessageTextsShowUtf8AndEscapeTheRest) {
  HWND bar =
      CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top_, nullptr, nullptr, nullptr);
  HWND label = child(top_, "Static", WS_VISIBLE, 60);
  HWND button = child(top_, "Button", WS_VISIBLE | BS_PUSHBUTTON, 61);
  HWND group = child(top_, "Button", WS_VISIBLE | BS_GROUPBOX, 62);
  // In "caf\xE9.bin" the E9 opens a three-byte sequence, but '.' can't continue it, so that byte
  // is escaped alone. C2 9C is well-formed yet encodes a control, so both its bytes are escaped.
  // When adding cases, mind that a \x escape in C++ takes in all hex digits after it: a letter
  // from a to f right behind one needs a split literal.
  const struct {
    const char* name;
    std::string bytes;
    std::string shown;  // UTF-8
  } cases[] = {
      {"accented", "27 characters of /tmp/na\xC3\xAFve caf\xC3\xA9.bin were read.",
       "27 characters of /tmp/na\u00EFve caf\u00E9.bin were read."},
      // As Latin-1 these bytes hold U+009C, which Qt takes as the end of
      // the text to draw.
      {"CJK", "27 characters of /tmp/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.bin were read.",
       "27 characters of /tmp/\u65E5\u672C\u8A9E.bin were read."},
      {"not UTF-8", "caf\xE9.bin", "caf\\xe9.bin"},
      {"lone C1 byte", "a\x9C b", "a\\x9c b"},
      {"C1 control as UTF-8", "a\xC2\x9C b", "a\\xc2\\x9c b"},
      {"escape and bell", "a\x1B\x07z", "a\\x1b\\x07z"},
      {"plain", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (HWND h : {bar, label, button, group, top_}) {
      SetWindowTextA(h, c.bytes.c_str());
      QWidget* w = qv::ui::widgetOf(h);
      ASSERT_NE(w, nullptr);
      QString shown;
      // The shown text is kept under a different property in each widget class. A widget that is
      // none of these three is read by its window title.
      if (auto* l = qobject_cast<QLabel*>(w))
        shown = l->text();
      else if (auto* b = qobject_cast<QAbstractButton*>(w))
        shown = b->text();
      else if (auto* g = qobject_cast<QGroupBox*>(w))
        shown = g->title();
      else
        shown = w->windowTitle();
      EXPECT_EQ(shown.toStdString(), c.shown) << "window " << h;
      // One byte more for the NUL that GetWindowTextA writes. The length it returns leaves the NUL
      // out, so the resize trims held to the text itself before comparing.
      std::string held(c.bytes.size() + 1, '\0');
      held.resize(static_cast<std::size_t>(GetWindowTextA(h, held.data(), static_cast<int>(held.size()))));
      EXPECT_EQ(held, c.bytes) << "window " << h;
    }
  }
  // A label keeps its lines and tabs; each line is shown by the same rule.
  SetWindowTextA(label, "caf\xC3\xA9\r\nnext\tcol\n\xFF");
  // CR LF becomes a plain LF and the tab stays, though both are control characters. FF can't occur
  // in UTF-8, so it is escaped.
  EXPECT_EQ(qobject_cast<QLabel*>(qv::ui::widgetOf(label))->text().toStdString(), "caf\u00E9\nnext\tcol\n\\xff");
}

}  // namespace
