// The casts and dispatchers that turn a dialog's or a control's bound event
// into a call of the dialog's member.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <typeinfo>

#include "dialog_harness.h"
#include "support/scratch_dir.h"

using namespace dialog_test;
using SmartWin::DirString;
using SmartWin::FileString;
using SmartWin::InDialog;
using SmartWin::Widget;
using SmartWin::private_::SignalContent;

namespace {

using DialogDispatchTest = DialogTest;

// "bad cast" from the call, or "" when it did not throw that.
std::string badCastOf(const std::function<void()>& call) {
  // Only std::bad_cast is turned into text. Any other exception leaves the helper and fails the
  // test that called it.
  try {
    call();
  } catch (const std::bad_cast& e) {
    return e.what();
  }
  return "";
}

// Builds by hand the signal a dispatcher receives, so that a test can pair a member with a sender
// of its choice, including a wrong one. The member pointer travels in a boost::any, which gives it
// back only as exactly the type that was put in, so pass the InDialog member itself and not a
// converted pointer.
SignalContent content(UINT msg, WPARAM wParam, LPARAM lParam, boost::any member, Widget* object) {
  SignalContent c(SmartWin::WindowMessage::bindingKey(msg), std::move(member), object);
  // The window comes from the sender; a null object gives a message with a null window.
  c.Msg = SmartWin::WindowMessage(object ? object->handle() : nullptr, msg, wParam, lParam);
  return c;
}

TEST_F(DialogDispatchTest, CastToInDialogWalksUpFromAControl) {
  InDialog dialog("Casts");
  std::string text;
  dialog.addField("name", &text);
  // The expectations stand inside the script because labels, boxes and rows exist only while the
  // dialog is up.
  runModal(dialog, [&](InDialog& dlg) {
    EXPECT_EQ(SmartWin::castToInDialog(&dlg), &dlg);
    EXPECT_EQ(SmartWin::castToInDialog(dlg.rowLabels[0]), &dlg);
    EXPECT_EQ(SmartWin::castToInDialog(dlg.textBoxes[0]), &dlg);
    EXPECT_EQ(SmartWin::castToInDialog(dlg.okButton), &dlg);
    press(dlg.cancelButton);
  });
  EXPECT_EQ(badCastOf([&] { SmartWin::castToInDialog(main); }), "bad cast") << "a window that is no dialog";
  EXPECT_EQ(badCastOf([&] { SmartWin::castToInDialog(nullptr); }), "bad cast");
}

TEST_F(DialogDispatchTest, ControlCastsTakeOnlyTheirOwnKindAndNeverWalk) {
  InDialog dialog("Casts");
  std::string text;
  SmartWin::ChoiceString choice({"a", "b"}, 0);
  dialog.addField("name", &text).addField("pick", &choice);
  runModal(dialog, [&](InDialog& dlg) {
    EXPECT_EQ(SmartWin::castToStatic<InDialog>(dlg.rowLabels[0]), dlg.rowLabels[0]);
    EXPECT_EQ(SmartWin::castToComboBox<InDialog>(dlg.comboBoxes[0]), dlg.comboBoxes[0]);
    EXPECT_EQ(SmartWin::castToButton<InDialog>(dlg.okButton), dlg.okButton);
    struct Wrong {
      const char* what;
      std::function<void()> cast;
    };
    // The lambdas hold dlg by reference and use its rows, so the table has to be built and run
    // inside the script. The last two entries show that the dialog, although it contains labels
    // and buttons, is not searched for one.
    const Wrong wrong[] = {
        {"label as button", [&] { SmartWin::castToButton<InDialog>(dlg.rowLabels[0]); }},
        {"button as label", [&] { SmartWin::castToStatic<InDialog>(dlg.okButton); }},
        {"text box as combo box", [&] { SmartWin::castToComboBox<InDialog>(dlg.textBoxes[0]); }},
        {"the dialog as label", [&] { SmartWin::castToStatic<InDialog>(&dlg); }},
        {"the dialog as button", [&] { SmartWin::castToButton<InDialog>(&dlg); }},
    };
    for (const Wrong& w : wrong) EXPECT_EQ(badCastOf(w.cast), "bad cast") << w.what;
    press(dlg.cancelButton);
  });
}

TEST_F(DialogDispatchTest, ButtonClickCallsTheDialogsMemberWithTheButton) {
  InDialog dialog("Click");
  LRESULT result = -1;
  std::string wrongSender;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    // The wrong sender is tried first, while the dialog is still open; the second event ends it.
    // No button is pressed in this script, so closing depends on the dispatched cancel alone.
    wrongSender = badCastOf([&] {
      SignalContent c = content(WM_COMMAND, BN_CLICKED, 0, &InDialog::cancel, &dlg);
      SmartWin::dispatchButtonClick<InDialog>(c);
    });
    SignalContent c = content(WM_COMMAND, BN_CLICKED, 0, &InDialog::cancel, dlg.cancelButton);
    result = SmartWin::dispatchButtonClick<InDialog>(c);
  });
  EXPECT_EQ(wrongSender, "bad cast") << "the dialog is not a button";
  EXPECT_EQ(result, 0);
  // The harness ends a forgotten dialog with 2 as well, so the result below would not prove by
  // itself that cancel ran; leftOpen has to be false too.
  EXPECT_FALSE(run.leftOpen);
  EXPECT_EQ(run.result, 2) << "cancel ran on the dialog";
}

TEST_F(DialogDispatchTest, StaticClickRunsTheLabelsRow) {
  // The answer is queued before the label event, since browseFile asks for a file while the
  // dispatcher is still running.
  qv::ui::test::answerNextFileDialog(std::string("/tmp/picked.cer"));
  FileString file{true, 0, "/tmp/start.cer", {}};
  InDialog dialog("Label");
  dialog.addField("file", &file);
  LRESULT result = -1;
  std::string boxText;
  std::string wrongSender;
  runModal(dialog, [&](InDialog& dlg) {
    wrongSender = badCastOf([&] {
      SignalContent c = content(WM_COMMAND, STN_CLICKED, 0, &InDialog::browseFile, dlg.okButton);
      SmartWin::dispatchStaticClick<InDialog>(c);
    });
    SignalContent c = content(WM_COMMAND, STN_CLICKED, 0, &InDialog::browseFile, dlg.rowLabels[0]);
    result = SmartWin::dispatchStaticClick<InDialog>(c);
    // Read before the dialog closes, because the box goes with its window.
    boxText = dlg.textBoxes[0]->getText();
    press(dlg.cancelButton);
  });
  EXPECT_EQ(wrongSender, "bad cast") << "a button is not a label";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(boxText, "/tmp/picked.cer");
}

TEST_F(DialogDispatchTest, ComboChoiceNavigatesTheRowOfTheSendingBox) {
  qvtest::ScratchDir scratch("qv_dispatch_");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  std::filesystem::create_directory(scratch.path() / "inner");
  const std::string start = scratch.str();
  DirString dir(start, false);
  InDialog dialog("Folders");
  dialog.addField("folder", &dir);
  LRESULT result = -1;
  std::string entries;
  runModal(dialog, [&](InDialog& dlg) {
    InDialog::ComboBox* combo = dlg.comboBoxes[0];
    // The list holds the folder itself, its parent and then its subfolders. With "inner" as the
    // one subfolder that makes three entries, so the last index, 3 - 1 = 2, is "inner".
    const int inner = static_cast<int>(SendMessageA(combo->handle(), CB_GETCOUNT, 0, 0)) - 1;
    SendMessageA(combo->handle(), CB_SETCURSEL, static_cast<WPARAM>(inner), 0);
    // The choice is delivered by calling the dispatcher directly, with the combo box as sender;
    // the dialog finds the row to navigate from that box.
    SignalContent c = content(WM_COMMAND, CBN_SELENDOK, 0, &InDialog::navigateDirectory, combo);
    result = SmartWin::dispatchComboChoice<InDialog>(c);
    entries = comboEntries(combo);
    press(dlg.cancelButton);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(dir.path, start + "/inner");
  // "inner" is empty, so after navigating the list is down to the folder and its parent.
  EXPECT_EQ(entries, start + "/inner|" + start);
}

TEST_F(DialogDispatchTest, DialogSizeLaysTheRowsOutAgainAndAnswersHandled) {
  std::string text = "value";
  InDialog dialog("Size");
  dialog.addField("name", &text);
  LRESULT result = -1;
  SmartWin::Rectangle before;
  SmartWin::Rectangle after;
  std::string outside;
  runModal(dialog, [&](InDialog& dlg) {
    before = dlg.rowLabels[0]->getBounds();
    // Squeezes the label to one pixel in the corner, so that its old bounds can come back only if
    // the size event really lays the rows out again.
    dlg.rowLabels[0]->setBounds(SmartWin::Rectangle(0, 0, 1, 1), true);
    // The event carries the size the dialog already has; the new layout must therefore give
    // exactly the bounds recorded before. MAKELPARAM puts the width in the low word and the height
    // in the high word.
    const SmartWin::Point client = dlg.getClientAreaSize();
    SignalContent c = content(WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.x, client.y), &InDialog::handleResize, &dlg);
    result = SmartWin::dispatchDialogSize<InDialog>(c);
    after = dlg.rowLabels[0]->getBounds();
    press(dlg.cancelButton);
  });
  outside = badCastOf([&] {
    // The main window is neither a dialog nor inside one, so the walk up from it finds nothing.
    // The dialog has closed by now, but main lives until TearDown.
    SignalContent c = content(WM_SIZE, SIZE_RESTORED, 0, &InDialog::handleResize, main);
    SmartWin::dispatchDialogSize<InDialog>(c);
  });
  // The size dispatcher answers 1, where the button, label and combo box dispatchers in the tests
  // above answer 0.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(after.pos.x, before.pos.x);
  EXPECT_EQ(after.pos.y, before.pos.y);
  EXPECT_EQ(after.size.x, before.size.x);
  EXPECT_EQ(after.size.y, before.size.y);
  EXPECT_EQ(outside, "bad cast") << "a size event of a window that is no dialog";
}

}  // namespace
