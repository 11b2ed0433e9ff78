/*
 * Tests the text box, with a label and a status bar beside it, against real controls on a hidden
 * window. The box has two ways to set text: its own setText, which repairs line ends, and the one
 * inherited from AspectText, which stores the text as given. Tests that depend on exact character
 * positions use the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "gui_support/drain.h"
#include "qv/ui.h"
#include "test_window.h"

namespace {

using TextBox = SmartWin::WidgetTextBox<TestWindow>;

// The window owns the box, so destroying the window in TearDown is enough to end both.
class TextBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = new TestWindow;
    window->createHiddenWindow();
    TextBox::CreationParams params;
    // Without ES_MULTILINE the control would be a single-line one and the tests on line ends would
    // mean little.
    params.style |= ES_MULTILINE | WS_VSCROLL;
    box = window->createTextBox(params);
    // The same size as the text in ReadsLargeTextWhole; the two numbers belong together.
    box->setTextLimit(9000000);
  }
  void TearDown() override {
    DestroyWindow(window->handle());
    qv::ui::processEvents();
    drainQuit();
  }
  std::string raw() const { return box->getText(); }

  TestWindow* window = nullptr;
  TextBox* box = nullptr;
};

TEST_F(TextBoxTest, SetTextGivesEachLineOneCrLf) {
  // A lone LF gains a CR, an existing CR LF is not doubled, and a lone CR stays as it is. So
  // \r\n\n becomes two full line ends.
  const struct {
    std::string in, stored;
  } cases[] = {
      {"a\nb", "a\r\nb"},     {"a\r\nb", "a\r\nb"}, {"met.\r\n", "met.\r\n"}, {"a\rb\n", "a\rb\r\n"},
      {"\r\n\n", "\r\n\r\n"}, {"\n\n", "\r\n\r\n"}, {"abc", "abc"},           {"", ""},
  };
  for (const auto& c : cases) {
    box->setText(c.in);
    EXPECT_EQ(raw(), c.stored) << c.in;
  }
}

TEST_F(TextBoxTest, RawSetTextKeepsTextUnchanged) {
  // The qualified name bypasses the box's own setText and with it the repair of line ends.
  box->SmartWin::AspectText<TextBox>::setText("a\nb\r\nc");
  EXPECT_EQ(raw(), "a\nb\r\nc");
}

TEST_F(TextBoxTest, ReadsLargeTextWhole) {
  const std::string big(9000000, 'x');
  box->SmartWin::AspectText<TextBox>::setText(big);
  EXPECT_EQ(box->getText().size(), big.size());
}

TEST_F(TextBoxTest, MarkedTextCaretAndReplace) {
  box->SmartWin::AspectText<TextBox>::setText("ab\r\ncdefg");
  box->setMarkedRange(0, 0);
  EXPECT_EQ(box->getMarkedText(), "");
  // An end of -1 means the end of the text.
  box->setMarkedRange(0, -1);
  EXPECT_EQ(box->getMarkedText(), "ab\r\ncdefg") << "all marked";
  // Counting from 0, CR is at 2, LF at 3 and c at 4. Marking 3 up to but not including 7 takes LF,
  // c, d and e, and leaves the CR behind after the replacement.
  box->setMarkedRange(3, 7);
  EXPECT_EQ(box->getCaretPosition(), 7);
  EXPECT_EQ(box->getMarkedText(), "\ncde") << "CR LF counts as two";
  box->replaceMarkedText("XY", true);
  EXPECT_EQ(raw(), "ab\rXYfg");
}

TEST_F(TextBoxTest, FindText) {
  box->SmartWin::AspectText<TextBox>::setText("abcabc");
  // The start is a lower bound for the match: from 1 the next abc is at 3, from 4 there is none. A
  // negative start counts as 0, one past the end finds nothing, and an empty text matches where
  // the search starts.
  const struct {
    const char* what;
    long start, expected;
  } cases[] = {{"abc", 0, 0}, {"abc", 1, 3}, {"abc", 4, -1}, {"zz", 0, -1}, {"abc", 100, -1}, {"", 6, 6}, {"c", -5, 2}};
  for (const auto& c : cases) EXPECT_EQ(box->findText(c.what, c.start), c.expected) << c.what << " from " << c.start;
}

TEST_F(TextBoxTest, LabelMeasuresItsText) {
  auto* label = window->createStatic();
  label->setText("IN_DAT");
  EXPECT_EQ(label->getText(), "IN_DAT");
  const SmartWin::Point one = label->getTextSize("IN_DAT");
  const SmartWin::Point two = label->getTextSize("IN_DAT\r\nIN_DAT IN_DAT");
  EXPECT_GT(one.x, 0);
  EXPECT_GT(one.y, 0);
  EXPECT_GT(two.x, one.x) << "the widest line";
  EXPECT_EQ(two.y, 2 * one.y) << "all lines";
}

TEST_F(TextBoxTest, FontsStayAliveWithTheControl) {
  auto font = SmartWin::Font::stock(ANSI_FIXED_FONT);
  box->setFont(font);
  box->setFont(SmartWin::Font::stock(DEFAULT_GUI_FONT));
  // One reference is the local variable and the other is the box's, although a second font has
  // replaced it in the control.
  EXPECT_EQ(font.use_count(), 2) << "the box keeps every font it was given";
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(box->handle(), WM_GETFONT, 0, 0)),
            static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
}

TEST_F(TextBoxTest, StatusBarSitsAlongTheBottom) {
  auto* bar = window->createStatusBar();
  bar->setText("ready");
  EXPECT_EQ(bar->getText(), "ready");
  window->setBounds(SmartWin::Rectangle(0, 0, 400, 300));
  // The bar takes its new place along the resized window only when refreshed.
  bar->refresh();
  const SmartWin::Point client = window->getClientAreaSize();
  const SmartWin::Rectangle bounds = bar->getBounds();
  EXPECT_GT(bounds.height(), 0);
  EXPECT_EQ(bounds.pos.y + bounds.height(), client.y);
  EXPECT_EQ(bounds.width(), client.x);
}

}  // namespace
