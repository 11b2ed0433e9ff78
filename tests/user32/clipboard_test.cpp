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
