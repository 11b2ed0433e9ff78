// The clipboard, as plain text on the desktop's clipboard. Lines end with
// CR LF here and with LF alone on the desktop.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

using namespace qv::ui::detail;

namespace {

// Puts the Win32 open, use and close sequence on top of Qt's clipboard, with one Clip as the
// shared state. Setting, getting, emptying and closing fail through mustBeOpen unless
// OpenClipboard came first; the queries for format and owner work at any time. Outgoing text
// passes clipboardText, which drops the CR of each CR LF, and incoming text passes programText,
// which gives each LF a CR. Blocks from both directions stay in the list until EmptyClipboard or
// CloseClipboard frees them, so a program must not use a block after that.
struct Clip {
  bool open = false;
  HWND opener = nullptr;
  HWND owner = nullptr;
  std::vector<HLOCAL> blocks;  // handed in or out, freed on empty and close
};

Clip& clip() {
  static Clip c;
  return c;
}

bool isText(UINT format) { return format == CF_TEXT || format == CF_OEMTEXT; }

// Clearing the list after freeing keeps a later call, such as closing after emptying, from freeing
// a block twice.
void freeBlocks() {
  for (HLOCAL b : clip().blocks) LocalFree(b);
  clip().blocks.clear();
}

// The desktop's text as the program's: every line end (LF, or CR LF) one
// CR LF, each character narrow text can't hold one '?', as a paste has it.
std::string programText(const QString& text) {
  std::string out;
  if (latin1ProgramText(text, out)) return out;
  const std::string narrow = fromQt(text);
  // Room for the longest case, one extra byte per LF. "a\r\nb\n" has 5 bytes and 2 LFs, so 7 are
  // reserved; 6 are written and the resize cuts the rest.
  out.assign(narrow.size() + static_cast<std::size_t>(std::count(narrow.begin(), narrow.end(), '\n')), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    const char c = narrow[i];
    // The CR of a CR LF is skipped because the LF that follows writes its own.
    if (c == '\r' && i + 1 < narrow.size() && narrow[i + 1] == '\n') continue;
    if (c == '\n') *o++ = '\r';
    *o++ = c;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

bool mustBeOpen() {
  if (clip().open) return true;
  SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
  return false;
}

}  // namespace

namespace qv::ui::detail {

// Fast path for text whose characters all fit one byte. The first pass only measures, so a false
// return leaves out untouched and programText can take the slower way through fromQt.
bool latin1ProgramText(const QString& text, std::string& out) {
  const QChar* d = text.constData();
  qsizetype n = 0, lineFeeds = 0;
  for (; n < text.size(); ++n) {
    const char16_t c = d[n].unicode();
    if (c > 0xFF) return false;
    // Text ends at the first NUL, as it would for a program reading a C string; what follows is
    // neither checked nor copied.
    if (c == 0) break;
    if (c == u'\n') ++lineFeeds;
  }
  out.assign(static_cast<std::size_t>(n + lineFeeds), '\0');
  char* o = out.data();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = d[i].unicode();
    if (c == u'\r' && i + 1 < n && d[i + 1] == u'\n') continue;
    if (c == u'\n') *o++ = '\r';
    *o++ = static_cast<char>(c);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

// Maps each byte to the character with the same code. The cast through unsigned char keeps 0xE9
// from becoming 0xFFE9 where char is signed. Output is never longer than input, so the buffer
// suffices and is cut at the end.
QString clipboardText(std::string_view text) {
  QString out(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
  QChar* o = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    *o++ = QChar(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
  }
  out.truncate(o - out.data());
  return out;
}

}  // namespace qv::ui::detail

extern "C" {

BOOL WINAPI OpenClipboard(HWND owner) {
  Clip& c = clip();
  // Opening does not nest: a second call fails even for the window that holds the clipboard.
  if (c.open) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (owner && !find(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  c.open = true;
  c.opener = owner;
  return TRUE;
}

BOOL WINAPI CloseClipboard(void) {
  if (!mustBeOpen()) return FALSE;
  // The owner is left as it is, so GetClipboardOwner still answers after closing.
  freeBlocks();
  clip().open = false;
  clip().opener = nullptr;
  return TRUE;
}

BOOL WINAPI EmptyClipboard(void) {
  if (!mustBeOpen()) return FALSE;
  freeBlocks();
  // Ownership comes from emptying and not from opening; it is null if the clipboard was opened
  // without a window.
  clip().owner = clip().opener;
  if (QGuiApplication::clipboard()) QGuiApplication::clipboard()->clear();
  return TRUE;
}

HANDLE WINAPI SetClipboardData(UINT format, HANDLE data) {
  if (!mustBeOpen()) return nullptr;
  if (!isText(format) || !data) {
    // Only text is carried, and rendering on request is not offered.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SIZE_T size = LocalSize(data);
  if (size == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Read no further than the block, whether or not it holds a NUL.
  const char* p = static_cast<const char*>(data);
  std::size_t n = strnlen(p, size);
  if (QGuiApplication::clipboard()) QGuiApplication::clipboard()->setText(clipboardText(std::string_view(p, n)));
  // From here on the block belongs to the clipboard; on the failures above it stays with the
  // caller.
  clip().blocks.push_back(data);
  return data;
}

HANDLE WINAPI GetClipboardData(UINT format) {
  if (!mustBeOpen()) return nullptr;
  if (!isText(format) || !QGuiApplication::clipboard()) return nullptr;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime || !mime->hasText()) return nullptr;
  const std::string bytes = programText(mime->text());
  // LMEM_FIXED makes the handle a plain pointer, which the copy below relies on; the extra byte
  // holds the NUL.
  HLOCAL block = LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(bytes.size()) + 1);
  if (!block) return nullptr;
  std::memcpy(block, bytes.c_str(), bytes.size() + 1);
  clip().blocks.push_back(block);
  return block;
}

BOOL WINAPI IsClipboardFormatAvailable(UINT format) {
  if (!isText(format) && format != CF_UNICODETEXT) return FALSE;
  QClipboard* cb = QGuiApplication::clipboard();
  const QMimeData* mime = cb ? cb->mimeData() : nullptr;
  return mime && mime->hasText() ? TRUE : FALSE;
}

HWND WINAPI GetClipboardOwner(void) {
  // The owner may have been destroyed since, so its handle is looked up before it is given out.
  HWND owner = clip().owner;
  return find(owner) ? owner : nullptr;
}

}  // extern "C"
