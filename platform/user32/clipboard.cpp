// The clipboard, as plain text on the desktop's clipboard. Lines end with
// CR LF here and with LF alone on the desktop.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <cstring>
#include <vector>

#include "internal.h"

using namespace qv::ui::detail;

namespace {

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

void freeBlocks() {
  for (HLOCAL b : clip().blocks) LocalFree(b);
  clip().blocks.clear();
}

bool mustBeOpen() {
  if (clip().open) return true;
  SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
  return false;
}

}  // namespace

extern "C" {

BOOL WINAPI OpenClipboard(HWND owner) {
  Clip& c = clip();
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
  freeBlocks();
  clip().open = false;
  clip().opener = nullptr;
  return TRUE;
}

BOOL WINAPI EmptyClipboard(void) {
  if (!mustBeOpen()) return FALSE;
  freeBlocks();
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
  QString text = QString::fromLatin1(p, static_cast<qsizetype>(n));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (QGuiApplication::clipboard()) QGuiApplication::clipboard()->setText(text);
  clip().blocks.push_back(data);
  return data;
}

HANDLE WINAPI GetClipboardData(UINT format) {
  if (!mustBeOpen()) return nullptr;
  if (!isText(format) || !QGuiApplication::clipboard()) return nullptr;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime || !mime->hasText()) return nullptr;
  QString text = mime->text();
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  // One '?' for each character narrow text can't hold, as a paste has it.
  const std::string bytes = fromQt(text);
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
  HWND owner = clip().owner;
  return find(owner) ? owner : nullptr;
}

}  // extern "C"
