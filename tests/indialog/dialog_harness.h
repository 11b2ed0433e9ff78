// Runs an input dialog modally and acts on it from inside its modal loop,
// as a user would: typing into rows, choosing entries, pressing buttons.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gui/indialog/in_dialog.h"
#include "qv/ui.h"

namespace dialog_test {

using SmartWin::InDialog;

// Actions taken on the dialog while it is up; `leftOpen` tells whether the
// script forgot to end it (the harness then ends it itself).
struct ModalRun {
  int result = 0;
  bool leftOpen = false;
};

ModalRun runModal(InDialog& dialog, const std::function<void(InDialog&)>& script);

// True while the dialog window exists and has not been ended.
bool isOpen(const InDialog& dialog);

void press(InDialog::Button* button);
void clickLabel(InDialog::Label* label);
// Chooses entry `index` of a combo box and confirms it, as the drop-down does.
void choose(InDialog& dialog, InDialog::ComboBox* combo, int index);
std::string comboEntries(InDialog::ComboBox* combo);

// A hidden top-level window standing in for the program's main window.
class MainWindow : public SmartWin::WidgetFactory<SmartWin::WidgetWindow, MainWindow> {
 public:
  MainWindow() { createHidden(defaultCreationParams()); }
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  MainWindow* main = nullptr;
};

}  // namespace dialog_test
