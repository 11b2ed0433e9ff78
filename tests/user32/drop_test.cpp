// Files dropped on a window arrive as WM_DROPFILES with a drop handle.
#include <string>

#include "harness.h"

using namespace h6test;

namespace {

// Drops files on windows through a test hook and checks the WM_DROPFILES message and the queries
// on its handle. A test names the message in rec().keep before the drop, lets the events run, and
// then reads the handle from the recorded wParam. Both lookups return the first recorded drop, or
// null if there was none. The handle stays valid until the test calls DragFinish.
class Drop : public Fixture {
 protected:
  HDROP dropped() const {
    for (const Msg& m : rec().log)
      if (m.msg == WM_DROPFILES) return reinterpret_cast<HDROP>(m.wParam);
    return nullptr;
  }
  HWND droppedOn() const {
    for (const Msg& m : rec().log)
      if (m.msg == WM_DROPFILES) return m.hwnd;
    return nullptr;
  }
};

TEST_F(Drop, NamesCountAndPointComeFromTheHandle) {
  HWND top = topLevel(0, 0, 640, 480);
  ShowWindow(top, SW_SHOW);
  DragAcceptFiles(top, TRUE);
  EXPECT_TRUE(GetWindowLongA(top, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  rec().keep = {WM_DROPFILES};
  std::vector<std::string> files = {"/tmp/one.bin", "/tmp/two words.txt", "/tmp/caf\xC3\xA9.der"};
  ASSERT_TRUE(qv::ui::test::dropFiles(top, files, POINT{30, 40}));
  qv::ui::processEvents();
  HDROP drop = dropped();
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(droppedOn(), top);
  // The index 0xFFFFFFFF asks for the number of files instead of a name.
  ASSERT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 3u);
  for (UINT i = 0; i < 3; ++i) {
    char buf[MAX_PATH];
    std::memset(buf, 0, sizeof buf);
    // A null buffer asks for the length in bytes, without the terminator: the third name counts
    // 14, as its accented letter takes two bytes.
    EXPECT_EQ(DragQueryFileA(drop, i, nullptr, 0), files[i].size());
    EXPECT_EQ(DragQueryFileA(drop, i, buf, MAX_PATH), files[i].size());
    EXPECT_EQ(std::string(buf), files[i]);  // the file system's bytes
  }
  POINT pt{};
  EXPECT_TRUE(DragQueryPoint(drop, &pt));
  EXPECT_EQ(pt.x, 30);
  EXPECT_EQ(pt.y, 40);
  // Valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(DragQueryFileA(drop, 3, nullptr, 0), 0u);
  DragFinish(drop);
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 0u);
}

TEST_F(Drop, ALongNameIsCutToTheBuffer) {
  HWND top = topLevel();
  DragAcceptFiles(top, TRUE);
  rec().keep = {WM_DROPFILES};
  std::string longName = "/tmp/" + std::string(300, 'n');
  ASSERT_TRUE(qv::ui::test::dropFiles(top, {longName}, POINT{1, 1}));
  qv::ui::processEvents();
  HDROP drop = dropped();
  ASSERT_NE(drop, nullptr);
  // Eight bytes longer than the size passed in and filled with 'G', so that a write past the limit
  // would show.
  char buf[MAX_PATH + 8];
  std::memset(buf, 'G', sizeof buf);
  // The name has 305 characters; with a size of 260, 259 are copied and the last place holds the
  // terminator.
  EXPECT_EQ(DragQueryFileA(drop, 0, buf, MAX_PATH), static_cast<UINT>(MAX_PATH - 1));
  EXPECT_EQ(buf[MAX_PATH - 1], '\0');
  EXPECT_EQ(std::string(buf), longName.substr(0, MAX_PATH - 1));
  EXPECT_EQ(buf[MAX_PATH], 'G') << "nothing written past the buffer";
  EXPECT_EQ(DragQueryFileA(drop, 0, buf, 0), 0u);
  DragFinish(drop);
}

TEST_F(Drop, OnlyWindowsThatAcceptFilesTakeThem) {
  HWND top = topLevel();
  rec().keep = {WM_DROPFILES};
  EXPECT_FALSE(qv::ui::test::dropFiles(top, {"/tmp/x"}, POINT{1, 1}));
  DragAcceptFiles(top, TRUE);
  // Switching acceptance off again must undo it fully, not just leave a window that never
  // accepted.
  DragAcceptFiles(top, FALSE);
  EXPECT_FALSE(qv::ui::test::dropFiles(top, {"/tmp/x"}, POINT{1, 1}));
  qv::ui::processEvents();
  EXPECT_EQ(dropped(), nullptr);
}

TEST_F(Drop, ADropOnAChildGoesToTheWindowThatAccepts) {
  HWND top = topLevel(0, 0, 640, 480);
  ShowWindow(top, SW_SHOW);
  HWND edit = child(top, "Edit", WS_VISIBLE | ES_MULTILINE, 3);
  MoveWindow(edit, 100, 100, 200, 100, TRUE);
  DragAcceptFiles(top, TRUE);
  rec().keep = {WM_DROPFILES};
  // The edit sits at (100, 100) in its parent and does not accept files, so the point (5, 6)
  // reaches the parent as (105, 106).
  ASSERT_TRUE(qv::ui::test::dropFiles(edit, {"/tmp/in-edit"}, POINT{5, 6}));
  qv::ui::processEvents();
  HDROP drop = dropped();
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(droppedOn(), top);
  POINT pt{};
  DragQueryPoint(drop, &pt);
  EXPECT_EQ(pt.x, 105);  // in the accepting window's client area
  EXPECT_EQ(pt.y, 106);
  DragFinish(drop);
}

}  // namespace
