/*
 * Checks the Win32-style string, version, time and local-memory calls, and the qv text helpers,
 * against fixed expected values. The code-page tests go through two local helpers that ask for a
 * length first and then convert into a buffer of exactly that size, so each successful conversion
 * also checks that both calls agree. Error tests mostly clear the last-error value before the
 * call, so that the code they read comes from that call. The version test changes an environment
 * variable of the whole process and unsets it again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qv/latin1.h"
#include "qv/utf8.h"
#include "win32/kernel32.h"

namespace {

// Returns the marker text "<fail>" when the size query gives 0. An empty input ends there too,
// because a length of 0 is refused as an invalid parameter.
std::u16string toWide(UINT cp, const std::string& s, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n == 0) return u"<fail>";
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n), n);
  return out;
}

// usedDefault goes to both the size query and the conversion. It must stay null for CP_UTF8, where
// a non-null pointer makes the call fail.
std::string toNarrow(UINT cp, const std::u16string& s, BOOL* usedDefault = nullptr) {
  int n = WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, usedDefault);
  if (n == 0) return "<fail>";
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, usedDefault), n);
  return out;
}

TEST(CodePages, AnsiIsLatin1ByteForByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::u16string wide = toWide(CP_ACP, all);
  ASSERT_EQ(wide.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(wide[static_cast<size_t>(i)], static_cast<char16_t>(i));
  // Starts as TRUE so that the check for FALSE proves the call wrote it.
  BOOL used = TRUE;
  EXPECT_EQ(toNarrow(CP_ACP, wide, &used), all);
  EXPECT_FALSE(used);

  // Characters beyond Latin-1 become the default character, one per character.
  EXPECT_EQ(toNarrow(CP_ACP, u"a\u20acb\U0001F600c", &used), "a?b?c");
  EXPECT_TRUE(used);
  char out[8];
  // The caller's default character replaces the usual '?'.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20ac", 1, out, 8, "#", nullptr), 1);
  EXPECT_EQ(out[0], '#');
}

TEST(CodePages, Utf8BothWays) {
  // One character of each UTF-8 length: 1 + 2 + 3 + 4 = 10 bytes, which become 5 UTF-16 units
  // because the last one needs a surrogate pair.
  const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::u16string utf16 = u"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(toWide(CP_UTF8, utf8), utf16);
  EXPECT_EQ(toNarrow(CP_UTF8, utf16), utf8);

  // lenient is the result without flags. A bad sequence collapses into one U+FFFD, but a byte that
  // cannot continue it is read afresh: in e2 28 a1 the 28 survives as '(' and the stray a1 gets
  // its own U+FFFD.
  struct Bad {
    std::string in;
    std::u16string lenient;
  } bad[] = {
      {"a\xff", u"a\uFFFD"},        // never a UTF-8 byte
      {"\xc3", u"\uFFFD"},          // cut short
      {"\xc0\xaf", u"\uFFFD"},      // overlong
      {"\xed\xa0\x80", u"\uFFFD"},  // a surrogate
      {"\xe2\x28\xa1", u"\uFFFD(\uFFFD"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(toWide(CP_UTF8, b.in), b.lenient);
    SetLastError(0);
    // With MB_ERR_INVALID_CHARS even the size query must fail, before there is any buffer to write
    // to.
    EXPECT_EQ(
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, b.in.data(), static_cast<int>(b.in.size()), nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  std::u16string lone = u"x";
  // Appended as a number because a u"" literal may not name a surrogate. Unpaired, it comes out as
  // ef bf bd, the UTF-8 form of U+FFFD.
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(toNarrow(CP_UTF8, lone), "x\xef\xbf\xbd");
  // UTF-8 has no default character.
  BOOL used;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePages, LengthsAndBuffers) {
  // -1 takes the terminator along.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  WCHAR w[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 4), 4);
  EXPECT_EQ(std::u16string(w), u"abc");
  SetLastError(0);
  // Three units hold the letters but not the terminator, so the call reports failure instead of a
  // shortened success.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char n[3] = {'x', 'x', 'x'};
  // Each character takes two bytes, so 4 are needed and 3 are offered; room for the first one
  // alone does not count as success.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9\u00e9", 2, n, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Each row breaks one argument while the output buffer stays valid. Of the negative lengths only
  // -1 has a meaning, so -2 and -5 are refused.
  struct {
    UINT cp;
    const char* s;
    int len;
  } invalid[] = {{CP_ACP, nullptr, 3}, {CP_ACP, "abc", 0}, {CP_ACP, "abc", -2}, {1252, "abc", 3}, {CP_UTF8, "abc", -5}};
  for (const auto& c : invalid) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, 0, c.s, c.len, w, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Strings, LengthCopyCompare) {
  EXPECT_EQ(lstrlenW(u"printer"), 7);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenA("ab"), 2);
  WCHAR buf[5];
  // Filled with a non-zero unit so that a terminator found later must have been written by the
  // copy.
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The count includes the terminator: 5 leaves room for four letters, hence "prin".
  EXPECT_EQ(lstrcpynW(buf, u"printer", 5), buf);
  EXPECT_EQ(std::u16string(buf), u"prin");
  lstrcpynW(buf, u"ab", 5);
  EXPECT_EQ(std::u16string(buf), u"ab");
  buf[0] = u'#';
  lstrcpynW(buf, u"ab", 0);  // nothing may be written
  EXPECT_EQ(buf[0], u'#');
  char a[3];
  lstrcpynA(a, "xyz", 3);
  EXPECT_STREQ(a, "xy");

  EXPECT_EQ(lstrcmpiW(u"HKEY_LOCAL_MACHINE\\Qav", u"hkey_local_machine\\QAV"), 0);
  // Case folding has to reach accented Latin-1 letters, not just A to Z.
  EXPECT_EQ(lstrcmpiW(u"\u00c9T\u00c9", u"\u00e9t\u00e9"), 0);
  // Shows that case is folded before ordering: by raw value 'a' (0x61) would sort after 'A'
  // (0x41), whereas here the shorter string comes first.
  EXPECT_LT(lstrcmpiW(u"abc", u"ABCD"), 0);
  EXPECT_GT(lstrcmpiW(u"b", u"A"), 0);
  EXPECT_EQ(lstrcmpiA("Halt", "HALT"), 0);
  EXPECT_NE(lstrcmpW(u"a", u"A"), 0);
}

TEST(Version, FollowsTheSetting) {
  struct Case {
    const char* setting;
    DWORD major, minor, platform;
  } cases[] = {
      {nullptr, 6, 1, VER_PLATFORM_WIN32_NT},
      {"nt6", 6, 1, VER_PLATFORM_WIN32_NT},
      {"NT5", 5, 1, VER_PLATFORM_WIN32_NT},
      {"win9x", 4, 10, VER_PLATFORM_WIN32_WINDOWS},
  };
  // The setting changes between calls in one process, so each call must see the current value. A
  // null setting means the variable is absent, which gives 6.1, and "NT5" shows that capitals are
  // accepted.
  for (const auto& c : cases) {
    if (c.setting)
      ::setenv("QV_SETTING_WINDOWS_VERSION", c.setting, 1);
    else
      ::unsetenv("QV_SETTING_WINDOWS_VERSION");
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, c.major);
    EXPECT_EQ(v.dwMinorVersion, c.minor);
    EXPECT_EQ(v.dwPlatformId, c.platform);
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // The extended structure travels through a pointer to the basic one; the size field set above
    // tells the call that the extra members, such as wProductType, are there to fill.
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, c.major);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  }
  ::unsetenv("QV_SETTING_WINDOWS_VERSION");
  OSVERSIONINFOA small{};
  // Too small for either structure, so the call must refuse it.
  small.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExA(&small));
  EXPECT_FALSE(GetVersionExA(nullptr));
}

TEST(Time, TicksAndIdentity) {
  DWORD t0 = GetTickCount();
  Sleep(20);
  // Unsigned subtraction stays correct even if the counter wraps between the readings. The bound
  // is below the 20 ms slept to allow for coarse ticks.
  EXPECT_GE(GetTickCount() - t0, 15u);
  EXPECT_GE(GetTickCount64(), static_cast<ULONGLONG>(GetTickCount()));
  EXPECT_NE(GetCurrentThreadId(), 0u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
}

TEST(LocalMemory, ZeroedBlocksAndBadFrees) {
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(LocalSize(p), 64u);
  // LocalFree returns null on success and hands the pointer back on failure, as the stack address
  // below shows.
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  int stackVar = 0;
  EXPECT_EQ(LocalFree(&stackVar), &stackVar);
  EXPECT_EQ(LocalAlloc(0x8000, 4), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Latin1, WidenAndNarrowRoundTripEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::u16string wide = qv::widen(all);
  ASSERT_EQ(wide.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(wide[static_cast<size_t>(i)], static_cast<char16_t>(i));
  bool lossy = false;
  EXPECT_EQ(qv::narrow(wide, &lossy), all);
  EXPECT_FALSE(lossy);
  // The same as the ANSI code page.
  EXPECT_EQ(wide, toWide(CP_ACP, all));
}

TEST(Latin1, NarrowMarksWhatDoesNotFit) {
  bool lossy = false;
  // Narrowing works per UTF-16 unit, so the surrogate pair gives two '?', where the code-page call
  // above gives one for the whole character.
  EXPECT_EQ(qv::narrow(u"a\u0100b\U0001F600", &lossy), "a?b??");
  EXPECT_TRUE(lossy);
  EXPECT_EQ(qv::narrow(u"\u00e9t\u00e9"), "\xe9t\xe9");
  EXPECT_EQ(qv::narrow(u""), "");
  EXPECT_EQ(qv::widen(""), u"");
}

// Whatever the bytes, the shown text is one line that keeps every byte:
// text as it is, the rest as \xNN.
TEST(ShownText, EveryByteIsKeptAndNoneBreaksALine) {
  using namespace std::string_literals;
  // The s suffix keeps an embedded zero byte, at which a plain literal would end. Valid UTF-8
  // letters stay readable, but line breaks such as U+0085 and U+2028 and direction marks such as
  // U+202E are escaped byte by byte although they are well formed. A backslash is doubled, so
  // input that already looks like an escape stays distinct.
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"alice@good.example\0.evil.example"s, "alice@good.example\\x00.evil.example"},
      {"evil\r\n SubjectName= forged", "evil\\x0d\\x0a SubjectName= forged"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"bad\xff.example", "bad\\xff.example"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 rlo\xe2\x80\xae", "nel\\xc2\\x85 ls\\xe2\\x80\\xa8 rlo\\xe2\\x80\\xae"},
      {"overlong\xc0\xaf cut\xe2\x82", "overlong\\xc0\\xaf cut\\xe2\\x82"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"alm\xd8\x9c lrm\xe2\x80\x8e", "alm\\xd8\\x9c lrm\\xe2\\x80\\x8e"},
      {"back\\slash", "back\\\\slash"},
      {"a\\x0d\\x0ab", "a\\\\x0d\\\\x0ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = qv::shownText(c.bytes);
    EXPECT_EQ(shown, c.shown);
    bool bad = false;
    // Only the flag matters here: the shown text must be valid UTF-8 even when the input bytes
    // were not.
    qv::utf8ToUtf16(shown, &bad);
    EXPECT_FALSE(bad) << c.shown;
  }
  // The text of an escape and the byte it stands for show apart.
  EXPECT_NE(qv::shownText("a\\x0d\\x0ab"), qv::shownText("a\r\nb"));
  EXPECT_NE(qv::shownText("\\xff"), qv::shownText("\xff"));
}

// A seven-bit string type's bytes: what is not ASCII is a byte, not a
// character, even where it would read as UTF-8.
TEST(ShownText, SevenBitBytesAboveAsciiAreBytes) {
  using namespace std::string_literals;
  // The bytes c3 a9 stay a letter under shownText but become \xc3\xa9 here. Control bytes and
  // backslashes are treated alike in both.
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"p\xd0\xb0ypal.example", "p\\xd0\\xb0ypal.example"},
      {"caf\xc3\xa9\xff", "caf\\xc3\\xa9\\xff"},
      {"a\0b\r\n\\"s, "a\\x00b\\x0d\\x0a\\\\"},
      {"plain.example", "plain.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::shownAscii(c.bytes), c.shown);
}

}  // namespace
