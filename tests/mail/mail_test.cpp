/*
 * Runs sendMail against a throwaway shell script standing in for the mail program, then compares
 * the text the script saved, and the reason given for a failure, with what was expected.
 * useComposer comes before the send it serves, as it writes the script and sets the variable that
 * selects it. TearDown clears that variable so that later tests in the process don't inherit it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/mail/mail.h"
#include "support/scratch_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Points the composer setting at a script that records its last argument
// and exits with the given status.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    script_ = (dir_ / "composer.sh").string();
    received_ = (dir_ / "received").string();
  }
  void TearDown() override { ::unsetenv("QV_SETTING_MAIL_COMPOSER"); }
  void useComposer(int status) {
    std::ofstream s(script_);
    s << "#!/bin/sh\nfor a; do last=\"$a\"; done\nprintf '%s' \"$last\" > '" << received_ << "'\nexit " << status
      << "\n";
    // Closing flushes the text before the script is run; Linux can refuse to execute a file still
    // open for writing.
    s.close();
    fs::permissions(script_, fs::perms::owner_all);
    ::setenv("QV_SETTING_MAIL_COMPOSER", script_.c_str(), 1);
  }
  std::string received() const {
    std::ifstream in(received_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  qvtest::ScratchDir scratch_{"qv_mail_"};
  // Bound to scratch_, so it must stay declared after it.
  const fs::path& dir_ = scratch_.path();
  std::string script_, received_;
};

TEST_F(MailTest, HandsTheTextToTheComposer) {
  useComposer(0);
  // The trailing line break must survive too: printf '%s' adds nothing and received() reads in
  // binary.
  const std::string text = "01 02 03\r\nsecond line\r\n";
  EXPECT_TRUE(sendMail(text));
  EXPECT_EQ(received(), text);
}

TEST_F(MailTest, CancelOrFailureIsFalseAndSaysWhy) {
  useComposer(1);
  std::string why = "stale";
  EXPECT_FALSE(sendMail("cancelled", why));
  EXPECT_EQ(received(), "cancelled");
  EXPECT_EQ(why, "the mail composer " + script_ + " ended with status 1");
  ::setenv("QV_SETTING_MAIL_COMPOSER", (dir_ / "no-such-composer").c_str(), 1);
  EXPECT_FALSE(sendMail("nobody", why));
  EXPECT_EQ(why, "the mail composer " + (dir_ / "no-such-composer").string() +
                     " could not be started: No such file or directory");
  useComposer(0);
  EXPECT_TRUE(sendMail("sent", why));
  EXPECT_EQ(why, "");
}

}  // namespace
}  // namespace qv
