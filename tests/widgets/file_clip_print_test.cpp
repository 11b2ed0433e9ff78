/*
 * Runs the toolkit's file dialogs, clipboard and printing without a user at the screen. A test
 * queues the answer for the next dialog, calls the toolkit, and then reads back which dialogs were
 * shown or what was printed. The recorded state is shared between tests, so the fixture clears it
 * before and after each one. Print results are read only after the canvas has left its block,
 * since its destructor also decides how a document ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support/drain.h"
#include "qv/ui.h"
#include "test_window.h"

namespace {

namespace ui = qv::ui::test;

// Gives each test a hidden window to own the dialogs and the clipboard. Scripted mode is switched
// on in SetUp, before any dialog can open.
class ToolkitServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = new TestWindow;
    window->createHiddenWindow();
    ui::setScripted(true);
    ui::clearDialogs();
  }
  void TearDown() override {
    ui::clearDialogs();
    // The window goes first, then the events this leaves are run, and drainQuit comes last.
    DestroyWindow(window->handle());
    qv::ui::processEvents();
    drainQuit();
  }

  TestWindow* window = nullptr;
};

TEST_F(ToolkitServicesTest, FileDialogsOfferFiltersInOrderAndReturnThePath) {
  SmartWin::WidgetLoadFile load = window->createLoadFile();
  load.addFilter("Text files (*.txt)", "*.txt");
  load.addFilter("All files (*.*)", "*.*");
  EXPECT_EQ(load.owner(), static_cast<SmartWin::Widget*>(window));
  // The filter string is a list of zero-ended name and pattern pairs closed by one more zero: 19 +
  // 6 + 16 + 4 + 1 = 46 bytes. The length is given because a plain literal would stop at the first
  // zero.
  EXPECT_EQ(load.filterString(), std::string("Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0\0", 46));

  ui::answerNextFileDialog(std::string("/tmp/some file.txt"));
  EXPECT_EQ(load.showDialog(), "/tmp/some file.txt");
  // An empty optional stands for a cancelled dialog, which comes back as an empty path.
  ui::answerNextFileDialog(std::nullopt);
  EXPECT_EQ(load.showDialog(), "");

  SmartWin::WidgetSaveFile save = window->createSaveFile();
  save.addFilter("All Files (*.*)", "*.*");
  ui::answerNextFileDialog(std::string("/tmp/out.bin"));
  EXPECT_EQ(save.showDialog(), "/tmp/out.bin");

  const auto shown = ui::shownDialogs();
  // The cancelled dialog counts as shown too, so the two open dialogs are at 0 and 1 and the save
  // dialog at 2.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].kind, "open");
  EXPECT_TRUE(shown[0].flags & OFN_FILEMUSTEXIST);
  EXPECT_EQ(shown[2].kind, "save");
  EXPECT_TRUE(shown[2].flags & OFN_OVERWRITEPROMPT);
}

TEST_F(ToolkitServicesTest, FileDialogsShowTheActiveFilterFirst) {
  struct Case {
    // Counted from 0, unlike shownIndex: active 1 of two filters is shown as 2. Both 2 and -1 lie
    // outside the list and fall back to 1, as does any index when there are no filters.
    int active;
    bool withFilters;
    unsigned shownIndex;  // counted from 1, as the system dialog counts
  };
  // A stale index shows the first filter rather than none.
  const Case cases[] = {{1, true, 2}, {0, true, 1}, {2, true, 1}, {-1, true, 1}, {1, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    // Forgets the dialog of the previous case, so that exactly one is on record below.
    ui::clearDialogs();
    SmartWin::WidgetSaveFile save = window->createSaveFile();
    if (c.withFilters) {
      save.addFilter("Text", "*.txt");
      save.addFilter("All", "*");
    }
    save.setActiveFilter(c.active);
    save.showDialog();
    const auto shown = ui::shownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].filters.size(), c.withFilters ? 2u : 0u);
    EXPECT_EQ(shown[0].filterIndex, c.shownIndex);
  }
}

TEST_F(ToolkitServicesTest, LongPathComesBackWhole) {
  // 5005 characters, far beyond the 260 of MAX_PATH, so a buffer of that fixed size would cut it.
  const std::string path = "/tmp/" + std::string(5000, 'p');
  ui::answerNextFileDialog(path);
  EXPECT_EQ(window->createLoadFile().showDialog(), path);
}

TEST_F(ToolkitServicesTest, ClipboardRoundTripKeepsCrLfAndOwner) {
  SmartWin::ClipBoard::setText("one\r\ntwo", window);
  EXPECT_TRUE(SmartWin::ClipBoard::hasText());
  // The window passed to setText must become the owner, not merely be used to open the clipboard.
  EXPECT_EQ(GetClipboardOwner(), window->handle());
  EXPECT_EQ(SmartWin::ClipBoard::getText(window), "one\r\ntwo");
}

TEST_F(ToolkitServicesTest, ClipboardHeldElsewhereThrowsAndKeepsContents) {
  SmartWin::ClipBoard::setText("kept", window);
  // Holds the clipboard open on behalf of no window, so the toolkit's own attempt to open it
  // fails.
  ASSERT_TRUE(OpenClipboard(nullptr));
  try {
    SmartWin::ClipBoard::setText("new", window);
    ADD_FAILURE() << "no exception";
  } catch (const SmartWin::xCeption& e) {
    EXPECT_STREQ(e.what(), "Couldn't open the clipboard");
  }
  EXPECT_THROW(SmartWin::ClipBoard::getText(window), SmartWin::xCeption);
  CloseClipboard();
  // The failed setText must not have emptied the clipboard, so the old text is still there once it
  // is released.
  EXPECT_EQ(SmartWin::ClipBoard::getText(window), "kept");
}

TEST_F(ToolkitServicesTest, CancelledPrintDialogGivesNoCanvas) {
  // Cancelling leaves the canvas without a printer. Every later call must then report false, and
  // no document may be started.
  ui::answerNextPrintDialog(false);
  SmartWin::PrintCanvas canvas(nullptr, PD_NOPAGENUMS);
  EXPECT_FALSE(canvas.isValid());
  EXPECT_FALSE(canvas.startDocument("x"));
  EXPECT_FALSE(canvas.printText("a", 100));
  EXPECT_TRUE(ui::printedDocuments().empty());
}

// The lines of all pages in order, and checks that each starts at x.
std::vector<std::string> printedLines(const ui::PrintedDocument& doc, int x) {
  std::vector<std::string> lines;
  for (const auto& page : doc.pages) {
    // Starts below zero on each page, so that a first line at y = 0 passes the check for going
    // down.
    int lastY = -1;
    for (const auto& t : page) {
      EXPECT_EQ(t.x, x);
      EXPECT_GT(t.y, lastY) << "lines go down the page";
      lastY = t.y;
      lines.push_back(t.text);
    }
  }
  return lines;
}

TEST_F(ToolkitServicesTest, PrintsLinesWithoutCrAndBreaksPages) {
  std::string text;
  std::vector<std::string> expected;
  // The loop makes 1000 lines ending in CR LF; with the empty line and the last one, 1002 are
  // expected.
  for (int i = 0; i < 1000; ++i) {
    expected.push_back("line " + std::to_string(i));
    text += expected.back() + "\r\n";
  }
  text += "\r\nlast";  // an empty line, and one without a line end
  expected.push_back("");
  expected.push_back("last");

  ui::answerNextPrintDialog(true);
  {
    SmartWin::PrintCanvas canvas(nullptr, PD_RETURNDC | PD_NOPAGENUMS);
    ASSERT_TRUE(canvas.isValid());
    ASSERT_TRUE(canvas.startDocument("String print"));
    EXPECT_TRUE(canvas.printText(text, 100));
    EXPECT_TRUE(canvas.endDocument());
  }
  const auto docs = ui::printedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "String print");
  EXPECT_TRUE(docs[0].ended);
  // 1000 lines must not fit on one page, or the page break would go untested.
  EXPECT_GT(docs[0].pages.size(), 1u);
  for (const auto& page : docs[0].pages) {
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.front().y, 0) << "each page starts at its top";
  }
  // Joins all pages, so a line lost or repeated at a break shows up, as does a CR left in the
  // text.
  EXPECT_EQ(printedLines(docs[0], 100), expected);
}

TEST_F(ToolkitServicesTest, OverlongLineGoesOnOverNextLines) {
  std::string line;
  // 3000 letters running through a to z again and again, with no space to break at. The sequence
  // exposes a letter dropped or doubled where the line is split.
  for (int i = 0; i < 3000; ++i) line += static_cast<char>('a' + i % 26);
  ui::answerNextPrintDialog(true);
  {
    SmartWin::PrintCanvas canvas(nullptr, PD_RETURNDC);
    ASSERT_TRUE(canvas.startDocument("long"));
    EXPECT_TRUE(canvas.printText(line, 100));
    canvas.endDocument();
  }
  const auto docs = ui::printedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  const auto pieces = printedLines(docs[0], 100);
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // The split may add nothing and lose nothing: the pieces put together give the line back.
  EXPECT_EQ(joined, line);
}

TEST_F(ToolkitServicesTest, CanvasGoneMidDocumentAbortsIt) {
  ui::answerNextPrintDialog(true);
  {
    SmartWin::PrintCanvas canvas(nullptr, PD_RETURNDC);
    ASSERT_TRUE(canvas.startDocument("half"));
    // There is no endDocument, so the canvas is destroyed at the closing brace with its document
    // still open.
    canvas.printText("a", 100);
  }
  const auto docs = ui::printedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  // The document stays on record but is not marked as ended.
  EXPECT_FALSE(docs[0].ended);
}

}  // namespace
