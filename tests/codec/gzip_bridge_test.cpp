/*
 * Tests the bridge that compresses and expands data by running the external gzip program, and the
 * ChildProcess class for starting programs. The bridge takes hex text or raw bytes and works in a
 * private folder under $TMPDIR. The tests check the returned data, the messages on failure, and
 * that no exchange file stays behind. They change the current directory and environment variables,
 * which belong to the whole process, so the fixture sets these up before each test and undoes them
 * afterwards.
 */
#include "engine/codec/gzip_bridge.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/bytes/files.h"
#include "support/scratch_dir.h"

// POSIX leaves it to the program to declare this variable; runGzip hands it on so that gzip gets
// the same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

bool haveGzip() { return ::access(qv::kDefaultGzipProgram, X_OK) == 0; }

// Each test runs in a fresh current directory, with a temporary folder of
// its own ($TMPDIR), where the bridge's private work folders go.
class GzipBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveGzip()) FAIL() << "no gzip program at " << qv::kDefaultGzipProgram;
    // The old directory is noted before the change, as TearDown needs it to get back.
    old_ = fs::current_path();
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    fs::current_path(dir_);
    tmp_ = dir_ + "/tmp";
    fs::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::unsetenv("QV_SETTING_GZIP_PROGRAM");
  }
  void TearDown() override {
    ::unsetenv("QV_SETTING_GZIP_PROGRAM");
    ::unsetenv("TMPDIR");
    // The current directory must be left here, since scratch_ is destroyed only after TearDown.
    if (!dir_.empty()) fs::current_path(old_);
  }
  static void writeFile(const std::string& name, const std::string& data) {
    std::ofstream(name, std::ios::binary) << data;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Runs the gzip program directly, outside the bridge.
  static int runGzip(std::initializer_list<const char*> args) {
    // The first argument is by custom the program's name. The casts are needed because posix_spawn
    // takes non-const pointers; a null pointer has to end the list.
    std::vector<char*> argv{const_cast<char*>("gzip")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, qv::kDefaultGzipProgram, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a program that did not start or was ended by a signal; exit codes themselves
    // are not negative.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Goes through a file so that the text has the very form the file helpers write, and can be
  // compared directly with the bridge's output. "hexsrc" is overwritten and removed, which relies
  // on the test's own current directory.
  static std::string hexOf(const qv::ByteVector& bytes) {
    qv::writeBytesToFile("hexsrc", bytes);
    std::string text;
    qv::readFileToText("hexsrc", text, true);
    std::remove("hexsrc");
    return text;
  }

  static qv::ByteVector bytesOf(const std::string& hexText) {
    qv::writeTextToFile("hexsrc", hexText, true);
    qv::ByteVector bytes;
    qv::readFileBytes("hexsrc", bytes);
    std::remove("hexsrc");
    return bytes;
  }

  // No exchange file in the current folder, nothing in the temporary one.
  void expectNothingLeft() const {
    for (const auto& entry : fs::directory_iterator(tmp_)) ADD_FAILURE() << "left behind: " << entry.path();
    EXPECT_FALSE(fs::exists("ztdat"));
  }

  fs::path old_;
  qvtest::ScratchDir scratch_{"qv-gzip-"};
  // Refers to the string inside scratch_, so scratch_ has to be declared first.
  const std::string& dir_ = scratch_.str();
  std::string tmp_;
};

// The empty sample checks that no data still makes a valid gzip file; the single 5 has one hex
// digit; the last is long and repetitive, so it shrinks.
const std::vector<qv::ByteVector> kSamples = {
    {},
    {0x05},
    {0x00, 0xFF, 0x10, 0x01, 0x80},
    qv::ByteVector(1000, 0x41),
};

TEST_F(GzipBridgeTest, CompressThenDecompressGivesTheBytesBack) {
  for (const auto& sample : kSamples) {
    SCOPED_TRACE(sample.size());
    const std::string plainHex = hexOf(sample);
    const std::string gz = qv::gzipHexText(plainHex);
    // 1f 8b are the two bytes every gzip file starts with.
    ASSERT_EQ(gz.rfind("1f 8b", 0), 0u) << gz;
    EXPECT_EQ(qv::gunzipHexText(gz), plainHex);

    qv::ByteVector packed = bytesOf(gz);
    ASSERT_TRUE(qv::gunzipBytes(packed));
    EXPECT_EQ(packed, sample);
  }
}

TEST_F(GzipBridgeTest, DecompressesWhatGzipMade) {
  writeFile("made", std::string("\x05\x0a\xff", 3));
  // -n leaves the file name and time out of the header. gzip replaces "made" by "made.gz".
  ASSERT_EQ(runGzip({"-n", "made"}), 0);
  const std::string gz = readFile("made.gz");
  const qv::ByteVector gzBytes(gz.begin(), gz.end());

  // A byte 5 is written as "5", not "05".
  const std::string hex = qv::gunzipHexText(hexOf(gzBytes));
  EXPECT_EQ(hex.rfind("5 a ff", 0), 0u) << hex;
  EXPECT_EQ(bytesOf(hex), (qv::ByteVector{0x05, 0x0a, 0xff}));
  qv::ByteVector bytes = gzBytes;
  ASSERT_TRUE(qv::gunzipBytes(bytes));
  EXPECT_EQ(bytes, (qv::ByteVector{0x05, 0x0a, 0xff}));
  // The exchange files go with their private folder.
  expectNothingLeft();
}

TEST_F(GzipBridgeTest, MissingProgramIsReportedAndLosesNothing) {
  ::setenv("QV_SETTING_GZIP_PROGRAM", (dir_ + "/no-such-gzip").c_str(), 1);
  // This form returns the failure message in place of the hex text, so the result alone has to be
  // looked at to notice it.
  EXPECT_EQ(qv::gunzipHexText("1f 8b"), "gzip -f -d ztdat.gz failed.\n");

  const std::string c = qv::gzipHexText("1 2 3");
  EXPECT_EQ(c.rfind("gzip -f ztdat failed with ", 0), 0u) << c;
  EXPECT_NE(c.find("The system cannot find the file specified."), std::string::npos) << c;
  EXPECT_NE(c.find("(2)\n"), std::string::npos) << c;

  qv::ByteVector bytes{0x1f, 0x8b, 0x08};
  EXPECT_FALSE(qv::gunzipBytes(bytes));
  // The bytes are converted in place, so a failed run must leave the input as it was.
  EXPECT_EQ(bytes, (qv::ByteVector{0x1f, 0x8b, 0x08}));
}

TEST_F(GzipBridgeTest, RelativeProgramIsNeverLookedUp) {
  // A "gzip" in the current directory must not be run.
  writeFile("gzip", "#!/bin/sh\nexit 0\n");
  // Made executable so that it could really be started: the failure message then shows that the
  // name was refused, not that the file could not run.
  fs::permissions("gzip", fs::perms::owner_all);
  ::setenv("QV_SETTING_GZIP_PROGRAM", "gzip", 1);
  EXPECT_EQ(qv::gunzipHexText("1f 8b"), "gzip -f -d ztdat.gz failed.\n");
}

// Data that is not gzip, or cut short, gives nothing, and gzip's own
// message is handed back to be shown.
TEST_F(GzipBridgeTest, BadDataGivesNothingAndGzipsMessage) {
  const std::string gz = qv::gzipHexText(hexOf(qv::ByteVector(5000, 7)));
  const struct {
    std::string hex;
    const char* said;
  } cases[] = {
      {"0 1 2 3 4 5 6 7 8 9", "not in gzip format"},
      {gz.substr(0, 30), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::string said;
    EXPECT_EQ(qv::gunzipHexText(c.hex, &said), "");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << "one line";
    qv::ByteVector bytes = bytesOf(c.hex);
    const qv::ByteVector before = bytes;
    // Emptied so that the message checked below can only come from the second call.
    said.clear();
    EXPECT_FALSE(qv::gunzipBytes(bytes, &said));
    EXPECT_EQ(bytes, before);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  // Filled beforehand to show that a good run clears an old message and does not merely leave it
  // alone.
  std::string said = "x";
  EXPECT_FALSE(qv::gzipHexText("de ad", &said).empty());
  EXPECT_EQ(said, "") << "a good run says nothing";
  expectNothingLeft();
}

// gzip runs in a folder of the run's own, under $TMPDIR, that only the user
// can enter, and that is gone afterwards; the current folder is untouched.
TEST_F(GzipBridgeTest, GzipRunsInAPrivateFolderThatIsRemoved) {
  writeFile("ztdat.gz", "the user's own file");
  const std::string probe = dir_ + "/probe.sh";
  // The script notes its folder, the folder's mode and its files, then becomes the real gzip with
  // the same arguments. Each run overwrites the notes, so those read below come from the second
  // run, the decompression, which is why "ztdat.gz" is listed.
  writeFile(probe, "#!/bin/sh\npwd > " + dir_ + "/where\nstat -c %a . > " + dir_ + "/mode\nls > " + dir_ +
                       "/files\nexec " + qv::kDefaultGzipProgram + " \"$@\"\n");
  fs::permissions(probe, fs::perms::owner_all);
  ::setenv("QV_SETTING_GZIP_PROGRAM", probe.c_str(), 1);
  EXPECT_EQ(bytesOf(qv::gunzipHexText(qv::gzipHexText("de ad be ef"))), (qv::ByteVector{0xde, 0xad, 0xbe, 0xef}));
  const std::string where = readFile(dir_ + "/where");
  EXPECT_EQ(where.rfind(tmp_ + "/", 0), 0u) << where;
  EXPECT_EQ(readFile(dir_ + "/mode"), "700\n");
  EXPECT_NE(readFile(dir_ + "/files").find("ztdat.gz"), std::string::npos);
  EXPECT_EQ(readFile("ztdat.gz"), "the user's own file");
  expectNothingLeft();
}

// Where the work folder can't be made, the message says where and why.
TEST_F(GzipBridgeTest, AWorkFolderThatCannotBeMadeIsNamed) {
  writeFile("plain", "x");
  ::setenv("TMPDIR", (dir_ + "/plain").c_str(), 1);
  std::string said;
  // Compressing returns a fixed message here, while decompressing returns an empty text; in both
  // cases the cause is in the second argument.
  EXPECT_EQ(qv::gzipHexText("1 2 3", &said), "Could not convert ztdat.gz to hex");
  EXPECT_NE(said.find(dir_ + "/plain"), std::string::npos) << said;
  EXPECT_NE(said.find("Not a directory"), std::string::npos) << said;
  said.clear();
  EXPECT_EQ(qv::gunzipHexText("1f 8b", &said), "");
  EXPECT_NE(said.find("Not a directory"), std::string::npos) << said;
}

TEST(ChildProcessTest, StartsOnceAndReportsTheExitCode) {
  struct Case {
    const char* program;
    const char* commandLine;
    DWORD code;
  };
  // The quoted case succeeds only if "a b" stays one argument and the quotes are removed; split at
  // the blank, the test program would get too many arguments.
  const Case cases[] = {
      {"/bin/true", "true", 0},
      {"/bin/false", "false", 1},
      {"/usr/bin/test", "test \"a b\" = \"a b\"", 0},
      {"/usr/bin/test", "test a = b", 1},
  };
  for (const Case& c : cases) {
    // Systems keep these programs in different places, so a missing one is passed over.
    if (::access(c.program, X_OK) != 0) continue;
    SCOPED_TRACE(c.commandLine);
    qv::ChildProcess child(c.program, c.commandLine);
    ASSERT_TRUE(child.start());
    // An object starts one process only; a second start is refused while the first can still be
    // waited for.
    EXPECT_FALSE(child.start());
    ASSERT_TRUE(child.wait(INFINITE));
    EXPECT_EQ(child.exitCode(), c.code);
  }
}

TEST(ChildProcessTest, WaitWithoutStartFails) {
  qv::ChildProcess child("/no/such/program", "x");
  EXPECT_FALSE(child.wait(0));
  EXPECT_FALSE(child.start());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // After a failed start there is nothing to wait for, so even an unlimited wait must return at
  // once.
  EXPECT_FALSE(child.wait(INFINITE));
}

}  // namespace
