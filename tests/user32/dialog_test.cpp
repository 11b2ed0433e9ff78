// Message boxes answered from a script, and the modal dialog run.
#include <QApplication>
#include <QGuiApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <QWidget>

#include "gui_support/user_keys.h"
#include "harness.h"
#include "win32/commdlg.h"

using namespace h6test;

namespace {

// Checks the dialog functions in two settings: with answers queued by the test, and with real Qt
// dialogs acted on from a timer while the dialog call blocks. The first group also runs modal
// dialogs from an in-memory template, where a procedure posts itself a message during
// WM_INITDIALOG so that something ends the run. The second group switches scripting off in SetUp,
// and its tests must register their action with whenShown before the blocking call. Dialog
// procedures are plain function pointers, so they report through globals and statics that a test
// resets before its run.
class Dialogs : public Fixture {};

// Only a test's own switch scripts the dialogs: a program that runs on the
// offscreen platform still asks a person.
TEST_F(Dialogs, OnlyTheTestsSwitchScriptsThem) {
  namespace t = qv::ui::test;
  ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
  // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
  // that getenv returned.
  const std::string saved = std::getenv("QV_UI_SCRIPTED_DIALOGS") ? std::getenv("QV_UI_SCRIPTED_DIALOGS") : "";
  t::resetScripted();
  unsetenv("QV_UI_SCRIPTED_DIALOGS");
  EXPECT_FALSE(t::scripted());
  // Being set is not enough: the value "0" counts as off.
  setenv("QV_UI_SCRIPTED_DIALOGS", "0", 1);
  EXPECT_FALSE(t::scripted());
  // No reset stands between "0" and "1", so this also proves that the variable is read again on a
  // later call and not remembered from the first.
  setenv("QV_UI_SCRIPTED_DIALOGS", "1", 1);
  EXPECT_TRUE(t::scripted());
  // An explicit setting outranks the variable in both directions: false wins over "1" here, and
  // true wins over an unset variable below.
  t::setScripted(false);
  EXPECT_FALSE(t::scripted());
  t::setScripted(true);
  unsetenv("QV_UI_SCRIPTED_DIALOGS");
  EXPECT_TRUE(t::scripted());
  // Drops the explicit setting, so that the variable put back on the next line decides again.
  t::resetScripted();
  setenv("QV_UI_SCRIPTED_DIALOGS", saved.c_str(), 1);
}

TEST_F(Dialogs, MessageBoxesTakeScriptedAnswersInOrderAndAreRecorded) {
  namespace t = qv::ui::test;
  // With scripting off, the calls below would open real boxes and wait for a click that never
  // comes.
  ASSERT_TRUE(t::scripted());
  t::answerNextMessageBox(IDYES);
  t::answerNextMessageBox(IDRETRY);
  EXPECT_EQ(MessageBoxA(nullptr, "Replace?", "Question", MB_YESNO), IDYES);
  EXPECT_EQ(MessageBoxA(nullptr, "Again?", "Retry", MB_RETRYCANCEL), IDRETRY);
  struct Case {
    UINT type;
    int unanswered;
  };
  // With the answer queue empty, the result depends on the buttons offered: MB_YESNO has no Cancel
  // and gives IDNO, while MB_OK can only give IDOK.
  for (Case c : {Case{MB_OK, IDOK}, Case{MB_OKCANCEL, IDCANCEL}, Case{MB_YESNO, IDNO}, Case{MB_YESNOCANCEL, IDCANCEL},
                 Case{MB_ABORTRETRYIGNORE, IDABORT}})
    EXPECT_EQ(MessageBoxA(nullptr, "x", "y", c.type | MB_ICONINFORMATION), c.unanswered) << c.type;
  auto shown = t::shownDialogs();
  // Two answered boxes and five unanswered ones make seven records. This is an assertion that
  // stops the test, because the lines below index into the list.
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[0].kind, "message");
  EXPECT_EQ(shown[0].title, "Question");
  EXPECT_EQ(shown[0].text, "Replace?");
  EXPECT_EQ(shown[0].flags, static_cast<unsigned>(MB_YESNO));
  t::clearDialogs();
  EXPECT_TRUE(t::shownDialogs().empty());
}

TEST_F(Dialogs, OtherDialogAnswersQueueForTheirDialogs) {
  namespace t = qv::ui::test;
  t::answerNextFileDialog(std::string("/tmp/a.bin"));
  // The answers have two layers: an empty inner optional is a dialog the user cancelled, while an
  // empty outer one from takeFileDialogAnswer means nothing was queued.
  t::answerNextFileDialog(std::nullopt);
  t::answerNextPrintDialog(false);
  auto first = t::takeFileDialogAnswer();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value(), "/tmp/a.bin");
  auto second = t::takeFileDialogAnswer();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a cancelled dialog";
  EXPECT_FALSE(t::takeFileDialogAnswer().has_value()) << "nothing queued";
  // The print answer was queued after two file answers and is still here once those are used up,
  // so the kinds do not share a queue. Comparing with an optional that holds false tells a
  // cancelled dialog from an empty queue.
  EXPECT_EQ(t::takePrintDialogAnswer(), std::optional<bool>(false));
}

// What testDialogProc saw during one run. The handle is kept so that a test can check, after the
// call returns, that the window is gone.
struct DialogRun {
  HWND dialog = nullptr;
  LPARAM init = 0;
  std::vector<UINT> seen;
};
DialogRun g_run;

// Records the message before acting on it, so the list also holds messages it leaves to the
// default handling. A run ends with 17 through its own posted message, or with 2 through a cancel
// command; the two codes tell a test which way was taken.
INT_PTR CALLBACK testDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  g_run.seen.push_back(msg);
  switch (msg) {
    case WM_INITDIALOG:
      g_run.dialog = h;
      g_run.init = lp;
      // Posted, not handled on the spot, so that EndDialog is called from inside the modal loop
      // after initialisation has finished.
      PostMessageA(h, WM_USER + 1, 0, 0);
      return TRUE;
    case WM_USER + 1:
      EndDialog(h, 17);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDCANCEL) EndDialog(h, 2);
      return TRUE;
    // FALSE hands the message to the default dialog handling. ClosingTheDialogIsACancel depends on
    // this, since that handling turns WM_CLOSE into a cancel command.
    default:
      return FALSE;
  }
}

// Builds a dialog template without controls. The zero bytes after the header read as no menu, the
// default window class and an empty title. The caller must keep the vector alive during the dialog
// call, which gets only a pointer into it.
std::vector<unsigned char> emptyTemplate(DWORD style) {
  std::vector<unsigned char> buf(48, 0);
  DLGTEMPLATE t{};
  t.style = style;
  t.cx = 200;
  t.cy = 100;
  std::memcpy(buf.data(), &t, sizeof t);
  return buf;
}

TEST_F(Dialogs, ModalRunEndsWithTheEndDialogCode) {
  g_run = DialogRun{};
  auto tmpl = emptyTemplate(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME);
  // Blocks until the run ends. The 1234 travels in as the lParam of WM_INITDIALOG, and the 17
  // given to EndDialog travels back as the return value.
  INT_PTR r =
      DialogBoxIndirectParamA(nullptr, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), nullptr, testDialogProc, 1234);
  EXPECT_EQ(r, 17);
  EXPECT_EQ(g_run.init, 1234);
  EXPECT_FALSE(IsWindow(g_run.dialog)) << "destroyed when the run ends";
  ASSERT_FALSE(g_run.seen.empty());
  // WM_NCDESTROY is the last message a window gets, so finding it at the end shows that the
  // procedure stayed attached through the whole destruction.
  EXPECT_EQ(g_run.seen.back(), static_cast<UINT>(WM_NCDESTROY));
}

TEST_F(Dialogs, ClosingTheDialogIsACancel) {
  g_run = DialogRun{};
  // A lambda without captures can use a static but not an ordinary local. The separate assignment
  // below resets it if the test runs more than once in a process.
  static int closes = 0;
  closes = 0;
  DLGPROC proc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      // Returning here without forwarding keeps testDialogProc from posting its own message, which
      // would end the run with 17 before the close could be judged.
      PostMessageA(h, WM_CLOSE, 0, 0);
      return TRUE;
    }
    if (msg == WM_CLOSE) ++closes;
    // The path of the close: testDialogProc returns FALSE for WM_CLOSE, the default handling sends
    // WM_COMMAND with IDCANCEL, and testDialogProc answers that with EndDialog(h, 2).
    return testDialogProc(h, msg == WM_INITDIALOG ? WM_NULL : msg, wp, lp);
  };
  auto tmpl = emptyTemplate(WS_POPUP | WS_CAPTION);
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), nullptr, proc, 0), 2);
  EXPECT_EQ(closes, 1);
}

TEST_F(Dialogs, TemplatesWithControlsAreRefusedNotGuessed) {
  auto tmpl = emptyTemplate(WS_POPUP);
  // The item count follows two four-byte style fields, so it starts at byte 8; setting its low
  // byte gives a count of one.
  tmpl[8] = 1;  // one item
  // Cleared first, so that the error read below must have been set by this call.
  SetLastError(0);
  EXPECT_EQ(
      DialogBoxIndirectParamA(nullptr, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), nullptr, testDialogProc, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A null template fails with the same -1, which differs from the codes the procedure itself can
  // pass to EndDialog.
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, nullptr, nullptr, testDialogProc, 0), -1);
}

TEST_F(Dialogs, ADialogResourceIsNeverFound) {
  static int calls = 0;
  calls = 0;
  DLGPROC proc = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR {
    ++calls;
    return FALSE;
  };
  HWND owner = topLevel();
  SetLastError(0);
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(101), owner, proc, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(calls, 0) << "no dialog was made";
  // A modal run disables its owner, so the failing path must not leave it that way; a disabled
  // owner would take no more input.
  EXPECT_TRUE(IsWindowEnabled(owner));
}

TEST_F(Dialogs, AThrowingDialogProcedureLeavesNoDialog) {
  static HWND made = nullptr;
  made = nullptr;
  DLGPROC proc = [](HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      made = h;
      // The exception must pass through the dialog call to its caller, with the window and the
      // owner's disabled state undone on the way.
      throw std::runtime_error("init");
    }
    return FALSE;
  };
  HWND owner = topLevel();
  auto tmpl = emptyTemplate(WS_POPUP);
  EXPECT_THROW(DialogBoxIndirectParamA(nullptr, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), owner, proc, 0),
               std::runtime_error);
  // Shows that a window existed when the procedure threw; with a null handle, the IsWindow check
  // below would prove nothing.
  EXPECT_NE(made, nullptr);
  EXPECT_FALSE(IsWindow(made));
  EXPECT_TRUE(IsWindowEnabled(owner)) << "the owner is enabled again";
}

TEST_F(Dialogs, QuitDuringAModalRunEndsItAndTheOuterLoop) {
  DLGPROC proc = [](HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      // The procedure never calls EndDialog, so the quit message alone has to end the modal run.
      PostQuitMessage(9);
      return TRUE;
    }
    return FALSE;
  };
  auto tmpl = emptyTemplate(WS_POPUP);
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), nullptr, proc, 0), 0);
  // The modal loop meets the quit first but must leave it for the outer loop, with its exit code 9
  // intact. If the modal run swallowed it, this call would have nothing to end it.
  EXPECT_EQ(qv::ui::runLoop(), 9);
}

struct KeyCase {
  int key;
  const char* text;
  INT_PTR result;
};
KeyCase g_key;

// Fills the dialog with an edit field and a default OK button, then sends the key in g_key to the
// edit. There is no Cancel button, so an IDCANCEL command can only come from the handling of the
// key.
INT_PTR CALLBACK keyDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 5, 5, 100, 20, h,
                      reinterpret_cast<HMENU>(100), nullptr, nullptr);
      CreateWindowExA(0, "Button", "ok", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 5, 30, 60, 20, h,
                      reinterpret_cast<HMENU>(IDOK), nullptr, nullptr);
      PostMessageA(h, WM_USER + 2, 0, 0);
      return TRUE;
    case WM_USER + 2: {
      QKeyEvent press(QEvent::KeyPress, g_key.key, Qt::NoModifier, g_key.text);
      // Delivered straight to the edit's widget, so it does not depend on which window has the
      // keyboard. sendEvent returns after the event is handled and takes no ownership, so the
      // event may live on the stack.
      QCoreApplication::sendEvent(qv::ui::widgetOf(GetDlgItem(h, 100)), &press);
      return TRUE;
    }
    case WM_COMMAND:
      // The command is mapped to a result: Return arrives as IDOK and gives 1, Escape arrives as
      // IDCANCEL and gives 2.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(h, LOWORD(wp) == IDOK ? 1 : 2);
      return TRUE;
    default:
      return FALSE;
  }
}

TEST_F(Dialogs, EnterChoosesTheDefaultButtonAndEscapeCancels) {
  for (KeyCase c : {KeyCase{Qt::Key_Return, "\r", 1}, KeyCase{Qt::Key_Escape, "\x1b", 2}}) {
    // Must be set before the run, because the procedure reads it while the dialog call below is
    // still blocking.
    g_key = c;
    auto tmpl = emptyTemplate(WS_POPUP | WS_CAPTION);
    EXPECT_EQ(
        DialogBoxIndirectParamA(nullptr, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), nullptr, keyDialogProc, 0),
        c.result)
        << c.key;
  }
}

}  // namespace

namespace {

// The system dialogs for a person: Qt's dialogs, run in a nested loop.
class RealDialogs : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    qv::ui::test::setScripted(false);
  }
  void TearDown() override {
    // The setting does not belong to the fixture object, so it has to be put back by hand after a
    // test.
    qv::ui::test::setScripted(true);
    Fixture::TearDown();
  }
  // Acts on the first visible dialog of type D once the loop runs.
  template <class D>
  static void whenShown(std::function<void(D*)> act) {
    // The function is captured by copy because whenShown returns before the timer fires. Lambdas
    // passed in may still refer to a test's locals, as the test is then waiting in its dialog
    // call. The search happens once, after 20 ms, with no retry, and stops at the first match,
    // since the action may close the dialog.
    QTimer::singleShot(20, [act] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<D*>(w); d && d->isVisible()) return act(d);
    });
  }
};

TEST_F(RealDialogs, AnswersComeFromTheDialogs) {
  whenShown<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
  EXPECT_EQ(MessageBoxA(nullptr, "Replace?", "Question", MB_YESNO), IDNO);

  whenShown<QColorDialog>([](QColorDialog* d) {
    d->setCurrentColor(QColor(255, 0, 0));
    d->accept();
  });
  CHOOSECOLORA cc{};
  COLORREF custom[16] = {};
  cc.lStructSize = sizeof cc;
  cc.lpCustColors = custom;
  ASSERT_TRUE(ChooseColorA(&cc));
  // COLORREF keeps red in the lowest byte, so pure red is 0x0000FF here, while QColor's packed
  // form has red in the third byte. A conversion that mixed up the two would return blue.
  EXPECT_EQ(cc.rgbResult, RGB(255, 0, 0));

  whenShown<QColorDialog>([](QColorDialog* d) { d->reject(); });
  // The same structure is used again; a rejected dialog must give FALSE although rgbResult still
  // holds a colour from the accepted run.
  EXPECT_FALSE(ChooseColorA(&cc));
  EXPECT_TRUE(qv::ui::test::shownDialogs().empty()) << "nothing is recorded for a person's dialogs";
}

// A message box shows its texts as every message is shown: UTF-8 names
// whole, other bytes as \xNN, its lines kept, and markup as the characters
// it is made of.
TEST_F(RealDialogs, AMessageBoxShowsNamesAsTheFileSystemWritesThem) {
  // Copied out while the box is open and compared after MessageBoxA has returned, when the box may
  // no longer exist.
  QString title, body;
  Qt::TextFormat format = Qt::AutoText;
  whenShown<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    body = box->text();
    format = box->textFormat();
    box->button(QMessageBox::Ok)->click();
  });
  // The E9 byte would open a three-byte UTF-8 sequence, but a full stop follows it, so it is
  // invalid and has to come out as the four characters \xe9. The CR LF pair has to come out as a
  // single line feed.
  EXPECT_EQ(MessageBoxA(nullptr, "Replace /tmp/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.bin?\r\nIt holds caf\xE9.",
                        "na\xC3\xAFve", MB_OK),
            IDOK);
  EXPECT_EQ(title.toStdString(), "na\u00EFve");
  EXPECT_EQ(body.toStdString(), "Replace /tmp/\u65E5\u672C\u8A9E.bin?\nIt holds caf\\xe9.");
  EXPECT_EQ(format, Qt::PlainText) << "a name such as <b>x</b>.bin is no markup";
}

// Each system dialog, opened over its owner and ended by a person or a
// test.
struct SystemDialog {
  const char* name;
  // Blocks until the dialog closes and drops its result, so a test has to arrange the closing
  // beforehand.
  std::function<void(HWND)> open;
};

std::vector<SystemDialog> systemDialogs() {
  // These buffers are static because the lambdas returned below outlive this function and capture
  // nothing.
  static COLORREF custom[16] = {};
  static char file[260];
  static LOGFONTA font{};
  static const auto fileDialog = [](HWND owner, BOOL(WINAPI * run)(LPOPENFILENAMEA)) {
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    run(&ofn);
  };
  return {
      {"message box", [](HWND owner) { MessageBoxA(owner, "Replace?", "Question", MB_YESNO); }},
      {"open file", [](HWND owner) { fileDialog(owner, GetOpenFileNameA); }},
      {"save file", [](HWND owner) { fileDialog(owner, GetSaveFileNameA); }},
      {"colour",
       [](HWND owner) {
         CHOOSECOLORA cc{};
         cc.lStructSize = sizeof cc;
         cc.hwndOwner = owner;
         cc.lpCustColors = custom;
         ChooseColorA(&cc);
       }},
      {"font",
       [](HWND owner) {
         CHOOSEFONTA cf{};
         cf.lStructSize = sizeof cf;
         cf.hwndOwner = owner;
         cf.lpLogFont = &font;
         ChooseFontA(&cf);
       }},
      {"print",
       [](HWND owner) {
         PRINTDLGA pd{};
         pd.lStructSize = sizeof pd;
         pd.hwndOwner = owner;
         pd.Flags = PD_RETURNDC | PD_NOPAGENUMS;
         // An accepted print dialog hands a device context to the caller, who has to delete it.
         if (PrintDlgA(&pd)) DeleteDC(pd.hDC);
       }},
  };
}

// A window's frame as the window manager drew it: Qt may learn of a
// dialog's frame only after the dialog has the keyboard.
QRect frameOf(QWidget* window) {
  if (!user_keys::onX11()) return window->frameGeometry();
  int left = 0, right = 0, top = 0, bottom = 0;
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
  EXPECT_TRUE(user_keys::waitFor([&] {
    const std::string extents = user_keys::xprop(window->winId(), "_NET_FRAME_EXTENTS");
    const auto equals = extents.find('=');
    // Tries again until the property exists and four numbers can be read from it; the check for
    // the equals sign must come first, as the offset is computed from its position.
    return equals != std::string::npos &&
           std::sscanf(extents.c_str() + equals + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom) == 4;
  })) << "the window manager gave no frame";
  // The property's order is left, right, top, bottom, but adjusted takes left, top, right, bottom.
  // With extents 2, 2, 24, 2, a 300x200 area at (100, 100) becomes a 304x226 frame at (98, 76).
  return window->geometry().adjusted(-left, -top, right, bottom);
}

// Each system dialog is a dialog of the window that opens it: the window
// manager keeps it above that window, and it opens centred on it, wholly on
// the screen even when the window is mostly past the screen's edges. The
// window takes no input until it ends.
TEST_F(RealDialogs, EachOpensAsADialogOfItsOwnerCentredOnIt) {
  const std::vector<SystemDialog> cases = systemDialogs();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  HWND owner = topLevel(100, 80, 900, 700);
  ShowWindow(owner, SW_SHOW);
  QWidget* ownerWidget = qv::ui::widgetOf(owner);
  for (const bool pastTheEdges : {false, true}) {
    // On an 800x600 screen at the origin, right() is 799 and bottom() is 599, so the window moves
    // to (649, 499) and only a corner of about 151x101 pixels stays visible.
    if (pastTheEdges) MoveWindow(owner, screen.right() - 150, screen.bottom() - 100, 900, 700, TRUE);
    user_keys::activate(ownerWidget);
    for (const SystemDialog& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pastTheEdges ? ", window past the edges" : ""));
      // Guards against an empty pass: if no dialog was visible when the timer fired, none of the
      // checks in the lambda would have run.
      bool seen = false;
      whenShown<QDialog>([&](QDialog* d) {
        seen = true;
        EXPECT_TRUE(user_keys::waitFor([&] { return QApplication::activeWindow() == d; }));
        ASSERT_NE(d->windowHandle(), nullptr);
        EXPECT_EQ(d->windowHandle()->transientParent(), ownerWidget->windowHandle());
        const QRect frame = frameOf(d);
        const QRect ownerFrame = ownerWidget->frameGeometry();
        // Past the edges, a dialog centred on the window would itself leave the screen, so only
        // the containment check applies there. The 3 pixels allow for rounding.
        if (!pastTheEdges) {
          EXPECT_NEAR(frame.center().x(), ownerFrame.center().x(), 3);
          EXPECT_NEAR(frame.center().y(), ownerFrame.center().y(), 3);
        }
        EXPECT_TRUE(screen.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_FALSE(IsWindowEnabled(owner)) << "the owner waits for it";
        EXPECT_TRUE(d->isEnabled());
        if (user_keys::onX11()) {
          EXPECT_EQ(user_keys::xprop(d->winId(), "WM_TRANSIENT_FOR"),
                    "WM_TRANSIENT_FOR(WINDOW): window id # " + user_keys::xId(ownerWidget->winId()) + "\n");
        }
        // Ends the nested loop, which lets c.open return to the test.
        d->reject();
      });
      c.open(owner);
      EXPECT_TRUE(seen);
      EXPECT_TRUE(IsWindowEnabled(owner));
    }
  }
}

// Whether a line edit shows its whole text: the cursor's places before the
// first character and after the last both lie inside the field.
bool showsItsWholeText(QLineEdit* edit) {
  // The cursor rectangle is in the field's own coordinates, so the visible range runs from 0 to
  // the field's width.
  const auto cursorAt = [edit](qsizetype position) {
    edit->setCursorPosition(static_cast<int>(position));
    return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
  };
  const int kept = edit->cursorPosition();
  const int first = cursorAt(0);
  const int last = cursorAt(edit->text().size());
  edit->setCursorPosition(kept);
  return first >= 0 && last < edit->width();
}

// Each system dialog opens at the size of what it shows, not at a size Qt
// gave it before it filled its fields: at least its size hint (as far as
// the screen holds it), every choice box as wide as its choices and every
// field as wide as its text; the print dialog's printer name and output
// file among them.
TEST_F(RealDialogs, EachOpensAtTheSizeOfWhatItShows) {
  HWND owner = topLevel(100, 80, 900, 700);
  ShowWindow(owner, SW_SHOW);
  user_keys::activate(qv::ui::widgetOf(owner));
  // The print dialog's output file is in the home folder: a long name makes
  // its path longer than the field Qt first gives it.
  struct LongHome {
    QTemporaryDir folder{QDir::tempPath() + "/a-home-folder-named-at-some-length-XXXXXX"};
    // Members are initialised before the constructor body runs, so the old HOME is saved before it
    // is replaced. The destructor body puts it back before the folder member is removed.
    QByteArray kept = qgetenv("HOME");
    LongHome() { qputenv("HOME", folder.path().toUtf8()); }
    ~LongHome() { qputenv("HOME", kept); }
  };
  for (const SystemDialog& c : systemDialogs()) {
    SCOPED_TRACE(c.name);
    std::optional<LongHome> home;
    // Built in place for the print dialog alone. The optional ends with the loop pass, after
    // c.open has returned, so later dialogs see the normal HOME.
    if (std::string_view(c.name) == "print") home.emplace();
    bool seen = false;
    whenShown<QDialog>([&](QDialog* d) {
      seen = true;
      const auto wanted = [d] {
        // The borders are taken off the available area because the size hint does not include
        // them. With 800x600 available and borders of 4x26 in total, a hint of 500x700 is cut to
        // 500x574.
        const QSize frame = d->frameGeometry().size() - d->size();
        return d->sizeHint().boundedTo(d->screen()->availableGeometry().size() - frame);
      };
      // On an X display the window manager answers the size asked for.
      EXPECT_TRUE(
          user_keys::waitFor([&] { return d->width() >= wanted().width() && d->height() >= wanted().height(); }, 5000))
          << d->width() << "x" << d->height() << ", its size hint " << d->sizeHint().width() << "x"
          << d->sizeHint().height();
      // findChildren also returns hidden children, which are skipped because they need not have
      // been given their final size.
      for (QComboBox* box : d->findChildren<QComboBox*>())
        if (box->isVisible()) {
          EXPECT_GE(box->width(), box->sizeHint().width()) << box->currentText().toStdString();
        }
      for (QLineEdit* edit : d->findChildren<QLineEdit*>())
        if (edit->isVisible()) {
          EXPECT_TRUE(showsItsWholeText(edit)) << edit->text().toStdString() << " in " << edit->width() << " pixels";
        }
      d->reject();
    });
    c.open(owner);
    EXPECT_TRUE(seen);
  }
}

TEST_F(RealDialogs, QuittingUnderADialogClosesItAsCancelled) {
  // No button is pressed: the quit message alone must close the box, and the caller must see that
  // as IDCANCEL.
  whenShown<QMessageBox>([](QMessageBox*) { PostQuitMessage(3); });
  EXPECT_EQ(MessageBoxA(nullptr, "Still there?", "Quit", MB_OKCANCEL), IDCANCEL);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(w)) {
      EXPECT_FALSE(w->isVisible());
    }
  MSG msg;
  // The quit message is still pending for an outer loop; it is removed here so that it cannot end
  // the loop of a later test.
  while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

// A program that destroys the window under one of its dialogs: the dialog
// ends first, as cancelled, and is not taken down with the window.
TEST_F(RealDialogs, DestroyingTheOwnerEndsItsDialogAsCancelled) {
  static char file[260];
  const struct {
    const char* name;
    // Returns TRUE when the dialog reports a cancel, which differs by kind: IDNO for a box with
    // Yes and No, FALSE from the file dialog.
    std::function<BOOL(HWND)> open;
  } cases[] = {
      {"message box", [](HWND owner) { return MessageBoxA(owner, "Replace?", "Question", MB_YESNO) == IDNO; }},
      {"open file",
       [](HWND owner) {
         OPENFILENAMEA ofn{};
         ofn.lStructSize = sizeof ofn;
         ofn.hwndOwner = owner;
         ofn.lpstrFile = file;
         ofn.nMaxFile = sizeof file;
         return !GetOpenFileNameA(&ofn);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND owner = topLevel();
    ShowWindow(owner, SW_SHOW);
    // Destroys the owner from inside the dialog's own nested loop, while the call that opened the
    // dialog is still on the stack.
    whenShown<QDialog>([owner](QDialog*) { DestroyWindow(owner); });
    EXPECT_TRUE(c.open(owner)) << "answered as cancelled";
    EXPECT_FALSE(IsWindow(owner));
    qv::ui::processEvents();
  }
}

}  // namespace
