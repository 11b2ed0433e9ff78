// The File and Selection menu commands and the drop of files: they work on
// the current box as text and report file results in the status bar.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "app/vekt.h"
#include "engine/bytes/files.h"
#include "engine/mail/mail.h"
#include "qv/ui.h"
#include "win32/commdlg.h"

namespace {

// A print canvas's dialog: a printer DC, no page range.
constexpr DWORD kPrintFlags = PD_RETURNDC | PD_NOPAGENUMS;
constexpr DWORD kFontFlags = CF_SCREENFONTS | CF_EFFECTS;

// The marked range of a box: start and end as the control reports them.
std::pair<std::size_t, std::size_t> markedRange(const vekt::TextBox& box) {
  DWORD start = 0, end = 0;
  SendMessageA(box.handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return {start, end < start ? start : end};
}

// Whether `length` characters fit in place of the marked text under the
// box's limit.
bool fitsInPlaceOfMark(const vekt::TextBox& box, std::size_t length) {
  const std::size_t limit = static_cast<std::size_t>(SendMessageA(box.handle(), EM_GETLIMITTEXT, 0, 0));
  const std::size_t total = box.getText().size();
  const auto [start, end] = markedRange(box);
  const std::size_t marked = std::min(end, total) - std::min(start, total);
  return total - marked <= limit && length <= limit - (total - marked);
}

// Regular files only: a pipe or a device would hold the window until
// someone writes to it, or never end.
bool readBoxFile(const std::string& path, std::string& text, bool hexMode, std::size_t& fileBytes) {
  fileBytes = 0;
  std::error_code error;
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return false;
  return qv::readFileToText(path, text, hexMode, &fileBytes);
}

// A file read for a box as readBoxFile reads it, off the window's thread
// when it is large; nothing when the window was closed meanwhile. A file
// dropped while other work runs is read at once, as only one work runs aside
// at a time.
struct BoxFile {
  bool ok = false;
  std::string text;
  std::size_t fileBytes = 0;
};
std::optional<BoxFile> readForBox(vekt& window, const std::string& path, bool hexMode) {
  std::error_code error;
  const std::uintmax_t size = path.empty() || window.busy ? 0 : std::filesystem::file_size(path, error);
  return window.makeLongFor(error ? 0 : static_cast<std::size_t>(size), vekt::Cost::fileRead, "Reading a file of",
                            [path, hexMode] {
                              BoxFile read;
                              read.ok = readBoxFile(path, read.text, hexMode, read.fileBytes);
                              return read;
                            });
}

// The last `what` that starts at or before `start`, as rfind finds it; each
// candidate is found by its first character, as a box holds megabytes.
std::size_t findBackward(std::string_view text, std::string_view what, std::size_t start) {
  if (what.empty() || what.size() > text.size()) return text.rfind(what, start);
  for (std::size_t end = std::min(start, text.size() - what.size()) + 1; end > 0;) {
    const void* found = memrchr(text.data(), what.front(), end);
    if (!found) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text.substr(at, what.size()) == what) return at;
    end = at;
  }
  return std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether hex put at `at` would run into the character before it ("ff"
// then "01" reads as the one number ff01).
bool joinsTheTextBefore(const vekt::TextBox& box, std::size_t at) {
  if (at == 0) return false;
  const std::string_view text = qv::ui::editText(box.handle());
  return at <= text.size() && !isBlank(text[at - 1]);
}

// Where hex goes for a caret at `caret`: before the number the caret is in,
// so that no byte is split between its digits. A word that is no number is
// no byte: there the caret stays where it is.
std::size_t startOfNumberAt(const vekt::TextBox& box, std::size_t caret) {
  const std::string_view text = qv::ui::editText(box.handle());
  if (caret == 0 || caret >= text.size() || isBlank(text[caret - 1]) || isBlank(text[caret])) return caret;
  std::size_t first = caret, last = caret;
  while (first > 0 && !isBlank(text[first - 1])) --first;
  while (last < text.size() && !isBlank(text[last])) ++last;
  const std::string word(text.substr(first, last - first));
  return qv::hexTextEnd(word) == word.size() ? first : caret;
}

}  // namespace

void vekt::reportFileResult(bool ok, const std::string& name, std::size_t count, const std::string& verb,
                            Counted what) {
  std::ostringstream status;
  // The characters' sentence keeps its fixed wording; the bytes' one agrees with its count.
  const bool oneByte = what == Counted::bytes && count == 1;
  const char* unit = what == Counted::characters ? " characters of " : oneByte ? " byte of " : " bytes of ";
  status << count << unit << name << (!ok ? " could NOT be " : oneByte ? " was " : " were ") << verb << ".";
  if (statusBar()) statusBar()->setText(status.str());
}

SmartWin::WidgetLoadFile vekt::loadDialog(bool textFiles) const {
  SmartWin::WidgetLoadFile dialog = createLoadFile();
  if (textFiles) dialog.addFilter("Text files (*.txt)", "*.txt");
  dialog.addFilter("All files (*.*)", "*.*");
  return dialog;
}

SmartWin::WidgetSaveFile vekt::saveAsDialog() const {
  SmartWin::WidgetSaveFile dialog = createSaveFile();
  if (!hexEditing) dialog.addFilter("Text Files (*.txt)", "*.txt");
  dialog.addFilter("All Files (*.*)", "*.*");
  return dialog;
}

void vekt::askLoadAnyFile(std::string& out) { out = loadDialog(false).showDialog(); }

void vekt::askLoadTextFile(std::string& out) { out = loadDialog(true).showDialog(); }

void vekt::onOpen() {
  std::string path;
  if (hexEditing)
    askLoadAnyFile(path);
  else
    askLoadTextFile(path);
  if (path.empty()) return;  // cancelled: nothing failed
  auto read = readForBox(*this, path, hexEditing);
  if (!read) return;  // the window was closed meanwhile
  const bool ok = read->ok;
  std::string& text = read->text;
  const std::size_t fileBytes = read->fileBytes;
  if (ok && refuseNul(path, text, "read")) return;
  const std::size_t count = hexEditing ? fileBytes : text.size();
  // The box takes the text itself: a copy of megabytes would only add to the peak.
  if (ok) currentBox()->AspectText<TextBox>::setText(std::move(text));
  reportFileResult(ok, path, count, "read", fileCount());
}

bool vekt::refuseNul(const std::string& path, const std::string& text, const std::string& verb) {
  std::size_t at = text.find('\0');
  if (at == std::string::npos) return false;
  // Where it is in the file, as a byte viewer shows it.
  qv::ByteVector raw;
  if (qv::readFileBytes(path, raw)) {
    const auto nul = std::find(raw.begin(), raw.end(), 0);
    if (nul != raw.end()) at = static_cast<std::size_t>(nul - raw.begin());
  }
  std::ostringstream status;
  status << path << " holds a NUL byte at offset " << at << "; a box can't hold one, so the file was NOT " << verb
         << ".";
  if (statusBar()) statusBar()->setText(status.str());
  return true;
}

void vekt::onInsert() {
  std::string path;
  askLoadTextFile(path);
  if (path.empty()) return;  // cancelled: nothing failed
  insertFile(path);
}

void vekt::insertFile(const std::string& path) {
  auto read = readForBox(*this, path, hexEditing);
  if (!read) return;  // the window was closed meanwhile
  bool ok = read->ok;
  std::string& text = read->text;
  const std::size_t fileBytes = read->fileBytes;
  if (ok && refuseNul(path, text, "inserted")) return;
  TextBox& box = *currentBox();
  const auto [start, end] = markedRange(box);
  std::size_t at = start;
  if (ok && hexEditing && !text.empty()) {
    if (start == end) at = startOfNumberAt(box, start);  // a mark is replaced as it is
    // The hex ends in a blank or a line end, so only its start needs one.
    if (joinsTheTextBefore(box, at)) text.insert(0, 1, ' ');
  }
  // The box would cut what passes its limit: refuse the file whole instead.
  if (ok && !fitsInPlaceOfMark(box, text.size())) ok = false;
  if (ok) {
    if (at != start) box.setMarkedRange(static_cast<int>(at), static_cast<int>(at));
    box.replaceMarkedText(text, true);
  }
  reportFileResult(ok, path, hexEditing ? fileBytes : text.size(), "inserted", fileCount());
}

void vekt::onDropFiles(std::vector<std::string> names, SmartWin::Point at) {
  (void)at;  // the file goes to the current box wherever it was dropped
  if (!names.empty()) insertFile(names.front());
}

void vekt::onSaveAs() {
  const std::string path = saveAsDialog().showDialog();
  if (path.empty()) return;  // cancelled: nothing failed
  saveToFile(path);
}

bool vekt::saveToFile(const std::string& path) {
  const std::string text = currentBox()->getText();
  // Hex that stops before the end would save part of the box as if it were
  // all: nothing is saved, and the file keeps what it held.
  const std::size_t hexEnd = hexEditing ? qv::hexTextEnd(text) : text.size();
  if (!path.empty() && hexEnd < text.size()) {
    if (statusBar())
      statusBar()->setText("Nothing was saved to " + path + ": the text stops being hex at character " +
                           std::to_string(hexEnd + 1) + " of " + std::to_string(text.size()) + ".");
    return false;
  }
  std::size_t fileBytes = 0;
  const bool ok = qv::writeTextToFile(path, text, hexEditing, &fileBytes);
  reportFileResult(ok, path, hexEditing ? fileBytes : text.size(), "saved", fileCount());
  return ok;
}

void vekt::onPrint() {
  const std::string text = currentBox()->getText();
  // Owned by the window, which then waits for the dialog like under any other.
  SmartWin::PrintCanvas canvas(handle(), kPrintFlags);
  if (!canvas.isValid()) return;
  // The box's own font, as large on paper as on the screen.
  canvas.useScreenFont(reinterpret_cast<HFONT>(SendMessageA(currentBox()->handle(), WM_GETFONT, 0, 0)));
  canvas.startDocument("String print");
  if (canvas.printText(text, 100) && statusBar()) statusBar()->setText("text printed");
  canvas.endDocument();
}

void vekt::onMail() {
  const std::string text = currentBox()->getText();
  if (text.size() > qv::kMailTextLimit) {
    if (statusBar())
      statusBar()->setText(std::to_string(text.size()) +
                           " characters of text could NOT be emailed: the mail composer takes at most " +
                           std::to_string(qv::kMailTextLimit) + " (xdg-email about a third of that).");
    return;
  }
  std::string why;
  const bool ok = qv::sendMail(text, why);
  if (!why.empty() && why.back() == '.') why.pop_back();  // the sentence ends with its own
  // A failure says why, in the composer's words where it gave some.
  reportFileResult(ok, "text", text.size(), ok || why.empty() ? "emailed" : "emailed: " + why);
}

void vekt::onFont() {
  LOGFONTA chosen{};
  CHOOSEFONTA cf{};
  cf.lStructSize = sizeof cf;
  cf.hwndOwner = handle();
  cf.lpLogFont = &chosen;
  cf.Flags = kFontFlags;
  cf.rgbColors = RGB(0, 0, 0);
  if (!ChooseFontA(&cf)) return;
  const std::string face(chosen.lfFaceName, strnlen(chosen.lfFaceName, LF_FACESIZE));
  try {
    auto font =
        std::make_shared<SmartWin::Font>(face, chosen.lfHeight, chosen.lfWidth, chosen.lfWeight, chosen.lfCharSet,
                                         chosen.lfItalic == 1, chosen.lfUnderline == 1, chosen.lfStrikeOut == 1);
    currentBox()->setFont(font, true);
  } catch (const SmartWin::xCeption& e) {
    // The box keeps its font; say why.
    if (statusBar()) statusBar()->setText(e.what());
  }
}

void vekt::onCut() {
  TextBox* box = currentBox();
  try {
    SmartWin::ClipBoard::setText(box->getMarkedText(), this);
  } catch (const SmartWin::xCeption& e) {
    // Not on the clipboard: the marked text stays in the box.
    if (statusBar()) statusBar()->setText(e.what());
    return;
  }
  box->replaceMarkedText("", true);
}

void vekt::onCopy() {
  try {
    SmartWin::ClipBoard::setText(currentBox()->getMarkedText(), this);
  } catch (const SmartWin::xCeption& e) {
    if (statusBar()) statusBar()->setText(e.what());
  }
}

void vekt::onPaste() {
  if (!SmartWin::ClipBoard::hasText()) return;
  std::string text;
  try {
    text = SmartWin::ClipBoard::getText(this);
  } catch (const SmartWin::xCeption& e) {
    if (statusBar()) statusBar()->setText(e.what());
    return;
  }
  // As with Insert: what passes the box's limit is refused whole, not cut.
  if (!fitsInPlaceOfMark(*currentBox(), text.size())) {
    reportFileResult(false, "text", text.size(), "pasted");
    return;
  }
  // The box pastes itself, and says what it can't hold (onBoxReplaced).
  currentBox()->pasteClipboard();
}

void vekt::onBoxPaste(TextBox* box) {
  widgets[kCurrentBox] = box;
  onPaste();
}

void vekt::onForwardFind() { findNext(currentBox()->getMarkedText()); }

void vekt::findNext(const std::string& what) {
  TextBox* box = currentBox();
  const long start = box->getCaretPosition();
  const long pos = box->findText(what, start);
  if (pos < 0) return;
  box->setMarkedRange(static_cast<int>(pos), static_cast<int>(pos + static_cast<long>(what.size())));
  box->setFocus();
  box->scrollToCaret();
}

void vekt::onReverseFind() {
  TextBox* box = currentBox();
  const std::string what = box->getMarkedText();
  const long n = static_cast<long>(what.size());
  const long start = box->getCaretPosition() - (n + 1);
  if (start < 0) return;
  const std::size_t pos = findBackward(box->heldText(), what, static_cast<std::size_t>(start));
  if (pos == std::string::npos) return;
  box->setMarkedRange(static_cast<int>(pos), static_cast<int>(pos + what.size()));
  box->setFocus();
  box->scrollToCaret();
}
