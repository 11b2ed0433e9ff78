/*
 * Checks the per-thread last error and the text FormatMessage builds from its three sources:
 * system messages, a template string from the caller, and the message table of a module loaded as
 * a data file. The tests pair each returned length or zero with the buffer contents and the
 * GetLastError value that go with it. The Catalogue fixture covers the module source by writing
 * catalogue text to a scratch directory, loading it and reading messages back as UTF-8. Two
 * settings outlive a single call, the registered table reader and the user language variable, so
 * the tests that change them also put them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/kobject.h"
#include "support/scratch_dir.h"
#include "win32/kernel32.h"

namespace {

TEST(LastError, OnePerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts as something other than ERROR_SUCCESS, so the check below passes only if the thread
  // really ran and stored its own value.
  DWORD seenInThread = 1;
  // The temporary thread is joined within this statement, so both values can be read afterwards
  // without a race.
  std::jthread([&] {
    seenInThread = GetLastError();
    SetLastError(ERROR_GEN_FAILURE);
  }).join();
  EXPECT_EQ(seenInThread, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Returns the text by its reported length, or "<fail N>" with the last error. A caller can tell
// the two apart by the leading '<'.
std::string systemText(DWORD code, DWORD flags = 0) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, code, 0, buf, sizeof buf, nullptr);
  return n ? std::string(buf, n) : std::string("<fail ") + std::to_string(GetLastError()) + ">";
}

TEST(Messages, SystemTextsEndWithALineBreak) {
  // A braced list in a range-for needs one element type, hence the cast of WAIT_TIMEOUT to match
  // the other constants.
  for (DWORD code :
       {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_GEN_FAILURE,
        ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
        ERROR_ALREADY_EXISTS, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_NOT_OWNER, ERROR_MR_MID_NOT_FOUND,
        static_cast<long>(WAIT_TIMEOUT), ERROR_BADKEY, ERROR_KEY_DELETED, ERROR_INVALID_PRINTER_NAME}) {
    std::string t = systemText(static_cast<DWORD>(code));
    // Must be fatal: with fewer than two characters, size() - 2 below would wrap around and substr
    // would throw.
    ASSERT_GT(t.size(), 3u) << code;
    EXPECT_NE(t[0], '<') << code << " " << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n") << code;
  }
  EXPECT_EQ(systemText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\r\n");
}

TEST(Messages, UnknownCodeFails) {
  char buf[64] = "untouched";
  // Clears the last error so that the value checked below can only come from the failing call.
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7654321, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_STREQ(buf, "untouched");
}

TEST(Messages, AllocatedBufferIsFreedWithLocalFree) {
  LPWSTR text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer that receives the
  // allocation, hence the cast. The size argument is then a minimum, and 0 asks for none.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"Access is denied.\r\n");
  // 17 characters of text plus CR LF; the terminator is not counted. LocalSize counts bytes, so
  // the block must hold at least (19 + 1) * 2 = 40.
  EXPECT_EQ(n, 19u);
  EXPECT_GE(LocalSize(text), (n + 1) * sizeof(WCHAR));
  // LocalFree returns null on success and hands the handle back on failure.
  EXPECT_EQ(LocalFree(text), nullptr);
  // A second free is refused, not a heap corruption.
  EXPECT_EQ(LocalFree(text), text);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Messages, SmallBufferFailsWithoutWriting) {
  char buf[8] = "abcdefg";
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(buf, "abcdefg");
  // Exactly the text and its terminator fits.
  char exact[20];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, exact, 20, nullptr), 19u);
  // The same 19 characters with room for 19 fail, because the terminator needs the twentieth
  // place.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, exact, 19, nullptr), 0u);
}

TEST(Messages, MaxWidthDropsSoftLineBreaks) {
  // Under the width mask the line break that ends the system text turns into a single space.
  EXPECT_EQ(systemText(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_MAX_WIDTH_MASK), "Access is denied. ");
  char buf[128];
  const char* tmpl = "one two three four five%nsix";
  // The low byte of the flags is the line width, here 9. "one two" is 7 wide and " three" would
  // make it 13, so the line breaks; "three four" would be 10, so it breaks again; "four five" is
  // exactly 9 and fits. The %n is a hard break and stays whatever the width.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | 9, tmpl, 0, 0, buf, sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "one two\r\nthree\r\nfour five\r\nsix");
}

// Without ARGUMENT_ARRAY the last parameter is a va_list pointer, so this wrapper turns real
// variadic arguments into one. The call consumes the list, which is only ended afterwards.
DWORD formatV(char* buf, DWORD size, const char* tmpl, ...) {
  va_list ap;
  va_start(ap, tmpl);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, tmpl, 0, 0, buf, size, &ap);
  va_end(ap);
  return n;
}

TEST(Messages, InsertsFromArrayAndVaList) {
  struct Case {
    const char* tmpl;
    // Pointer-sized slots, so that one array can carry both string pointers and numbers. Slots the
    // template does not use are zero.
    DWORD_PTR args[3];
    const char* expect;
  } cases[] = {
      {"%1 has %2!d! items%n", {reinterpret_cast<DWORD_PTR>("box"), 5, 0}, "box has 5 items\r\n"},
      {"%2 before %1", {reinterpret_cast<DWORD_PTR>("a"), reinterpret_cast<DWORD_PTR>("b"), 0}, "b before a"},
      {"[%1!5s!][%1!-5s!][%2!04X!]", {reinterpret_cast<DWORD_PTR>("ab"), 0xBEEF, 0}, "[   ab][ab   ][BEEF]"},
      {"%1!u! %1!x!", {0xFFFFFFFFu, 0, 0}, "4294967295 ffffffff"},
      {"100%% sure%0 never shown", {0, 0, 0}, "100% sure"},
      {"tab%tand%rcr %. %!", {0, 0, 0}, "tab\tand\rcr . !"},
      // The second use would take the number for a pointer: it stays a number.
      {"%1!d! %1", {42, 0, 0}, "42 42"},
  };
  for (const auto& c : cases) {
    char buf[128] = {};
    // ARGUMENT_ARRAY makes the call treat the last parameter as an array of DWORD_PTR, despite its
    // va_list type. The const_cast is needed only because the cases are iterated as const.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, c.tmpl, 0, 0, buf, sizeof buf,
                             reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(c.args)));
    EXPECT_EQ(std::string(buf, n), c.expect) << c.tmpl;
  }
  char buf[128];
  DWORD n = formatV(buf, sizeof buf, "%1: %2!lu! of %3!s!", "job", 7u, "card");
  EXPECT_EQ(std::string(buf, n), "job: 7 of card");
  // 12345678901234 does not fit in 32 bits, so the number comes out right only if the insert reads
  // a full 64-bit argument. The "x" after it shows that the list then stands at the next argument.
  n = formatV(buf, sizeof buf, "%1!I64u!-%2", 12345678901234ull, "x");
  EXPECT_EQ(std::string(buf, n), "12345678901234-x");
}

TEST(Messages, WideInsertsAndStringArguments) {
  WCHAR buf[64];
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"w\u00e9de"), reinterpret_cast<DWORD_PTR>("narrow")};
  // In the wide call a plain %1 is a UTF-16 string, while !S! and !hs! both take a narrow one. The
  // size 64 counts characters, not bytes.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1 %2!S! %2!hs!", 0, 0, buf,
                           64, reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::u16string(buf, n), u"w\u00e9de narrow narrow");
}

TEST(Messages, InsertsIgnoredOrMissing) {
  char buf[64];
  // Placeholders are copied through unchanged, including the !d! format, so a null argument
  // pointer is fine here.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, "%1 stays %2!d!", 0, 0, buf,
                           sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "%1 stays %2!d!");
  struct {
    const char* tmpl;
  } bad[] = {{"%1 needs arguments"}, {"%1!d no end"}, {"%1!q! unknown"}, {"%1!*d! star"}};
  for (const auto& b : bad) {
    SetLastError(0);
    DWORD_PTR args[] = {1};
    // Only the first template runs without arguments. The others get a valid array, so their
    // refusal must come from the format between the exclamation marks: unterminated, of unknown
    // type, or with a star width.
    bool needsArgs = std::string(b.tmpl).find("needs") != std::string::npos;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | (needsArgs ? 0 : FORMAT_MESSAGE_ARGUMENT_ARRAY), b.tmpl, 0, 0,
                             buf, sizeof buf, needsArgs ? nullptr : reinterpret_cast<va_list*>(args)),
              0u)
        << b.tmpl;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << b.tmpl;
  }
  // No source flag is given at all, which is an invalid parameter and not a missing message.
  EXPECT_EQ(FormatMessageA(0, nullptr, 2, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Messages, OddTemplatesNeverReadOutside) {
  // Insert numbers have at most two digits, so 99 slots cover each one a template can name. "%100"
  // therefore reads as insert 10 followed by a literal 0, giving "s0".
  DWORD_PTR args[99];
  for (auto& a : args) a = reinterpret_cast<DWORD_PTR>("s");
  struct Case {
    const char* tmpl;
    const char* expect;  // nullptr: refused
  } cases[] = {
      {"%", "%"},
      {"50%", "50%"},
      {"%100", "s0"},
      {"%99", "s"},
      {"%1!", nullptr},
      {"%1!!", nullptr},
      {"%1!s", nullptr},
      {"%1!.3s!", "s"},
      {"%1!99999999999s!", nullptr},
      {"%z%Z", "zZ"},
      {"a\r\nb\nc", "a\r\nb\r\nc"},  // soft line breaks kept as CR LF
  };
  for (const auto& c : cases) {
    char buf[64] = {};
    SetLastError(0);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, c.tmpl, 0, 0, buf, sizeof buf,
                             reinterpret_cast<va_list*>(args));
    // A lone or trailing percent sign is kept as text, but an opened format that is empty,
    // unclosed or has an overflowing width makes the whole call fail.
    if (c.expect) {
      EXPECT_EQ(std::string(buf, n), c.expect) << c.tmpl;
    } else {
      EXPECT_EQ(n, 0u) << c.tmpl;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.tmpl;
    }
  }
}

// Stands in for a module's message table: it knows one id in one file. Returning false means no
// such message, which the caller sees as ERROR_MR_MID_NOT_FOUND. The text it returns still holds
// inserts, which FormatMessage expands afterwards.
bool testReader(const std::string& file, DWORD id, DWORD, std::u16string& text) {
  if (file.find("messages.bin") == std::string::npos || id != 0x40000391) return false;
  text = u"Cover open on %1.%n";
  return true;
}

TEST(Messages, FromModuleUsesTheRegisteredReader) {
  const qvtest::ScratchDir dir("qv-msg-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::string file = (dir.path() / "messages.bin").string();
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the file is loaded.
  std::ofstream(file) << "not a library";

  HMODULE lib = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(qv::kobj::moduleFilePath(lib), file);
  char buf[64];
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("P1")};

  // No reader of its own: the file is no message catalogue, so it has no
  // message table.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, lib, 0x40000391, 0, buf,
                           sizeof buf, reinterpret_cast<va_list*>(args)),
            0u);
  // A module without any message table gives a different error from a table that lacks the id,
  // which is checked further down.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));

  qv::kobj::setMessageTableReader(testReader);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, lib, 0x40000391, 0, buf,
                           sizeof buf, reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::string(buf, n), "Cover open on P1.\r\n");
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, lib, 5, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // With FROM_SYSTEM as well, the system texts are the fallback.
  n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, lib, 5, 0, buf, sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "Access is denied.\r\n");
  // Unregisters the reader, so that later tests get the built-in catalogue reading and not this
  // function.
  qv::kobj::setMessageTableReader(nullptr);

  EXPECT_TRUE(FreeLibrary(lib));
}

// Message catalogues: the message tables of data-file modules.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test writes to an unusable
    // directory.
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    dir_ = scratch_.path();
    ::unsetenv("QV_SETTING_USER_LANGUAGE_ID");
  }
  void TearDown() override { ::unsetenv("QV_SETTING_USER_LANGUAGE_ID"); }
  // Writes a catalogue and loads it as a data file.
  HMODULE load(const std::string& text, const char* name = "videri.dll") {
    const std::string file = (dir_ / name).string();
    // Binary mode keeps CR, LF and NUL bytes exactly as the test gives them. The stream closes
    // here, before the load.
    std::ofstream(file, std::ios::binary) << text;
    HMODULE module = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Not an ASSERT, since those return without a value and this function has to return the
    // handle.
    EXPECT_NE(module, nullptr);
    return module;
  }
  // The message as UTF-8 from the wide call, or "<fail N>".
  static std::string message(HMODULE module, DWORD id, DWORD language = 0, const char16_t* insert = u"P1") {
    char16_t buf[64];
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert)};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, language,
                                   reinterpret_cast<LPWSTR>(buf), 64, reinterpret_cast<va_list*>(args));
    if (n == 0) return "<fail " + std::to_string(GetLastError()) + ">";
    std::string out;
    for (DWORD i = 0; i < n; ++i) {
      const char16_t c = buf[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Two-byte UTF-8, enough for characters up to U+07FF. For U+00F6, 0xF6 >> 6 is 3, giving
        // 0xC3, and the low six bits 0x36 give 0xB6.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  qvtest::ScratchDir scratch_{"qv-cat-"};
  std::filesystem::path dir_;
};

// Each entry is an id, a language and a text, with numbers in decimal or hex: 1031 is 0x0407 and
// 1033 is 0x0409. One blank after the language is a separator and further ones belong to the text,
// as message 10020 shows, while a CR at the line end is dropped. The last literal is split because
// the hex escape \x9f would otherwise swallow the following "e".
const char kTexts[] =
    "# Texts of the tests\n"
    "\n"
    "qv-message-catalogue 1\n"
    "# both languages\n"
    "1 0x0409 Cover open on %1.\n"
    "1 0x0407 Abdeckung offen an %1.\r\n"
    "# German only\n"
    "  0x2\t  1031 Nur deutsch\n"
    "# neutral and English\n"
    "3 0 Neutral text%nsecond line\n"
    "3 1033 English text\n"
    "10020 0  from the rear feeder \n"
    "0xC00002FB 0x409 Gr\xc3\xb6\xc3\x9f"
    "e %1!s! and %%1\n";

// With language 0, the user's language comes first, then neutral, then US English, then whatever
// exists: message 3 has no German text and yields the neutral one although English is present. A
// nonzero language must match exactly, or the call fails with 1815.
TEST_F(Catalogue, PicksTheLanguage) {
  HMODULE module = load(kTexts);
  struct Case {
    const char* user;  // user.language_id, nullptr for the default (US English)
    DWORD id, language;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, 1, 0, "Cover open on P1."},
      {"1031", 1, 0, "Abdeckung offen an P1."},
      {"1036", 1, 0, "Cover open on P1."},  // no French: US English
      {"1036", 2, 0, "Nur deutsch"},        // nothing better: what there is
      {"1031", 3, 0, "Neutral text\r\nsecond line"},
      {nullptr, 1, 0x0407, "Abdeckung offen an P1."},
      {"1031", 1, 0x0409, "Cover open on P1."},
      {nullptr, 2, 0x0409, "<fail 1815>"},  // a language asked for by name or nothing
      {nullptr, 4, 0, "<fail 317>"},        // no such message
      {nullptr, 10020, 0, " from the rear feeder "},
      {nullptr, 0xC00002FB, 0,
       "Gr\xc3\xb6\xc3\x9f"
       "e P1 and %1"},
  };
  for (const Case& c : cases) {
    // The module is loaded once while the variable changes per case, so the language has to be
    // looked up at the time of the call.
    if (c.user)
      ::setenv("QV_SETTING_USER_LANGUAGE_ID", c.user, 1);
    else
      ::unsetenv("QV_SETTING_USER_LANGUAGE_ID");
    EXPECT_EQ(message(module, c.id, c.language), c.expected)
        << c.id << " " << c.language << " " << (c.user ? c.user : "");
  }
  // The narrow call gives the same text in 8 bits.
  char narrow[64];
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("P1")};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 0xC00002FB, 0,
                                 narrow, sizeof narrow, reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::string(narrow, n),
            "Gr\xf6\xdf"
            "e P1 and %1");
  // Bounded: a text that does not fit the buffer is not written.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 1, 0, narrow, 10,
                           reinterpret_cast<va_list*>(args)),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Catalogue, RefusesWhatIsNoCatalogue) {
  // A valid start with message 1 in it. Most cases append one bad line and still ask for message
  // 1, so they show that a single bad line refuses the whole catalogue.
  const std::string head = "qv-message-catalogue 1\n1 0x409 Fine\n";
  struct Case {
    const char* what;
    std::string text;
    DWORD error;
  };
  // Without the exact signature line the file has no message table; past it, any defect is a bad
  // format. "1 1033 Again" is a duplicate because 1033 equals 0x409. The NUL case passes its
  // length, 12, since a plain literal would end at the NUL. The oversized case is one long comment
  // line, so only its size can be at fault.
  const std::vector<Case> cases = {
      {"no signature", "1 0x409 Text\n", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"another version", "qv-message-catalogue 2\n1 0x409 Text\n", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"empty file", "", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"id not a number", head + "12x 0x409 Text\n", ERROR_BAD_FORMAT},
      {"id past 32 bits", head + "0x100000000 0x409 Text\n", ERROR_BAD_FORMAT},
      {"language past 16 bits", head + "2 0x10000 Text\n", ERROR_BAD_FORMAT},
      {"negative id", head + "-2 0x409 Text\n", ERROR_BAD_FORMAT},
      {"no text", head + "2 0x409\n", ERROR_BAD_FORMAT},
      {"no language", head + "2\n", ERROR_BAD_FORMAT},
      {"twice the same", head + "1 1033 Again\n", ERROR_BAD_FORMAT},
      {"a NUL in the text", head + std::string("2 0x409 a\0b\n", 12), ERROR_BAD_FORMAT},
      {"not UTF-8",
       head + "2 0x409 Gr\xf6\xdf"
              "e\n",
       ERROR_BAD_FORMAT},
      {"too large", head + std::string(1 << 20, '#'), ERROR_BAD_FORMAT},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file name, bad1.dll onwards, so that no case rewrites a file that an
    // earlier one loaded.
    HMODULE module = load(c.text, ("bad" + std::to_string(++n) + ".dll").c_str());
    EXPECT_EQ(message(module, 1), "<fail " + std::to_string(c.error) + ">") << c.what;
    FreeLibrary(module);
  }
}

}  // namespace
