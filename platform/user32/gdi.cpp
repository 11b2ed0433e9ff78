// Fonts, device contexts for measuring text, brushes, cursors and icons.
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace qv::ui::detail {

namespace {

// Gives the program's GDI calls Qt-backed font metrics and table entries instead of real drawing.
// Handles are plain numbers that act as keys into the maps held by state(): fonts, device contexts
// and brushes. A LOGFONTA becomes a QFont once, in addFont; GetDC makes a context that names a
// font handle, SelectObject swaps that handle, and the measuring calls resolve it through dcFont
// into QFontMetrics. Stock objects and system colour brushes have fixed handles computed from this
// base, while created objects take theirs from the running counter nextGdi.
constexpr std::uintptr_t kStockBase = 0x30000;

// Spaces stock handles 0x10 apart, so object 13 is 0x300D0. The same number gives the same handle
// on each call, which lets GetStockObject find a font it built earlier.
HGDIOBJ stockHandle(int which) {
  return reinterpret_cast<HGDIOBJ>(kStockBase + static_cast<std::uintptr_t>(which) * 0x10);
}

QString faceFor(const LOGFONTA& lf) {
  // The length is bounded because a face name that fills the array has no terminating NUL.
  std::string face(lf.lfFaceName, strnlen(lf.lfFaceName, LF_FACESIZE));
  if (!face.empty()) return QString::fromLatin1(face.c_str());
  // The low two bits hold the pitch and the high four the family. Either one is enough: FF_MODERN
  // with a default pitch still picks the monospace face.
  bool fixed = (lf.lfPitchAndFamily & 0x3) == FIXED_PITCH || (lf.lfPitchAndFamily & 0xF0) == FF_MODERN;
  return fixed ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans");
}

// Turns the logical font into the QFont used for measuring. It works in pixel sizes, never points,
// so text sizes do not depend on the screen's DPI setting.
QFont buildFont(const LOGFONTA& lf) {
  QFont f(faceFor(lf));
  bool fixed = (lf.lfPitchAndFamily & 0x3) == FIXED_PITCH || (lf.lfPitchAndFamily & 0xF0) == FF_MODERN;
  if (fixed) {
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
  }
  // Negative: character height; positive: cell height; zero: a default.
  if (lf.lfHeight < 0) {
    f.setPixelSize(std::max(1, static_cast<int>(-lf.lfHeight)));
  } else if (lf.lfHeight > 0) {
    // A cell height has to hold ascent and descent together, so the size starts at the cell height
    // and shrinks until the line fits. If a 16 pixel face measures 19 high, the loop tries 15, 14
    // and so on, and stops at 1 at the latest.
    int px = std::max(1, static_cast<int>(lf.lfHeight));
    f.setPixelSize(px);
    while (px > 1 && QFontMetrics(f).height() > lf.lfHeight) f.setPixelSize(--px);
  } else {
    f.setPixelSize(13);
  }
  // Weights pass through unconverted, so 700 stays 700; values outside 100..900 are clamped. Zero
  // means no preference and leaves QFont's own default.
  if (lf.lfWeight > 0) f.setWeight(static_cast<QFont::Weight>(std::clamp<int>(lf.lfWeight, 100, 900)));
  f.setItalic(lf.lfItalic != 0);
  f.setUnderline(lf.lfUnderline != 0);
  f.setStrikeOut(lf.lfStrikeOut != 0);
  return f;
}

// Stores the font under a handle the caller has chosen, replacing an earlier entry with that key.
// The LOGFONTA is kept beside the QFont because GetObjectA returns it and GetTextMetricsA reads
// family and character set from it.
HFONT addFont(const LOGFONTA& lf, bool stock, HFONT handle) {
  auto f = std::make_unique<Font>();
  f->lf = lf;
  f->stock = stock;
  f->qfont = buildFont(lf);
  state().fonts[handle] = std::move(f);
  return handle;
}

LOGFONTA stockLogFont(int which) {
  LOGFONTA lf{};
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = ANSI_CHARSET;
  switch (which) {
    case DEFAULT_GUI_FONT:
      lf.lfHeight = -11;
      std::strcpy(lf.lfFaceName, "DejaVu Sans");
      lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
      break;
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
      lf.lfHeight = 16;
      lf.lfWeight = FW_BOLD;
      std::strcpy(lf.lfFaceName, "DejaVu Sans");
      lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
      break;
    case ANSI_VAR_FONT:
      lf.lfHeight = 12;
      std::strcpy(lf.lfFaceName, "DejaVu Sans");
      lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
      break;
    case OEM_FIXED_FONT:
      lf.lfCharSet = OEM_CHARSET;
      [[fallthrough]];
    case ANSI_FIXED_FONT:
    case SYSTEM_FIXED_FONT:
    default:
      lf.lfHeight = 13;
      std::strcpy(lf.lfFaceName, "DejaVu Sans Mono");
      lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
      break;
  }
  return lf;
}

// Must list each font that stockLogFont describes. A font left out here would still get a handle
// from GetStockObject, but with no Font behind it.
bool isStockFont(int which) {
  switch (which) {
    case OEM_FIXED_FONT:
    case ANSI_FIXED_FONT:
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
    case SYSTEM_FIXED_FONT:
    case DEFAULT_GUI_FONT:
      return true;
    default:
      return false;
  }
}

// A context without a font measures with SYSTEM_FONT, which stockFont creates on first use.
QFont dcFont(const DeviceContext& dc) { return qfontOf(dc.font ? dc.font : stockFont(SYSTEM_FONT)); }

// The pointer refers to the entry inside the map, so it must not be used after ReleaseDC has
// erased that entry.
DeviceContext* findDc(HDC dc) {
  auto& m = state().dcs;
  auto it = m.find(dc);
  return it == m.end() ? nullptr : &it->second;
}

// Removes the '&' marks that DrawText would turn into underlines.
std::string withoutPrefixes(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      // A doubled mark stands for one literal '&', and the extra ++i skips its second half.
      // "&File" becomes "File", "A && B" becomes "A & B", and a lone '&' at the end is dropped.
      if (i + 1 < s.size() && s[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

HFONT stockFont(int which) { return reinterpret_cast<HFONT>(GetStockObject(which)); }

Font* findFont(HFONT font) {
  auto& m = state().fonts;
  auto it = m.find(font);
  return it == m.end() ? nullptr : it->second.get();
}

// Falls back to the application font for an unknown handle, so a context whose selected font has
// since been deleted can still be measured.
QFont qfontOf(HFONT font) {
  Font* f = findFont(font);
  return f ? f->qfont : QApplication::font();
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

extern "C" {

HGDIOBJ WINAPI GetStockObject(int object) {
  // 9 is a gap in the stock object numbering, and DEFAULT_GUI_FONT is the highest number accepted.
  if (object < 0 || object > DEFAULT_GUI_FONT || object == 9) return nullptr;
  HGDIOBJ h = stockHandle(object);
  // Stock fonts are built on first request and then stay. Other stock objects are only a handle,
  // with no entry in any map.
  if (isStockFont(object) && !findFont(static_cast<HFONT>(h)))
    addFont(stockLogFont(object), true, static_cast<HFONT>(h));
  return h;
}

HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lf) {
  if (!lf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  LOGFONTA copy = *lf;
  copy.lfFaceName[LF_FACESIZE - 1] = '\0';  // a face name may fill all 32 bytes
  State& s = state();
  // Fonts, contexts and brushes all draw from this one counter, so their handles cannot coincide.
  // DeleteObject and SelectObject depend on that, as they tell the kinds apart only by which map
  // holds the handle.
  HFONT h = reinterpret_cast<HFONT>(s.nextGdi);
  s.nextGdi += 0x10;
  return addFont(copy, false, h);
}

HFONT WINAPI CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                         DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                         DWORD quality, DWORD pitchAndFamily, LPCSTR faceName) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  // Compared with zero before narrowing: a plain cast to BYTE would turn a flag value of 256 into
  // 0.
  lf.lfItalic = static_cast<BYTE>(italic != 0);
  lf.lfUnderline = static_cast<BYTE>(underline != 0);
  lf.lfStrikeOut = static_cast<BYTE>(strikeOut != 0);
  lf.lfCharSet = static_cast<BYTE>(charSet);
  lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
  lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
  // Copies at most 31 characters; the zeroed struct supplies the terminator.
  if (faceName) std::strncpy(lf.lfFaceName, faceName, LF_FACESIZE - 1);
  return CreateFontIndirectA(&lf);
}

// Answers for fonts only, with the LOGFONTA as requested rather than the face Qt matched. A null
// buffer asks for the size needed, and a short buffer receives just the leading bytes.
int WINAPI GetObjectA(HGDIOBJ object, int size, LPVOID buffer) {
  Font* f = findFont(static_cast<HFONT>(object));
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!buffer) return static_cast<int>(sizeof(LOGFONTA));
  int n = std::min<int>(size, static_cast<int>(sizeof(LOGFONTA)));
  if (n <= 0) return 0;
  std::memcpy(buffer, &f->lf, static_cast<std::size_t>(n));
  return n;
}

BOOL WINAPI DeleteObject(HGDIOBJ object) {
  State& s = state();
  auto fit = s.fonts.find(static_cast<HFONT>(object));
  if (fit != s.fonts.end()) {
    // Deleting a stock font reports success but keeps the entry, because its handle is shared by
    // all who ask for it.
    if (!fit->second->stock) s.fonts.erase(fit);
    return TRUE;
  }
  if (s.brushes.erase(object)) return TRUE;
  // Accepts the stock handles that have no map entry, such as pens. The highest stock number, 17,
  // gives 0x30110, well inside the range.
  return object != nullptr && reinterpret_cast<std::uintptr_t>(object) >= kStockBase &&
         reinterpret_cast<std::uintptr_t>(object) < kStockBase + 0x200;
}

// A null window is allowed and gives a context tied to no window. Each call adds a new entry,
// which stays until ReleaseDC removes it.
HDC WINAPI GetDC(HWND hwnd) {
  if (hwnd && !findOrFail(hwnd)) return nullptr;
  State& s = state();
  HDC dc = reinterpret_cast<HDC>(s.nextGdi);
  s.nextGdi += 0x10;
  DeviceContext ctx;
  ctx.hwnd = hwnd;
  ctx.font = stockFont(SYSTEM_FONT);
  s.dcs[dc] = ctx;
  return dc;
}

int WINAPI ReleaseDC(HWND hwnd, HDC dc) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx || ctx->printer) return 0;  // a printer's context goes with DeleteDC
  state().dcs.erase(dc);
  return 1;
}

// Returns the previously selected font so that the caller can put it back later.
HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx || !object) return nullptr;
  if (findFont(static_cast<HFONT>(object))) {
    HFONT old = ctx->font;
    ctx->font = static_cast<HFONT>(object);
    return old;
  }
  if (state().brushes.count(object)) return object;  // brushes only draw, which we do not
  return nullptr;
}

BOOL WINAPI GetTextExtentPoint32A(HDC dc, LPCSTR text, int length, LPSIZE size) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx || !size || length < 0 || (length > 0 && !text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  QFontMetrics fm(dcFont(*ctx));
  // Bytes are read as Latin-1, one character each, so length counts characters too. The height
  // below is the font's line height, even for empty text.
  size->cx = fm.horizontalAdvance(QString::fromLatin1(text, length));
  size->cy = fm.height();
  return TRUE;
}

BOOL WINAPI GetTextMetricsA(HDC dc, LPTEXTMETRICA tm) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx || !tm) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  QFont f = dcFont(*ctx);
  QFontMetrics fm(f);
  Font* font = findFont(ctx->font);
  *tm = TEXTMETRICA{};
  tm->tmHeight = fm.height();
  tm->tmAscent = fm.ascent();
  tm->tmDescent = fm.descent();
  // The part of the line height beyond the character size: a height of 16 with a 13 pixel font
  // gives 3. pixelSize() is -1 for a font set in points, such as the fallback application font,
  // and the result is then 0.
  tm->tmInternalLeading = std::max(0, fm.height() - (f.pixelSize() > 0 ? f.pixelSize() : fm.height()));
  tm->tmExternalLeading = std::max(0, fm.leading());
  tm->tmAveCharWidth = fm.averageCharWidth();
  tm->tmMaxCharWidth = fm.maxWidth();
  tm->tmWeight = f.weight();
  tm->tmDigitizedAspectX = 96;
  tm->tmDigitizedAspectY = 96;
  tm->tmFirstChar = 0x20;
  tm->tmLastChar = 0xFF;
  tm->tmDefaultChar = 0x1F;
  tm->tmBreakChar = 0x20;
  tm->tmItalic = f.italic() ? 1 : 0;
  tm->tmUnderlined = f.underline() ? 1 : 0;
  tm->tmStruckOut = f.strikeOut() ? 1 : 0;
  // The low bit set means a variable pitch, as on Win32.
  bool fixed = QFontInfo(f).fixedPitch();
  // The family comes from the request, while the pitch bit comes from the font Qt actually
  // matched. FF_SWISS with a proportional match gives 0x20 | 1 | 4 = 0x25.
  BYTE family = font ? static_cast<BYTE>(font->lf.lfPitchAndFamily & 0xF0) : FF_DONTCARE;
  tm->tmPitchAndFamily = static_cast<BYTE>(family | (fixed ? 0 : 1) | 0x04 /* TMPF_TRUETYPE */);
  tm->tmCharSet = font ? font->lf.lfCharSet : ANSI_CHARSET;
  return TRUE;
}

// Measures without painting. The rectangle changes only under DT_CALCRECT; the return value is the
// text height in either case.
int WINAPI DrawTextA(HDC dc, LPCSTR text, int length, LPRECT rect, UINT format) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx || !rect || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string s = length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length));
  if (!(format & DT_NOPREFIX)) s = withoutPrefixes(s);
  QFontMetrics fm(dcFont(*ctx));
  std::vector<std::string> lines;
  if (format & DT_SINGLELINE) {
    lines.push_back(s);
  } else {
    std::size_t start = 0;
    // Runs one step past the end so that the last line is stored too. "a\r\nb" gives two lines,
    // since CR LF counts as one break; "a\n" gives "a" and an empty line, and empty text still
    // counts as one line.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\n' || s[i] == '\r') {
        lines.push_back(s.substr(start, i - start));
        if (i < s.size() && s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
  }
  int width = 0;
  for (const std::string& l : lines)
    width = std::max(width, fm.horizontalAdvance(QString::fromLatin1(l.data(), static_cast<qsizetype>(l.size()))));
  int height = static_cast<int>(lines.size()) * fm.height();
  if (format & DT_CALCRECT) {
    rect->right = rect->left + width;
    rect->bottom = rect->top + height;
  }
  return height;
}

int WINAPI GetDeviceCaps(HDC dc, int index) {
  // A printer context is asked first; an index that printerCaps does not report as known falls
  // through to the screen's values.
  if (DeviceContext* ctx = findDc(dc); ctx && ctx->printer) {
    bool known = false;
    int v = printerCaps(*ctx, index, known);
    if (known) return v;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  switch (index) {
    case LOGPIXELSX:
      return screen ? static_cast<int>(std::lround(screen->logicalDotsPerInchX())) : 96;
    case LOGPIXELSY:
      return screen ? static_cast<int>(std::lround(screen->logicalDotsPerInchY())) : 96;
    case HORZRES:
      return screenRect().width();
    case VERTRES:
      return screenRect().height();
    default:
      return 0;
  }
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
  State& s = state();
  void* h = reinterpret_cast<void*>(s.nextGdi);
  s.nextGdi += 0x10;
  s.brushes[h] = color;
  return static_cast<HBRUSH>(h);
}

DWORD WINAPI GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW:
      return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
      return RGB(0, 0, 0);
    case COLOR_BTNFACE:
      return RGB(240, 240, 240);
    default:
      return RGB(192, 192, 192);
  }
}

HBRUSH WINAPI GetSysColorBrush(int index) {
  if (index < 0 || index > 30) return nullptr;
  State& s = state();
  // The 0x1000 offset keeps these clear of the stock handles: index 5 gives 0x31050. Each call
  // writes the entry again, so a brush removed by DeleteObject comes back under the same handle.
  void* h = reinterpret_cast<void*>(kStockBase + 0x1000 + static_cast<std::uintptr_t>(index) * 0x10);
  s.brushes[h] = GetSysColor(index);
  return static_cast<HBRUSH>(h);
}

COLORREF WINAPI SetTextColor(HDC dc, COLORREF color) {
  DeviceContext* ctx = findDc(dc);
  // All bits set is CLR_INVALID, which no RGB value can equal.
  if (!ctx) return 0xFFFFFFFFu;
  COLORREF old = ctx->textColor;
  ctx->textColor = color;
  return old;
}

COLORREF WINAPI SetBkColor(HDC dc, COLORREF color) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx) return 0xFFFFFFFFu;
  COLORREF old = ctx->bkColor;
  ctx->bkColor = color;
  return old;
}

int WINAPI SetBkMode(HDC dc, int mode) {
  DeviceContext* ctx = findDc(dc);
  if (!ctx) return 0;
  int old = ctx->bkMode;
  ctx->bkMode = mode;
  return old;
}

// Accepts only predefined cursors: no module, and an integer id in place of a name. The handle is
// the id plus a base, so IDC_ARROW (0x7F00) gives 0x1007F00 and nothing has to be freed.
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
  if (instance || !IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HCURSOR>(0x1000000 + reinterpret_cast<std::uintptr_t>(name));
}

HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name) {
  if (instance || !IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // A base different from the cursors' keeps an icon and a cursor with the same 16-bit id apart.
  return reinterpret_cast<HICON>(0x2000000 + reinterpret_cast<std::uintptr_t>(name));
}

}  // extern "C"
