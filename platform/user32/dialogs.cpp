// Message boxes and the scripted answers that let tests run the system
// dialogs without a person.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal.h"

namespace qv::ui::test {

namespace {

struct Script {
  std::deque<int> messageBoxes;
  std::deque<std::optional<std::string>> files;
  std::deque<std::optional<LOGFONTA>> fonts;
  std::deque<std::optional<COLORREF>> colors;
  std::deque<bool> prints;
  std::deque<std::optional<std::string>> folders;
  std::vector<ShownDialog> shown;
  std::vector<PrintedDocument> printed;
  int forced = -1;  // -1: decided by the platform
};

Script& script() {
  static Script s;
  return s;
}

template <class T>
std::optional<T> take(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  T v = std::move(q.front());
  q.pop_front();
  return v;
}

}  // namespace

void answerNextMessageBox(int result) { script().messageBoxes.push_back(result); }
void answerNextFileDialog(std::optional<std::string> path) { script().files.push_back(std::move(path)); }
void answerNextFontDialog(std::optional<LOGFONTA> font) { script().fonts.push_back(font); }
void answerNextColorDialog(std::optional<COLORREF> color) { script().colors.push_back(color); }
void answerNextPrintDialog(bool accept) { script().prints.push_back(accept); }
void answerNextFolderDialog(std::optional<std::string> path) { script().folders.push_back(std::move(path)); }

std::vector<ShownDialog> shownDialogs() { return script().shown; }
std::vector<PrintedDocument> printedDocuments() { return script().printed; }

void clearDialogs() {
  int forced = script().forced;
  script() = Script{};
  script().forced = forced;
}

std::optional<int> takeMessageBoxAnswer() { return take(script().messageBoxes); }
std::optional<std::optional<std::string>> takeFileDialogAnswer() { return take(script().files); }
std::optional<std::optional<LOGFONTA>> takeFontDialogAnswer() { return take(script().fonts); }
std::optional<std::optional<COLORREF>> takeColorDialogAnswer() { return take(script().colors); }
std::optional<bool> takePrintDialogAnswer() { return take(script().prints); }
std::optional<std::optional<std::string>> takeFolderDialogAnswer() { return take(script().folders); }
void recordShownDialog(ShownDialog dialog) { script().shown.push_back(std::move(dialog)); }

// Only tests answer dialogs: they say so by a call or by the environment,
// never by the platform the program happens to run on.
bool scripted() {
  if (script().forced >= 0) return script().forced != 0;
  const char* env = std::getenv("QV_UI_SCRIPTED_DIALOGS");
  return env && std::strcmp(env, "1") == 0;
}

void setScripted(bool on) { script().forced = on ? 1 : 0; }
void resetScripted() { script().forced = -1; }

}  // namespace qv::ui::test

namespace qv::ui::detail {

namespace {

// How many pixels a line edit lacks to show its whole text.
int shortOfItsText(const QLineEdit& edit) {
  if (edit.text().isEmpty() || edit.echoMode() != QLineEdit::Normal) return 0;
  QStyleOptionFrame opt;
  opt.initFrom(&edit);
  opt.lineWidth = edit.hasFrame() ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &edit) : 0;
  opt.midLineWidth = 0;
  opt.state |= QStyle::State_Sunken;
  const QRect text = edit.style()->subElementRect(QStyle::SE_LineEditContents, &opt, &edit) - edit.textMargins();
  // The edit keeps a margin of a few pixels inside its frame, and room for
  // the cursor after the last character.
  constexpr int kInnerMargins = 2 * 2 + 1;
  return std::max(0, edit.fontMetrics().horizontalAdvance(edit.text()) + kInnerMargins - text.width());
}

constexpr int kTypingRoom = 8;  // characters

// The size of what a dialog shows: at least its size hint, with every field
// wide enough for its text, and no more than its screen holds.
void growToItsContents(QDialog& dialog, const QWidget* owner) {
  QSize most(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  const QWidget* onScreen = owner ? owner : &dialog;
  if (QScreen* screen = onScreen->screen()) {
    const QSize frame = onScreen->frameGeometry().size() - onScreen->geometry().size();
    most = screen->availableGeometry().size() - frame;
  }
  const int spare = std::max(0, most.width() - dialog.width());
  bool widened = false;
  for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
    if (!edit->isVisibleTo(&dialog)) continue;
    if (const int lacking = shortOfItsText(*edit)) {
      // With room to add to the text (a path's file name) before it scrolls.
      const int room = kTypingRoom * edit->fontMetrics().averageCharWidth();
      edit->setMinimumWidth(edit->width() + std::min(lacking + room, spare));
      widened = true;
    }
  }
  // The fields' layouts tell the dialog's by posted requests.
  if (widened) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const QSize wanted = dialog.size().expandedTo(dialog.sizeHint()).boundedTo(most).expandedTo(dialog.minimumSize());
  if (wanted != dialog.size()) dialog.resize(wanted);
}

// Centres a shown dialog on its owner by its client area: Qt can no longer
// place its frame, not knowing it yet, and would come a title bar short.
// The dialog's frame is taken to be like its owner's.
void placeOn(QDialog& dialog, const QWidget* owner) {
  const QPoint inset = owner->geometry().topLeft() - owner->frameGeometry().topLeft();
  dialog.setGeometry(QRect(centredOn(owner, dialog.size()) + inset, dialog.size()));
}

// Some dialogs (the print dialog) fill their fields as they are shown, after
// Qt sized them: they grow to what they show before they reach the screen,
// and are centred again at that size.
class GrowWhenShown : public QObject {
 public:
  GrowWhenShown(QDialog& dialog, QWidget* owner) : dialog_(dialog), owner_(owner) { dialog.installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &dialog_ && event->type() == QEvent::Show && !event->spontaneous()) {
      const QSize sized = dialog_.size();
      growToItsContents(dialog_, owner_);
      if (owner_ && dialog_.size() != sized) placeOn(dialog_, owner_);
    }
    return false;
  }

 private:
  QDialog& dialog_;
  QPointer<QWidget> owner_;
};

}  // namespace

void addPrintedDocument(qv::ui::test::PrintedDocument doc) { qv::ui::test::script().printed.push_back(std::move(doc)); }

std::optional<int> runDialog(QDialog& dialog) {
  bool done = false;
  int result = 0;
  QObject::connect(&dialog, &QDialog::finished, &dialog, [&](int r) {
    result = r;
    done = true;
    qv::ui::wakeLoops();
  });
  // The owner takes no input while the dialog runs, as under a dialog box:
  // closing it now would free what the dialog's caller still uses.
  HWND owner = nullptr;
  QWidget* ownerWidget = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
  if (ownerWidget) {
    // Qt would centre it by a guess of the frame that comes a title bar short.
    dialog.ensurePolished();
    if (!dialog.testAttribute(Qt::WA_Resized)) dialog.adjustSize();
    dialog.move(centredOn(ownerWidget, dialog.size()));
    owner = hwndFromWidget(ownerWidget);
  }
  struct Restore {
    HWND owner;
    bool enable;
    ~Restore() {
      if (enable && IsWindow(owner)) EnableWindow(owner, TRUE);
    }
  } restore{owner, owner && IsWindowEnabled(owner)};
  if (restore.enable) EnableWindow(owner, FALSE);
  // A window of its own: not greyed with the owner it is a Qt child of.
  dialog.setEnabled(true);
  GrowWhenShown grow(dialog, ownerWidget);
  dialog.open();
  qv::ui::runNestedLoop(done);
  if (!done) {
    dialog.close();
    return std::nullopt;
  }
  return result;
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

namespace {

int cancelAnswer(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
      return IDCANCEL;
    case MB_YESNO:
      return IDNO;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    default:
      return IDOK;
  }
}

}  // namespace

extern "C" {

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  namespace t = qv::ui::test;
  if (owner && !find(owner)) owner = nullptr;
  std::string body = text ? text : "";
  std::string title = caption ? caption : "Error";
  if (t::scripted()) {
    t::recordShownDialog(t::ShownDialog{"message", title, body, type, owner});
    return t::takeMessageBoxAnswer().value_or(cancelAnswer(type));
  }
  QWidget* parent = nullptr;
  if (Window* top = topLevelOf(owner)) parent = top->widget.data();
  QMessageBox box(parent);
  box.setWindowTitle(messageToQt(title));
  // A name that looks like markup is still a name.
  box.setTextFormat(Qt::PlainText);
  box.setText(messageToQt(body));
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONEXCLAMATION:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONASTERISK:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  struct Btn {
    QMessageBox::StandardButton qt;
    int id;
  };
  std::vector<Btn> buttons;
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_ABORTRETRYIGNORE:
      buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
      break;
    case MB_YESNOCANCEL:
      buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_YESNO:
      buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
      break;
    case MB_RETRYCANCEL:
      buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    default:
      buttons = {{QMessageBox::Ok, IDOK}};
      break;
  }
  for (const Btn& b : buttons) box.addButton(b.qt);
  std::size_t def = (type >> 8) & 0x3;
  if (def < buttons.size()) box.setDefaultButton(buttons[def].qt);
  int result = cancelAnswer(type);
  if (runDialog(box)) {
    QAbstractButton* clicked = box.clickedButton();
    for (const Btn& b : buttons)
      if (clicked && box.standardButton(clicked) == b.qt) result = b.id;
  }
  return result;
}

}  // extern "C"
