// Closing the window while one of its dialogs is up, as a user closes it:
// the window refuses and the dialog stays; once the dialog is cancelled the
// command ends quietly and the window closes as usual.
#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "dialog_script.h"
#include "gui_support/user_keys.h"
#include "key_fixture.h"

namespace ui = qv::ui::test;
using dialog_script::InDialog;
using dialog_script::press;

namespace {

// The window manager's requests to close a window of the program (X11).
class CloseRequests : public QAbstractNativeEventFilter {
 public:
  explicit CloseRequests(std::uint32_t deleteAtom) : itsAtom(deleteAtom) { qApp->installNativeEventFilter(this); }
  ~CloseRequests() override { qApp->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    // A client message (33) carries its protocol's atom at byte 12.
    const auto* bytes = static_cast<const unsigned char*>(message);
    if ((bytes[0] & 0x7f) != 33) return false;
    std::uint32_t datum = 0;
    std::memcpy(&datum, bytes + 12, sizeof datum);
    if (datum == itsAtom) ++seen;
    return false;
  }
  int seen = 0;

 private:
  std::uint32_t itsAtom;
};

std::uint32_t deleteWindowAtom() {
  // "325\tWM_DELETE_WINDOW"
  return static_cast<std::uint32_t>(std::stoul(user_keys::runTool({"xlsatoms", "-name", "WM_DELETE_WINDOW"})));
}

// Closes a top-level window as its close box does: on X11 a click on the
// box in the window manager's title bar, elsewhere the close event the
// platform hands Qt.
void closeAsTheUserDoes(HWND window) {
  QWidget* widget = qv::ui::widgetOf(window);
  ASSERT_NE(widget, nullptr);
  if (!user_keys::onX11()) {
    QCloseEvent close;
    QApplication::sendEvent(widget->windowHandle(), &close);
    return;
  }
  static const std::uint32_t atom = deleteWindowAtom();
  CloseRequests requests(atom);
  // The window manager frames a window a moment after it shows: a window
  // or dialog just opened may not have its title bar yet.
  user_keys::waitFor([widget] { return widget->geometry().top() > widget->frameGeometry().top(); });
  // The close box ends the title bar on the right.
  const QRect frame = widget->frameGeometry();
  const int title = widget->geometry().top() - frame.top();
  ASSERT_GT(title, 0) << "no title bar";
  user_keys::runTool({"xdotool", "mousemove", std::to_string(frame.right() - title / 2),
                      std::to_string(frame.top() + title / 2), "click", "1"});
  // The bound only ends a wait that never would.
  EXPECT_TRUE(user_keys::waitFor([&] { return requests.seen > 0; })) << "the window manager did not ask";
  user_keys::settle(60);
}

// A dialog that is up: a Qt one run modally, else an input dialog.
QWidget* dialogUp() {
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) return modal;
  InDialog* in = dialog_script::openDialog();
  QWidget* widget = in ? qv::ui::widgetOf(in->handle()) : nullptr;
  return widget && widget->isVisible() ? widget : nullptr;
}

QWidget* messageBoxUp() {
  QWidget* modal = QApplication::activeModalWidget();
  return qobject_cast<QMessageBox*>(modal) && modal->isVisible() ? modal : nullptr;
}

void cancel(QWidget* dialog) {
  if (auto* qt = qobject_cast<QDialog*>(dialog))
    qt->reject();
  else
    EndDialog(qv::ui::hwndOf(dialog), IDCANCEL);
}

class CloseUnderDialogTest : public KeyWindowTest {
 protected:
  void TearDown() override {
    timers.clear();
    ui::setScripted(true);
    KeyWindowTest::TearDown();
  }

  // Runs `act` once on what `find` finds, looking every 10 ms from inside
  // whatever loop runs; each call has a timer of its own, so one can wait
  // inside another's `act`.
  void whenUp(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
    timers.push_back(std::make_unique<QTimer>());
    QTimer* timer = timers.back().get();
    QObject::connect(timer, &QTimer::timeout, [timer, find, act] {
      QWidget* found = find();
      if (!found) return;
      timer->stop();
      act(found);
    });
    timer->start(10);
  }

  // The user closes `window` while `dialog` is up.
  void tryClosing(HWND window, QWidget* dialog) {
    closeAsTheUserDoes(window);
    EXPECT_TRUE(IsWindow(window)) << "closing is refused";
    EXPECT_FALSE(IsWindowEnabled(window)) << "the window waits for the dialog";
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays";
  }

  std::vector<std::unique_ptr<QTimer>> timers;
};

// Each dialog the window's commands show, the system's and the program's
// own; the certificate dialog lists the store's one certificate.
TEST_F(CloseUnderDialogTest, ClosingTheWindowUnderEachDialogIsRefused) {
  setBytes(vekt::kCert,
           asBytes(openssl({"x509", "-in", QV_FIXTURES_DIR "/piv-golden/dig-sig.crt", "-outform", "DER"})));
  command(cmd::addToMyStore);
  ui::setScripted(false);
  const struct {
    const char* name;
    unsigned id;
  } cases[] = {
      {"print", cmd::print},
      {"font", cmd::font},
      {"open", cmd::open},
      {"save as", cmd::saveAs},
      {"insert", cmd::insert},
      {"certificate file", cmd::decodeCertFile},
      {"input", cmd::exportSymmetricKeyToFile},
      {"certificate", cmd::fetchFromMyStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool shown = false;
    whenUp(dialogUp, [&](QWidget* dialog) {
      shown = true;
      tryClosing(hwnd, dialog);
      cancel(dialog);
    });
    command(c.id);
    EXPECT_TRUE(shown);
    ASSERT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(IsWindowEnabled(hwnd)) << "the window takes input again";
    // The window manager gives the keyboard back to the window.
    if (user_keys::onX11()) {
      EXPECT_TRUE(user_keys::waitFor([&] { return QApplication::activeWindow() == qv::ui::widgetOf(hwnd); }));
    }
    if (c.id == cmd::print) {
      EXPECT_EQ(status(), "") << "a cancelled print says nothing";
    }
  }
  EXPECT_TRUE(ui::printedDocuments().empty());
  // With no dialog up the same close closes the window.
  closeAsTheUserDoes(hwnd);
  EXPECT_TRUE(user_keys::waitFor([&] { return !IsWindow(hwnd); }));
}

// A message box over an input dialog (a key size that is not a number)
// holds both: neither the window nor the input dialog closes under it.
TEST_F(CloseUnderDialogTest, AMessageBoxOverAnInputDialogHoldsBoth) {
  ui::setScripted(false);
  bool boxShown = false;
  whenUp(dialogUp, [&](QWidget* input) {
    InDialog* dlg = dialog_script::openDialog();
    ASSERT_NE(dlg, nullptr);
    whenUp(messageBoxUp, [&](QWidget* box) {
      boxShown = true;
      tryClosing(hwnd, box);
      tryClosing(dlg->handle(), box);
      cancel(box);
    });
    ASSERT_EQ(dlg->textBoxes.size(), 3u);
    dlg->textBoxes[1]->setText("x");
    press(dlg->okButton);
    EXPECT_TRUE(input->isVisible()) << "the refused value keeps the dialog up";
    cancel(input);
  });
  command(cmd::generateContainerKeyPairs);
  EXPECT_TRUE(boxShown);
  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(IsWindowEnabled(hwnd));
}

// While Print's dialog is up the window takes no click: its menu does not
// open, and no second Print opens beside the first.
TEST_F(CloseUnderDialogTest, ASecondPrintCannotOpenBesideTheFirst) {
  ui::setScripted(false);
  const auto printDialogs = [] {
    std::vector<QWidget*> up;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QPrintDialog") && w->isVisible()) up.push_back(w);
    return up;
  };
  int opened = 0;
  bool menuOpened = false;
  whenUp([&]() -> QWidget* { return printDialogs().empty() ? nullptr : printDialogs().front(); },
         [&](QWidget* first) {
           opened = 1;
           // A second one, should it open, is counted and cancelled.
           whenUp([&]() -> QWidget* { return printDialogs().size() > 1 ? printDialogs().back() : nullptr; },
                  [&](QWidget* second) {
                    ++opened;
                    cancel(second);
                  });
           auto* bar = qv::ui::widgetOf(hwnd)->findChild<QMenuBar*>();
           ASSERT_NE(bar, nullptr);
           const QPoint file = bar->actionGeometry(bar->actions().at(0)).center();
           if (user_keys::onX11()) {
             const QPoint at = bar->mapToGlobal(file);
             user_keys::runTool({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
           } else {
             QTest::mouseClick(bar, Qt::LeftButton, {}, file);
           }
           user_keys::settle(200);
           menuOpened = QApplication::activePopupWidget() != nullptr;
           if (menuOpened) {
             user_keys::type({"p"});
             user_keys::settle(200);
           }
           cancel(first);
         });
  command(cmd::print);
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(menuOpened);
  EXPECT_TRUE(ui::printedDocuments().empty());
}

// The system dialogs the window's commands show name the window as their
// owner, Print's included.
TEST_F(CloseUnderDialogTest, EverySystemDialogIsOwnedByTheWindow) {
  const unsigned ids[] = {
      cmd::open, cmd::saveAs, cmd::insert, cmd::print, cmd::font, cmd::decodeCertFile, cmd::publicKeyFromCertFile};
  for (unsigned id : ids) {
    SCOPED_TRACE(id);
    ui::clearDialogs();
    command(id);
    const auto shown = ui::shownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, hwnd) << shown[0].kind;
  }
}

}  // namespace
