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
#include "win32/mapi.h"

namespace fs = std::filesystem;

namespace {

class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-mapi-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    lib_ = LoadLibraryA("mapi32");
    ASSERT_NE(lib_, nullptr);
    send_ = reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(GetProcAddress(lib_, "MAPISendMail")));
    ASSERT_NE(send_, nullptr);
  }
  void TearDown() override {
    if (lib_) FreeLibrary(lib_);
    ::unsetenv("QV_SETTING_MAIL_COMPOSER");
    fs::remove_all(dir_);
  }

  // A composer that writes each argument, NUL-terminated, into a file and
  // exits with the given status.
  std::string fakeComposer(int status) {
    fs::path script = dir_ / "composer dir" / ("compose-" + std::to_string(status) + ".sh");
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << (dir_ / "argv").string()
                          << "\"\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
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
  ULONG send(const char* note, FLAGS flags = MAPI_DIALOG) {
    MapiMessage msg{};
    msg.lpszNoteText = const_cast<char*>(note);
    return send_(0, 0, &msg, flags, 0);
  }

  fs::path dir_;
  HMODULE lib_ = nullptr;
  LPMAPISENDMAIL send_ = nullptr;
};

// A note over one argument's limit is refused as too large, unsent.
TEST_F(SendMailTest, NoteOverTheArgumentLimitIsTooLarge) {
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + fakeComposer(0) + "'").c_str(), 1);
  const std::string longest(131071, 'x');
  EXPECT_EQ(send((longest + "y").c_str()), static_cast<ULONG>(MAPI_E_TEXT_TOO_LARGE));
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  EXPECT_EQ(send(longest.c_str()), static_cast<ULONG>(SUCCESS_SUCCESS));
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{longest});
}

TEST_F(SendMailTest, NoteTextIsOneArgumentAndNoShellSeesIt) {
  std::string composer = fakeComposer(0);
  // Quoted so that the blank in the folder name stays inside the word.
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + composer + "' --body").c_str(), 1);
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
  EXPECT_EQ(send(nullptr), static_cast<ULONG>(SUCCESS_SUCCESS));
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{""});
}

TEST_F(SendMailTest, FailuresAreNotReportedAsSuccess) {
  struct Case {
    std::string composer;
    FLAGS flags;
    ULONG expect;
  } cases[] = {
      {(dir_ / "no-such-composer").string(), MAPI_DIALOG, MAPI_E_FAILURE},
      {"qv-no-such-composer-on-path --body", MAPI_DIALOG, MAPI_E_FAILURE},
      {"", MAPI_DIALOG, MAPI_E_FAILURE},
      {"'" + fakeComposer(3) + "'", MAPI_DIALOG, MAPI_E_FAILURE},
      {"'" + fakeComposer(0) + "'", 0, MAPI_E_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    ::setenv("QV_SETTING_MAIL_COMPOSER", c.composer.c_str(), 1);
    EXPECT_EQ(send("text", c.flags), c.expect) << c.composer;
  }
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + fakeComposer(0) + "'").c_str(), 1);
  EXPECT_EQ(send_(0, 0, nullptr, MAPI_DIALOG, 0), static_cast<ULONG>(MAPI_E_INVALID_MESSAGE));
}

}  // namespace
