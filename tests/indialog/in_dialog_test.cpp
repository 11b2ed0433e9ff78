/*
 * Drives whole input dialogs as a user would and checks what reaches the bound variables. A test
 * binds its locals with addField and opens the dialog through runModal; the script edits the rows
 * and presses a button. "ok" gives result 1 and stores the rows from the top until one is refused,
 * while cancelling gives 2 and stores nothing. The dialog works on pointers to those locals, so
 * they have to outlive the run. Later tests cover layout, keyboard, ownership by the main window,
 * dialogs that cannot be created, and file filters.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <typeinfo>
#include <vector>

#include "dialog_harness.h"
#include "gui_support/user_keys.h"

using namespace dialog_test;
using SmartWin::BoundedLong;
using SmartWin::ChoiceString;
using SmartWin::DirString;
using SmartWin::FileString;
using SmartWin::InDialog;
using SmartWin::PasswordString;
using SmartWin::Rectangle;

namespace {

// Keeps the message boxes out of everything recorded since the last clearDialogs, so file and
// colour dialogs do not count. Tests that loop over cases clear the record first; otherwise the
// messages of earlier cases would add up.
std::vector<qv::ui::test::ShownDialog> messages() {
  std::vector<qv::ui::test::ShownDialog> out;
  for (auto& d : qv::ui::test::shownDialogs())
    if (d.kind == "message") out.push_back(d);
  return out;
}

RECT windowRect(HWND hwnd) {
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  return rc;
}

// A key pressed in a control, as the keyboard sends it.
void pressKey(HWND control, Qt::Key key) {
  QWidget* widget = qv::ui::widgetOf(control);
  // The assertion leaves pressKey alone, not the test; without a widget no key is sent.
  ASSERT_NE(widget, nullptr);
  QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
  // sendEvent delivers before it returns, so the effect of the key, even the end of the dialog,
  // has happened when pressKey is done.
  QCoreApplication::sendEvent(widget, &event);
}

using DialogFlowTest = DialogTest;

TEST_F(DialogFlowTest, EveryTypeShownAndStoredOnOk) {
  long l = 7;
  int i = -3;
  float f = 1.5f;
  double d = 3.14159265358;
  qv::ByteVector bytes{0x01, 0xAB};
  BoundedLong bounded{1, 5, 10};
  std::string text = "hello";
  PasswordString password{"secret", 0};
  FileString file{true, 0, "/tmp/in.bin", {}};
  ChoiceString choice({"red", "green", "blue"}, 1);
  bool flag = false;
  // The fields run year, month, day of week, day, so this is 29 February 2020.
  SYSTEMTIME date{2020, 2, 0, 29, 0, 0, 0, 0};
  unsigned long colour = 0x00112233;

  InDialog dialog("All types");
  dialog.addField("long", &l)
      .addField("int", &i)
      .addField("float", &f)
      .addField("double", &d)
      .addField("bytes", &bytes)
      .addField("bounded", &bounded)
      .addField("text", &text)
      .addField("password", &password)
      .addField("file", &file)
      .addField("choice", &choice)
      .addField("flag", &flag)
      .addField("date", &date)
      .addField("colour", &colour);

  std::vector<std::string> shown;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    // Boxes are numbered among themselves and not by field. Of the thirteen fields, the choice,
    // the flag and the date have controls of their own, which leaves ten text boxes: 0 to 8 for
    // "long" to "file", and 9 for the colour.
    for (auto* box : dlg.textBoxes) shown.push_back(box->getText());
    ASSERT_EQ(dlg.comboBoxes.size(), 1u);
    EXPECT_EQ(dlg.comboBoxes[0]->getCurrentIndex(), 1);
    EXPECT_FALSE(dlg.checkBoxes[0]->isChecked());
    EXPECT_EQ(dlg.datePickers[0]->getDate().wDay, 29);

    // Each new value differs from the old one and tries the form its row accepts: a number
    // followed by words, an exponent, hex bytes split over two lines, a text of two lines.
    dlg.textBoxes[0]->setText(" 12 apples");
    dlg.textBoxes[1]->setText("-40");
    dlg.textBoxes[2]->setText("2.25");
    dlg.textBoxes[3]->setText("1e3");
    dlg.textBoxes[4]->setText("de ad\r\nbe ef");
    dlg.textBoxes[5]->setText("9");
    dlg.textBoxes[6]->setText("two\nlines");
    dlg.textBoxes[7]->setText("changed");
    dlg.textBoxes[8]->setText("/tmp/out.bin");
    dlg.comboBoxes[0]->setCurrentIndex(2);
    dlg.checkBoxes[0]->setChecked(true);
    SYSTEMTIME newDate{1999, 12, 0, 31, 0, 0, 0, 0};
    dlg.datePickers[0]->setDate(newDate);
    press(dlg.okButton);
  });

  ASSERT_FALSE(run.leftOpen);
  EXPECT_EQ(run.result, 1);
  // The rows show the values as text: the double is cut to six significant digits, 3.14159, the
  // bytes are lower-case hex with a space after each, and the colour row at the end is empty.
  EXPECT_EQ(shown, (std::vector<std::string>{"7", "-3", "1.5", "3.14159", "01 ab ", "5", "hello", "secret",
                                             "/tmp/in.bin", ""}));
  EXPECT_EQ(l, 12);
  EXPECT_EQ(i, -40);
  EXPECT_FLOAT_EQ(f, 2.25f);
  EXPECT_DOUBLE_EQ(d, 1000.0);
  // The line break separates bytes just as a space does.
  EXPECT_EQ(bytes, (qv::ByteVector{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(bounded.value, 9);
  EXPECT_EQ(text, "two\nlines");
  EXPECT_EQ(password.value, "changed");
  EXPECT_EQ(file.path, "/tmp/out.bin");
  EXPECT_EQ(choice.index, 2);
  EXPECT_TRUE(flag);
  EXPECT_EQ(date.wYear, 1999);
  EXPECT_EQ(date.wMonth, 12);
  EXPECT_EQ(date.wDay, 31);
  EXPECT_EQ(colour, 0x00112233u) << "an unchosen colour keeps its value";
  EXPECT_TRUE(messages().empty());
}

TEST_F(DialogFlowTest, CancelAndCloseStoreNothing) {
  struct Case {
    const char* name;
    void (*end)(InDialog&);
  };
  // Three ways out that must act alike. Escape is sent to the second text box, so it has to work
  // from a row and not just from the dialog itself.
  const Case cases[] = {
      {"cancel button", [](InDialog& dlg) { press(dlg.cancelButton); }},
      {"window closed", [](InDialog& dlg) { SendMessageA(dlg.handle(), WM_CLOSE, 0, 0); }},
      {"Escape in a text row", [](InDialog& dlg) { pressKey(dlg.textBoxes[1]->handle(), Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int value = 1;
    std::string text = "keep";
    InDialog dialog("Ask");
    dialog.addField("n", &value).addField("t", &text);
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      dlg.textBoxes[0]->setText("99");
      dlg.textBoxes[1]->setText("lost");
      c.end(dlg);
    });
    // A dialog the harness had to end also gives 2, so this line is what shows that the cancelling
    // action itself closed it.
    EXPECT_FALSE(run.leftOpen);
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(text, "keep");
  }
}

// Enter presses "ok", from a text row or the check box alike.
TEST_F(DialogFlowTest, EnterPressesOk) {
  for (const bool fromCheckBox : {false, true}) {
    SCOPED_TRACE(fromCheckBox ? "check box" : "text row");
    int value = 1;
    bool flag = false;
    InDialog dialog("Ask");
    dialog.addField("n", &value).addField("f", &flag);
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      dlg.textBoxes[0]->setText("42");
      pressKey(fromCheckBox ? dlg.checkBoxes[0]->handle() : dlg.textBoxes[0]->handle(), Qt::Key_Return);
    });
    EXPECT_FALSE(run.leftOpen);
    EXPECT_EQ(run.result, 1);
    // The number was typed into the text row in both rounds, so it has to be stored whichever
    // control received Enter.
    EXPECT_EQ(value, 42);
  }
}

// Keys typed as a user types them, to whatever has the keyboard: the first
// field has it when the dialog opens, its text selected; Tab visits the
// fields, "cancel" and "ok" in turn; Enter presses the focused button, else
// "ok", from a text box or a combo box alike.
TEST_F(DialogFlowTest, TheKeyboardStartsInTheFirstFieldAndEnterPressesTheFocusedButton) {
  struct Case {
    const char* name;
    bool choiceFirst;  // a dialog whose only field is a choice, as "Choose a Certificate"
    std::vector<std::string> keys;
    int result;
    std::string text;
    int choice;
  };
  // Tab order here is text row, combo box, "cancel", "ok". From the text row, two Tabs therefore
  // reach "cancel", three reach "ok", and the fourth is back at the first field, whose text is
  // selected again, so "x" replaces "key_contain_100" instead of being added to it. "Down" in the
  // combo box moves the choice from 0 to 1.
  const Case cases[] = {
      {"typing replaces the first field", false, {"b", "i", "g", "Return"}, 1, "big", 0},
      {"Enter from a combo box", false, {"Tab", "Down", "Return"}, 1, "key_contain_100", 1},
      {"Enter on cancel", false, {"Tab", "Tab", "Return"}, 2, "", 0},
      {"Enter on ok", false, {"Tab", "Tab", "Tab", "Return"}, 1, "key_contain_100", 0},
      {"back from the first field to ok", false, {"shift+Tab", "Return"}, 1, "key_contain_100", 0},
      {"round to the first field, selected", false, {"Tab", "Tab", "Tab", "Tab", "x", "Return"}, 1, "x", 0},
      {"a choice alone has the keyboard", true, {"Down", "Return"}, 1, "", 1},
      {"Enter in a choice alone", true, {"Return"}, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "key_contain_100";
    ChoiceString choice({"one", "two", "three"}, 0);
    InDialog dialog("Choose a Certificate");
    if (!c.choiceFirst) dialog.addField("Container:", &text);
    dialog.addField("Fetch this:", &choice);
    bool hadKeyboard = false;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      QWidget* window = qv::ui::widgetOf(dlg.handle());
      // Typed keys go to the active window, so the script waits until the dialog has become that.
      hadKeyboard = user_keys::waitFor([&] { return QApplication::activeWindow() == window; });
      // Returns without typing if the dialog did not get the keyboard; the harness ends it and the
      // expectation on hadKeyboard reports the reason.
      if (!hadKeyboard) return;
      const HWND first = c.choiceFirst ? dlg.comboBoxes[0]->handle() : dlg.textBoxes[0]->handle();
      // The focus is checked through both layers, the window handle and the Qt widget, since they
      // could disagree.
      EXPECT_EQ(GetFocus(), first);
      EXPECT_EQ(QApplication::focusWidget(), qv::ui::widgetOf(first));
      user_keys::type(c.keys);
    });
    EXPECT_TRUE(hadKeyboard) << "the dialog takes the keyboard when it opens";
    EXPECT_FALSE(run.leftOpen);
    EXPECT_EQ(run.result, c.result);
    if (c.result == 1) {
      // A dialog with the choice alone has no text row, so the string keeps its first value even
      // on "ok".
      EXPECT_EQ(text, c.choiceFirst ? "key_contain_100" : c.text);
      EXPECT_EQ(choice.index, c.choice);
    } else {
      // Leaving through "cancel" must not store the text, although the dialog was walked through
      // with the keyboard.
      EXPECT_EQ(text, "key_contain_100");
    }
  }
}

// Tab visits the controls as they are laid out, row by row from the top and
// left to right in a row: "cancel" (left) before "ok" (right), then round to
// the first field; Shift+Tab goes the same way back.
TEST_F(DialogFlowTest, TabFollowsTheLayout) {
  std::string text = "t";
  int number = 1;
  bool flag = false;
  ChoiceString choice({"a", "b"}, 0);
  InDialog dialog("Order");
  dialog.addField("Text:", &text).addField("Number:", &number).addField("Flag:", &flag).addField("Choice:", &choice);
  std::vector<HWND> laidOut, forward, backward;
  HWND cancel = nullptr, ok = nullptr;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    QWidget* window = qv::ui::widgetOf(dlg.handle());
    ASSERT_TRUE(user_keys::waitFor([&] { return QApplication::activeWindow() == window; }));
    cancel = dlg.cancelButton->handle();
    ok = dlg.okButton->handle();
    // Listed by kind of control; the sort below puts them in the order they have on the screen, so
    // the expected order comes from the layout and not from this list.
    laidOut = {dlg.textBoxes[0]->handle(),
               dlg.textBoxes[1]->handle(),
               dlg.checkBoxes[0]->handle(),
               dlg.comboBoxes[0]->handle(),
               cancel,
               ok};
    // Compares the top edge first and the left edge only for equal tops, which gives rows from the
    // top and left to right within a row.
    std::stable_sort(laidOut.begin(), laidOut.end(), [](HWND a, HWND b) {
      const RECT ra = windowRect(a), rb = windowRect(b);
      return std::pair(ra.top, ra.left) < std::pair(rb.top, rb.left);
    });
    for (std::size_t i = 0; i < laidOut.size(); ++i) {
      // The focus is noted before each Tab, so the list starts with the control that has the
      // keyboard when the dialog opens.
      forward.push_back(GetFocus());
      user_keys::type({"Tab"});
    }
    // A seventh entry after six Tabs: it has to be the first control again, which shows that the
    // order closes into a ring.
    forward.push_back(GetFocus());
    for (std::size_t i = 0; i < laidOut.size(); ++i) {
      user_keys::type({"shift+Tab"});
      // Noted after the key this time. Going back from the first field, the entries run from "ok"
      // to the first field, the exact reverse of the layout.
      backward.push_back(GetFocus());
    }
    press(dlg.cancelButton);
  });
  EXPECT_FALSE(run.leftOpen);
  ASSERT_EQ(laidOut.size(), 6u);
  ASSERT_EQ(laidOut[4], cancel) << "the layout puts cancel left of ok";
  ASSERT_EQ(laidOut[5], ok);
  std::vector<HWND> round = laidOut;
  round.push_back(laidOut[0]);
  EXPECT_EQ(forward, round);
  EXPECT_EQ(backward, std::vector<HWND>(laidOut.rbegin(), laidOut.rend()));
}

// "ok" stores row by row and stops at the first one it refuses. Here "First" is stored, "Count" is
// refused with a message, and "Last" is not reached until the second press, when "Count" holds a
// number.
TEST_F(DialogFlowTest, InvalidFieldShowsMessageKeepsDialogOpenAndEarlierFieldsStored) {
  std::string first = "a";
  int count = 5;
  std::string last = "z";
  InDialog dialog("Numbers");
  dialog.addField("First", &first).addField("Count", &count).addField("Last", &last);
  bool openAfterRefusal = false;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    dlg.textBoxes[0]->setText("stored early");
    dlg.textBoxes[1]->setText("abc");
    dlg.textBoxes[2]->setText("not yet");
    press(dlg.okButton);
    openAfterRefusal = isOpen(dlg);
    // Checked between the two presses, because the second one stores all three rows and would hide
    // the state in between.
    EXPECT_EQ(first, "stored early");
    EXPECT_EQ(count, 5);
    EXPECT_EQ(last, "z");
    // The refused row gets the keyboard, so the user can correct it at once.
    EXPECT_EQ(GetFocus(), dlg.textBoxes[1]->handle());
    dlg.textBoxes[1]->setText("6");
    press(dlg.okButton);
  });
  EXPECT_TRUE(openAfterRefusal);
  EXPECT_FALSE(run.leftOpen);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(last, "not yet");
  const auto shown = messages();
  // "ok" was pressed twice, but only the first press had something to refuse.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Count");
  EXPECT_EQ(shown[0].text, "abc is not an integer");
  EXPECT_EQ(shown[0].flags, static_cast<unsigned>(MB_OK | MB_ICONINFORMATION));
}

// One number row of each kind, given a text; either stored or refused.
TEST_F(DialogFlowTest, NumberRowsAcceptOnlyANumberAtTheStart) {
  struct Case {
    const char* text;
    int kind;  // 0 long, 1 int, 2 float, 3 double
    bool accepted;
    double stored;
    const char* message;
  };
  // White space in front is skipped and anything after the number is ignored: " 12abc" gives 12
  // and "-0.5e1z" gives -5. A long row takes the 32-bit range whatever the width of long, so
  // -2147483648 is stored and 2147483648 refused. Numbers too large for their type, such as 1e999
  // for a double, are refused instead of being clipped. For an empty row the message starts with
  // the empty text, hence the leading space.
  const Case cases[] = {
      {" 12abc", 0, true, 12, ""},
      {"-2147483648", 0, true, -2147483648.0, ""},
      {"2147483648", 0, false, 0, "2147483648 is not a long"},
      {"99999999999", 0, false, 0, "99999999999 is not a long"},
      {"x1", 0, false, 0, "x1 is not a long"},
      {"", 1, false, 0, " is not an integer"},
      {"2147483647", 1, true, 2147483647.0, ""},
      {"4294967296", 1, false, 0, "4294967296 is not an integer"},
      {"+7 days", 1, true, 7, ""},
      {"-0.5e1z", 2, true, -5, ""},
      {"pi", 2, false, 0, "pi is not a float"},
      {"1e999", 3, false, 0, "1e999 is not a double"},
      {".25", 3, true, 0.25, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qv::ui::test::clearDialogs();
    // All four start at 1, a value that no accepted case stores, so a refused row can be told from
    // a stored one.
    long l = 1;
    int i = 1;
    float f = 1;
    double d = 1;
    InDialog dialog("n");
    switch (c.kind) {
      case 0:
        dialog.addField("value", &l);
        break;
      case 1:
        dialog.addField("value", &i);
        break;
      case 2:
        dialog.addField("value", &f);
        break;
      default:
        dialog.addField("value", &d);
        break;
    }
    // The script presses "ok" once and does nothing more. After a refusal the dialog is still
    // open, the harness ends it, and leftOpen becomes the sign of the refusal.
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      dlg.textBoxes[0]->setText(c.text);
      press(dlg.okButton);
    });
    // Indexed by kind, so the order has to match the numbering in Case. A double holds every
    // 32-bit integer exactly, so the conversion loses nothing.
    const double values[] = {static_cast<double>(l), static_cast<double>(i), static_cast<double>(f), d};
    if (c.accepted) {
      EXPECT_EQ(run.result, 1);
      EXPECT_FALSE(run.leftOpen);
      EXPECT_DOUBLE_EQ(values[c.kind], c.stored);
      EXPECT_TRUE(messages().empty());
    } else {
      EXPECT_TRUE(run.leftOpen) << "a refused number keeps the dialog open";
      EXPECT_DOUBLE_EQ(values[c.kind], 1.0);
      const auto shown = messages();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, c.message);
      EXPECT_EQ(shown[0].title, "value");
    }
  }
}

TEST_F(DialogFlowTest, BoundedLongAcceptsOnlyItsRange) {
  struct Case {
    const char* text;
    bool accepted;
    long stored;
  };
  // Both limits belong to the range: 1 and 10 are stored, 0 and 11 are not. Text without a number
  // gets the same message as a number outside the range.
  const Case cases[] = {{"11", false, 5}, {"0", false, 5}, {"10", true, 10}, {"1", true, 1}, {"ten", false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qv::ui::test::clearDialogs();
    // The order is lower limit, value, upper limit, so the row opens with 5.
    BoundedLong bounded{1, 5, 10};
    InDialog dialog("Bounded");
    dialog.addField("Retries", &bounded);
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      dlg.textBoxes[0]->setText(c.text);
      press(dlg.okButton);
    });
    EXPECT_EQ(bounded.value, c.stored);
    EXPECT_EQ(bounded.lower, 1);
    EXPECT_EQ(bounded.upper, 10);
    EXPECT_EQ(run.leftOpen, !c.accepted);
    if (!c.accepted) {
      const auto shown = messages();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, std::string(c.text) + " is not between 1 and 10");
      EXPECT_EQ(shown[0].title, "Retries");
    }
  }
}

TEST_F(DialogFlowTest, PasswordLength) {
  struct Case {
    int length;
    const char* text;
    bool accepted;
  };
  // A positive length has to be met exactly: of 7, 8 and 9 characters only 8 pass. Length 0
  // switches the check off and takes any text, even none. Length -1 can be met by no text, so the
  // empty one is refused too.
  const Case cases[] = {{8, "1234567", false}, {8, "12345678", true},   {8, "123456789", false},
                        {0, "", true},         {0, "any length", true}, {-1, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qv::ui::test::clearDialogs();
    PasswordString password{"old", c.length};
    InDialog dialog("PIN");
    dialog.addField("PIN", &password);
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      EXPECT_TRUE(GetWindowLongA(dlg.textBoxes[0]->handle(), GWL_STYLE) & ES_PASSWORD);
      dlg.textBoxes[0]->setText(c.text);
      press(dlg.okButton);
    });
    EXPECT_EQ(run.leftOpen, !c.accepted);
    EXPECT_EQ(password.value, c.accepted ? c.text : "old");
    if (!c.accepted) {
      const auto shown = messages();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, "Should be exactly " + std::to_string(c.length) + " characters long.");
      if (*c.text) {
        // The message must not repeat the password that was typed. An empty text is left out of
        // this check, as find would report it at position 0 of any message.
        EXPECT_EQ(shown[0].text.find(c.text), std::string::npos);
      }
    }
  }
}

TEST_F(DialogFlowTest, UnsupportedTypeIsShownAndSkipped) {
  short odd = 3;
  int* none = nullptr;
  int after = 0;
  InDialog dialog("Odd");
  // A type without a row of its own and a null pointer are treated alike: the row shows the name
  // of the pointer's type, and "ok" passes over it.
  dialog.addField("odd", &odd).addField("null", none).addField("after", &after);
  std::vector<std::string> shown;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    for (auto* box : dlg.textBoxes) shown.push_back(box->getText());
    dlg.textBoxes[0]->setText("42");
    // The two unsupported rows still have text boxes, so the box of "after" is number 2.
    dlg.textBoxes[2]->setText("8");
    press(dlg.okButton);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(odd, 3);
  EXPECT_EQ(after, 8);
  ASSERT_EQ(shown.size(), 3u);
  // The text typeid gives depends on the compiler, so the expected name is computed and not
  // written out.
  EXPECT_EQ(shown[0], std::string("InDialog unsupported type: ") + typeid(short*).name());
  EXPECT_EQ(shown[1], std::string("InDialog unsupported type: ") + typeid(int*).name());
}

TEST_F(DialogFlowTest, HexFieldReadsUpToTheFirstNonNumber) {
  qv::ByteVector bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  InDialog dialog("Hex");
  dialog.addField("data", &bytes);
  std::string shown;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    shown = dlg.textBoxes[0]->getText();
    // The row is read word by word into bytes: "1" gives 01, "0x1ff" keeps its low byte ff, and
    // "-1" gives ff as well. "zz" is no number and ends the reading, so "02" is not taken, and
    // "ok" still succeeds.
    dlg.textBoxes[0]->setText("1 0x1ff -1 zz 02");
    press(dlg.okButton);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(shown, qv::vectorToHex(qv::ByteVector{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                                  0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}));
  EXPECT_EQ(bytes, (qv::ByteVector{0x01, 0xff, 0xff}));
}

TEST_F(DialogFlowTest, FileRowLabelOpensTheFileDialog) {
  struct Case {
    bool open;
    std::optional<std::string> answer;
    const char* kind;
    std::string stored;
  };
  // The first two cases differ in the open flag, which decides between the "open" and the "save"
  // dialog. In the last one nullopt stands for a user who cancels the file dialog: the row becomes
  // empty, and "ok" then stores that empty path.
  const Case cases[] = {{true, "/tmp/chosen.cer", "open", "/tmp/chosen.cer"},
                        {false, "/tmp/new.cer", "save", "/tmp/new.cer"},
                        {true, std::nullopt, "open", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    qv::ui::test::clearDialogs();
    qv::ui::test::answerNextFileDialog(c.answer);
    FileString file{c.open, 1, "/tmp/start.cer", {{"Certificates", "*.cer"}, {"All", "*"}}};
    InDialog dialog("File");
    dialog.addField("Certificate file", &file);
    std::string boxText;
    std::string pathWhileOpen;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      clickLabel(dlg.rowLabels[0]);
      boxText = dlg.textBoxes[0]->getText();
      // The chosen path is at this point in the text box alone; the bound object still has its
      // first value.
      pathWhileOpen = file.path;
      press(dlg.okButton);
    });
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(pathWhileOpen, "/tmp/start.cer") << "the field changes only on ok";
    EXPECT_EQ(boxText, c.stored) << "a cancelled file dialog empties the row";
    EXPECT_EQ(file.path, c.stored);
    const auto all = qv::ui::test::shownDialogs();
    // Counts dialogs of every kind, so it also shows that no message box came up on "ok".
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, c.kind);
  }
}

TEST_F(DialogFlowTest, ColourRowTakesTheChosenColourOnOk) {
  struct Case {
    std::optional<COLORREF> answer;
    unsigned long stored;
  };
  // Unlike a file row, which a cancelled dialog empties, a cancelled colour dialog leaves the old
  // colour, so "ok" keeps 0x00010203.
  const Case cases[] = {{0x00445566, 0x00445566}, {std::nullopt, 0x00010203}};
  for (const Case& c : cases) {
    qv::ui::test::clearDialogs();
    qv::ui::test::answerNextColorDialog(c.answer);
    unsigned long colour = 0x00010203;
    InDialog dialog("Colour");
    dialog.addField("Background", &colour);
    unsigned long whileOpen = 0;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      clickLabel(dlg.rowLabels[0]);
      // Read after the colour was chosen and before "ok", to show that the choice waits in the
      // dialog and is not written through the pointer at once.
      whileOpen = colour;
      press(dlg.okButton);
    });
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(whileOpen, 0x00010203u);
    EXPECT_EQ(colour, c.stored);
    const auto all = qv::ui::test::shownDialogs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, "color");
  }
}

TEST_F(DialogFlowTest, ChoiceIndexOutsideItsItemsOpensWithNothingChosen) {
  struct Case {
    std::vector<std::string> items;
    int index;
    int pick;  // -1: none
    int stored;
  };
  // Index 5 of two items, -1, and 0 of an empty list all open with nothing chosen, and "ok" then
  // stores -1, so the 5 does not survive. The last case starts at a valid index and picks entry 2.
  const Case cases[] = {{{"a", "b"}, 5, -1, -1}, {{"a", "b"}, -1, -1, -1}, {{}, 0, -1, -1}, {{"a", "b", "c"}, 0, 2, 2}};
  for (const Case& c : cases) {
    ChoiceString choice(c.items, c.index);
    InDialog dialog("Choice");
    dialog.addField("pick", &choice);
    // Starts at a value that is neither -1 nor an index of these lists, so a script that did not
    // run would be noticed.
    int shownIndex = 99;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      shownIndex = dlg.comboBoxes[0]->getCurrentIndex();
      if (c.pick >= 0) choose(dlg, dlg.comboBoxes[0], c.pick);
      press(dlg.okButton);
    });
    EXPECT_EQ(run.result, 1);
    if (c.index < 0 || c.index >= static_cast<int>(c.items.size())) {
      EXPECT_EQ(shownIndex, -1);
    }
    EXPECT_EQ(choice.index, c.stored);
    EXPECT_EQ(choice.items, c.items);
  }
}

TEST_F(DialogFlowTest, TheDialogTemplateIsResizableAndNotCentred) {
  InDialog dialog("T");
  // Checked before any field exists, because addField replaces the template: the default width of
  // 280 becomes 0 and DS_CENTER is no longer set.
  EXPECT_TRUE(dialog.dialogTemplate().style & DS_CENTER) << "the toolkit default";
  EXPECT_EQ(dialog.dialogTemplate().cx, 280);
  int value = 0;
  dialog.addField("v", &value);
  EXPECT_EQ(dialog.dialogTemplate().style, 0x80CC0080u);
  EXPECT_EQ(dialog.dialogTemplate().cx, 0);
  EXPECT_EQ(dialog.dialogTemplate().cy, 0);
}

TEST_F(DialogFlowTest, ADialogThatCannotBeCreatedThrowsAndStoresNothing) {
  int value = 4;
  InDialog dialog("Broken");
  dialog.addField("v", &value);
  // A template this window layer cannot make a dialog of.
  dialog.setTemplate(WS_POPUP | DS_SETFONT, 0, 0, 0, 0, 10, 10);
  try {
    dialog.showModal();
    // Reached only if showModal returned; the exception skips it.
    FAIL() << "no exception";
  } catch (const SmartWin::xCeption& e) {
    EXPECT_STREQ(e.what(), "Couldn't create modal dialog");
  }
  EXPECT_EQ(value, 4);
  // The rows are built once the window exists, so a dialog that got no window has none.
  EXPECT_TRUE(dialog.rowLabels.empty());
}

TEST_F(DialogFlowTest, OneTextRowLaysOutLabelLeftOkUnderTheBox) {
  std::string text = "a value long enough to measure";
  InDialog dialog("Layout");
  dialog.addField("Name", &text);
  RECT label{}, box{}, cancel{}, ok{};
  LONG labelStyle = 0;
  LONG boxStyle = 0;
  std::string title;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    // All four rectangles are in screen coordinates, so they can be compared with each other
    // directly.
    label = windowRect(dlg.rowLabels[0]->handle());
    box = windowRect(dlg.textBoxes[0]->handle());
    cancel = windowRect(dlg.cancelButton->handle());
    ok = windowRect(dlg.okButton->handle());
    labelStyle = GetWindowLongA(dlg.rowLabels[0]->handle(), GWL_STYLE);
    boxStyle = GetWindowLongA(dlg.textBoxes[0]->handle(), GWL_STYLE);
    title = dlg.getText();
    press(dlg.cancelButton);
  });
  EXPECT_EQ(run.result, 2);
  EXPECT_EQ(title, "Layout");
  // The right edge of a RECT lies just outside the control, so the label may end exactly where the
  // box begins; the + 1 allows that case.
  EXPECT_LT(label.right, box.left + 1);
  EXPECT_EQ(label.top, box.top);
  // The dialog has two columns: "cancel" starts where the label does and "ok" where the box does.
  EXPECT_EQ(cancel.left, label.left);
  EXPECT_EQ(ok.left, box.left);
  // The - 1 lets the buttons start directly at the bottom edge of the row.
  EXPECT_GT(cancel.top, label.bottom - 1);
  EXPECT_EQ(ok.top, cancel.top);
  EXPECT_TRUE(labelStyle & SS_RIGHT);
  EXPECT_TRUE(labelStyle & SS_NOTIFY);
  EXPECT_FALSE(boxStyle & (WS_HSCROLL | WS_VSCROLL)) << "single-line rows have no scroll bars";
  EXPECT_TRUE(boxStyle & WS_TABSTOP);
}

TEST_F(DialogFlowTest, ComboBoxIsFiveCellsHighAndResizeLaysOutAgain) {
  ChoiceString choice({"one"}, 0);
  std::string text = "x";
  InDialog dialog("Resize");
  dialog.addField("Choice", &choice).addField("Text", &text);
  RECT comboRect{}, boxRect{}, okBefore{}, okAfter{};
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    comboRect = windowRect(dlg.comboBoxes[0]->handle());
    boxRect = windowRect(dlg.textBoxes[0]->handle());
    okBefore = windowRect(dlg.okButton->handle());
    const RECT dialogRect = windowRect(dlg.handle());
    // Makes the dialog 200 wider and 150 higher. The button is measured on the very next
    // statement, so the new layout has to be complete when MoveWindow returns.
    MoveWindow(dlg.handle(), dialogRect.left, dialogRect.top, dialogRect.right - dialogRect.left + 200,
               dialogRect.bottom - dialogRect.top + 150, TRUE);
    okAfter = windowRect(dlg.okButton->handle());
    press(dlg.cancelButton);
  });
  EXPECT_EQ(run.result, 2);
  // A text row is one cell high, so its box serves as the unit for the combo box.
  EXPECT_EQ(comboRect.bottom - comboRect.top, 5 * (boxRect.bottom - boxRect.top));
  EXPECT_GT(okAfter.top, okBefore.top);
  // "ok" both moves down and becomes wider, which shows that the extra space is shared out in both
  // directions.
  EXPECT_GT(okAfter.right - okAfter.left, okBefore.right - okBefore.left);
}

TEST_F(DialogFlowTest, ClosingWhileTheMainWindowExistsPostsNoQuit) {
  int value = 0;
  InDialog dialog("Quit");
  dialog.addField("v", &value);
  const ModalRun run = runModal(dialog, [](InDialog& dlg) { press(dlg.okButton); });
  EXPECT_EQ(run.result, 1);
  MSG msg;
  // Looks for a quit message without removing it. SetUp drained the queue, so one found here could
  // only come from this dialog, and it would end the program's message loop while its main window
  // is still there.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(dialog.handle(), nullptr) << "the window is gone, the object stays";
}

// The dialog blocks the window it was opened from: a close sent to that
// window meanwhile is refused, so nothing the caller holds is freed.
TEST_F(DialogFlowTest, TheMainWindowIsBlockedAndCannotBeClosedUnderTheDialog) {
  int value = 0;
  InDialog dialog("Owned");
  dialog.addField("v", &value);
  bool enabled = true, existsAfterClose = false;
  HWND owner = nullptr;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    // Collected in locals inside the script, since the main window is disabled only while the
    // dialog runs.
    enabled = IsWindowEnabled(main->handle()) != FALSE;
    owner = GetParent(dlg.handle());
    // Tries both ways a window is asked to close, the message itself and the system menu command.
    SendMessageA(main->handle(), WM_CLOSE, 0, 0);
    SendMessageA(main->handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
    existsAfterClose = IsWindow(main->handle()) != FALSE;
    // The dialog has to go on working after the refused closes, so it is edited and confirmed as
    // usual.
    dlg.textBoxes.at(0)->setText("5");
    press(dlg.okButton);
  });
  EXPECT_FALSE(enabled);
  EXPECT_EQ(owner, main->handle());
  EXPECT_TRUE(existsAfterClose);
  EXPECT_EQ(run.result, 1) << "the dialog ran to its end";
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(IsWindowEnabled(main->handle())) << "enabled again when the dialog ends";
  // Once the dialog is gone the window closes as before.
  HWND mainHandle = main->handle();
  SendMessageA(mainHandle, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(mainHandle));
  // The close deleted the object together with its window, so the pointer is cleared; otherwise
  // TearDown would call handle() on a deleted object.
  main = nullptr;
}

// The dialog belongs to the window it blocks: the window manager takes it
// for a dialog of that window and keeps it above it (a click on the window
// does not bring the window over it), and it opens centred on the window,
// title bar and all on the screen, wherever the window stands.
TEST_F(DialogFlowTest, TheDialogIsTransientForTheWindowItBlocksAndOpensCentredOnIt) {
  const HWND mainHandle = main->handle();
  ShowWindow(mainHandle, SW_SHOW);
  QWidget* mainWidget = qv::ui::widgetOf(mainHandle);
  ASSERT_NE(mainWidget, nullptr);
  const RECT screen = windowRect(GetDesktopWindow());
  struct Place {
    const char* name;
    int x, y;
    bool centred;
  };
  // In the second place at most 150 by 100 pixels of the 700 by 500 window are on the screen. A
  // dialog centred on it would be off the screen as well, so there only the check that the whole
  // frame is visible applies.
  const Place places[] = {{"on the screen", 60, 80, true},
                          {"mostly past the right and bottom edges", screen.right - 150, screen.bottom - 100, false}};
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    MoveWindow(mainHandle, place.x, place.y, 700, 500, TRUE);
    user_keys::activate(mainWidget);
    std::string text = "x";
    InDialog dialog("Owned");
    dialog.addField("v", &text);
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      QWidget* window = qv::ui::widgetOf(dlg.handle());
      // The position and the transient parent are read after the dialog has become the active
      // window, when it has really been shown.
      ASSERT_TRUE(user_keys::waitFor([&] { return QApplication::activeWindow() == window; }));
      ASSERT_NE(window->windowHandle(), nullptr);
      EXPECT_EQ(window->windowHandle()->transientParent(), mainWidget->windowHandle());
      EXPECT_EQ(window->windowType(), Qt::Dialog);
      // As the screen shows them: the window manager's frames have come by
      // now on a real display.
      const QRect frame = window->frameGeometry();
      const QRect ownerFrame = mainWidget->frameGeometry();
      if (place.centred) {
        // The centre of a QRect is rounded to whole pixels, so frames of odd and even size can
        // differ slightly even when they are centred.
        EXPECT_NEAR(frame.center().x(), ownerFrame.center().x(), 2);
        EXPECT_NEAR(frame.center().y(), ownerFrame.center().y(), 2);
      }
      EXPECT_TRUE(QRect(0, 0, screen.right, screen.bottom).contains(frame))
          << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
      // The rest asks the X server and the window manager through command-line tools, which makes
      // sense on an X11 display only.
      if (user_keys::onX11()) {
        EXPECT_EQ(user_keys::xprop(window->winId(), "WM_TRANSIENT_FOR"),
                  "WM_TRANSIENT_FOR(WINDOW): window id # " + user_keys::xId(mainWidget->winId()) + "\n");
        EXPECT_NE(user_keys::xprop(window->winId(), "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"),
                  std::string::npos);
        if (place.centred) {
          // A click on the blocked window, beside the dialog.
          const QPoint corner = mainWidget->mapToGlobal(QPoint(mainWidget->width() - 20, mainWidget->height() - 20));
          // If the dialog covered this point, the click would reach the dialog and say nothing
          // about the blocked window.
          ASSERT_FALSE(frame.contains(corner));
          // A real pointer click, because a message sent to the window would not pass through the
          // window manager, which decides the stacking.
          user_keys::runTool(
              {"xdotool", "mousemove", std::to_string(corner.x()), std::to_string(corner.y()), "click", "1"});
          // The window manager works in its own process, so it gets time to react before the order
          // is read.
          user_keys::settle(300);
          const std::string stacking = user_keys::runTool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
          const std::string mainId = user_keys::xId(mainWidget->winId());
          const std::string dialogId = user_keys::xId(window->winId());
          ASSERT_NE(stacking.find(mainId), std::string::npos) << stacking;
          // The list runs from the bottom window to the top one, so an id that stands later in the
          // text belongs to a window further up.
          EXPECT_GT(stacking.find(dialogId), stacking.find(mainId)) << "the dialog above its window: " << stacking;
        }
      }
      press(dlg.cancelButton);
    });
    EXPECT_FALSE(run.leftOpen);
  }
}

TEST_F(DialogFlowTest, ASecondRunBuildsFreshRows) {
  bool flag = false;
  int value = 1;
  InDialog dialog("Twice");
  dialog.addField("flag", &flag).addField("value", &value);
  // The same dialog object is shown twice. The second run has to build its rows anew and bind them
  // to the same variables: the number becomes 10 and then 20, the flag false and then true.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::size_t checkBoxes = 0;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      // A count of 2 in the second round would mean that the list still held the control of the
      // first run, whose window is gone; at(0) below would then return that old control.
      checkBoxes = dlg.checkBoxes.size();
      dlg.checkBoxes.at(0)->setChecked(round == 2);
      dlg.textBoxes.at(0)->setText(std::to_string(10 * round));
      press(dlg.okButton);
    });
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(checkBoxes, 1u) << "no controls left over from the first run";
    EXPECT_EQ(value, 10 * round);
    EXPECT_EQ(flag, round == 2);
  }
}

// Short texts measure as a fixed sample so that empty rows keep a usable size.
TEST_F(DialogFlowTest, ShortTextsAreMeasuredAsTheSample) {
  // Opens a dialog with one text row of the given value and returns the controlMax it computed, so
  // that sizes can be compared between values without any fixed pixel number.
  auto measured = [](const std::string& value) {
    std::string text = value;
    InDialog dialog("Measure");
    dialog.addField("t", &text);
    SmartWin::Point size;
    runModal(dialog, [&](InDialog& dlg) {
      size = dlg.controlMax;
      press(dlg.cancelButton);
    });
    return size;
  };
  const SmartWin::Point empty = measured("");
  EXPECT_EQ(measured("i"), empty);
  // Four characters still count as short, although "WWWW" is much wider than "i"; from the fifth
  // on the text itself is measured. The choice thus depends on the number of characters and not on
  // their width.
  EXPECT_EQ(measured("WWWW"), empty);
  EXPECT_GT(measured("WWWWW").x, measured("WWWW").x);
  EXPECT_GT(empty.x, 16) << "the sample has a width of its own beside the margin";
}

TEST_F(DialogFlowTest, FromAResourceFailsAsAnUncreatableDialogDoes) {
  struct Case {
    const char* how;
    std::function<int(InDialog&)> show;
  };
  // Both ways of opening have to fail alike: with the same exception text, the variable unchanged,
  // no rows, and nothing left in the application's list of windows.
  const Case cases[] = {
      {"template this window layer cannot make",
       [](InDialog& d) {
         d.setTemplate(WS_POPUP | DS_SETFONT, 0, 0, 0, 0, 10, 10);
         return d.showModal();
       }},
      {"dialog resource, which no program here has", [](InDialog& d) { return d.showModalFromResource(101); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    int value = 4;
    InDialog dialog("Broken");
    dialog.addField("v", &value);
    std::string thrown;
    try {
      c.show(dialog);
    } catch (const SmartWin::xCeption& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "Couldn't create modal dialog");
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(dialog.rowLabels.empty()) << "no row was built";
    // A dialog that stayed registered would go on counting as an open window although it has none.
    EXPECT_FALSE(SmartWin::Application::instance().isRegistered(&dialog)) << "no window is left counted";
  }
}

TEST_F(DialogFlowTest, FileDialogsOfTheDialogAreOwnedByIt) {
  InDialog dialog("Owner");
  // The dialog is not shown here: the owner is the dialog object, which is known before a window
  // exists.
  EXPECT_EQ(dialog.createLoadFile().owner(), &dialog);
  EXPECT_EQ(dialog.createSaveFile().owner(), &dialog);
}

TEST_F(DialogFlowTest, ApplyFileFiltersAddsTheFiltersInOrderWithTheFieldsIndexFirst) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> filters;
    int filterIndex;
    int active;
  };
  // The index is passed on where there are filters, 1 as 1 and 0 as 0. With an empty list the 3
  // points at nothing, so the active filter stays 0.
  const Case cases[] = {
      {{{"Certificates", "*.cer"}, {"All", "*"}}, 1, 1}, {{{"Certificates", "*.cer"}, {"All", "*"}}, 0, 0}, {{}, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filterIndex);
    const FileString file{true, c.filterIndex, "", c.filters};
    SmartWin::WidgetLoadFile load(nullptr);
    InDialog::applyFileFilters(load, file);
    EXPECT_EQ(load.filters(), c.filters);
    EXPECT_EQ(load.activeFilter(), c.active) << "the index counts only where there are filters";
  }
}

TEST_F(DialogFlowTest, FileRowShowsItsFiltersWithItsIndexFirst) {
  struct Case {
    bool open;
    int filterIndex;
    unsigned shownIndex;  // counted from 1, as the system dialog counts
  };
  // The field counts its filters from 0 and the shown dialog from 1, so index 1 is shown as 2 and
  // 0 as 1. Index 7 lies outside the two filters and falls back to the first, shown as 1. The
  // second case checks the same for the "save" dialog.
  const Case cases[] = {{true, 1, 2}, {false, 0, 1}, {true, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filterIndex);
    qv::ui::test::clearDialogs();
    FileString file{c.open, c.filterIndex, "", {{"Certificates", "*.cer"}, {"All", "*"}}};
    InDialog dialog("File");
    dialog.addField("Certificate file", &file);
    runModal(dialog, [&](InDialog& dlg) {
      clickLabel(dlg.rowLabels[0]);
      press(dlg.cancelButton);
    });
    const auto shown = qv::ui::test::shownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, c.open ? "open" : "save");
    EXPECT_EQ(shown[0].filters, file.filters);
    EXPECT_EQ(shown[0].filterIndex, c.shownIndex);
  }
}

TEST(ParseNumber, ReadsTheLeadingNumber) {
  int i = 0;
  // Tab and space in front are skipped, and reading stops at the "x".
  EXPECT_TRUE(InDialog::parseNumber<int>("\t 42x", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(InDialog::parseNumber<int>("x42", i));
  // The 42 is left from the successful call above, so these calls have to stay in this order.
  EXPECT_EQ(i, 42) << "refused text leaves the value";
  double d = 0;
  EXPECT_TRUE(InDialog::parseNumber<double>("-1.5e2!", d));
  EXPECT_DOUBLE_EQ(d, -150.0);
}

}  // namespace
