/*
 * Checks the functions that move data between files and memory as raw bytes, hex text or line
 * text; a bool argument picks hex (true) or text (false). The fixture gives each test its own
 * scratch directory, and its helpers turn short names into paths there. What a text write left in
 * a file is read back as raw bytes, so a second conversion can't hide a wrong one. Failures are
 * forced with an empty path, a missing directory and /dev/full, so the system must have that
 * device.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/bytes/files.h"
#include "support/scratch_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // googletest skips the test body when an ASSERT fails here, so no test runs with an empty dir_.
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    dir_ = scratch_.path();
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::string raw(const char* name) const {
    ByteVector v;
    EXPECT_TRUE(readFileBytes(path(name), v));
    return std::string(v.begin(), v.end());
  }
  void put(const char* name, const std::string& bytes) const {
    ASSERT_TRUE(writeBytesToFile(path(name), ByteVector(bytes.begin(), bytes.end())));
  }
  qvtest::ScratchDir scratch_{"qv_files_"};
  fs::path dir_;
};

TEST_F(FilesTest, HexModeReadWritesShortNumbersTwentyFourALine) {
  ByteVector bytes;
  // The last product passes 255: 24 * 11 = 264 is stored as 08, so the expected text below masks
  // its numbers the same way.
  for (int i = 0; i < 25; ++i) bytes.push_back(static_cast<unsigned char>(i * 11));
  ASSERT_TRUE(writeBytesToFile(path("b"), bytes));
  std::string text = "replaced";
  ASSERT_TRUE(readFileToText(path("b"), text, true));
  std::string expected;
  for (int i = 0; i < 25; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%x", i * 11 & 0xFF);
    expected += buf;
    expected += i == 23 ? "\r\n" : " ";
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.substr(0, 5), "0 b 1");
  EXPECT_EQ(hexToVector(text), bytes);
}

TEST_F(FilesTest, TextModeRead) {
  // Reading ends every line with CR LF and adds one where the last line has none, but an empty
  // file stays empty. A lone CR is plain content. A NUL doesn't end the text; that case passes its
  // length, 5, because the string constructor would stop there.
  struct Case {
    std::string file, text;
  } cases[] = {
      {"", ""},
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"x\ry", "x\ry\r\n"},
      {std::string("n\0l\r\n", 5), std::string("n\0l\r\n", 5)},
  };
  for (const Case& c : cases) {
    put("t", c.file);
    std::string text;
    ASSERT_TRUE(readFileToText(path("t"), text, false));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(FilesTest, TextModeReadsLinesOfAnyLength) {
  std::string longLine(200000, 'q');
  put("long", "first\r\n" + longLine + "\r\nlast");
  std::string text;
  ASSERT_TRUE(readFileToText(path("long"), text, false));
  EXPECT_EQ(text, "first\r\n" + longLine + "\r\nlast\r\n");
}

TEST_F(FilesTest, TextModeWriteKeepsCrLfAndReadsBack) {
  // Writing turns a lone LF into CR LF and leaves an existing pair alone. Unlike reading it adds
  // no line end, so x, LF, y becomes four bytes.
  struct Case {
    std::string box, file;
  } cases[] = {
      {"x\r\ny", "x\r\ny"}, {"x\ny", "x\r\ny"},       {"a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"\n", "\r\n"},       {"lone\rcr", "lone\rcr"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeTextToFile(path("w"), c.box, false));
    EXPECT_EQ(raw("w"), c.file);
  }
  // A box text read from a file saves and reads back unchanged.
  const std::string box = "01 02\r\nsecond line\r\n\r\nend\r\n";
  ASSERT_TRUE(writeTextToFile(path("rt"), box, false));
  std::string back;
  ASSERT_TRUE(readFileToText(path("rt"), back, false));
  EXPECT_EQ(back, box);
}

TEST_F(FilesTest, HexModeWriteStopsAtTheFirstNonNumber) {
  // The numbers before the bad word are written and the call still returns true: 41 42 is AB, and
  // the 43 is dropped.
  ASSERT_TRUE(writeTextToFile(path("h"), "41 42 hello 43", true));
  EXPECT_EQ(raw("h"), "AB");
  ASSERT_TRUE(writeTextToFile(path("h"), "01 02 x 03", true));
  EXPECT_EQ(raw("h"), std::string("\x01\x02", 2));
  // Hex round trip of every byte value.
  ByteVector all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
  ASSERT_TRUE(writeBytesToFile(path("all"), all));
  std::string text;
  ASSERT_TRUE(readFileToText(path("all"), text, true));
  ASSERT_TRUE(writeTextToFile(path("all2"), text, true));
  ByteVector back;
  ASSERT_TRUE(readFileBytes(path("all2"), back));
  EXPECT_EQ(back, all);
}

TEST_F(FilesTest, FailuresReturnFalseAndKeepTheOutput) {
  const std::string missing = path("no/such/file");
  std::string text = "keep";
  EXPECT_FALSE(readFileToText("", text, true));
  EXPECT_FALSE(readFileToText(missing, text, true));
  EXPECT_FALSE(readFileToText(missing, text, false));
  EXPECT_FALSE(readFileToText(dir_.string(), text, false));  // a directory
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(writeTextToFile("", "01", true));
  EXPECT_FALSE(writeTextToFile(missing, "01", false));
  EXPECT_FALSE(writeBytesToFile("", ByteVector{1}));
  EXPECT_FALSE(writeBytesToFile(missing, ByteVector{1}));
  // Unlike readFileToText, a failed readFileBytes empties its output instead of keeping it.
  ByteVector v{1, 2, 3};
  EXPECT_FALSE(readFileBytes(missing, v));
  EXPECT_TRUE(v.empty());
  v = {1};
  EXPECT_FALSE(readFileBytes("", v));
  EXPECT_TRUE(v.empty());
}

// The count of the file's bytes, for messages that name it: what was read,
// and what was to be written whether the write worked or not.
TEST_F(FilesTest, TheFilesBytesAreCounted) {
  ASSERT_TRUE(writeBytesToFile(path("five"), ByteVector{0, 1, 0xab, 0x10, 0xff}));
  std::string text;
  std::size_t count = 99;
  ASSERT_TRUE(readFileToText(path("five"), text, true, &count));
  EXPECT_EQ(count, 5u);
  ASSERT_TRUE(readFileToText(path("five"), text, false, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_FALSE(readFileToText(path("no/such/file"), text, true, &count));
  EXPECT_EQ(count, 0u);

  // Bytes are counted after conversion: a, LF, b, CR, LF is five characters but six bytes in the
  // file, and the first hex text stops at zz after three numbers.
  const struct {
    std::string path, box;
    bool hex, ok;
    std::size_t bytes;
  } writes[] = {
      {path("w"), "01 ab\r\n0x10 zz 02", true, true, 3},
      {path("w"), "a\nb\r\n", false, true, 6},
      {path("no/such/file"), "01 02", true, false, 2},
      {"/dev/full", "01 02", true, false, 2},
  };
  for (const auto& w : writes) {
    count = 99;
    EXPECT_EQ(writeTextToFile(w.path, w.box, w.hex, &count), w.ok) << w.box;
    EXPECT_EQ(count, w.bytes) << w.box;
  }
}

TEST_F(FilesTest, WriteToAFullDeviceIsAFailure) {
  ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full";
  // A write this small may wait in a stream's buffer, where the full device shows up just at the
  // flush or close, so the result has to cover that step too.
  EXPECT_FALSE(writeBytesToFile("/dev/full", ByteVector(100, 1)));
  EXPECT_FALSE(writeTextToFile("/dev/full", "text\r\n", false));
}

TEST_F(FilesTest, BinaryRoundTrip) {
  ByteVector bytes;
  // The i / 256 term keeps the pattern from repeating every 256 bytes, so a lost or doubled block
  // changes the data: byte 0 is 0, but byte 256 is 1793 & 255 = 1.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<unsigned char>(i * 7 + i / 256));
  ASSERT_TRUE(writeBytesToFile(path("bin"), bytes));
  ByteVector back{9};
  ASSERT_TRUE(readFileBytes(path("bin"), back));
  EXPECT_EQ(back, bytes);
}

}  // namespace
}  // namespace qv
