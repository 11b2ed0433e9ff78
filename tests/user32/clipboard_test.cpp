// The clipboard carries text with CR LF here and LF on the desktop.
#include <QClipboard>
#include <QGuiApplication>

#include "harness.h"

using namespace h6test;

namespace {

class Clipboard : public Fixture {
 protected:
  HLOCAL block(const char* bytes, std::size_t n) {
    HLOCAL h = LocalAlloc(LMEM_FIXED, n);
    std::memcpy(h, bytes, n);
    return h;
  }
};

TEST_F(Clipboard, TextGoesOutAndComesBack) {
  HWND top = topLevel();
  ASSERT_TRUE(OpenClipboard(top));
  EXPECT_FALSE(OpenClipboard(top)) << "already open";
  ASSERT_TRUE(EmptyClipboard());
  HLOCAL data = block("ab\r\ncd", 7);
  EXPECT_EQ(SetClipboardData(CF_TEXT, data), data);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(GetClipboardOwner(), top);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("ab\ncd"));

  QGuiApplication::clipboard()->setText(QString::fromUtf8("x\ny\xC3\xA9"));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE got = GetClipboardData(CF_TEXT);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(static_cast<const char*>(got), "x\r\ny\xE9");
  EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
  CloseClipboard();

  // What narrow text can't hold is one '?' a character, as a paste has it.
  QGuiApplication::clipboard()->setText(QString::fromUtf8("a\U0001F600\u20AC"));
  ASSERT_TRUE(OpenClipboard(nullptr));
  got = GetClipboardData(CF_TEXT);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(static_cast<const char*>(got), "a??");
  CloseClipboard();
}

// Each CR LF leaves as a LF; each line end of the desktop's comes back as
// one CR LF; a CR alone stays a CR.
TEST_F(Clipboard, LineEndsChangeOnTheWayOutAndBack) {
  const struct {
    std::string program;
    QString desktop;
  } out[] = {
      {"a\r\nb", "a\nb"},   {"a\rb", "a\rb"}, {"a\r", "a\r"},     {"a\r\r\nb", "a\r\nb"},
      {"\r\n\r\n", "\n\n"}, {"\n", "\n"},     {"\xE9", "\u00E9"},
  };
  for (const auto& c : out) {
    SCOPED_TRACE(c.program);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    SetClipboardData(CF_TEXT, block(c.program.c_str(), c.program.size() + 1));
    CloseClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.desktop);
  }
  const struct {
    QString desktop;
    std::string program;
  } in[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\rb"},
      {"\n\n", "\r\n\r\n"},
      {"a\r", "a\r"},
      {"\u20AC", "?"},
      {"a\r\r\nb", "a\r\r\nb"},
      // A character beyond a byte takes the other way through; line ends come out the same.
      {"\u20AC\nb\r\n\u00E9\r", "?\r\nb\r\n\xE9\r"},
  };
  for (const auto& c : in) {
    SCOPED_TRACE(c.program);
    QGuiApplication::clipboard()->setText(c.desktop);
    ASSERT_TRUE(OpenClipboard(nullptr));
    const HANDLE got = GetClipboardData(CF_TEXT);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(got)), c.program);
    CloseClipboard();
  }
}

TEST_F(Clipboard, MisuseIsRefusedWithoutReadingStrangeMemory) {
  HLOCAL data = block("abc", 3);
  EXPECT_EQ(SetClipboardData(CF_TEXT, data), nullptr) << "not open";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));
  EXPECT_FALSE(CloseClipboard());
  ASSERT_TRUE(OpenClipboard(nullptr));
  char onStack[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(SetClipboardData(CF_TEXT, onStack), nullptr) << "not a block the layer can size";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SetClipboardData(CF_TEXT, data), data) << "no NUL: the block's three bytes";
  CloseClipboard();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("abc"));
}

}  // namespace
