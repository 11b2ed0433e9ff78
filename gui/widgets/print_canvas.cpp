/*
 * Lets the user pick a printer, keeps the device context the dialog returns, and breaks plain text
 * into lines and pages on it. A font change has to come before printText, which measures with
 * whatever font is selected. Text prints only between startDocument and endDocument; itsInDocument
 * tracks that and decides whether the destructor aborts the job.
 */
#include "gui/widgets/print_canvas.h"

#include <algorithm>
#include <vector>

namespace SmartWin {

namespace {

// The lines of a text: a line ends at LF, and a CR before it is not printed.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final LF adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = next;
  }
  return lines;
}

// How many characters of `line` from `from` fit into `width`; at least one.
std::size_t fitting(HDC dc, const std::string& line, std::size_t from, int width) {
  // Starting at 1 makes the caller advance even when one character is too wide; `from` must be
  // below line.size().
  std::size_t lo = 1, hi = line.size() - from;
  SIZE size{0, 0};
  if (GetTextExtentPoint32A(dc, line.data() + from, static_cast<int>(hi), &size) && size.cx <= width) return hi;
  // Binary search for the longest piece that fits.
  while (lo < hi) {
    // Rounded up so that lo = mid makes progress: with lo 4 and hi 5, rounding down would give 4
    // and loop forever.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (GetTextExtentPoint32A(dc, line.data() + from, static_cast<int>(mid), &size) && size.cx <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

}  // namespace

PrintCanvas::PrintCanvas(HWND owner, DWORD flags) {
  PRINTDLGA pd{};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = owner;
  pd.Flags = flags | PD_RETURNDC;
  if (PrintDlgA(&pd)) itsDc = pd.hDC;
}

PrintCanvas::~PrintCanvas() {
  if (!itsDc) return;
  if (itsInDocument) AbortDoc(itsDc);
  // The device context goes first: a font still selected into it cannot be deleted.
  DeleteDC(itsDc);
  if (itsFont) DeleteObject(itsFont);
}

bool PrintCanvas::useScreenFont(HFONT screenFont) {
  LOGFONTA lf{};
  if (!itsDc || !screenFont || GetObjectA(screenFont, sizeof lf, &lf) != static_cast<int>(sizeof lf)) return false;
  HDC screen = GetDC(nullptr);
  const int screenDpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  const int printerDpi = GetDeviceCaps(itsDc, LOGPIXELSY);
  if (screenDpi <= 0 || printerDpi <= 0) return false;
  auto scaled = [&](LONG v) {
    // Rounds to the nearest unit for either sign: a height of -13 at 96 dpi becomes -81 at 600 dpi
    // (exactly -81.25).
    return static_cast<LONG>((static_cast<long long>(v) * printerDpi + (v < 0 ? -screenDpi : screenDpi) / 2) /
                             screenDpi);
  };
  lf.lfHeight = scaled(lf.lfHeight);
  lf.lfWidth = scaled(lf.lfWidth);
  HFONT font = CreateFontIndirectA(&lf);
  if (!font) return false;
  SelectObject(itsDc, font);
  if (itsFont) DeleteObject(itsFont);
  itsFont = font;
  return true;
}

bool PrintCanvas::startDocument(const std::string& name) {
  if (!itsDc || itsInDocument) return false;
  DOCINFOA doc{};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = name.c_str();
  itsInDocument = StartDocA(itsDc, &doc) > 0;
  return itsInDocument;
}

bool PrintCanvas::endDocument() {
  if (!itsDc || !itsInDocument) return false;
  // Cleared before EndDoc, so the destructor does not abort after a failed end.
  itsInDocument = false;
  return EndDoc(itsDc) > 0;
}

bool PrintCanvas::printText(const std::string& text, int left) {
  if (!itsDc || !itsInDocument) return false;
  TEXTMETRICA metrics{};
  if (!GetTextMetricsA(itsDc, &metrics)) return false;
  const int lineHeight = std::max(1, static_cast<int>(metrics.tmHeight + metrics.tmExternalLeading));
  const int pageHeight = GetDeviceCaps(itsDc, VERTRES);
  const int width = std::max(1, GetDeviceCaps(itsDc, HORZRES) - left);

  bool inPage = false;
  int y = 0;
  auto printPiece = [&](const char* piece, int length) {
    // With 100-unit lines on a 3000-unit page, the line at y 2900 still fits and the next one
    // opens a new page.
    if (inPage && y + lineHeight > pageHeight) {
      if (EndPage(itsDc) <= 0) return false;
      inPage = false;
    }
    // Pages start only when a line is due, so empty text prints no page and returns true.
    if (!inPage) {
      if (StartPage(itsDc) <= 0) return false;
      inPage = true;
      y = 0;
    }
    if (!TextOutA(itsDc, left, y, piece, length)) return false;
    y += lineHeight;
    return true;
  };

  bool ok = true;
  for (const std::string& line : splitLines(text)) {
    if (line.empty()) {
      ok = printPiece("", 0);
    } else {
      for (std::size_t from = 0; ok && from < line.size();) {
        const std::size_t n = fitting(itsDc, line, from, width);
        ok = printPiece(line.data() + from, static_cast<int>(n));
        from += n;
      }
    }
    if (!ok) break;
  }
  if (inPage && EndPage(itsDc) <= 0) ok = false;
  return ok;
}

}  // namespace SmartWin
