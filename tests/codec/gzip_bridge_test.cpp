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

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool haveGzip() { return ::access(qv::kDefaultGzipProgram, X_OK) == 0; }

// Each test runs in a fresh current directory, where the exchange files go.
class GzipBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveGzip()) FAIL() << "no gzip program at " << qv::kDefaultGzipProgram;
    old_ = fs::current_path();
    char pattern[] = "/tmp/qv-gzip-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    ::unsetenv("QV_SETTING_GZIP_PROGRAM");
  }
  void TearDown() override {
    ::unsetenv("QV_SETTING_GZIP_PROGRAM");
    if (!dir_.empty()) {
      fs::current_path(old_);
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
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
    std::vector<char*> argv{const_cast<char*>("gzip")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, qv::kDefaultGzipProgram, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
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

  fs::path old_;
  std::string dir_;
};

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
    ASSERT_EQ(gz.rfind("1f 8b", 0), 0u) << gz;
    EXPECT_EQ(qv::gunzipHexText(gz), plainHex);

    qv::ByteVector packed = bytesOf(gz);
    ASSERT_TRUE(qv::gunzipBytes(packed));
    EXPECT_EQ(packed, sample);
  }
}

TEST_F(GzipBridgeTest, DecompressesWhatGzipMade) {
  writeFile("made", std::string("\x05\x0a\xff", 3));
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
  // The exchange files stay behind.
  EXPECT_EQ(readFile("ztdat"), std::string("\x05\x0a\xff", 3));
}

TEST_F(GzipBridgeTest, MissingProgramIsReportedAndLosesNothing) {
  ::setenv("QV_SETTING_GZIP_PROGRAM", (dir_ + "/no-such-gzip").c_str(), 1);
  EXPECT_EQ(qv::gunzipHexText("1f 8b"), "gzip -f -d ztdat.gz failed.\n");

  const std::string c = qv::gzipHexText("1 2 3");
  EXPECT_EQ(c.rfind("gzip -f ztdat failed with ", 0), 0u) << c;
  EXPECT_NE(c.find("The system cannot find the file specified."), std::string::npos) << c;
  EXPECT_NE(c.find("(2)\n"), std::string::npos) << c;

  qv::ByteVector bytes{0x1f, 0x8b, 0x08};
  EXPECT_FALSE(qv::gunzipBytes(bytes));
  EXPECT_EQ(bytes, (qv::ByteVector{0x1f, 0x8b, 0x08}));
}

TEST_F(GzipBridgeTest, RelativeProgramIsNeverLookedUp) {
  // A "gzip" in the current directory must not be run.
  writeFile("gzip", "#!/bin/sh\nexit 0\n");
  fs::permissions("gzip", fs::perms::owner_all);
  ::setenv("QV_SETTING_GZIP_PROGRAM", "gzip", 1);
  EXPECT_EQ(qv::gunzipHexText("1f 8b"), "gzip -f -d ztdat.gz failed.\n");
}

TEST_F(GzipBridgeTest, BadDataGivesNothingNotAStaleResult) {
  // An earlier run left its output; it must not come back as this run's.
  ASSERT_FALSE(qv::gzipHexText("de ad be ef").empty());
  ASSERT_EQ(bytesOf(qv::gunzipHexText(qv::gzipHexText("de ad be ef"))), (qv::ByteVector{0xde, 0xad, 0xbe, 0xef}));
  ASSERT_TRUE(fs::exists("ztdat"));

  const std::string notGzip = "0 1 2 3 4 5 6 7 8 9";
  EXPECT_EQ(qv::gunzipHexText(notGzip), "");

  writeFile("ztdat", "stale");
  qv::ByteVector bytes{0, 1, 2, 3};
  EXPECT_FALSE(qv::gunzipBytes(bytes));
  EXPECT_EQ(bytes, (qv::ByteVector{0, 1, 2, 3}));

  // Truncated gzip data.
  const std::string gz = qv::gzipHexText(hexOf(qv::ByteVector(5000, 7)));
  EXPECT_EQ(qv::gunzipHexText(gz.substr(0, 30)), "");
}

TEST_F(GzipBridgeTest, StaleCompressedFileIsNotTakenAsOutput) {
  writeFile("ztdat.gz", "stale");
  // A directory named "ztdat" cannot be replaced by the plain data, so gzip gets no input.
  fs::create_directory("ztdat");
  writeFile("ztdat/keep", "x");
  EXPECT_EQ(qv::gzipHexText("1 2 3"), "Could not convert ztdat.gz to hex");
  EXPECT_FALSE(fs::exists("ztdat.gz"));
}

TEST(ChildProcessTest, StartsOnceAndReportsTheExitCode) {
  struct Case {
    const char* program;
    const char* commandLine;
    DWORD code;
  };
  const Case cases[] = {
      {"/bin/true", "true", 0},
      {"/bin/false", "false", 1},
      {"/usr/bin/test", "test \"a b\" = \"a b\"", 0},
      {"/usr/bin/test", "test a = b", 1},
  };
  for (const Case& c : cases) {
    if (::access(c.program, X_OK) != 0) continue;
    SCOPED_TRACE(c.commandLine);
    qv::ChildProcess child(c.program, c.commandLine);
    ASSERT_TRUE(child.start());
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
  EXPECT_FALSE(child.wait(INFINITE));
}

}  // namespace
