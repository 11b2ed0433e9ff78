// Fonts and text measuring.
#include "harness.h"

using namespace h6test;

namespace {

// Checks fonts and text measuring through plain Win32 calls, using the window and Qt set-up of the
// shared fixture. A test takes a device context, selects a font into it and measures strings, so
// each width depends on the last SelectObject on that context. Mostly it compares measurements
// with each other and not with fixed pixel counts, which keeps the results independent of exact
// glyph sizes.
class Gdi : public Fixture {};

// Measures with whatever font is selected in dc at the time of the call. A failed measurement
// marks the test as failed but does not stop it.
SIZE extent(HDC dc, const char* text) {
  SIZE s{};
  EXPECT_TRUE(GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &s));
  return s;
}

TEST_F(Gdi, StockFontsAreStableAndFixedOnesAreFixed) {
  for (int which : {DEFAULT_GUI_FONT, SYSTEM_FIXED_FONT, ANSI_FIXED_FONT, OEM_FIXED_FONT}) {
    HGDIOBJ a = GetStockObject(which);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetStockObject(which), a);
    // Deleting a stock object reports success yet must leave it usable. The next call proves it:
    // with a null buffer, GetObjectA returns the size the description needs.
    EXPECT_TRUE(DeleteObject(a));
    EXPECT_EQ(GetObjectA(a, 0, nullptr), static_cast<int>(sizeof(LOGFONTA))) << "still there after delete";
  }
  HDC dc = GetDC(nullptr);
  SelectObject(dc, GetStockObject(ANSI_FIXED_FONT));
  // Four narrow and four wide letters come out equal only when every glyph has the same advance.
  EXPECT_EQ(extent(dc, "iiii").cx, extent(dc, "WWWW").cx);
  TEXTMETRICA tm{};
  ASSERT_TRUE(GetTextMetricsA(dc, &tm));
  EXPECT_EQ(tm.tmPitchAndFamily & 1, 0) << "the low bit means variable pitch";
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  EXPECT_LT(extent(dc, "iiii").cx, extent(dc, "WWWW").cx);
  ASSERT_TRUE(GetTextMetricsA(dc, &tm));
  EXPECT_EQ(tm.tmPitchAndFamily & 1, 1);
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  ReleaseDC(nullptr, dc);
}

TEST_F(Gdi, CreatedFontsFollowTheirDescription) {
  // A negative height asks for a character height, without the internal leading that a positive
  // cell height would include.
  HFONT small = CreateFontA(-10, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
  HFONT big = CreateFontA(-30, 0, 0, 0, FW_BOLD, 1, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(big, nullptr);
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, small);
  EXPECT_NE(old, nullptr);
  SIZE s = extent(dc, "Quorvelan");
  // SelectObject hands back the font it replaces, here the one selected above.
  EXPECT_EQ(SelectObject(dc, big), small);
  SIZE b = extent(dc, "Quorvelan");
  EXPECT_GT(b.cx, s.cx);
  EXPECT_GT(b.cy, s.cy);
  LOGFONTA lf{};
  EXPECT_EQ(GetObjectA(big, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(lf.lfHeight, -30);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  EXPECT_EQ(lf.lfItalic, 1);
  EXPECT_STREQ(lf.lfFaceName, "DejaVu Sans");
  ReleaseDC(nullptr, dc);
  EXPECT_TRUE(DeleteObject(big));
  EXPECT_EQ(GetObjectA(big, sizeof lf, &lf), 0);
  DeleteObject(small);
}

TEST_F(Gdi, FaceNameFillingTheWholeFieldIsCut) {
  LOGFONTA lf{};
  lf.lfHeight = -12;
  std::memset(lf.lfFaceName, 'F', sizeof lf.lfFaceName);  // no NUL at all
  HFONT f = CreateFontIndirectA(&lf);
  ASSERT_NE(f, nullptr);
  LOGFONTA back{};
  GetObjectA(f, sizeof back, &back);
  // The field holds LF_FACESIZE (32) characters, so 31 of the letters survive and the last place
  // goes to the terminator.
  EXPECT_EQ(std::strlen(back.lfFaceName), static_cast<std::size_t>(LF_FACESIZE - 1));
  DeleteObject(f);
}

TEST_F(Gdi, DrawTextMeasuresLinesWithoutDrawing) {
  HDC dc = GetDC(nullptr);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  RECT one{0, 0, 0, 0}, two{0, 0, 0, 0}, amp{0, 0, 0, 0};
  int h1 = DrawTextA(dc, "IN_DAT", -1, &one, DT_CALCRECT);
  int h2 = DrawTextA(dc, "IN_DAT\r\nOUT_DAT", -1, &two, DT_CALCRECT);
  EXPECT_EQ(one.bottom, h1);
  // The "\r\n" pair counts as one line break: two lines, twice the height. The width is that of
  // the widest line, "OUT_DAT".
  EXPECT_EQ(two.bottom, 2 * h1);
  EXPECT_EQ(h2, 2 * h1);
  EXPECT_EQ(one.right, extent(dc, "IN_DAT").cx);
  EXPECT_EQ(two.right, extent(dc, "OUT_DAT").cx);
  DrawTextA(dc, "&File", -1, &amp, DT_CALCRECT);
  // The ampersand marks the mnemonic letter and takes no width of its own.
  EXPECT_EQ(amp.right, extent(dc, "File").cx);
  ReleaseDC(nullptr, dc);
}

TEST_F(Gdi, LabelsMeasureInTheirOwnFont) {
  HWND top = topLevel();
  HWND label = child(top, "Static", WS_VISIBLE | SS_CENTER, 1, "IN_DAT");
  HFONT big = CreateFontA(-40, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "DejaVu Sans");
  SendMessageA(label, WM_SETFONT, reinterpret_cast<WPARAM>(big), TRUE);
  HDC dc = GetDC(label);
  // The context does not pick up the label's font by itself, so the font is asked for and
  // selected.
  SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(label, WM_GETFONT, 0, 0)));
  RECT r{0, 0, 0, 0};
  DrawTextA(dc, "IN_DAT", 6, &r, DT_CALCRECT);
  EXPECT_GE(r.bottom, 40);
  ReleaseDC(label, dc);
  char text[16];
  GetWindowTextA(label, text, sizeof text);
  EXPECT_STREQ(text, "IN_DAT");
  DestroyWindow(top);
  // WM_SETFONT leaves ownership with the caller, so the font goes only after the window that uses
  // it.
  DeleteObject(big);
}

TEST_F(Gdi, BadArgumentsAreRefused) {
  SIZE s{};
  EXPECT_FALSE(GetTextExtentPoint32A(reinterpret_cast<HDC>(0x55), "x", 1, &s));
  HDC dc = GetDC(nullptr);
  EXPECT_FALSE(GetTextExtentPoint32A(dc, "x", -1, &s));
  EXPECT_FALSE(GetTextExtentPoint32A(dc, nullptr, 3, &s));
  // A null string is accepted only with length 0, and then measures as empty.
  EXPECT_TRUE(GetTextExtentPoint32A(dc, nullptr, 0, &s));
  EXPECT_EQ(s.cx, 0);
  EXPECT_EQ(SelectObject(dc, reinterpret_cast<HGDIOBJ>(0x99)), nullptr);
  EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
  EXPECT_EQ(ReleaseDC(nullptr, dc), 0);
  EXPECT_EQ(GetDeviceCaps(nullptr, LOGPIXELSY), 96);
}

}  // namespace
