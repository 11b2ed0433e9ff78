/*
 * Runs a test's script inside the modal loop of a dialog. showModal does not return until the
 * dialog ends, so runModal first stores the script in a single pending slot and starts a timer;
 * the loop fires it and the script acts on the open dialog. A dialog still open afterwards is
 * ended here, so that a failed script cannot hang the test.
 */
#include "dialog_harness.h"

#include <QWidget>

#include "gui_support/drain.h"

namespace dialog_test {

namespace {

struct Pending {
  InDialog* dialog = nullptr;
  const std::function<void(InDialog&)>* script = nullptr;
  ModalRun* run = nullptr;
};
Pending pending;

void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  // The slot is copied and emptied before the script runs, so a further timer call finds no dialog
  // and returns.
  Pending now = pending;
  pending = Pending{};
  if (!now.dialog) return;
  (*now.script)(*now.dialog);
  if (isOpen(*now.dialog)) {
    now.run->leftOpen = true;
    EndDialog(now.dialog->handle(), 2);
  }
}

}  // namespace

ModalRun runModal(InDialog& dialog, const std::function<void(InDialog&)>& script) {
  ModalRun run;
  pending = Pending{&dialog, &script, &run};
  SetTimer(nullptr, 0, 10, &fire);
  run.result = dialog.showModal();
  // Clears the pointers to this call's locals if the dialog ended before the timer fired.
  pending = Pending{};
  return run;
}

bool isOpen(const InDialog& dialog) {
  // Ending a dialog hides it at once; the window goes when its loop ends.
  HWND hwnd = dialog.handle();
  QWidget* widget = hwnd ? qv::ui::widgetOf(hwnd) : nullptr;
  return widget && widget->isVisible();
}

void press(InDialog::Button* button) { SendMessageA(button->handle(), BM_CLICK, 0, 0); }

void clickLabel(InDialog::Label* label) {
  SendMessageA(label->handle(), WM_LBUTTONDOWN, 1, 0);
  SendMessageA(label->handle(), WM_LBUTTONUP, 0, 0);
}

void choose(InDialog& dialog, InDialog::ComboBox* combo, int index) {
  SendMessageA(combo->handle(), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  const int id = GetDlgCtrlID(combo->handle());
  // CB_SETCURSEL sends no notification, so the confirmation is sent to the dialog by hand.
  SendMessageA(dialog.handle(), WM_COMMAND, MAKEWPARAM(id, CBN_SELENDOK), reinterpret_cast<LPARAM>(combo->handle()));
}

std::string comboEntries(InDialog::ComboBox* combo) {
  std::string out;
  const int count = static_cast<int>(SendMessageA(combo->handle(), CB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    if (i) out += '|';
    out += combo->getItemText(i);
  }
  return out;
}

void DialogTest::SetUp() {
  SmartWin::Application::instance();
  drainQuit();
  qv::ui::test::clearDialogs();
  main = new MainWindow;
}

void DialogTest::TearDown() {
  // The window layer deletes the object with its window.
  if (main && IsWindow(main->handle())) DestroyWindow(main->handle());
  qv::ui::processEvents();
  drainQuit();
  qv::ui::test::clearDialogs();
}

}  // namespace dialog_test
