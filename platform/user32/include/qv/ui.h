// What the window layer offers beyond the Win32 names: the application
// object, the loop, the bridge to Qt widgets, and scripted answers for the
// system dialogs so that tests can run without a person.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/user32.h"

class QWidget;

namespace qv::ui {

// Creates the QApplication if there is none yet. Safe to call more than once.
void initApplication(int& argc, char** argv);

// Runs Qt's loop until WM_QUIT (PostQuitMessage) and returns its exit code.
// An exception thrown by a window procedure while the loop ran ends the loop
// and is thrown again from here.
int runLoop();

// Runs a nested loop until `done` is set (modal dialogs and message boxes);
// whoever sets `done` calls wakeLoops() so that the loop looks again.
// Returns false when the loop ended early because WM_QUIT was posted or an
// exception is waiting to be rethrown.
bool runNestedLoop(const bool& done);
void wakeLoops();

// The same, for a `done` that another thread sets: the loop looks at it
// every millisecond, so the caller wakes within about one.
bool runNestedLoop(const std::atomic<bool>& done);

// Delivers pending posted messages and Qt events, without blocking.
void processEvents();

// The Qt widget behind a window, or null for an unknown handle.
QWidget* widgetOf(HWND hwnd);

// The window behind a Qt widget, or null.
HWND hwndOf(const QWidget* widget);

// The text of an edit control read in place, without a copy (as Win32's
// EM_GETHANDLE gives its buffer): valid until the control next changes.
// Empty for any other window.
std::string_view editText(HWND hwnd);

// Sets a window's text as WM_SETTEXT does (the message goes through the
// window's procedure as usual); an edit control takes the string's buffer
// instead of a copy of it, as Win32's EM_SETHANDLE hands it a buffer.
// What is left in `text` is unspecified.
LRESULT giveText(HWND hwnd, std::string&& text);

// Whether an edit control shows all of its text: Qt holds it whole, or a
// long text set whole is drawn from the held text. False while a change
// waits for the next turn of the loop or a long text still reaches Qt a
// piece per turn, and for any other window.
bool editShowsWholeText(HWND hwnd);

// The texts of a combo box are file names: shown as the file system
// writes them (UTF-8) rather than byte for byte. The box still holds, and
// answers with, the bytes themselves.
void showFileNames(HWND combo);

// An edit control's notification of its own, sent to its parent as
// WM_COMMAND (as EN_CHANGE is): text typed, composed, pasted or dropped into
// it held characters outside its narrow character set, each of which it
// took as '?'. replacedCharacters says which.
inline constexpr WORD EN_CHARSREPLACED = 0x0E01;

// How many different replaced characters replacedCharacters names.
inline constexpr std::size_t kNamedReplaced = 8;

// The characters an edit control last took as '?'.
struct ReplacedCharacters {
  std::size_t count = 0;  // how many were replaced
  // The different ones, first come first, at most kNamedReplaced: each as
  // UTF-8, or as "U+200B" when it shows nothing by itself (a space, a mark,
  // a control or format character).
  std::vector<std::string> names;
  bool more = false;  // more different ones came than are named
};

// What the last EN_CHARSREPLACED of `edit` told; nothing for any other window.
ReplacedCharacters replacedCharacters(HWND edit);

namespace test {

// One dialog that was shown while answers were scripted, for inspection.
struct ShownDialog {
  ShownDialog() = default;
  ShownDialog(std::string kindOf, std::string caption, std::string body, unsigned flagBits, HWND ownerWindow = nullptr)
      : kind(std::move(kindOf)),
        title(std::move(caption)),
        text(std::move(body)),
        flags(flagBits),
        owner(ownerWindow) {}

  std::string kind;    // "message", "open", "save", "font", "color", "print", "folder"
  std::string title;   // caption
  std::string text;    // message text or initial file name
  unsigned flags = 0;  // MB_* for a message box, the dialog's own flags otherwise
  // A file dialog's filters (display text, pattern) and the one it showed
  // first, counted from 1 as the dialog counts them.
  std::vector<std::pair<std::string, std::string>> filters;
  unsigned filterIndex = 0;
  HWND owner = nullptr;  // the window the dialog was given as its owner
};

// Each call queues one answer; dialogs take them in order. A dialog shown
// with no answer queued does not block: it answers as if cancelled (a
// message box: IDCANCEL when it has a cancel button, IDNO for yes/no,
// IDABORT for abort/retry/ignore, else IDOK).
void answerNextMessageBox(int result);
void answerNextFileDialog(std::optional<std::string> path);
void answerNextFontDialog(std::optional<LOGFONTA> font);
void answerNextColorDialog(std::optional<COLORREF> color);
void answerNextPrintDialog(bool accept);
void answerNextFolderDialog(std::optional<std::string> path);

// What was printed while answers were scripted: each document with its
// pages, each page the texts drawn on it in order, in device units.
struct PrintedText {
  int x = 0;
  int y = 0;
  std::string text;
};
struct PrintedDocument {
  std::string name;
  std::vector<std::vector<PrintedText>> pages;
  bool ended = false;  // EndDoc, not AbortDoc
};
std::vector<PrintedDocument> printedDocuments();

// Dialogs shown since the last clearDialogs(), oldest first.
std::vector<ShownDialog> shownDialogs();
// Forgets queued answers, shown dialogs and printed documents.
void clearDialogs();

// Consumers of the queues (the dialogs themselves). Each returns nothing
// when no answer was queued.
std::optional<int> takeMessageBoxAnswer();
std::optional<std::optional<std::string>> takeFileDialogAnswer();
std::optional<std::optional<LOGFONTA>> takeFontDialogAnswer();
std::optional<std::optional<COLORREF>> takeColorDialogAnswer();
std::optional<bool> takePrintDialogAnswer();
std::optional<std::optional<std::string>> takeFolderDialogAnswer();
void recordShownDialog(ShownDialog dialog);

// Whether dialogs answer from the queues instead of asking a person: only
// after setScripted(true), or with QV_UI_SCRIPTED_DIALOGS=1 in the
// environment (tests set one of them; the platform's name plays no part).
bool scripted();
void setScripted(bool on);
// Back to what the environment says.
void resetScripted();

// Simulates what a user does, through the same paths as Qt events.
// A click on a menu item of `hwnd`'s menu bar or one of its popups.
bool clickMenuItem(HWND hwnd, UINT id);
// Files dropped at client point `at` of `hwnd`; they go to it or to the
// nearest parent that accepts files. False when none does.
bool dropFiles(HWND hwnd, const std::vector<std::string>& paths, POINT at);

}  // namespace test
}  // namespace qv::ui
