/*
 * Checks the controls an input dialog can create, one kind of control per test. A test that needs
 * a window hands runModal a lambda; it runs inside the dialog's modal loop, creates the control,
 * copies what it reads into locals of the test and ends the dialog by pressing a button. The
 * expectations on those locals follow once the loop has returned, because the controls belong to
 * the dialog's window and are not to be touched after it closes. The last test opens no dialog and
 * constructs the controls with a null parent.
 */
#include <gtest/gtest.h>

#include <string>

#include "dialog_harness.h"

using namespace dialog_test;
using SmartWin::InDialog;

namespace {

using DialogControlsTest = DialogTest;

TEST_F(DialogControlsTest, RichTextBoxDefaultsHaveNoScrollBarsAndLoadTheLibraryOnce) {
  InDialog dialog("Controls");
  LONG defaultStyle = 0;
  LONG scrollingStyle = 0;
  int users = 0;
  // Starts as something other than the expected "", so the comparison below also shows that
  // getText was really reached.
  std::string empty = "unset";
  std::string lines;
  runModal(dialog, [&](InDialog& dlg) {
    InDialog::RichTextBox* plain = dlg.createRichTextBox();
    InDialog::RichTextBox::CreationParams params;
    params.scrollBarHorizontallyFlag = true;
    params.scrollBarVerticallyFlag = true;
    InDialog::RichTextBox* scrolling = dlg.createRichTextBox(params);
    defaultStyle = GetWindowLongA(plain->handle(), GWL_STYLE);
    scrollingStyle = GetWindowLongA(scrolling->handle(), GWL_STYLE);
    // Two boxes exist by now, so a count of 1 means that the second box did not count the library
    // again.
    users = SmartWin::LibraryLoader::users("riched20.dll");
    empty = plain->getText();
    plain->setText("one\ntwo");
    lines = plain->getText();
    press(dlg.cancelButton);
  });
  EXPECT_EQ(defaultStyle & (WS_HSCROLL | WS_VSCROLL), 0);
  EXPECT_EQ(scrollingStyle & (WS_HSCROLL | WS_VSCROLL), WS_HSCROLL | WS_VSCROLL);
  EXPECT_EQ(users, 1);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(lines, "one\ntwo") << "no line-end conversion in the dialog's boxes";
}

TEST_F(DialogControlsTest, CheckBoxIsCheckedOnlyWhenChecked) {
  InDialog dialog("Check");
  struct Case {
    WPARAM state;
    bool checked;
  };
  const Case cases[] = {{BST_UNCHECKED, false}, {BST_CHECKED, true}, {BST_INDETERMINATE, false}};
  std::vector<bool> seen;
  runModal(dialog, [&](InDialog& dlg) {
    InDialog::CheckBox::CreationParams params;
    // BST_INDETERMINATE is a state of three-state boxes, so the style has to be set here for the
    // last case to mean anything.
    params.style = WS_CHILD | WS_VISIBLE | BS_AUTO3STATE;
    InDialog::CheckBox* box = dlg.createCheckBox(params);
    for (const Case& c : cases) {
      SendMessageA(box->handle(), BM_SETCHECK, c.state, 0);
      seen.push_back(box->isChecked());
    }
    press(dlg.cancelButton);
  });
  // Without this check a script that recorded nothing would pass, as the loop below would have
  // nothing to compare.
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].checked) << i;
}

TEST_F(DialogControlsTest, ComboBoxItems) {
  InDialog dialog("Combo");
  int emptyIndex = 0;
  int added = -5;
  std::string item;
  std::string text;
  std::string missing = "x";
  runModal(dialog, [&](InDialog& dlg) {
    InDialog::ComboBox* combo = dlg.createComboBox();
    emptyIndex = combo->getCurrentIndex();
    combo->addItem("first");
    added = combo->addItem("second");
    item = combo->getItemText(1);
    missing = combo->getItemText(7);
    combo->setCurrentIndex(1);
    text = combo->getText();
    combo->clearItems();
    // Packs two readings into one number: -1 before any item and -1 after clearing give -1 * 10 +
    // -1 = -11. Had the index stayed at 1 after clearing, the sum would be -9.
    emptyIndex = emptyIndex * 10 + combo->getCurrentIndex();
    press(dlg.cancelButton);
  });
  EXPECT_EQ(emptyIndex, -11) << "-1 before any item and after clearing";
  EXPECT_EQ(added, 1);
  EXPECT_EQ(item, "second");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(text, "second");
}

TEST_F(DialogControlsTest, DatePickerTakesTheDefaultCalendarColours) {
  InDialog dialog("Date");
  COLORREF colours[6] = {};
  SYSTEMTIME initial{};
  runModal(dialog, [&](InDialog& dlg) {
    InDialog::DatePicker* picker = dlg.createDateTimePicker();
    // The counter doubles as the number of the calendar part, so the expected colours have to stay
    // in the order of parts 0 to 5.
    for (int i = 0; i < 6; ++i)
      colours[i] = static_cast<COLORREF>(SendMessageA(picker->handle(), DTM_GETMCCOLOR, i, 0));
    initial = picker->getDate();
    press(dlg.cancelButton);
  });
  // MCSC_BACKGROUND, TEXT, TITLEBK, TITLETEXT, MONTHBK, TRAILINGTEXT
  const COLORREF expected[6] = {0x000080, 0xFFFFFF, 0x202020, 0x008080, 0x808080, 0x000000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(colours[i], expected[i]) << i;
  const SYSTEMTIME& filled = InDialog::DatePicker::defaultCreationParams().initialDateTime;
  EXPECT_EQ(initial.wYear, filled.wYear);
  EXPECT_EQ(initial.wDay, filled.wDay);
}

TEST_F(DialogControlsTest, ALaterClickHandlerReplacesTheEarlier) {
  InDialog dialog("Buttons");
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    InDialog::Button* button = dlg.createButton();
    button->registerClickHandler<InDialog>(&InDialog::cancel);
    // The two handlers end the dialog with different results, 2 for cancel and 1 for acceptValues,
    // so the result tells which of them the press reached.
    button->registerClickHandler<InDialog>(&InDialog::acceptValues);
    press(button);
  });
  EXPECT_FALSE(run.leftOpen);
  EXPECT_EQ(run.result, 1) << "ok with no fields stores nothing and confirms";
}

TEST_F(DialogControlsTest, ADialogWithoutFieldsKeepsItsButtonsWhereTheyWereMade) {
  InDialog dialog("No fields");
  RECT cancel{}, ok{};
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    GetWindowRect(dlg.cancelButton->handle(), &cancel);
    GetWindowRect(dlg.okButton->handle(), &ok);
    press(dlg.okButton);
  });
  EXPECT_EQ(run.result, 1);
  // Equal corners show that no layout moved the buttons apart. In a dialog with rows, "cancel"
  // goes under the labels and "ok" under the boxes.
  EXPECT_EQ(cancel.left, ok.left);
  EXPECT_EQ(cancel.top, ok.top);
}

TEST_F(DialogControlsTest, ControlsNeedAParent) {
  struct Case {
    const char* text;
    void (*make)();
  };
  // Lambdas without captures convert to the plain function pointer in Case.
  const Case cases[] = {
      {"Cant have a TextBox without a parent...", [] { InDialog::RichTextBox box(nullptr); }},
      {"Cant have a TextBox without a parent...", [] { InDialog::CheckBox box(nullptr); }},
      {"Cant have a WidgetComboBox without a parent...", [] { InDialog::ComboBox box(nullptr); }},
      {"Can't have a Button without a parent...", [] { InDialog::Button box(nullptr); }},
      {"Can't have a TextBox without a parent...", [] { InDialog::DatePicker box(nullptr); }},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.text;
    } catch (const SmartWin::xCeption& e) {
      // The text is compared exactly, so the spelling counts: "Cant" for the text box, check box
      // and combo box, "Can't" for the button and date picker.
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
