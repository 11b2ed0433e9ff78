// The supplies page: only web addresses reach the desktop's opener, as one
// argument and without a shell.
#include <win32/shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

// Checks which texts count as web addresses, then which address OpenWebsite hands to the desktop's
// opener. The Website fixture puts a shell script in the opener's place that records its arguments
// in a file, and opened() waits for that file. The address comes from the printer's "Supplies Url"
// or, when the printer has none, from a setting.
TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://shop.example/ribbons", true},
      {"HTTP://shop.example", true},
      {"http://a/b?c=1&d=$(id)", true},
      {"https://", false},
      {"http:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-https://x", false},
      {"https://shop.example/a b", false},
      {"https://shop.example/\nx", false},
      {"", false},
      {"shop.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::shell::isWebAddress(c.text), c.ok) << c.text;
  EXPECT_FALSE(qv::shell::isWebAddress(nullptr));
}

class Website : public MgprTest {
 protected:
  void SetUp() override {
    MgprTest::SetUp();
    opener_ = dir_ / "opener.sh";
    out_ = dir_ / "opened.txt";
    std::ofstream script(opener_);
    // Writes the argument count and then one argument per line. The result is renamed into place
    // when complete, so opened() cannot read half of it.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << out_.string() << ".tmp\"\nmv \"" << out_.string()
           << ".tmp\" \"" << out_.string() << "\"\n";
    // Closed before use, because the system refuses to run a file that is still open for writing.
    script.close();
    std::filesystem::permissions(opener_, std::filesystem::perms::owner_all);
    setEnv("QV_SETTING_SHELL_OPEN", opener_.string());
    setEnv("QV_SETTING_PRINTER_SUPPLIES_URL", "");
  }

  // What the opener was given, once it ran.
  std::string opened() const {
    // Up to five seconds, since the opener runs on its own. If the file never appears, the result
    // is an empty text.
    for (int i = 0; i < 500 && !std::filesystem::exists(out_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path opener_, out_;
};

TEST_F(Website, OpensTheSuppliesUrlAsOneArgument) {
  const std::u16string url = u"https://shop.example/ribbons?a=1&b=$(id)`id`;x|y>z";
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12), qv::spool::stringValue(u"Supplies Url", url)});
  // As with ShellExecute, a result above 32 means success.
  inChild([] { EXPECT_GT(OpenWebsite(kPrinter, 0, 0), 32); });
  // A count of 1 and the unchanged text show that the address was neither split nor expanded.
  EXPECT_EQ(opened(), "1\n" + ascii(url) + "\n");
}

TEST_F(Website, RefusesWhatIsNoWebAddress) {
  addPrinter(
      {qv::spool::dwordValue(u"QLG_EngineType", 12), qv::spool::stringValue(u"Supplies Url", u"file:///etc/passwd")});
  inChild([] { EXPECT_EQ(OpenWebsite(kPrinter, 0, 0), SE_ERR_NOASSOC); });
  // Leaves an opener started by mistake the time to write its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(Website, FallsBackToTheConfiguredPage) {
  addCardPrinter();
  // Neither the printer nor the setting names a page yet.
  inChild([] { EXPECT_EQ(OpenWebsite(kPrinter, 0, 0), ERROR_FILE_NOT_FOUND); });
  setEnv("QV_SETTING_PRINTER_SUPPLIES_URL", "http://supplies.example/");
  inChild([] { EXPECT_GT(OpenWebsite(kPrinter, 0, 0), 32); });
  EXPECT_EQ(opened(), "1\nhttp://supplies.example/\n");
}

TEST_F(Website, EmptyUrlOpensNothing) {
  setEnv("QV_SETTING_PRINTER_SUPPLIES_URL", "http://supplies.example/");
  // A stored but empty address is not the same as none: the configured page is not used and the
  // call returns 0.
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12), qv::spool::stringValue(u"Supplies Url", u"")});
  inChild([] { EXPECT_EQ(OpenWebsite(kPrinter, 0, 0), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(Website, MissingOpenerIsReported) {
  setEnv("QV_SETTING_SHELL_OPEN", (dir_ / "no-such-opener").string());
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12),
              qv::spool::stringValue(u"Supplies Url", u"https://shop.example/")});
  inChild([] { EXPECT_EQ(OpenWebsite(kPrinter, 0, 0), SE_ERR_FNF); });
}

}  // namespace
}  // namespace mgprtest
