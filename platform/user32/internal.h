// Shared state of the window layer. Everything here runs on the GUI thread.
#pragma once

#include <QEvent>
#include <QFont>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/ui.h"
#include "win32/kernel32.h"
#include "win32/user32.h"

class QDialog;
class QEventLoop;
class QKeyEvent;
class QMenu;
class QMenuBar;
class QAction;

namespace qv::ui::detail {

enum class Kind { Generic, Frame, Edit, Static, StatusBar, Dialog, Button, Combo, DateTime };

struct ClassInfo {
  std::string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int clsExtra = 0;
  int wndExtra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HICON iconSm = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::string menuName;
  bool builtin = false;
  Kind kind = Kind::Generic;
};

// How far a text has been shown to Qt: where the next line starts and the
// paragraph being filled.
struct ShownPosition {
  std::size_t next = 0;
  int lines = 0;
  std::size_t inBlock = 0;
  bool done = false;
};

// Characters that narrow text can't hold, as a conversion meets them.
struct Replaced {
  std::size_t count = 0;
  std::u32string distinct;  // first come first, at most kNamedReplaced
  bool more = false;
  void add(char32_t c) {
    ++count;
    if (distinct.find(c) != std::u32string::npos) return;
    if (distinct.size() < kNamedReplaced)
      distinct += c;
    else
      more = true;
  }
};

struct EditState {
  std::string text;  // the text exactly as the control holds it
  std::size_t selStart = 0;
  std::size_t selEnd = 0;
  std::size_t limit = 30000;
  bool modified = false;
  bool displayDirty = false;  // Qt shows an older text
  bool refreshQueued = false;
  bool syncing = false;  // we are writing into Qt; ignore its echoes
  // How the next refresh reaches Qt: a text set whole starts a new undo
  // history; other changes become one undoable step of Qt's, unless one of
  // them was made without undo, which empties the history.
  bool resetUndo = true;
  bool changeWithoutUndo = false;
  // The last change set the text whole (WM_SETTEXT), not an edit.
  bool setWhole = true;
  // A long text set whole goes to Qt a piece per turn of the loop; until the
  // last piece Qt's copy is behind and read-only. Anything that needs Qt's
  // copy whole (input, a scroll, an undo) shows the rest at once.
  // A long text set whole may instead be drawn from `text` itself, Qt
  // holding only its start (onScreenOnly), until something needs Qt's copy.
  // What the last EN_CHARSREPLACED told.
  Replaced replaced;
  // A long change the program made (a replaced selection) may go the same
  // way as one edit of Qt's: the lines it touched a piece per turn, each
  // joined to the edit before (asEdit), at Qt's position `qtAt`, up to the
  // program position `stop`.
  struct Showing {
    bool active = false;
    bool onScreenOnly = false;
    bool asEdit = false;
    unsigned generation = 0;
    ShownPosition at;
    std::size_t stop = static_cast<std::size_t>(-1);
    int qtAt = 0;
  } showing;
  // While Qt shows an older text after the program's changes of selections
  // only: how many characters at the start (head) and at the end (tail)
  // they left as they were. Unknown after any other change.
  struct Unchanged {
    bool known = false;
    std::size_t head = 0, tail = 0;
  } unchanged;
};

struct StatusState {
  std::vector<std::string> parts{std::string()};
  std::vector<int> rights{-1};
  std::string simpleText;
  bool simple = false;
};

struct ButtonState {
  int check = BST_UNCHECKED;
};

struct ComboState {
  std::vector<std::string> items;
  std::vector<LPARAM> data;
  int current = -1;
  std::string editText;  // the text of an editable combo box
  bool syncing = false;
  bool fileNames = false;  // the texts are shown as the file system writes them
};

struct DateTimeState {
  SYSTEMTIME time{};
  bool none = false;
  std::string format;
  COLORREF colors[6] = {};
  bool syncing = false;
};

struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<ClassInfo> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent = nullptr;  // parent for a child, owner for a top-level window
  std::vector<HWND> children;
  std::map<std::string, HANDLE> props;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  std::string text;
  HFONT font = nullptr;
  HMENU menu = nullptr;
  std::vector<unsigned char> extra;
  QRect rect;        // window rectangle: screen for top-level, parent client otherwise
  QRect normalRect;  // before maximize/minimize
  int sizeState = SIZE_RESTORED;
  int sentClientW = -1, sentClientH = -1;
  QPoint sentClientOrigin{INT32_MIN, INT32_MIN};
  bool created = false;  // WM_NCCREATE was answered
  bool destroying = false;
  bool destroyed = false;
  QPointer<QWidget> widget;     // the outer Qt widget
  QPointer<QWidget> container;  // where child windows live
  QPointer<QMenuBar> menuBar;
  std::unique_ptr<EditState> edit;
  std::unique_ptr<StatusState> status;
  std::unique_ptr<ButtonState> button;
  std::unique_ptr<ComboState> combo;
  std::unique_ptr<DateTimeState> dateTime;
  COLORREF background = 0xFFFFFF;
  // Modal dialog bookkeeping.
  DLGPROC dlgProc = nullptr;
  bool dialogEnded = false;
  INT_PTR dialogResult = 0;
  LRESULT dialogMsgResult = 0;

  Kind kind() const { return cls ? cls->kind : Kind::Generic; }
  bool isChild() const { return (style & WS_CHILD) != 0; }
};

using WindowPtr = std::shared_ptr<Window>;

struct MenuItem {
  UINT flags = 0;  // MF_* type and state bits
  UINT_PTR id = 0;
  HMENU sub = nullptr;
  std::string text;
  QPointer<QAction> action;
};

struct Menu {
  HMENU handle = nullptr;
  bool popup = false;
  std::vector<MenuItem> items;
  HMENU parentMenu = nullptr;      // the menu this one hangs in as a popup
  HWND window = nullptr;           // the window this bar is attached to
  QPointer<QMenu> qmenu;           // for popups
  std::unique_ptr<QObject> owner;  // parent of the item actions
};

struct Font {
  LOGFONTA lf{};
  QFont qfont;
  bool stock = false;
};

struct PrintJob;

struct DeviceContext {
  std::shared_ptr<PrintJob> printer;  // set for a printer's context
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  COLORREF textColor = 0;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
};

struct DropData {
  std::vector<std::string> files;
  POINT pt{0, 0};
  bool inClient = true;
};

struct State {
  std::map<std::string, std::shared_ptr<ClassInfo>> classes;  // key: lower-case name
  std::unordered_map<HWND, WindowPtr> windows;
  std::unordered_map<HMENU, std::unique_ptr<Menu>> menus;
  std::unordered_map<HFONT, std::unique_ptr<Font>> fonts;
  std::unordered_map<HDC, DeviceContext> dcs;
  std::unordered_map<HDROP, DropData> drops;
  std::unordered_map<void*, COLORREF> brushes;
  std::deque<MSG> queue;
  std::uintptr_t nextWindow = 0x10000;
  std::uintptr_t nextMenu = 0x20000;
  std::uintptr_t nextGdi = 0x40000;
  std::uintptr_t nextDrop = 0x80000;
  ATOM nextAtom = 0xC000;
  HWND focus = nullptr;
  HWND active = nullptr;
  bool focusFromApi = false;
  // The loop.
  std::vector<QEventLoop*> loops;
  bool quitPending = false;
  int quitCode = 0;
  std::exception_ptr pending;
  int getMessageDepth = 0;
  bool pumpPosted = false;
  int qtHandlerDepth = 0;  // how many Qt handlers of ours are on the stack
  QObject* pump = nullptr;
  bool builtinsReady = false;
};

State& state();
void ensureInit();

// Window lookup; null for unknown or destroyed handles.
Window* find(HWND hwnd);
WindowPtr findShared(HWND hwnd);
// Sets ERROR_INVALID_WINDOW_HANDLE when the handle is unknown.
Window* findOrFail(HWND hwnd);
// The top-level window that `hwnd` is, or lies in; null when unknown.
Window* topLevelOf(HWND hwnd);
std::string lowerKey(LPCSTR name);

// Runs `body` at a point where Qt called us: an exception is kept for the
// loop to rethrow and every running loop is asked to end.
void guard(const std::function<void()>& body);
void exitAllLoops();
void postPump();

// Geometry.
QSize clientSize(const Window& w);
QPoint clientOriginOnScreen(const Window& w);
int menuBarHeight(const Window& w);
int standardMenuHeight();
void noteQtFocus(HWND hwnd);
void applyGeometry(Window& w);
// Sends WM_SIZE (and WM_MOVE) when the client area changed since last told.
void notifyGeometry(HWND hwnd, bool force = false);
QRect screenRect();
QRect workArea();
// Where the frame of a window of client size `size` goes so that it opens
// centred on `owner`'s window, wholly on the owner's screen, title bar and
// borders included: a window at the screen's far side gets its dialogs
// beside it, not at the screen's corner.
QPoint centredOn(const QWidget* owner, QSize size);

// Qt widgets.
void createWidget(Window& w, QWidget* parentContainer);
void destroyWidget(Window& w);
// An owned top-level window about to be shown stays above its owner, goes
// with it to its desktop and is no task of its own: the window manager
// learns the owner as its transient parent. Qt's own parent is not used,
// since disabling the owner would disable the owned window with it.
void linkToOwner(Window& w);
HWND hwndFromWidget(const QWidget* widget);
void setWidgetText(Window& w);
void applyFont(Window& w);

// Controls.
LRESULT CALLBACK editProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK staticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK statusProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK dialogProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK buttonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK comboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK dateTimeProc(HWND, UINT, WPARAM, LPARAM);
QWidget* makeButtonWidget(Window& w, QWidget* parent);
QWidget* makeComboWidget(Window& w, QWidget* parent);
QWidget* makeDateTimeWidget(Window& w, QWidget* parent);
// The string whose buffer an edit control takes when WM_SETTEXT brings its
// characters (qv::ui::giveText); null when none is offered.
void offerEditText(std::string* text);
void editRefresh(Window& w);
void editFlush(Window& w);
void editSyncSelection(Window& w);
QWidget* makeEditWidget(Window& w, QWidget* parent);
QWidget* makeStaticWidget(Window& w, QWidget* parent);
QWidget* makeStatusWidget(Window& w, QWidget* parent);
int statusBarHeight(const Window& w);
void statusRefresh(Window& w);

// Menus.
Menu* findMenu(HMENU menu);
void attachMenuBar(Window& w);
void detachMenuBar(Window& w);
void destroyMenuTree(HMENU menu);

// Fonts.
Font* findFont(HFONT font);
QFont qfontOf(HFONT font);
HFONT stockFont(int which);

// Printing: a printer's device context, recording for tests or drawing on
// a Qt printer made by the print dialog (passed as a QPrinter*, taken over).
HDC makePrinterDc(void* qprinter);
int printerCaps(const DeviceContext& dc, int index, bool& known);
void addPrintedDocument(qv::ui::test::PrintedDocument doc);

// Drops: the window that takes files dropped on `hwnd`, or null.
HWND dropTarget(HWND hwnd);
HDROP makeDrop(DropData data);

// Messages from Qt input: the Qt event that the built-in procedures may hand
// back to the widget's own handler.
struct QtInput {
  QWidget* widget = nullptr;
  QEvent* event = nullptr;
  bool forwarded = false;
};
std::vector<QtInput>& qtInputs();
// Lets the Qt widget of `hwnd` handle the Qt event behind the current
// message, once. Returns false when there is none.
bool forwardQtInput(HWND hwnd);
// The Qt key press behind the current message of `hwnd`, whether or not it
// went on to Qt; null when there is none.
QKeyEvent* qtKeyBehind(HWND hwnd);
// The same, only while not yet handed to Qt.
QKeyEvent* pendingQtKey(HWND hwnd);
// Qt will not see the event behind the current message of `hwnd`.
void swallowQtInput(HWND hwnd);

// Runs a Qt dialog window-modally in a nested loop until it finishes: its
// result code, or nothing when the loop ended first (the program quitting),
// in which case the dialog is closed.
std::optional<int> runDialog(QDialog& dialog);

// A system dialog while answers are scripted: it is recorded as shown and
// takes its queued answer; nothing when it was answered as cancelled or had
// no answer queued.
template <class T>
std::optional<T> scriptedAnswer(qv::ui::test::ShownDialog shown, std::optional<std::optional<T>> (*take)()) {
  qv::ui::test::recordShownDialog(std::move(shown));
  std::optional<std::optional<T>> answer = take();
  if (!answer || !answer->has_value()) return std::nullopt;
  return std::move(**answer);
}

// Copies `text` into a WM_GETTEXT-style buffer; returns characters copied.
LRESULT copyText(const std::string& text, WPARAM size, LPARAM buffer);

QString toQt(const std::string& text);
// Calls `take` with each character of `s`, a pair of UTF-16 halves as one.
template <class Take>
void eachCharacter(const QString& s, Take take) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    char32_t c = s[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(s[i].unicode(), s[i + 1].unicode());
      ++i;
    }
    take(c);
  }
}
// One character as narrow text: itself up to U+00FF, else '?', noted in
// `replaced`.
char narrowChar(char32_t c, Replaced* replaced);
// A text the program shows as a message (a caption, a label, the status
// bar, a button, a message box) names files as the file system writes them:
// well-formed UTF-8 shows as its characters, every other byte and every
// control as \xNN (qv::shownText), so that nothing garbles, cuts or
// reorders the line. Line ends (one line break each) and tabs stay.
QString messageToQt(std::string_view text);
// Qt's text as narrow text, one byte per character. Replacements are noted
// in `replaced` for the characters that land within the first `room` bytes.
std::string fromQt(const QString& text, Replaced* replaced = nullptr, std::size_t room = SIZE_MAX);
// Program text as the desktop's clipboard holds it: each CR LF a LF alone,
// nothing else changed. One pass: a copy may run to megabytes.
QString clipboardText(std::string_view text);
// The desktop's text as the program's, when every character fits in a byte:
// each LF, and each CR LF, one CR LF; the text ends at a NUL, as narrow
// text does. Two passes, no copy between: a paste may run to megabytes.
// False when a character does not fit.
bool latin1ProgramText(const QString& text, std::string& out);

void notifyParent(HWND hwnd, WORD code);
// An edit control tells its parent what it took as '?' (EN_CHARSREPLACED);
// nothing when it replaced nothing.
void notifyReplaced(HWND hwnd, const Replaced& replaced);

}  // namespace qv::ui::detail
