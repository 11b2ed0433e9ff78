/*
 * Loads mapi32 by name, as a client program would, and calls MAPISendMail through the pointer
 * looked up in it. The composer setting names a shell script written by fakeComposer, which saves
 * its arguments to a file that recordedArgs splits again. A test therefore sets the variable,
 * sends, and then checks the returned code, the recorded arguments and, for failures, the error
 * text. Later sends in a test overwrite the same argument file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/kernel32.h"
#include "qv/mail_error.h"
#include "support/scratch_dir.h"
#include "win32/mapi.h"

namespace fs = std::filesystem;

namespace {

class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    lib_ = LoadLibraryA("mapi32");
    ASSERT_NE(lib_, nullptr);
    send_ = reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(GetProcAddress(lib_, "MAPISendMail")));
    ASSERT_NE(send_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so the library may never have
    // been loaded.
    if (lib_) FreeLibrary(lib_);
    ::unsetenv("QV_SETTING_MAIL_COMPOSER");
  }

  // A composer that writes each argument, NUL-terminated, into a file and
  // exits with the given status.
  // `complaint` goes to its error output first.
  std::string fakeComposer(int status, const std::string& complaint = "") {
    // The name carries the status and whether there is a complaint, so compose-3.sh and
    // compose-3-complains.sh can exist side by side in one test. The blank in the folder name
    // forces callers to quote the path in the setting.
    fs::path script =
        dir_ / "composer dir" / ("compose-" + std::to_string(status) + (complaint.empty() ? "" : "-complains") + ".sh");
    fs::create_directories(script.parent_path());
    // The unnamed stream closes at the end of this statement, before the script is made
    // executable. The complaint becomes printf's format inside single quotes, so a backslash and n
    // in it turn into a line break, and it must hold no single quote or percent sign.
    std::ofstream(script) << "#!/bin/sh\n"
                          << (complaint.empty() ? "" : "printf '" + complaint + "' >&2\n")
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << (dir_ / "argv").string()
                          << "\"\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  // Splitting at the terminators keeps empty arguments apart from absent ones: a file of one NUL
  // gives one empty string, while an empty or missing file gives no strings at all.
  std::vector<std::string> recordedArgs() {
    std::ifstream in(dir_ / "argv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    return args;
  }
  // Everything but the note stays zero in the message. The cast is needed because the field is a
  // non-const pointer.
  ULONG send(const char* note, FLAGS flags = MAPI_DIALOG) {
    MapiMessage msg{};
    msg.lpszNoteText = const_cast<char*>(note);
    return send_(0, 0, &msg, flags, 0);
  }

  qvtest::ScratchDir scratch_{"qv-mapi-"};
  // Refers into scratch_, which has to be declared first so that it is constructed first.
  const fs::path& dir_ = scratch_.path();
  HMODULE lib_ = nullptr;
  LPMAPISENDMAIL send_ = nullptr;
};

// A note over one argument's limit is refused as too large, unsent.
TEST_F(SendMailTest, NoteOverTheArgumentLimitIsTooLarge) {
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + fakeComposer(0) + "'").c_str(), 1);
  // Linux limits a single argument to 131072 bytes with 4 KiB pages, counting the closing NUL, so
  // 131071 characters just fit and one more does not.
  const std::string longest(131071, 'x');
  EXPECT_EQ(send((longest + "y").c_str()), static_cast<ULONG>(MAPI_E_TEXT_TOO_LARGE));
  // Must be checked before the next send, which creates the file; its absence shows that the
  // composer never ran.
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  EXPECT_EQ(send(longest.c_str()), static_cast<ULONG>(SUCCESS_SUCCESS));
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{longest});
}

TEST_F(SendMailTest, NoteTextIsOneArgumentAndNoShellSeesIt) {
  std::string composer = fakeComposer(0);
  // Quoted so that the blank in the folder name stays inside the word.
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + composer + "' --body").c_str(), 1);
  // If a shell expanded the note, either touch would create this file, so its absence is checked
  // besides the unchanged text.
  const std::string pwned = (dir_ / "pwned").string();
  const std::string note =
      "01 02 \"quoted\" 'single' $(touch " + pwned + ") `touch " + pwned + "`; rm -rf ~\r\nline 2 * ?\r\n";
  EXPECT_EQ(send(note.c_str()), static_cast<ULONG>(SUCCESS_SUCCESS));
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"--body", note}));
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(SendMailTest, EmptyOrMissingNoteIsAnEmptyArgument) {
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("\"" + fakeComposer(0) + "\"").c_str(), 1);
  EXPECT_EQ(send(""), static_cast<ULONG>(SUCCESS_SUCCESS));
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{""});
  // A null note must still reach the composer as one empty argument, not as a missing one.
  EXPECT_EQ(send(nullptr), static_cast<ULONG>(SUCCESS_SUCCESS));
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{""});
}

// Each failure says why in words, the composer's own last complaint
// included; a success leaves no words behind.
TEST_F(SendMailTest, FailuresAreNotReportedAsSuccessAndSayWhy) {
  auto errorText =
      reinterpret_cast<LPQVMAILERRORTEXT>(reinterpret_cast<void*>(GetProcAddress(lib_, QV_MAIL_ERROR_TEXT_ENTRY)));
  ASSERT_NE(errorText, nullptr);
  auto why = [errorText] {
    // The first call, without a buffer, returns the length not counting the NUL, hence the extra
    // byte in the buffer. The second must return the same length, so an empty text needs a
    // one-byte buffer.
    std::string text(errorText(nullptr, 0), '\0');
    std::vector<char> buffer(text.size() + 1);
    EXPECT_EQ(errorText(buffer.data(), static_cast<ULONG>(buffer.size())), text.size());
    return std::string(buffer.data());
  };
  const std::string missing = (dir_ / "no-such-composer").string();
  const std::string silent = fakeComposer(3);
  // Writes two lines to the error output; the expected text below holds only the second.
  const std::string complaining = fakeComposer(3, "starting\\nxdg-email: no method available for opening mailto\\n");
  // With 300 characters and no line break, this goes past what is quoted: the expected text keeps
  // 200 and adds three dots.
  const std::string chatty = fakeComposer(4, std::string(300, 'w'));
  struct Case {
    std::string composer;
    FLAGS flags;
    ULONG expect;
    std::string why;
  } cases[] = {
      {missing, MAPI_DIALOG, MAPI_E_FAILURE,
       "the mail composer " + missing + " could not be started: No such file or directory"},
      {"qv-no-such-composer-on-path --body", MAPI_DIALOG, MAPI_E_FAILURE,
       "the mail composer qv-no-such-composer-on-path could not be started: No such file or directory"},
      {"", MAPI_DIALOG, MAPI_E_FAILURE, "no mail composer is set (setting mail.composer)"},
      {"'" + silent + "'", MAPI_DIALOG, MAPI_E_FAILURE, "the mail composer " + silent + " ended with status 3"},
      {"'" + complaining + "'", MAPI_DIALOG, MAPI_E_FAILURE,
       "the mail composer " + complaining + " ended with status 3: xdg-email: no method available for opening mailto"},
      {"'" + chatty + "'", MAPI_DIALOG, MAPI_E_FAILURE,
       "the mail composer " + chatty + " ended with status 4: " + std::string(200, 'w') + "..."},
      {"'" + fakeComposer(0) + "'", 0, MAPI_E_NOT_SUPPORTED,
       "mail is only handed to the composer's window, never sent unseen"},
      {"'" + fakeComposer(0) + "'", MAPI_DIALOG, SUCCESS_SUCCESS, ""},
  };
  // Order matters for the last row: it succeeds right after a failure, so its empty text shows
  // that the old reason was cleared. The row before it uses a working composer with flags 0, so
  // the refusal comes from the missing MAPI_DIALOG alone.
  for (const auto& c : cases) {
    ::setenv("QV_SETTING_MAIL_COMPOSER", c.composer.c_str(), 1);
    EXPECT_EQ(send("text", c.flags), c.expect) << c.composer;
    EXPECT_EQ(why(), c.why) << c.composer;
  }
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + fakeComposer(0) + "'").c_str(), 1);
  // The composer set here works, which leaves the null message as the only cause of the error.
  EXPECT_EQ(send_(0, 0, nullptr, MAPI_DIALOG, 0), static_cast<ULONG>(MAPI_E_INVALID_MESSAGE));
}

}  // namespace
