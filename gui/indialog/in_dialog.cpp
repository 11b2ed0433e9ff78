/*
 * Builds a dialog with a row for each bound value, a label beside a control chosen by the value's
 * type, and writes the entries back on "ok". buildControls runs when the dialog is initialised and
 * fills rowLabels, rowControl and a vector for each kind of control. Layout, focus, the click
 * handlers and storeRow later find a control through rowControl[row], an index whose vector
 * depends on the field's type, so the type tests in these places must agree. "ok" stores the rows
 * in order and stops at the first refusal with the dialog still open; it ends with 1, cancel and
 * close with 2.
 */
#include "gui/indialog/in_dialog.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include "qv/ui.h"

namespace SmartWin {

namespace {

constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME;
constexpr DWORD kLabelStyle = WS_VISIBLE | SS_NOTIFY | SS_RIGHT;
constexpr DWORD kTextRowStyle = WS_VISIBLE | WS_BORDER | WS_TABSTOP;
constexpr DWORD kNumberRowStyle = 0x2000;  // ES_DISABLENOSCROLL for the rich edit
constexpr DWORD kEditableComboStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWN | CBS_HASSTRINGS;
// Texts this short measure as this sample, so that tiny boxes stay usable.
constexpr const char* kShortSample = "yT-^";

// Width and height are compared apart, so the result may equal neither input: (10, 30) and (20, 5)
// give (20, 30).
Point maxOf(Point a, Point b) { return Point(std::max(a.x, b.x), std::max(a.y, b.y)); }

// Uses the stream's default format, which gives a double six significant digits: 3.14159265 is
// shown as 3.14159.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The colour dialog's state lives as long as the process, like the user's
// custom colours in it.
struct ColourChoice {
  COLORREF last = 0x0000FFFF;
  COLORREF custom[16] = {0x00000000, 0x33333333, 0x66666666, 0x99999999, 0xCCCCCCCC, 0xFFFFFFFF,
                         0x0000FFFF, 0x000000FF, 0x0000FF00, 0x00FF0000, 0x00FFFF00, 0x00FF00FF,
                         0x002244BB, 0x0000CC99, 0x00AA7700, 0x00997755};
};

// The static is made on the first call and shared by all dialogs, so a colour picked in one is the
// starting colour in the next.
ColourChoice& colourChoice() {
  static ColourChoice choice;
  return choice;
}

}  // namespace

InDialog* castToInDialog(Widget* widget) { return castToInDialog<InDialog>(widget); }

// Only registers the builder, because the controls need the dialog's window, which does not exist
// yet.
InDialog::InDialog(const std::string& caption) : title(caption) { registerInitDialogHandler(&InDialog::buildControls); }

InDialog::~InDialog() = default;

// The zeros are no final size: sizeDialog sets the bounds once the rows have been measured.
void InDialog::setDialogTemplate() { setTemplate(kDialogStyle, 0, 0, 0, 0, 0, 0); }

// Reads a number from the start of the text and leaves `value` untouched on failure. Reading stops
// where the number ends, so "12 cm" gives 12, while an empty text fails.
template <class T>
bool InDialog::parseNumber(const std::string& text, T& value) {
  std::istringstream in(text);
  if constexpr (std::is_same_v<T, long>) {
    // A long holds 32 bits here, whatever the compiler's long is.
    long long number = 0;
    in >> number;
    // A text such as 3000000000 fits the wider type and is refused here by the range; one too
    // large even for that type sets fail().
    if (in.fail() || number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<long>(number);
  } else {
    T number{};
    in >> number;
    if (in.fail()) return false;
    value = number;
  }
  return true;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template bool InDialog::parseNumber<long>(const std::string&, long&);
template bool InDialog::parseNumber<int>(const std::string&, int&);
template bool InDialog::parseNumber<float>(const std::string&, float&);
template bool InDialog::parseNumber<double>(const std::string&, double&);

bool InDialog::buildControls() {
  setText(title);
  // A second run must not reach the controls of the first.
  rowControl.clear();
  rowLabels.clear();
  textBoxes.clear();
  checkBoxes.clear();
  comboBoxes.clear();
  datePickers.clear();
  colours.clear();
  // The maxima only ever grow while rows are added, and sizeDialog adds the margin to them, so a
  // new run has to start from zero.
  labelMax = Point(0, 0);
  controlMax = Point(0, 0);
  margin = Point(16, 12);
  border = Point(4, 12);

  for (std::size_t row = 0; row < values.size(); ++row) buildRow(row);

  // The ids Enter and Escape press, as in any dialog. Made in the order
  // Tab visits them, which is the layout's: the fields, then "cancel" on
  // the left before "ok" on the right.
  cancelButton = addButton(IDCANCEL, "cancel", &InDialog::cancel);
  okButton = addButton(IDOK, "ok", &InDialog::acceptValues);

  registerCloseHandler(&InDialog::handleClose);
  registerSizeHandler<InDialog>(&InDialog::handleResize);

  // The order matters: sizeDialog needs the maxima gathered by buildRow, and layoutRows divides
  // the client area that sizeDialog leaves.
  sizeDialog();
  layoutRows();
  focusFirstField();
  return false;  // the focus stays where it was put
}

// Adds one label and one control whatever the field's type, which keeps rowLabels and rowControl
// in step with `values`. A non-null field<T>(row) is the type test. A field that matches no type
// still gets a text row, since a skipped row would shift the index of all later ones.
void InDialog::buildRow(std::size_t row) {
  const std::string& label = labels[row];
  if (field<long>(row)) {
    showValue<long>(row);
  } else if (field<int>(row)) {
    showValue<int>(row);
  } else if (field<float>(row)) {
    showValue<float>(row);
  } else if (field<double>(row)) {
    showValue<double>(row);
  } else if (auto* bytes = field<qv::ByteVector>(row)) {
    addTextRow(label, qv::vectorToHex(*bytes), 0);
  } else if (auto* bounded = field<BoundedLong>(row)) {
    addTextRow(label, streamed(bounded->value), 0);
  } else if (auto* text = field<std::string>(row)) {
    addTextRow(label, *text, 0);
  } else if (auto* password = field<PasswordString>(row)) {
    addTextRow(label, password->value, ES_PASSWORD);
  } else if (auto* file = field<FileString>(row)) {
    addTextRow(label, file->path, 0);
    rowLabels.back()->registerClickHandler<InDialog>(&InDialog::browseFile);
  } else if (auto* dir = field<DirString>(row)) {
    const DWORD style = dir->editable ? kEditableComboStyle : ComboBox::defaultCreationParams().style;
    // Entry 0 of the listing is the folder itself, so that is what starts selected.
    addComboRow(row, dir->listEntries(), 0, style);
    qv::ui::showFileNames(comboBoxes.back()->handle());
    comboBoxes.back()->registerChoiceHandler<InDialog>(&InDialog::navigateDirectory);
  } else if (auto* choice = field<ChoiceString>(row)) {
    addComboRow(row, choice->items, choice->index, ComboBox::defaultCreationParams().style);
  } else if (auto* flag = field<bool>(row)) {
    addLabel(label);
    CheckBox* box = createCheckBox();
    box->setChecked(*flag);
    box->changeStyle(WS_TABSTOP | BS_TOP, true);
    box->setStockFont(SYSTEM_FONT, true);
    rowControl.push_back(static_cast<int>(checkBoxes.size()));
    checkBoxes.push_back(box);
    // The box gets no text of its own, so "[ ]" stands in for its size.
    controlMax = maxOf(controlMax, box->getTextSize("[ ]"));
  } else if (auto* date = field<SYSTEMTIME>(row)) {
    addLabel(label);
    DatePicker* picker = createDateTimePicker();
    picker->setDate(*date);
    picker->setStockFont(SYSTEM_FONT, true);
    rowControl.push_back(static_cast<int>(datePickers.size()));
    datePickers.push_back(picker);
    controlMax = maxOf(controlMax, rowLabels.back()->getTextSize("12/12/1999"));
  } else if (auto* colour = field<unsigned long>(row)) {
    // The row shows its colour as the background of an empty text box. The value to store waits in
    // `colours`, keyed by row, until "ok" copies it to the field.
    addTextRow(label, std::string(), 0);
    textBoxes.back()->setBackgroundColour(static_cast<COLORREF>(*colour));
    colours[static_cast<int>(row)] = *colour;
    rowLabels.back()->registerClickHandler<InDialog>(&InDialog::chooseColour);
  } else {
    // Also a field bound to a null pointer: shown, and skipped by "ok".
    addTextRow(label, std::string("InDialog unsupported type: ") + values[row].type().name(), 0);
  }
}

// buildRow has already found the field non-null for T, so it is read here without a test.
template <class T>
void InDialog::showValue(std::size_t row) {
  addTextRow(labels[row], streamed(*field<T>(row)), kNumberRowStyle);
}

void InDialog::addLabel(const std::string& text) {
  Label::CreationParams params;
  params.style = kLabelStyle;
  Label* label = createStatic(params);
  label->setText(text);
  label->setStockFont(SYSTEM_FONT, true);
  rowLabels.push_back(label);
  // All rows share one label column, so the largest label decides its size.
  labelMax = maxOf(labelMax, label->getTextSize(text));
}

void InDialog::addTextRow(const std::string& label, const std::string& text, DWORD extraStyle) {
  addLabel(label);
  RichTextBox::CreationParams params;
  params.style = extraStyle | kTextRowStyle;
  RichTextBox* box = createRichTextBox(params);
  box->setText(text);
  box->setStockFont(SYSTEM_FONT, true);
  controlMax = maxOf(controlMax, box->getTextSize(text.size() <= 4 ? kShortSample : text));
  // Taken before the push, so the vector's size is the index the new box will have; the other
  // kinds of row do the same with their own vectors.
  rowControl.push_back(static_cast<int>(textBoxes.size()));
  textBoxes.push_back(box);
}

void InDialog::addComboRow(std::size_t row, const std::vector<std::string>& entries, int current, DWORD style) {
  addLabel(labels[row]);
  ComboBox::CreationParams params;
  params.style = style;
  ComboBox* combo = createComboBox(params);
  combo->changeStyle(WS_TABSTOP, true);
  combo->setStockFont(SYSTEM_FONT, true);
  // All entries are measured, not just the current one, so that controlMax covers the widest
  // choice.
  for (const std::string& entry : entries) {
    combo->addItem(entry);
    Point size = combo->getTextSize(entry);
    size.x += 24;  // room for the drop-down button
    controlMax = maxOf(controlMax, size);
  }
  combo->setCurrentIndex(current);
  rowControl.push_back(static_cast<int>(comboBoxes.size()));
  comboBoxes.push_back(combo);
}

// Works out the window's size from the measured maxima. With a title of 80x16, labels of 60x16,
// controls of 100x16 and a rowCount() of 4, the margin makes them 96x28 (120x28 with the title's
// extra 24), 76x28 and 116x28. The width is then 76 + 116 + 12 + 14 = 218, which beats the title's
// 120, and the height is 28 * 4 + 28 + 5 * 12 = 200.
void InDialog::sizeDialog() {
  Point t = getTextSize(title.size() < 4 ? std::string(kShortSample) : title);
  t.x += 24;
  t = t + margin;
  // The margin goes into the members, which splitCell reads later; a second call for the same rows
  // would add it twice.
  labelMax = labelMax + margin;
  controlMax = controlMax + margin;
  std::int32_t width = labelMax.x + controlMax.x + 3 * border.x + 14;
  if (t.x > width) width = t.x;
  const std::int32_t rows = rowCount();
  std::int32_t height = controlMax.y * rows + t.y + (rows + 1) * border.y;
  const Point desktop = getDesktopSize();
  Point pos = getPosition();
  width = std::min(width, desktop.x);
  height = std::min(height, desktop.y);
  // A window that would pass the right or bottom edge is moved back. As the size is already cut to
  // the desktop, this gives no negative position; the clamp to 0 below is for one that was
  // negative before.
  if (pos.x + width > desktop.x) pos.x = desktop.x - width;
  if (pos.y + height > desktop.y) pos.y = desktop.y - height;
  pos.x = std::max(pos.x, 0);
  pos.y = std::max(pos.y, 0);
  setBounds(Rectangle(pos, Point(width, height)), true);
}

// Shares the width of two equal cells between label and control in proportion to their maxima.
// With labelMax.x 50, controlMax.x 150 and a cell 100 wide, `w` is 200 and the ratio 0.25, so the
// label gets 50 and the control 150.
void InDialog::splitCell(const Rectangle& cell, Rectangle& labelRect, Rectangle& controlRect) const {
  const std::int32_t sum = labelMax.x + controlMax.x;
  // Nothing measured: share the cell evenly rather than divide by zero.
  const float ratio = sum != 0 ? static_cast<float>(labelMax.x) / static_cast<float>(sum) : 0.5f;
  const std::int32_t w = 2 * cell.width();
  labelRect = cell;
  labelRect.size.x = static_cast<std::int32_t>(static_cast<float>(w) * ratio);
  controlRect = cell;
  controlRect.size.x = static_cast<std::int32_t>(static_cast<float>(w) * (1.0f - ratio));
}

void InDialog::layoutRows() {
  if (values.empty()) return;
  layout.setAreaSize(getClientAreaSize(), border.x, border.y);
  Point cell;
  layout.cellSize(rowCount(), 2, cell);
  Rectangle labelRect;
  Rectangle controlRect;
  splitCell(Rectangle(Point(0, 0), cell), labelRect, controlRect);
  // Rows built by this run only.
  const std::size_t rows = std::min(values.size(), rowLabels.size());
  for (std::size_t row = 0; row < rows; ++row) {
    rowLabels[row]->setBounds(layout.place(labelRect), true);
    // Called for its effect on controlRect, which the branches below read. Label and control are
    // placed in turn, and this order has to match the two columns.
    layout.place(controlRect);
    const auto index = static_cast<std::size_t>(rowControl[row]);
    if (field<bool>(row)) {
      checkBoxes[index]->setBounds(controlRect, true);
    } else if (field<SYSTEMTIME>(row)) {
      datePickers[index]->setBounds(controlRect, true);
    } else if (field<ChoiceString>(row) || field<DirString>(row)) {
      // Five cells high, for the list that drops down.
      comboBoxes[index]->setBounds(Rectangle(controlRect.pos, Point(controlRect.width(), 5 * controlRect.height())),
                                   true);
    } else {
      textBoxes[index]->setBounds(controlRect, true);
    }
  }
  // The buttons take the places after the last row, "cancel" in the label column and "ok" in the
  // control column.
  if (cancelButton) cancelButton->setBounds(layout.place(labelRect), true);
  if (okButton) okButton->setBounds(layout.place(controlRect), true);
}

void InDialog::handleResize(const SizeEvent&) {
  layoutRows();
  // The whole client area is erased and painted at once, so that nothing of the old layout stays
  // visible.
  InvalidateRect(handle(), nullptr, TRUE);
  UpdateWindow(handle());
}

// The handler is told only which label was clicked, so the row is found by comparing pointers. The
// answer goes into the row's text box; the field's path changes when "ok" stores the row.
void InDialog::browseFile(Label* label) {
  for (std::size_t row = 0; row < rowLabels.size() && row < values.size(); ++row) {
    if (rowLabels[row] != label) continue;
    FileString* file = field<FileString>(row);
    if (!file) return;
    // The chosen path, or "" when the user cancelled.
    const auto ask = [&](auto dialog) {
      applyFileFilters(dialog, *file);
      return dialog.showDialog();
    };
    rowTextBox(row)->setText(file->open ? ask(createLoadFile()) : ask(createSaveFile()));
    return;
  }
}

void InDialog::applyFileFilters(WidgetFileDialog& dialog, const FileString& file) {
  for (const auto& [name, pattern] : file.filters) dialog.addFilter(name, pattern);
  // The index counts within the filters just added, so it is not applied when there are none.
  if (!file.filters.empty()) dialog.setActiveFilter(file.filterIndex);
}

// Moves the field to the chosen entry and fills the combo with the listing from there: choosing
// "/" offers "/", "My Computer" and the folders below the root. The field's path changes at once,
// before "ok", because listEntries works from it.
void InDialog::navigateDirectory(ComboBox* combo) {
  for (std::size_t row = 0; row < rowLabels.size() && row < values.size(); ++row) {
    DirString* dir = field<DirString>(row);
    // The type test has to come first: on a text row rowControl counts in textBoxes and could run
    // past the end of comboBoxes.
    if (!dir || comboBoxes[static_cast<std::size_t>(rowControl[row])] != combo) continue;
    const int current = combo->getCurrentIndex();
    if (current < 0) return;  // nothing chosen: stay where we are
    // The text is read before clearItems, which removes the entry it comes from.
    dir->setPath(combo->getItemText(current));
    combo->clearItems();
    for (const std::string& entry : dir->listEntries()) combo->addItem(entry);
    combo->setCurrentIndex(0);
    return;
  }
}

// Opens on the colour last picked in this process, not on the row's own. The dialog works on a
// local copy, so a cancel leaves the remembered colour, the box and the pending value in `colours`
// as they were.
void InDialog::chooseColour(Label* label) {
  ColourChoice& choice = colourChoice();
  COLORREF colour = choice.last;
  if (!createColourDialog().showDialog(colour, choice.custom, CC_RGBINIT | CC_ANYCOLOR)) return;
  choice.last = colour;
  for (std::size_t row = 0; row < rowLabels.size() && row < values.size(); ++row) {
    if (rowLabels[row] != label) continue;
    if (RichTextBox* box = rowTextBox(row)) box->setBackgroundColour(colour);
    auto it = colours.find(static_cast<int>(row));
    if (it != colours.end()) it->second = colour;
  }
}

InDialog::Button* InDialog::addButton(int id, const std::string& text, void (InDialog::*onClick)(Button*)) {
  Button::CreationParams params;
  params.menuOrId = id;
  Button* button = createButton(params);
  button->setText(text);
  button->changeStyle(WS_TABSTOP, true);
  button->registerClickHandler<InDialog>(onClick);
  button->setStockFont(SYSTEM_FONT, true);
  return button;
}

void InDialog::focusFirstField() {
  if (rowLabels.empty() || values.empty()) return;
  const auto index = static_cast<std::size_t>(rowControl[0]);
  HWND control = nullptr;
  // Row 0's type selects the vector, as in layoutRows; the wrong one would focus another row's
  // control or be indexed past its end.
  if (field<bool>(0))
    control = checkBoxes[index]->handle();
  else if (field<SYSTEMTIME>(0))
    control = datePickers[index]->handle();
  else if (field<ChoiceString>(0) || field<DirString>(0))
    control = comboBoxes[index]->handle();
  else
    control = textBoxes[index]->handle();
  SetFocus(control);
  // Typing replaces what the field holds.
  if (RichTextBox* box = rowTextBox(0)) SendMessageA(box->handle(), EM_SETSEL, 0, -1);
}

// Null for rows shown by another control, even if their index would fit: index 0 of a check box
// row would otherwise name the first text box.
InDialog::RichTextBox* InDialog::rowTextBox(std::size_t row) const {
  const auto index = static_cast<std::size_t>(rowControl[row]);
  // Only rows shown as text have a text box.
  if (field<bool>(row) || field<SYSTEMTIME>(row) || field<ChoiceString>(row) || field<DirString>(row) ||
      index >= textBoxes.size())
    return nullptr;
  return textBoxes[index];
}

// Shows the reason with the row's label as the caption, then returns the user to the text box if
// there is one. It changes no value; the caller stops the storing by returning false.
void InDialog::refuse(std::size_t row, const std::string& message) {
  createMessageBox().show(message, labels[row], MB_OK, MB_ICONINFORMATION);
  if (RichTextBox* box = rowTextBox(row)) box->setFocus();
}

// Used only for number types that buildRow shows as text, so the row has a text box. The field is
// written after a successful parse, so a refusal leaves it alone: "abc" in a long row is answered
// with "abc is not a long".
template <class T>
bool InDialog::readValue(std::size_t row, const std::string& suffix) {
  const std::string text = rowTextBox(row)->getText();
  T number{};
  if (!parseNumber<T>(text, number)) {
    refuse(row, text + suffix);
    return false;
  }
  *field<T>(row) = number;
  return true;
}

// Copies one row's control into its field. False means the user has been told why and the field
// keeps its old value. The branches read the same kind of control that buildRow made for the type;
// a row of unsupported type matches none and counts as stored.
bool InDialog::storeRow(std::size_t row) {
  const auto index = static_cast<std::size_t>(rowControl[row]);
  if (field<long>(row)) return readValue<long>(row, " is not a long");
  if (field<int>(row)) return readValue<int>(row, " is not an integer");
  if (field<float>(row)) return readValue<float>(row, " is not a float");
  if (field<double>(row)) return readValue<double>(row, " is not a double");
  if (auto* bytes = field<qv::ByteVector>(row)) {
    *bytes = qv::hexToVector(rowTextBox(row)->getText());
  } else if (auto* bounded = field<BoundedLong>(row)) {
    const std::string text = rowTextBox(row)->getText();
    long number = 0;
    // Both bounds are allowed: with 1 to 10, 10 is stored and 11 refused. A failed parse ends the
    // test before `number` is compared.
    if (!parseNumber<long>(text, number) || number < bounded->lower || number > bounded->upper) {
      refuse(row, text + " is not between " + streamed(bounded->lower) + " and " + streamed(bounded->upper));
      return false;
    }
    bounded->value = number;
  } else if (auto* text = field<std::string>(row)) {
    *text = rowTextBox(row)->getText();
  } else if (auto* password = field<PasswordString>(row)) {
    const std::string entered = rowTextBox(row)->getText();
    // A negative length is met by no text.
    if (password->length != 0 &&
        (password->length < 0 || entered.size() != static_cast<std::size_t>(password->length))) {
      // With a length of 4, both "abc" and "abcde" end up here; a length of 0 never does.
      refuse(row, "Should be exactly " + streamed(password->length) + " characters long.");
      return false;
    }
    password->value = entered;
  } else if (auto* file = field<FileString>(row)) {
    file->path = rowTextBox(row)->getText();
  } else if (auto* flag = field<bool>(row)) {
    *flag = checkBoxes[index]->isChecked();
  } else if (auto* choice = field<ChoiceString>(row)) {
    choice->index = comboBoxes[index]->getCurrentIndex();
  } else if (auto* dir = field<DirString>(row)) {
    // Reads the text and not the chosen index, so that a path typed into an editable combo is
    // taken too.
    dir->setPath(comboBoxes[index]->getText());
  } else if (auto* date = field<SYSTEMTIME>(row)) {
    *date = datePickers[index]->getDate();
  } else if (auto* colour = field<unsigned long>(row)) {
    // The colour comes from the pending value, as the row's text box shows it only as a
    // background.
    auto it = colours.find(static_cast<int>(row));
    if (it != colours.end()) *colour = it->second;
  }
  return true;
}

// Rows before a refused one are already stored when this returns early. The dialog stays open, and
// the next "ok" stores them again from the start.
void InDialog::acceptValues(Button*) {
  // Fields added after the window was built have no row to read.
  const std::size_t rows = std::min(values.size(), rowLabels.size());
  for (std::size_t row = 0; row < rows; ++row)
    if (!storeRow(row)) return;
  endDialog(1);
}

// Ends without storeRow, so typed texts and picked colours that are still pending are dropped.
void InDialog::cancel(Button*) { endDialog(2); }

bool InDialog::handleClose() {
  endDialog(2);
  return false;  // the modal run destroys the window
}

}  // namespace SmartWin
