/*
 * Checks how the main window puts text and bytes into its numbered boxes and reads them back, and
 * how it words system errors. Each test gets a fresh window, created after the application
 * instance exists; teardown destroys it and then works off the messages still waiting. Most tests
 * write through one method of the window and compare what the box or the status bar then holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/vekt.h"
#include "gui_support/drain.h"
#include "qv/ui.h"

namespace {

class BoxDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmartWin::Application::instance();
    main = new vekt;
    main->createMainWindow();
  }
  void TearDown() override {
    if (IsWindow(main->handle())) DestroyWindow(main->handle());
    qv::ui::processEvents();
    drainQuit();
  }
  vekt* main = nullptr;
};

// Only a bare line feed gains a carriage return. A pair that is already complete is not doubled,
// and a lone carriage return stays as it is.
TEST_F(BoxDataTest, SetBoxTextGivesEachLineOneCrLf) {
  const struct {
    std::string in, stored;
  } cases[] = {
      {"a\nb", "a\r\nb"},     {"a\r\nb", "a\r\nb"}, {"met.\r\n", "met.\r\n"}, {"a\rb\n", "a\rb\r\n"},
      {"\r\n\n", "\r\n\r\n"}, {"\n\n", "\r\n\r\n"}, {"plain", "plain"},       {"", ""},
  };
  for (const auto& c : cases) {
    main->setBoxText(1, c.in);
    EXPECT_EQ(main->box(1)->getText(), c.stored) << c.in;
  }
}

// A listing with NUL bytes reaches the box whole: each NUL shown as '?',
// and the status bar says how many and where the first is.
TEST_F(BoxDataTest, NulBytesOfAListingAreShownAndSaid) {
  main->statusBar()->setText("");
  // The explicit length is needed because a plain literal would end at its first NUL. The 13 bytes
  // hold NULs at offsets 3 and 11.
  main->setBoxText(1, std::string("abc\0def\nend\0\n", 13));
  EXPECT_EQ(main->box(1)->getText(), "abc?def\r\nend?\r\n");
  EXPECT_EQ(main->statusBar()->getText(),
            "2 NUL bytes of the text shown in the box are shown as '?' (the first at offset 3).");
  main->statusBar()->setText("");
  main->setBoxText(1, "plain\n");
  EXPECT_EQ(main->statusBar()->getText(), "") << "nothing to say";
}

TEST_F(BoxDataTest, BytesGoInAsHexAndComeBack) {
  std::vector<unsigned char> bytes(17);
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>(i);
  main->setBoxBytes(bytes.data(), 17, 4);
  // Sixteen bytes go on a line, and a full line ends without a space, while the unfinished one
  // keeps its trailing space.
  EXPECT_EQ(main->box(4)->getText(), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\r\n10 ");
  EXPECT_EQ(main->boxBytes(4), bytes);

  main->setBoxBytes(bytes.data(), 0, 4);
  EXPECT_EQ(main->box(4)->getText(), "");
  EXPECT_TRUE(main->boxBytes(4).empty());
}

TEST_F(BoxDataTest, ReadingABoxStopsAtTheFirstNonNumber) {
  const struct {
    int box;
    std::string text;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {0, "01 02 x 03", {1, 2}},
      {0, "", {}},
      {3, "30 82 0x7F -1", {0x30, 0x82, 0x7f, 0xff}},
      {3, "not hex", {}},
  };
  for (const auto& c : cases) {
    // The qualified call uses the setText of AspectText itself, so the text goes in directly and
    // not through setBoxText.
    main->box(c.box)->SmartWin::AspectText<vekt::TextBox>::setText(c.text);
    EXPECT_EQ(main->boxBytes(c.box), c.bytes) << c.text;
    EXPECT_EQ(c.box == 0 ? main->inDatBytes() : main->certBoxBytes(), c.bytes) << c.text;
  }
}

TEST_F(BoxDataTest, SystemErrorTextOfTheLastError) {
  std::string text = "stale";
  SetLastError(ERROR_FILE_NOT_FOUND);
  vekt::systemErrorText(text);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "stale");

  // An unknown code must clear the string, or the caller would show the text of an earlier error.
  text = "stale";
  SetLastError(0x2BADF00Du);
  vekt::systemErrorText(text);
  EXPECT_EQ(text, "") << "no text for an unknown code";
}

}  // namespace
