// Acts on the input dialog that a command opens, from inside its modal loop,
// as a user would: a script queued before the command runs once the dialog
// is up; a dialog the script leaves open is cancelled.
#pragma once

#include <QWidget>

#include <functional>

#include "gui/indialog/in_dialog.h"
#include "qv/ui.h"

namespace dialog_script {

using SmartWin::InDialog;

struct State {
  std::function<void(InDialog&)> script;
  int shown = 0;          // dialogs the script ran on
  bool leftOpen = false;  // the script did not end its dialog
};

inline State& state() {
  static State s;
  return s;
}

// The newest input dialog that is up.
inline InDialog* openDialog() {
  const auto& widgets = SmartWin::Application::instance().widgets();
  for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
    auto* dialog = dynamic_cast<InDialog*>(*it);
    if (dialog && dialog->handle() && IsWindow(dialog->handle())) return dialog;
  }
  return nullptr;
}

inline void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
  InDialog* dialog = openDialog();
  // The command may not have opened it yet: look again on the next tick.
  if (!dialog) return;
  KillTimer(nullptr, id);
  auto script = std::move(state().script);
  state().script = nullptr;
  ++state().shown;
  if (script) script(*dialog);
  // Ending a dialog hides it at once; its window goes when its loop ends.
  QWidget* widget = IsWindow(dialog->handle()) ? qv::ui::widgetOf(dialog->handle()) : nullptr;
  if (widget && widget->isVisible()) {
    state().leftOpen = true;
    EndDialog(dialog->handle(), 2);
  }
}

// The script for the next dialog a command opens.
inline UINT_PTR expectDialog(std::function<void(InDialog&)> script) {
  state() = State{};
  state().script = std::move(script);
  return SetTimer(nullptr, 0, 10, &fire);
}

// Ends the wait for a dialog that never came.
inline void stopWaiting(UINT_PTR timer) { KillTimer(nullptr, timer); }

inline void press(InDialog::Button* button) { SendMessageA(button->handle(), BM_CLICK, 0, 0); }

}  // namespace dialog_script
