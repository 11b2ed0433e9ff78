/*
 * Checks how a dotted key is resolved: first an environment variable derived from the key, then
 * the settings file, then the caller's fallback. Each test gets a scratch folder, and those that
 * need a file point QUORVELAN_SETTINGS or XDG_CONFIG_HOME into it before the first lookup. The
 * library keeps what it read from the file, so a test that rewrites the file or switches to
 * another one calls reloadSettings() before it looks again. Storing, file syntax, file location
 * and number parsing are tested through those same lookups.
 */
#include "qv/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The environment and the loaded file belong to the whole process, not to the fixture, so both are
// reset before and after each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    // A variable set in the developer's shell would override the files written here:
    // QV_SETTING_KERNEL_NAMESPACE, for one, would hide the "ns-file" value.
    for (const char* v : {"QUORVELAN_SETTINGS", "XDG_CONFIG_HOME", "QV_SETTING_MAIL_COMPOSER",
                          "QV_SETTING_KERNEL_NAMESPACE", "QV_SETTING_A_B_C", "QV_SETTING_WAIT_MS"})
      ::unsetenv(v);
    qv::reloadSettings();
  }
  void TearDown() override {
    ::unsetenv("QUORVELAN_SETTINGS");
    ::unsetenv("XDG_CONFIG_HOME");
    // Runs while the variables are already unset, so that no later test sees values from a scratch
    // file that is about to be deleted.
    qv::reloadSettings();
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // text is on disk before the path is returned. An existing file is overwritten.
    std::ofstream(p) << text;
    return p;
  }
  qvtest::ScratchDir scratch_{"qv-settings-"};
  // Refers into scratch_, so it must stay declared after it.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(SettingsTest, EnvironmentNameFoldsCaseAndSeparators) {
  EXPECT_EQ(qv::settingEnvName("mail.composer"), "QV_SETTING_MAIL_COMPOSER");
  // Dot and hyphen both become an underscore, so keys that differ only in these share one
  // variable.
  EXPECT_EQ(qv::settingEnvName("kernel.name-space"), "QV_SETTING_KERNEL_NAME_SPACE");
  EXPECT_EQ(qv::settingEnvName("windows.version"), "QV_SETTING_WINDOWS_VERSION");
}

TEST_F(SettingsTest, EnvironmentBeatsFileBeatsFallback) {
  ::setenv("QUORVELAN_SETTINGS", write("s.ini", "mail.composer = from-file --x\nkernel.namespace=ns-file\n").c_str(),
           1);
  EXPECT_EQ(qv::setting("mail.composer", "dflt"), "from-file --x");
  ::setenv("QV_SETTING_MAIL_COMPOSER", "from-env", 1);
  // Takes effect with the file already loaded and no reload: the variable is looked up on each
  // call.
  EXPECT_EQ(qv::setting("mail.composer", "dflt"), "from-env");
  // Set but empty still overrides.
  ::setenv("QV_SETTING_MAIL_COMPOSER", "", 1);
  EXPECT_EQ(qv::setting("mail.composer", "dflt"), "");
  ::unsetenv("QV_SETTING_MAIL_COMPOSER");
  EXPECT_EQ(qv::setting("kernel.namespace", "x"), "ns-file");
  EXPECT_EQ(qv::setting("not.there", "fallback"), "fallback");
}

// A stored setting is added to the file, wins over earlier lines, keeps the
// rest, and leaves a file of mode 0600 in folders made 0700.
TEST_F(SettingsTest, StoredSettingsGoIntoAPrivateFile) {
  // Neither folder exists yet, so the store has to create both levels.
  const fs::path file = dir_ / "config" / "quorvelan" / "settings.ini";
  ::setenv("QUORVELAN_SETTINGS", file.c_str(), 1);
  std::string error;
  ASSERT_TRUE(qv::storeSetting("crypto.exchange_key", "0702", error)) << error;
  // No reload in between: a stored value must be visible to the next lookup.
  EXPECT_EQ(qv::setting("crypto.exchange_key", "none"), "0702");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "config").permissions() & fs::perms::all, fs::perms::owner_all);

  // An existing file of anyone's mode keeps its lines and becomes private.
  const fs::path shared = write("shared.ini", "# mine\nmail.composer = x\ncrypto.exchange_key = old");
  fs::permissions(shared,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ::setenv("QUORVELAN_SETTINGS", shared.c_str(), 1);
  // The lookups above loaded the first file, and changing the variable alone does not drop it.
  qv::reloadSettings();
  ASSERT_TRUE(qv::storeSetting("crypto.exchange_key", "new", error)) << error;
  EXPECT_EQ(qv::setting("crypto.exchange_key", ""), "new");
  EXPECT_EQ(qv::setting("mail.composer", ""), "x");
  std::ifstream in(shared);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old text had no final newline. The store must add one first, or the last line would read
  // "oldcrypto.exchange_key = new". The old entry stays, and the later line wins.
  EXPECT_EQ(text, "# mine\nmail.composer = x\ncrypto.exchange_key = old\ncrypto.exchange_key = new\n");
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsTest, AStoreThatFailsSaysWhereAndWhy) {
  // A plain file where a folder is needed fails for root too, which a folder without write
  // permission would not.
  const fs::path blocker = write("blocker", "x");
  const fs::path file = blocker / "settings.ini";
  ::setenv("QUORVELAN_SETTINGS", file.c_str(), 1);
  std::string error;
  EXPECT_FALSE(qv::storeSetting("a.b", "c", error));
  EXPECT_NE(error.find(blocker.string()), std::string::npos) << error;
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
}

TEST_F(SettingsTest, FileSyntax) {
  ::setenv("QUORVELAN_SETTINGS",
           write("s.ini",
                 "# comment = ignored\n"
                 "\n"
                 "   spaced.key   =   value with  inner  blanks   \n"
                 "[section]\n"
                 "eq = a=b=c\n"
                 "Upper.Case = yes\n"
                 "no equals sign here\n"
                 "dup = first\n"
                 "dup = second\r\n"
                 "= orphan\n")
               .c_str(),
           1);
  // Blanks are trimmed at both ends of key and value, but kept inside the value.
  EXPECT_EQ(qv::setting("spaced.key", ""), "value with  inner  blanks");
  // Only the first '=' splits the line, and the [section] line above adds no prefix to the key.
  EXPECT_EQ(qv::setting("eq", ""), "a=b=c");
  EXPECT_EQ(qv::setting("upper.case", ""), "yes");
  // The last duplicate wins, and the carriage return of its CRLF ending is not part of the value.
  EXPECT_EQ(qv::setting("dup", ""), "second");
  // That line holds an '=', so it would yield this very key if '#' did not mark a comment.
  EXPECT_EQ(qv::setting("# comment", "none"), "none");
  EXPECT_EQ(qv::setting("no equals sign here", "none"), "none");
}

TEST_F(SettingsTest, FileIsReadOncePerProcess) {
  fs::path p = write("s.ini", "k = one\n");
  ::setenv("QUORVELAN_SETTINGS", p.c_str(), 1);
  EXPECT_EQ(qv::setting("k", ""), "one");
  write("s.ini", "k = two\n");
  // Still the value from the first read, although the file now says "two".
  EXPECT_EQ(qv::setting("k", ""), "one");
  qv::reloadSettings();
  EXPECT_EQ(qv::setting("k", ""), "two");
}

TEST_F(SettingsTest, FileLocation) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(qv::settingsFilePath(), (dir_ / "quorvelan/settings.ini").string());
  write("quorvelan/settings.ini", "where = xdg\n");
  EXPECT_EQ(qv::setting("where", ""), "xdg");

  ::setenv("QUORVELAN_SETTINGS", (dir_ / "other.ini").c_str(), 1);
  // The path follows the variable at once, while the values need the reload below.
  EXPECT_EQ(qv::settingsFilePath(), (dir_ / "other.ini").string());
  qv::reloadSettings();
  // Missing file: every setting takes its default.
  EXPECT_EQ(qv::setting("where", "default"), "default");

  ::unsetenv("QUORVELAN_SETTINGS");
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(qv::settingsFilePath(), std::string(home) + "/.config/quorvelan/settings.ini");
  }
}

TEST_F(SettingsTest, UnsignedSettingTakesPlainNumbersInRangeOnly) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  // Default 250, range 1..100000.
  const Case cases[] = {
      {"7", 7},
      {"100000", 100000},
      {" 42 ", 42},
      {"007", 7},
      {"0", 250},            // below the minimum
      {"100001", 250},       // above the maximum
      {"-1", 250},           // would wrap to 0xFFFFFFFF
      {"+5", 250},           // no sign
      {"12abc", 250},        // trailing text
      {"1 2", 250},          // two numbers
      {"0x10", 250},         // no base prefix
      {"1.5", 250},          // no fraction
      {"", 250},             // set but empty
      {"99999999999", 250},  // past 32 bits
  };
  // No reload is needed in the loop, as only the environment variable changes.
  for (const Case& c : cases) {
    ::setenv("QV_SETTING_WAIT_MS", c.text, 1);
    EXPECT_EQ(qv::unsignedSetting("wait.ms", 250, 1, 100000), c.expected) << '"' << c.text << '"';
  }
  ::unsetenv("QV_SETTING_WAIT_MS");
  EXPECT_EQ(qv::unsignedSetting("wait.ms", 250, 1, 100000), 250u);
  ::setenv("QV_SETTING_WAIT_MS", "4294967295", 1);
  // Without explicit bounds the largest 32-bit value is accepted.
  EXPECT_EQ(qv::unsignedSetting("wait.ms", 250), 4294967295u);
  ::unsetenv("QV_SETTING_WAIT_MS");

  // The file's values go through the same check.
  ::setenv("QUORVELAN_SETTINGS", write("s.ini", "wait.ms = 12abc\nother.ms = 30\n").c_str(), 1);
  // The lookup with the variable unset already went to the file, so the new one is seen only after
  // a reload.
  qv::reloadSettings();
  EXPECT_EQ(qv::unsignedSetting("wait.ms", 250), 250u);
  EXPECT_EQ(qv::unsignedSetting("other.ms", 250), 30u);
}

}  // namespace
