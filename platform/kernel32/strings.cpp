/*
 * Converts text between Latin-1, UTF-8 and UTF-16, renders bytes as single-line text with hex
 * escapes, and implements the Win32 conversion, length, copy and compare calls. The ANSI code
 * pages are treated as Latin-1, where a byte and its code unit have the same value. The converters
 * substitute for what they cannot represent and can raise an optional flag; the UTF-8 branches of
 * the Win32 calls turn that flag into an error only if the caller asked for it. Both conversion
 * calls build the whole result first and share one size-checking copy, so a buffer that is too
 * small is left untouched.
 */
#include <climits>
#include <cstring>

#include "internal.h"
#include "qv/latin1.h"

namespace qv {

std::u16string widen(std::string_view narrowText) {
  std::u16string out;
  out.reserve(narrowText.size());
  // The step through unsigned char matters where char is signed: 0xE9 would otherwise widen to
  // 0xFFE9.
  for (char c : narrowText) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// The flag is only ever set to true, so the caller has to clear it first. Each unit above 0xFF
// gives one '?', hence two for a surrogate pair.
std::string narrow(std::u16string_view wideText, bool* lossy) {
  std::string out;
  out.reserve(wideText.size());
  for (char16_t c : wideText) {
    if (c > 0xFF) {
      if (lossy) *lossy = true;
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// One UTF-8 sequence at `i`: its code point and length; false, with `used`
// the bytes that belong to no character, for an ill-formed one.
bool readUtf8(std::string_view s, size_t i, char32_t& cp, size_t& used) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // Even a failure consumes at least one byte, which keeps the callers' loops moving forward.
  used = 1;
  if (c < 0x80) {
    cp = c;
    return true;
  }
  size_t len = 0;
  // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  }
  // A stray continuation byte or a lead of F8 and above leaves len at 0. A sequence cut off by the
  // end of the input also fails here, with one byte used.
  if (len == 0 || i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3F);
    // Counts the bytes accepted so far, so a bad follower is read again as a new start: E2 82 41
    // fails with two bytes used, and 41 is then decoded as 'A'.
    used = k + 1;
  }
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Characters that end, break or reorder a line: C0 and C1 controls, DEL,
// the line and paragraph separators and the bidirectional controls (the
// Arabic letter mark among them).
bool breaksLine(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

void appendHexByte(std::string& out, unsigned char b) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 15];
}

}  // namespace

// Each ill-formed stretch reported by readUtf8 becomes one U+FFFD and decoding goes on after it.
// The flag is set but never cleared here.
std::u16string utf8ToUtf16(std::string_view s, bool* bad) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t used = 0;
    if (!readUtf8(s, i, cp, used)) {
      if (bad) *bad = true;
      out += u'\uFFFD';
      i += used;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += used;
  }
  return out;
}

// Well-formed text passes through, while ill-formed bytes and line-breaking characters are written
// byte by byte in hex: a newline gives \x0a, U+2028 gives \xe2\x80\xa8. Backslashes are doubled,
// so an escape can be told from the same characters in the input.
std::string shownText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    size_t used = 0;
    const bool text = readUtf8(bytes, i, cp, used) && !breaksLine(cp);
    if (text && cp == '\\') {
      out += "\\\\";
    } else if (text) {
      out.append(bytes.substr(i, used));
    } else {
      for (size_t k = 0; k < used; ++k) appendHexByte(out, static_cast<unsigned char>(bytes[i + k]));
    }
    i += used;
  }
  return out;
}

// Stricter than shownText: bytes from 0x80 up are escaped even in well-formed UTF-8, so the output
// is pure ASCII. Going byte by byte is enough because the ASCII ones are complete characters for
// shownText.
std::string shownAscii(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80)
      out += shownText(bytes.substr(i, 1));
    else
      appendHexByte(out, b);
  }
  return out;
}

std::string shownByte(unsigned char b) {
  std::string out;
  appendHexByte(out, b);
  return out;
}

// Inverse of utf8ToUtf16 for well-formed input. A surrogate without its partner becomes U+FFFD and
// sets the flag, which is never cleared here.
std::string utf16ToUtf8(std::u16string_view s, bool* bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra increment skips the low
      // half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (bad) *bad = true;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Six payload bits go into each continuation byte: U+00E9 splits into 3 and 0x29, giving C3
      // A9.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace qv

namespace qv::k32 {

// A null pointer reads as empty text, which is how the compare calls below accept null.
std::string_view view(LPCSTR s) { return s ? std::string_view(s) : std::string_view(); }

std::u16string_view view(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

std::u16string latin1ToUtf16(std::string_view s) { return qv::widen(s); }

}  // namespace qv::k32

namespace {

using namespace qv::k32;

bool isAnsi(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP; }

// Copies the result into the caller's buffer following the size-query rule:
// a size of 0 asks for the length.
template <typename Str, typename Ch>
int deliver(const Str& out, Ch* dst, int dstLen) {
  // The result is an int, so a longer text could not be reported.
  if (out.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  int len = static_cast<int>(out.size());
  // Answered before dst is touched, so a size query may pass a null buffer.
  if (dstLen == 0) return len;
  if (len > dstLen) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No terminator is added; the output ends in NUL only if the converted input did.
  std::memcpy(dst, out.data(), out.size() * sizeof(Ch));
  return len;
}

}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  // A length of -1 is the only negative one accepted. Source and destination must not be the same
  // pointer, unless this is a size query.
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) ||
      (cchWideChar > 0 && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted too: "abc" gives 4. An explicit length is
  // taken as is, embedded NULs included.
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  std::string_view in(lpMultiByteStr, n);
  std::u16string out;
  if (isAnsi(CodePage)) {
    if (dwFlags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    out = latin1ToUtf16(in);
  } else if (CodePage == CP_UTF8) {
    if (dwFlags & ~MB_ERR_INVALID_CHARS) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    bool bad = false;
    out = utf8ToUtf16(in, &bad);
    // Without the flag, ill-formed input still succeeds, with U+FFFD in its place.
    if (bad && (dwFlags & MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return deliver(out, lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) ||
      (cbMultiByte > 0 && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n =
      cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  std::u16string_view in(lpWideCharStr, n);
  std::string out;
  if (isAnsi(CodePage)) {
    if (dwFlags & ~(WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    // Only the first byte of the caller's default is used.
    char def = lpDefaultChar ? *lpDefaultChar : '?';
    bool used = false;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      char16_t c = in[i];
      if (c <= 0xFF) {
        out += static_cast<char>(c);
        continue;
      }
      // A surrogate pair is one character and gets one replacement.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) ++i;
      out += def;
      used = true;
    }
    // Written before the size check, so it is also filled in by a size query or when the buffer
    // turns out too small.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = used ? TRUE : FALSE;
  } else if (CodePage == CP_UTF8) {
    // The default-character arguments belong to the ANSI branch alone; for UTF-8 either one being
    // non-null is an error.
    if (lpDefaultChar || lpUsedDefaultChar) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (dwFlags & ~WC_ERR_INVALID_CHARS) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    bool bad = false;
    out = utf16ToUtf8(in, &bad);
    if (bad && (dwFlags & WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return deliver(out, lpMultiByteStr, cbMultiByte);
}

int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(std::char_traits<char16_t>::length(s)) : 0; }

// n counts the terminator: with n = 4, "hello" is stored as "hel". When dst is non-null and n
// positive the result is terminated, and a null src gives an empty string.
LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int n) {
  if (!dst || n <= 0) return dst;
  int i = 0;
  if (src)
    for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int n) {
  if (!dst || n <= 0) return dst;
  int i = 0;
  if (src)
    for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

// Compares code unit values without any locale rules, and reduces the result to -1, 0 or 1.
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
  std::u16string_view x = view(a), y = view(b);
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {
// Folds to upper case by value: 0xE9 becomes 0xC9. Units outside ASCII and Latin-1 are unchanged,
// so their case still counts in comparisons.
char16_t foldW(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // Latin-1 small letters, except the division sign and y with diaeresis.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}
}  // namespace

int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  std::u16string_view x = view(a), y = view(b);
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t p = foldW(x[i]), q = foldW(y[i]);
    // The first differing pair decides, ordered by folded value; if there is none, the shorter
    // text sorts first, so "AB" comes before "abc".
    if (p != q) return p < q ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  // Widening first lets both versions share one folding rule and compares bytes above 0x7F as
  // unsigned values.
  std::u16string x = latin1ToUtf16(view(a)), y = latin1ToUtf16(view(b));
  return lstrcmpiW(x.c_str(), y.c_str());
}

}  // extern "C"
