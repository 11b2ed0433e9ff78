/*
 * Runs the window's transform commands end to end: a test fills IN_DAT or OUT_DAT, gives a menu
 * command through the fixture, then reads the boxes or the status bar. Results are checked against
 * literals, against the engine's own listings, or against what base64, gzip and xxd give for the
 * same bytes. Boxes keep their contents from one command to the next within a test, so a box that
 * a command overwrote has to be filled again before it serves as input. Comparing text() checks
 * the exact layout, while comparing bytes() checks the values alone.
 */
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "engine/asn1/dump.h"
#include "engine/asn1/tlv.h"
#include "peer.h"
#include "window_fixture.h"

namespace {

// Adds nothing to WindowTest but a suite name; SetUp still gives each test its own window,
// settings file and scratch folder.
class TransformCommandsTest : public WindowTest {};

// Splits at LF. A line break at the very end adds no empty last element, so "a\r\n" gives one
// line, while blank lines in between are kept and count in the size checks below.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline stops at LF and leaves the CR of the box's CR LF line ends on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The numbers of an array initializer, in order.
std::vector<unsigned> arrayValues(const std::string& code) {
  std::vector<unsigned> out;
  // The 0x prefix is required, so digits elsewhere in the code are passed over. Values are
  // compared as numbers: 0x1, 0x01 and (byte)0x1 all give 1, whatever the padding or cast.
  static const std::regex number("0x([0-9a-fA-F]+)");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), number); it != std::sregex_iterator(); ++it)
    out.push_back(static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 16)));
  return out;
}

TEST_F(TransformCommandsTest, ReverseSwapAndXorMoveTheBytes) {
  setText(vekt::kInDat, "01 02 03");
  setText(vekt::kOutDat, "0a 0b");
  command(cmd::reverseInToOut);
  // Hex written by a command has a blank after each byte, the last one too; text put in with
  // setText stays as typed. That difference shows whether a command rewrote a box.
  EXPECT_EQ(text(vekt::kOutDat), "03 02 01 ");

  setText(vekt::kOutDat, "0a 0b");
  command(cmd::reverseOutToIn);
  EXPECT_EQ(text(vekt::kInDat), "0b 0a ");

  setText(vekt::kInDat, "01 02 03");
  setText(vekt::kOutDat, "0a 0b");
  command(cmd::swapData);
  EXPECT_EQ(text(vekt::kInDat), "0a 0b ");
  EXPECT_EQ(text(vekt::kOutDat), "01 02 03 ");

  // A box of 120000 bytes moves whole.
  const qv::ByteVector big = patternBytes(120000);
  setBytes(vekt::kInDat, big);
  command(cmd::reverseInToOut);
  // Compared as bytes, so the line breaks of the hex layout play no part.
  EXPECT_EQ(bytes(vekt::kOutDat), qv::ByteVector(big.rbegin(), big.rend()));
}

// Swap keeps the hex layout for hex, and moves any other text as it is
// (read as bytes it would be lost), saying which box it was.
TEST_F(TransformCommandsTest, SwapMovesTextThatIsNotHexUnchanged) {
  // Each row gives both boxes before the swap, both after it, and the message. The boxes are
  // judged one by one: in the second row "0a\r\n0b" is hex and is laid out anew as "0a 0b ", while
  // "ff word" moves untouched. An empty box is not reported as non-hex, and the lone digit in "1
  // ab" reads as byte 01.
  const struct {
    std::string in, out;
    std::string inAfter, outAfter, status;
  } cases[] = {
      {"01 02 03", "hello world", "hello world", "01 02 03 ", "OUT_DAT is not hex: its text went to IN_DAT unchanged."},
      {"ff word", "0a\r\n0b", "0a 0b ", "ff word", "IN_DAT is not hex: its text went to OUT_DAT unchanged."},
      {"line one\r\n", "", "", "line one\r\n", "IN_DAT is not hex: its text went to OUT_DAT unchanged."},
      {"a\rq", "c d e x", "c d e x", "a\rq", "Neither box is hex: IN_DAT and OUT_DAT swapped their texts unchanged."},
      {"1 ab", "", "", "01 ab ", ""},
  };
  for (const auto& c : cases) {
    setText(vekt::kInDat, c.in);
    setText(vekt::kOutDat, c.out);
    command(cmd::swapData);
    EXPECT_EQ(text(vekt::kInDat), c.inAfter) << c.in << " | " << c.out;
    EXPECT_EQ(text(vekt::kOutDat), c.outAfter) << c.in << " | " << c.out;
    // The last row expects an empty bar, so it also proves that the message of the row before it
    // is gone.
    EXPECT_EQ(status(), c.status) << c.in << " | " << c.out;
  }
}

// Each command clears what an earlier one left in the status bar, so a
// command that says nothing does not seem to say the older text.
TEST_F(TransformCommandsTest, ACommandThatSaysNothingClearsTheStatusBar) {
  for (unsigned id :
       {cmd::reverseInToOut, cmd::swapData, cmd::xorAll, cmd::toCppCode, cmd::hashSha256, cmd::hexEditing, cmd::copy}) {
    // Planted again each round, because the command before has just emptied the bar and a command
    // that clears nothing would otherwise pass.
    statusBarText("CryptVerifySignature ok.");
    setText(vekt::kInDat, "01 02");
    command(id);
    EXPECT_EQ(status(), "") << id;
  }
  statusBarText("CryptVerifySignature ok.");
  // IN_DAT still holds the "01 02" of the last round, hence the count of 2.
  command(cmd::cleanupHex);
  EXPECT_EQ(status(), "2 bytes in IN_DAT") << "a command that speaks is heard";
}

TEST_F(TransformCommandsTest, XorAllInput) {
  // 01 ^ 02 ^ 04 is 07, and equal bytes cancel to 00. Empty input gives one byte 00, the neutral
  // value of XOR, not an empty box.
  const struct { std::string in, out; } cases[] = {{"01 02 04", "07 "}, {"", "00 "}, {"ff ff", "00 "}};
  for (const auto& c : cases) {
    setText(vekt::kInDat, c.in);
    command(cmd::xorAll);
    EXPECT_EQ(text(vekt::kOutDat), c.out) << c.in;
  }
}

TEST_F(TransformCommandsTest, XorInOutNeedsEqualLengths) {
  // Byte by byte into OUT_DAT: 01 ^ ff = fe, 02 ^ 00 = 02, 03 ^ 0f = 0c.
  setText(vekt::kInDat, "01 02 03");
  setText(vekt::kOutDat, "ff 00 0f");
  command(cmd::xorInOut);
  EXPECT_EQ(text(vekt::kOutDat), "fe 02 0c ");

  // Four bytes against three: both boxes must stay as typed, even without the trailing blank that
  // rewritten hex would have.
  setText(vekt::kOutDat, "ff 00 0f 10");
  command(cmd::xorInOut);
  EXPECT_EQ(text(vekt::kInDat), "01 02 03");
  EXPECT_EQ(text(vekt::kOutDat), "ff 00 0f 10");
}

TEST_F(TransformCommandsTest, Crc16Report) {
  setText(vekt::kInDat, "");
  command(cmd::crc16);
  std::vector<std::string> report = lines(text(vekt::kOutDat));
  // A headline, a blank line and 32 rows. A row shows polynomial, start value, a 0/1 flag and the
  // result. With no input the start value comes through unchanged when the flag is 0 and
  // complemented when it is 1: 6363 becomes 9c9c.
  ASSERT_EQ(report.size(), 34u);
  EXPECT_EQ(report[0], "  Crc is = 6363");
  EXPECT_EQ(report[1], "");
  EXPECT_EQ(report[2], "1021 ffff 0  = ffff");
  EXPECT_EQ(report[33], "1021 6363 1  = 9c9c");
  // The raw text is searched because lines() drops the CRs. The headline is 15 characters long, so
  // the first line break starts at offset 15.
  EXPECT_EQ(text(vekt::kOutDat).find("\r\n\r\n"), 15u) << "LF shows as CR LF";

  // The ISO 14443-3 A and X.25 check values of "123456789".
  setBytes(vekt::kInDat, asBytes("123456789"));
  command(cmd::crc16);
  report = lines(text(vekt::kOutDat));
  EXPECT_EQ(report[0], "  Crc is = bf05");
  // The 2 skips the headline and the blank line; the rest is the row's place among the 32. The
  // headline repeats the result of the row "8408 6363 0".
  EXPECT_EQ(report[2 + 8 + 1], "8408 ffff 1  = 906e");
  EXPECT_EQ(report[2 + 16 + 1], "8408 6363 0  = bf05");
}

TEST_F(TransformCommandsTest, Base64AgreesWithThePeer) {
  // Every length, 200000 bytes too, is encoded and decoded whole.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{200000}}) {
    const qv::ByteVector data = patternBytes(size);
    setBytes(vekt::kInDat, data);
    command(cmd::base64Encode);
    const std::string encoded = text(vekt::kOutDat);
    // -w0 keeps the peer from breaking lines, so the two texts can be compared whole. Sizes 0, 1
    // and 2 cover no padding, two padding signs and one.
    const PeerRun peer = runPeer({"base64", "-w0"}, asString(data));
    ASSERT_EQ(peer.exitCode, 0);
    EXPECT_EQ(encoded, peer.out) << size;

    // The peer's 76-column lines arrive as CR LF lines in the box.
    const PeerRun wrapped = runPeer({"base64"}, asString(data));
    ASSERT_EQ(wrapped.exitCode, 0);
    // Calls setText on the box itself; the fixture's setText names the AspectText version
    // explicitly.
    main->box(vekt::kInDat)->setText(wrapped.out);
    command(cmd::base64Decode);
    EXPECT_EQ(bytes(vekt::kOutDat), data) << size;
  }
  const PeerRun decoded = runPeer({"base64", "-d"}, "YWJj");
  EXPECT_EQ(decoded.out, "abc");

  // Without the blank this is the "abc" decoded above. Line breaks between groups are accepted, a
  // blank inside one is not, and the refusal is written to OUT_DAT rather than to the status bar.
  setText(vekt::kInDat, "YW Jj");
  command(cmd::base64Decode);
  EXPECT_EQ(text(vekt::kOutDat), "Could not decode the base64 text in IN_DAT");
}

TEST_F(TransformCommandsTest, GzipAgreesWithThePeer) {
  const qv::ByteVector data = patternBytes(70000);
  setBytes(vekt::kInDat, data);
  command(cmd::gzipCompress);
  const qv::ByteVector packed = bytes(vekt::kOutDat);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(packed[0], 0x1f);
  EXPECT_EQ(text(vekt::kOutDat).find("\r\r"), std::string::npos) << "one CR per line end";
  // Checked by unpacking, in both directions, since two gzip streams of the same data may differ
  // in header fields and compression choices.
  const PeerRun unpacked = runPeer({"gzip", "-d", "-c"}, asString(packed));
  ASSERT_EQ(unpacked.exitCode, 0);
  EXPECT_EQ(unpacked.out, asString(data));

  const PeerRun peerPacked = runPeer({"gzip", "-c"}, asString(data));
  ASSERT_EQ(peerPacked.exitCode, 0);
  setBytes(vekt::kInDat, asBytes(peerPacked.out));
  command(cmd::gzipUncompress);
  EXPECT_EQ(bytes(vekt::kOutDat), data);
}

// gzip's own complaint shows in the status bar; its exchange files are left
// neither in the current folder nor in the temporary one.
TEST_F(TransformCommandsTest, GzipSaysWhatIsWrongAndLeavesNoFiles) {
  // The test's folder is the current one, so files left in either place can be found. TMPDIR must
  // point at a folder that exists and is empty, or the is_empty check below would mean nothing.
  const std::filesystem::path tmp = dir / "tmp";
  std::filesystem::create_directory(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  setText(vekt::kInDat, "01 02 03 04");
  command(cmd::gzipUncompress);
  EXPECT_EQ(text(vekt::kOutDat), "");
  EXPECT_NE(status().find("not in gzip format"), std::string::npos) << status();

  setBytes(vekt::kInDat, patternBytes(1000));
  command(cmd::gzipCompress);
  const qv::ByteVector packed = bytes(vekt::kOutDat);
  // The first 20 bytes keep the gzip signature but end before the stream does, so this gets past
  // the format check and fails later, with another message than the four bytes above.
  setBytes(vekt::kInDat, qv::ByteVector(packed.begin(), packed.begin() + 20));
  command(cmd::gzipUncompress);
  EXPECT_NE(status().find("unexpected end of file"), std::string::npos) << status();
  unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  // Looked up by name, since this folder also holds settings.ini and tmp.
  for (const char* name : {"ztdat", "ztdat.gz"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

TEST_F(TransformCommandsTest, Base8192BothWays) {
  // Four digits make a group of 13 bits: 1234 * 8192 + 5678 = 10114606 = 0x9a562e, shown as four
  // bytes. The digits follow on a line of their own.
  setText(vekt::kInDat, "12345678");
  command(cmd::base8192Compress);
  EXPECT_EQ(text(vekt::kOutDat), "00 9a 56 2e \r\n12345678");

  // 0x04d2 is 1234. Sixteen bits hold one group of 13; the eight bits of the next input hold none,
  // which is reported in OUT_DAT.
  setText(vekt::kInDat, "04 d2");
  command(cmd::base8192Uncompress);
  EXPECT_EQ(text(vekt::kOutDat), "1234");

  setText(vekt::kInDat, "04");
  command(cmd::base8192Uncompress);
  EXPECT_EQ(text(vekt::kOutDat), "A binField of length 1 and bits per value of 13 give 0 groups.");

  // 20 groups: the hex runs over two lines before the digits read back.
  std::string digits;
  // Runs from 1000 to 6700, so every group has four digits and stays below 8192. Twenty groups are
  // 260 bits, or 33 bytes, which at 16 bytes a line puts the digits on the fourth line.
  for (int i = 0; i < 20; ++i) digits += std::to_string(1000 + 300 * i);
  setText(vekt::kInDat, digits);
  command(cmd::base8192Compress);
  const std::vector<std::string> out = lines(text(vekt::kOutDat));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], digits);
}

TEST_F(TransformCommandsTest, DerAndBerListingsOfInDat) {
  // A Sequence of 7 bytes holding an Object Identifier and a Null. 0x55 is 85 = 2 * 40 + 5, so 55
  // 04 03 reads 2.5.4.3.
  const qv::ByteVector der = {0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x05, 0x00};
  setBytes(vekt::kInDat, der);
  command(cmd::derDecode);
  std::ostringstream listing;
  qv::dumpAsn1(der, listing);
  EXPECT_EQ(text(vekt::kOutDat), listing.str());
  // Keeps the comparison above from passing on two equally empty listings.
  EXPECT_NE(text(vekt::kOutDat).find("2.5.4.3"), std::string::npos);

  command(cmd::berFormat);
  std::string expected;
  // formatBerListing ends its lines with LF alone, and the box shows CR LF. The dumpAsn1 text
  // above needs no such change.
  for (char c : qv::formatBerListing(der)) {
    if (c == '\n') expected.push_back('\r');
    expected.push_back(c);
  }
  EXPECT_EQ(text(vekt::kOutDat), expected);
}

TEST_F(TransformCommandsTest, ArrayCode) {
  const struct {
    unsigned item;
    std::string in, out;
  } cases[] = {
      {cmd::toCppCode, "01 ff", " unsigned char data[]= { 0x1, 0xff }; \r\n"},
      {cmd::toJavaCode, "05", " byte[] data= { (byte)0x5 }; \r\n"},
      {cmd::toCppCode, "", " unsigned char data[]= {  }; \r\n"},
  };
  for (const auto& c : cases) {
    setText(vekt::kInDat, c.in);
    command(c.item);
    EXPECT_EQ(text(vekt::kOutDat), c.out) << c.in;
  }

  // Seventeen bytes break after the sixteenth, and agree with xxd's array.
  const qv::ByteVector data = patternBytes(17);
  setBytes(vekt::kInDat, data);
  command(cmd::toCppCode);
  const std::vector<std::string> out = lines(text(vekt::kOutDat));
  ASSERT_EQ(out.size(), 2u);
  // A comma and a blank follow each byte but the last, so the first line ends with them and the
  // second holds byte seventeen and the closing brace.
  EXPECT_EQ(out[0].substr(out[0].size() - 2), ", ");
  const PeerRun xxd = runPeer({"xxd", "-i"}, asString(data));
  ASSERT_EQ(xxd.exitCode, 0);
  EXPECT_EQ(arrayValues(text(vekt::kOutDat)), arrayValues(xxd.out));
  command(cmd::toJavaCode);
  EXPECT_EQ(arrayValues(text(vekt::kOutDat)), arrayValues(xxd.out));
}

TEST_F(TransformCommandsTest, CleanupHex) {
  setText(vekt::kInDat, "0a1b2c");
  command(cmd::cleanupHex);
  EXPECT_EQ(text(vekt::kOutDat), "0a 1b 2c ");
  EXPECT_EQ(status(), "3 bytes in IN_DAT");

  // The blank switches off the pairing of digits. The run "1b2c" then counts as one byte and keeps
  // its last two digits, 2c, so two bytes are reported and not three.
  setText(vekt::kInDat, "0a 1b2c");
  command(cmd::cleanupHex);
  EXPECT_EQ(text(vekt::kOutDat), "0a 2c ") << "third character a blank: parsed as it stands";
  EXPECT_EQ(status(), "2 bytes in IN_DAT");

  // The peer's plain hex of 40000 bytes, one long run of digits per line.
  const qv::ByteVector data = patternBytes(40000);
  const PeerRun xxd = runPeer({"xxd", "-p", "-c", "40000"}, asString(data));
  ASSERT_EQ(xxd.exitCode, 0);
  setText(vekt::kInDat, xxd.out);
  command(cmd::cleanupHex);
  EXPECT_EQ(bytes(vekt::kOutDat), data);
  EXPECT_EQ(status(), "40000 bytes in IN_DAT");
  EXPECT_EQ(text(vekt::kOutDat).find("\r\r"), std::string::npos);
}

TEST_F(TransformCommandsTest, HexAndAsciiAgreeWithXxd) {
  // 00 and 0a have no printable form, and each becomes a dot.
  setText(vekt::kInDat, "41 00 42 0a");
  command(cmd::hexToAscii);
  EXPECT_EQ(text(vekt::kOutDat), "A.B.");

  setText(vekt::kInDat, "AB\r\nC~");
  command(cmd::asciiToHex);
  EXPECT_EQ(text(vekt::kOutDat), "41 42 0d 0a 43 7e ");

  const std::string sample = "The quick brown fox\r\njumps over the lazy dog 0123456789!";
  setText(vekt::kInDat, sample);
  command(cmd::asciiToHex);
  const PeerRun xxd = runPeer({"xxd", "-p", "-c", "1000"}, sample);
  ASSERT_EQ(xxd.exitCode, 0);
  // xxd ends its line with LF; plainHex adds none.
  EXPECT_EQ(plainHex(bytes(vekt::kOutDat)) + "\n", xxd.out);
  EXPECT_EQ(text(vekt::kOutDat).find("\r\r"), std::string::npos);

  // The round trip is not exact: the CR and LF come back as two dots.
  setText(vekt::kInDat, text(vekt::kOutDat));
  command(cmd::hexToAscii);
  EXPECT_EQ(text(vekt::kOutDat), "The quick brown fox..jumps over the lazy dog 0123456789!");
}

TEST_F(TransformCommandsTest, HexToDecimal) {
  const std::string twoTo1024Less1 =
      "1797693134862315907729305190789024733617976978942306572734300811577326758055009631327084773224075360211201138798"
      "7139335765878976881441662249284743063947412437776789342486548527630221960124609411945308295208500576883815068234"
      "2462881473913110540827237163350510684586298239947245938479716304835356329624224137215";
  // The fourth number is 2^64, one more than a 64-bit integer holds; the last fills all 128
  // allowed bytes.
  const struct {
    qv::ByteVector in;
    std::string out;
  } cases[] = {
      {{0xff}, "255"},
      {{0x01, 0x00}, "256"},
      {{}, "0"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, "18446744073709551616"},
      {qv::ByteVector(128, 0xff), twoTo1024Less1},
  };
  for (const auto& c : cases) {
    setBytes(vekt::kInDat, c.in);
    command(cmd::hexToDecimal);
    EXPECT_EQ(text(vekt::kOutDat), c.out) << c.out;
  }
  // Leading zero bytes do not count against the limit.
  qv::ByteVector padded(200, 0);
  padded.back() = 7;
  setBytes(vekt::kInDat, padded);
  command(cmd::hexToDecimal);
  EXPECT_EQ(text(vekt::kOutDat), "7");

  // One byte over the limit, with no leading zeros to drop.
  setBytes(vekt::kInDat, qv::ByteVector(129, 0x11));
  command(cmd::hexToDecimal);
  EXPECT_EQ(text(vekt::kOutDat),
            "Hex to decimal takes numbers of at most 128 bytes (1024 bits); IN_DAT holds 129 bytes without its leading "
            "zeros.");

  // Decimal to hex gives the 1024-bit number back.
  setText(vekt::kInDat, twoTo1024Less1);
  command(cmd::decimalToHex);
  EXPECT_EQ(bytes(vekt::kOutDat), qv::ByteVector(128, 0xff));
}

TEST_F(TransformCommandsTest, DecimalToHex) {
  setText(vekt::kInDat, "255");
  command(cmd::decimalToHex);
  // The result is always padded to 128 bytes: 255 gives 127 zero bytes and ff, on 8 lines of 16.
  qv::ByteVector expected(128, 0);
  expected.back() = 0xff;
  EXPECT_EQ(bytes(vekt::kOutDat), expected);
  const std::vector<std::string> out = lines(text(vekt::kOutDat));
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(text(vekt::kOutDat).find("\r\r"), std::string::npos);

  // 2^1024 no longer fits: refused, not cut to its low bits (which are 0).
  const std::string twoTo1024 =
      "1797693134862315907729305190789024733617976978942306572734300811577326758055009631327084773224075360211201138798"
      "7139335765878976881441662249284743063947412437776789342486548527630221960124609411945308295208500576883815068234"
      "2462881473913110540827237163350510684586298239947245938479716304835356329624224137216";
  // 2^1024 has 309 digits, as many as the largest number accepted, so counting digits cannot
  // refuse it; its value has to be checked. The 400 nines are too long by count alone.
  for (const std::string& tooLarge : {twoTo1024, std::string(400, '9')}) {
    setText(vekt::kInDat, tooLarge);
    command(cmd::decimalToHex);
    EXPECT_EQ(text(vekt::kOutDat),
              "Decimal to hex takes numbers below 2^1024 (at most 309 digits); IN_DAT holds a number of " +
                  std::to_string(tooLarge.size()) + " digits.");
  }
  setText(vekt::kInDat,
          "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "00000000000000000000000000000001");
  command(cmd::decimalToHex);
  // The same 128-byte frame as for 255, with only the last byte changed.
  expected.back() = 0x01;
  EXPECT_EQ(bytes(vekt::kOutDat), expected) << "leading zeros do not count";
}

}  // namespace
