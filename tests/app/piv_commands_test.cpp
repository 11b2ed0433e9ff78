// The PIV and biometric commands end to end: hex into IN_DAT, the command
// through the dispatcher, the listing read back from OUT_DAT.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "app/vekt.h"
#include "gui_support/drain.h"
#include "engine/asn1/tlv.h"
#include "engine/bytes/bytes.h"
#include "qv/ui.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Binary mode keeps NUL bytes and line ends as stored. A file that can't be opened gives an empty
// vector and no error.
Bytes fixture(const std::string& relative) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PivCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmartWin::Application::instance();
    main = new vekt;
    main->createMainWindow();
  }
  // The handle is asked first because the window may already be gone. Events left by its
  // destruction are worked off here, before the next test makes a window of its own.
  void TearDown() override {
    if (IsWindow(main->handle())) DestroyWindow(main->handle());
    qv::ui::processEvents();
    drainQuit();
  }

  void setBox(int i, const Bytes& bytes) { main->setBoxBytes(bytes.data(), static_cast<int>(bytes.size()), i); }
  // IN_DAT <- bytes, run the command, OUT_DAT's text.
  std::string run(unsigned id, const Bytes& in) {
    setBox(0, in);
    main->onMenuCommand(nullptr, id);
    return main->box(1)->getText();
  }
  // Sets the text directly instead of going through setBoxBytes. The argument's type picks the
  // overload: std::string() comes here, Bytes{} goes to the one above.
  std::string run(unsigned id, const std::string& inText) {
    main->box(0)->SmartWin::AspectText<vekt::TextBox>::setText(inText);
    main->onMenuCommand(nullptr, id);
    return main->box(1)->getText();
  }

  vekt* main = nullptr;
};

TEST_F(PivCommandsTest, FascnDecode) {
  // The 25 bytes are 40 characters of five bits, low bit first and parity last. d1 38 10 d8 starts
  // 11010, the start mark, then 00100, 11100, 00001, 00001: the digits 4, 7, 0, 0 of the agency.
  const std::string golden = run(cmd::fascnDecode, qv::hexToVector("d1 38 10 d8 28 ab 6c 10 c3 39 e5 a1 68 5a 08 c9 "
                                                                   "2a de 0a 61 84 e7 39 c3 e7"));
  EXPECT_EQ(golden.find("FASC_N fields are\r\n  agency 4700     system 256     credential_number 1337\r\n"), 0u)
      << golden;
  EXPECT_TRUE(contains(golden, "  person_identifier 1234567890\r\n\r\nFASC_N data is\r\n  d1 38 10 d8"));
  EXPECT_EQ(run(cmd::fascnDecode, std::string()), "0 is not a correct fascn size.\r\n\r\n");
}

TEST_F(PivCommandsTest, CbeffDecodeOfTheGoldenBiometricObjects) {
  // The card's files hold the CBEFF object under tag BC, and the command takes the bare value, so
  // it is cut out first.
  Bytes fingerprints, face;
  ASSERT_TRUE(qv::findTlvValue(fixture("piv-golden/fingerprints.bin"), fingerprints, 0xBC));
  ASSERT_TRUE(qv::findTlvValue(fixture("piv-golden/face.bin"), face, 0xBC));

  const std::string finger = run(cmd::cbeffDecode, fingerprints);
  EXPECT_EQ(finger.find("CBEFF object of total length 1437{\r\n  800-76: signed, but not encrypted, \r\n"), 0u)
      << finger.substr(0, 200);
  EXPECT_TRUE(contains(finger, "  Format type  PIV Finger (201)\r\n"));
  EXPECT_TRUE(
      contains(finger, "  FASC-N    d1 38 10 d8 28 ab 6c 10 c3 39 e5 a1 68 5a 08 c9 2a de 0a 61 84 e7 39 c3 e7 "));
  EXPECT_TRUE(contains(finger, "  Number of Views  = 2\r\n"));
  EXPECT_TRUE(contains(finger, "  Number minutiae  = 41\r\n"));
  EXPECT_TRUE(contains(finger, "Security Block \r\n"));
  EXPECT_EQ(finger.substr(finger.size() - 7), "}\r\n\r\n\r\n");

  const std::string facial = run(cmd::cbeffDecode, face);
  EXPECT_TRUE(contains(facial, "  Format type  PIV Face (501)\r\n")) << facial.substr(0, 400);
  EXPECT_TRUE(contains(facial, "Security Block \r\n"));

  EXPECT_EQ(run(cmd::cbeffDecode, Bytes{}), "No CBEFF in [IN].");
}

TEST_F(PivCommandsTest, BiometricDecode) {
  const std::string finger = run(cmd::biometricDecode, fixture("biometric/finger-minutiae.ansi378"));
  EXPECT_EQ(finger.substr(finger.size() - 9), "Success\r\n") << finger.substr(0, 300);
  const std::string face = run(cmd::biometricDecode, fixture("biometric/face.iso19794-5"));
  EXPECT_EQ(face.substr(face.size() - 9), "Success\r\n") << face.substr(0, 300);

  // The size is judged before the format: nine bytes are too few even with the right letters,
  // while ten bytes get as far as the letters and fail there.
  const struct {
    Bytes in;
    std::string out;
  } cases[] = {
      {{'F', 'M', 'R', 0, 0, 0, 0, 0, 0}, "Biometric size of 9 too small.\r\n"},
      {{'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0}, "Unrecognized format\r\n"},
      {{}, "No data in [IN]."},
  };
  for (const auto& c : cases) EXPECT_EQ(run(cmd::biometricDecode, c.in), c.out);

  // Ten bytes with the right letters pass both checks above, but no record follows. The wording is
  // left open; it only has to say something other than success.
  const std::string broken = run(cmd::biometricDecode, Bytes{'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0});
  EXPECT_FALSE(contains(broken, "Success")) << broken;
  EXPECT_FALSE(broken.empty());
}

TEST_F(PivCommandsTest, EftsDecodeListsTheTransaction) {
  const std::string text = run(cmd::eftsDecode, fixture("biometric/type9.an2k"));
  EXPECT_FALSE(text.empty());
  // The first LF must belong to the first CR LF. A bare LF before it breaks the equality, and so
  // does a listing with no line end, where npos + 1 wraps to 0.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "line ends are CR LF";
  // After the last record: what was found there instead, and where.
  const std::string end = "3988:   Found the end of the data instead of a record type at offset 3988\r\n";
  // The minimum keeps a listing shorter than the expected end from wrapping the start position; it
  // then simply compares unequal.
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end) << text;
}

// A stray NUL byte that the listing echoes is shown, not where it stops.
TEST_F(PivCommandsTest, EftsListingThatEchoesANulIsShownWhole) {
  Bytes record = fixture("biometric/type9.an2k");
  // at() throws on an empty vector, so a missing fixture ends the test here. Byte 1 is the point
  // after the one-digit record type, which the next line turns into NUL.
  ASSERT_EQ(record.at(1), '.');
  record[1] = 0;
  // Emptied so that the NUL notice found below can only come from this command.
  main->statusBar()->setText("");
  const std::string text = run(cmd::eftsDecode, record);
  EXPECT_TRUE(contains(text, "Found ? instead of . at offset ")) << text;
  EXPECT_TRUE(contains(main->statusBar()->getText(), "1 NUL byte")) << main->statusBar()->getText();
}

}  // namespace
