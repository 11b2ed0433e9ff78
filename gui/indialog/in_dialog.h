// The generic modal input dialog: a title and labelled fields bound to the
// caller's variables, one row each, checked and stored on "ok".
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "engine/bytes/bytes.h"
#include "gui/indialog/dialog_values.h"
#include "gui/indialog/row_layout.h"
#include "gui/widgets/widget_modal_dialog.h"

namespace SmartWin {

class InDialog : public WidgetFactory<WidgetModalDialog, InDialog, MessageMapPolicyModalDialogWidget> {
 public:
  using RichTextBox = WidgetRichTextBox<InDialog>;
  using Label = WidgetStatic<InDialog>;
  using CheckBox = WidgetCheckBox<InDialog>;
  using ComboBox = WidgetComboBox<InDialog>;
  using DatePicker = WidgetDateTimePicker<InDialog>;
  using Button = WidgetButton<InDialog>;

  explicit InDialog(const std::string& title);
  ~InDialog() override;

  // The dialog never owns `variable`; it must outlive the modal run.
  template <class T>
  InDialog& addField(const std::string& label, T* variable) {
    labels.push_back(label);
    values.push_back(boost::any(variable));
    setDialogTemplate();
    return *this;
  }

  void setDialogTemplate();

  // Handlers.
  bool buildControls();
  void browseFile(Label* label);
  // The field's filters, in order; its filter index is shown first.
  static void applyFileFilters(WidgetFileDialog& dialog, const FileString& file);
  void navigateDirectory(ComboBox* combo);
  void chooseColour(Label* label);
  void handleResize(const SizeEvent& event);
  void acceptValues(Button* button);
  void cancel(Button* button);
  bool handleClose();

  int rowCount() const { return static_cast<int>(values.size()) + 1; }
  void sizeDialog();
  void splitCell(const Rectangle& cell, Rectangle& labelRect, Rectangle& controlRect) const;
  void layoutRows();

  // True when a number of type T starts the text (after white space).
  template <class T>
  static bool parseNumber(const std::string& text, T& value);

  std::string title;
  std::vector<std::string> labels;
  std::vector<boost::any> values;
  std::vector<int> rowControl;
  std::vector<Label*> rowLabels;
  std::vector<RichTextBox*> textBoxes;
  std::vector<CheckBox*> checkBoxes;
  std::vector<ComboBox*> comboBoxes;
  std::vector<DatePicker*> datePickers;
  std::map<int, unsigned long> colours;
  Button* okButton = nullptr;
  Button* cancelButton = nullptr;
  RowLayout layout;
  Point labelMax;
  Point controlMax;
  Point margin;
  Point border;

 private:
  template <class T>
  T* field(std::size_t row) const {
    T* const* p = boost::any_cast<T*>(&values[row]);
    return p ? *p : nullptr;
  }

  void buildRow(std::size_t row);
  void addLabel(const std::string& text);
  void addTextRow(const std::string& label, const std::string& text, DWORD extraStyle);
  template <class T>
  void showValue(std::size_t row);
  template <class T>
  bool readValue(std::size_t row, const std::string& suffix);
  void addComboRow(std::size_t row, const std::vector<std::string>& entries, int current, DWORD style);
  void refuse(std::size_t row, const std::string& message);
  RichTextBox* rowTextBox(std::size_t row) const;
  Button* addButton(int id, const std::string& text, void (InDialog::*onClick)(Button*));
  // The first row's control takes the keyboard, a text box with its text selected.
  void focusFirstField();
  bool storeRow(std::size_t row);
};

// The dialog a widget is or lies in; std::bad_cast ("bad cast") when none.
InDialog* castToInDialog(Widget* widget);

}  // namespace SmartWin
