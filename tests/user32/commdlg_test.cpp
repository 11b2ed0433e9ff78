// File, colour and font dialogs answered from the script.
#include "harness.h"
#include "win32/commdlg.h"

using namespace h6test;
namespace t = qv::ui::test;

namespace {

// The dialogs never wait for a user: a test queues an answer, calls the dialog function, then
// checks the structure it filled. shownDialogs() tells afterwards what a dialog was given.
class CommonDialogs : public Fixture {
 protected:
  // Borrows buf instead of copying it, so the caller's buffer has to outlive the structure. It
  // works both ways: its text is the starting name, and the chosen path is written over it.
  OPENFILENAMEA ofn(char* buf, DWORD size) {
    OPENFILENAMEA o{};
    o.lStructSize = sizeof o;
    // Pairs of description and pattern, a NUL after each string and one more to end the list.
    o.lpstrFilter = "Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0\0";
    o.nFilterIndex = 1;
    o.lpstrFile = buf;
    o.nMaxFile = size;
    o.lpstrTitle = "Load";
    o.Flags = OFN_FILEMUSTEXIST;
    return o;
  }
};

TEST_F(CommonDialogs, OpenStoresTheChosenPathAndItsParts) {
  char file[MAX_PATH] = "start.txt";
  char title[8];
  OPENFILENAMEA o = ofn(file, MAX_PATH);
  o.lpstrFileTitle = title;
  o.nMaxFileTitle = sizeof title;
  t::answerNextFileDialog(std::string("/data/keys/card.der"));
  // "card.der" needs nine bytes with its NUL and title has eight, so seven characters arrive.
  ASSERT_TRUE(GetOpenFileNameA(&o));
  EXPECT_STREQ(file, "/data/keys/card.der");
  // Both offsets count from the start of the path: "/data/keys/" is 11 characters, and "card."
  // takes five more, to 16.
  EXPECT_EQ(o.nFileOffset, 11);
  EXPECT_EQ(o.nFileExtension, 16);
  EXPECT_STREQ(title, "card.de") << "cut to its buffer";
  auto shown = t::shownDialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "open");
  EXPECT_EQ(shown[0].title, "Load");
  EXPECT_EQ(shown[0].text, "start.txt");
}

TEST_F(CommonDialogs, CancelAndBadInputAreTold) {
  char file[16] = "";
  OPENFILENAMEA o = ofn(file, sizeof file);
  t::answerNextFileDialog(std::nullopt);
  // This call uses up the queued cancel, so the next dialog finds no answer at all.
  EXPECT_FALSE(GetSaveFileNameA(&o));
  EXPECT_EQ(CommDlgExtendedError(), 0u) << "a cancel is no error";
  EXPECT_FALSE(GetOpenFileNameA(&o)) << "nothing queued: cancelled";

  // A path longer than the buffer: refused, the size needed in its first bytes.
  char small[12];
  // The structure is told of 10 bytes of the 12, which leaves the last two as a guard against
  // writing too far.
  std::memset(small, 'G', sizeof small);
  OPENFILENAMEA s = ofn(small, 10);
  t::answerNextFileDialog(std::string("/a/very/long/name.bin"));
  EXPECT_FALSE(GetOpenFileNameA(&s));
  EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
  WORD need;
  std::memcpy(&need, small, sizeof need);
  // The path's 21 characters and its NUL.
  EXPECT_EQ(need, 22);
  EXPECT_EQ(small[10], 'G');

  OPENFILENAMEA bad = ofn(file, sizeof file);
  // A wrong structure size is an error, unlike the cancels above, though both return FALSE.
  bad.lStructSize = 3;
  EXPECT_FALSE(GetOpenFileNameA(&bad));
  EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_STRUCTSIZE));
}

TEST_F(CommonDialogs, ColourAndFontAnswers) {
  CHOOSECOLORA cc{};
  cc.lStructSize = sizeof cc;
  cc.rgbResult = RGB(1, 2, 3);
  cc.Flags = CC_RGBINIT | CC_ANYCOLOR;
  t::answerNextColorDialog(RGB(10, 20, 30));
  ASSERT_TRUE(ChooseColorA(&cc));
  EXPECT_EQ(cc.rgbResult, RGB(10, 20, 30));
  // The one queued colour is spent, so this run counts as cancelled.
  EXPECT_FALSE(ChooseColorA(&cc));
  EXPECT_EQ(cc.rgbResult, RGB(10, 20, 30)) << "a cancel changes nothing";

  LOGFONTA chosen{};
  chosen.lfHeight = -16;
  chosen.lfWeight = FW_BOLD;
  std::strcpy(chosen.lfFaceName, "DejaVu Sans Mono");
  LOGFONTA out{};
  CHOOSEFONTA cf{};
  cf.lStructSize = sizeof cf;
  cf.lpLogFont = &out;
  cf.Flags = CF_SCREENFONTS | CF_EFFECTS;
  t::answerNextFontDialog(chosen);
  ASSERT_TRUE(ChooseFontA(&cf));
  EXPECT_STREQ(out.lfFaceName, "DejaVu Sans Mono");
  EXPECT_EQ(out.lfWeight, FW_BOLD);
  // 16 * 72 / 96 is 12 points, and iPointSize counts tenths of a point.
  EXPECT_EQ(cf.iPointSize, 120);  // 16 pixels at 96 per inch
  t::answerNextFontDialog(std::nullopt);
  EXPECT_FALSE(ChooseFontA(&cf));
  cf.lpLogFont = nullptr;
  EXPECT_FALSE(ChooseFontA(&cf));
  // No answer is queued here either, so FALSE alone would look like a cancel; the error code tells
  // them apart.
  EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_INITIALIZATION));
}

TEST_F(CommonDialogs, PrintingThroughTheDialogIsRecordedPageByPage) {
  PRINTDLGA pd{};
  pd.lStructSize = sizeof pd;
  pd.Flags = PD_RETURNDC | PD_NOPAGENUMS;
  EXPECT_FALSE(PrintDlgA(&pd)) << "unanswered: cancelled";
  EXPECT_EQ(pd.hDC, nullptr);
  t::answerNextPrintDialog(true);
  ASSERT_TRUE(PrintDlgA(&pd));
  ASSERT_NE(pd.hDC, nullptr);
  HDC dc = pd.hDC;
  EXPECT_GT(GetDeviceCaps(dc, VERTRES), 0);
  EXPECT_EQ(StartPage(dc), SP_ERROR) << "no document yet";
  DOCINFOA doc{};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = "String print";
  ASSERT_GT(StartDocA(dc, &doc), 0);
  EXPECT_EQ(StartDocA(dc, &doc), SP_ERROR);
  for (int page = 0; page < 2; ++page) {
    ASSERT_GT(StartPage(dc), 0);
    EXPECT_TRUE(TextOutA(dc, 100, 0, "line one", 8));
    // The count rules, not the NUL: eight characters of the longer text are "line two".
    EXPECT_TRUE(TextOutA(dc, 100, 50, "line two and more", 8));
    EXPECT_GT(EndPage(dc), 0);
  }
  EXPECT_FALSE(TextOutA(dc, 0, 0, "x", 1)) << "between pages";
  EXPECT_GT(EndDoc(dc), 0);
  EXPECT_TRUE(DeleteDC(dc));
  auto docs = t::printedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "String print");
  EXPECT_TRUE(docs[0].ended);
  ASSERT_EQ(docs[0].pages.size(), 2u);
  ASSERT_EQ(docs[0].pages[1].size(), 2u);
  EXPECT_EQ(docs[0].pages[1][1].text, "line two");
  EXPECT_EQ(docs[0].pages[1][1].x, 100);
  EXPECT_EQ(docs[0].pages[1][1].y, 50);
  auto shown = t::shownDialogs();
  // The cancelled dialog was recorded too, so the answered one is at index 1.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].kind, "print");
  EXPECT_EQ(shown[1].flags, static_cast<unsigned>(PD_RETURNDC | PD_NOPAGENUMS));
}

}  // namespace
