/*
 * Drives the editor's main window through its menu, keyboard, clipboard and file drops, with file,
 * font and print dialogs answered by script, then checks box text, marks, status bar sentences and
 * files on disk. A test fills a box, marks a range, queues the answer for the next dialog and
 * issues a command by its menu number. The answer has to be queued first, because the dialog opens
 * while the command runs. Commands act on the current box, which a test chooses by focusing it.
 * Hex editing is window state that decides how files and boxes convert; a new window starts with
 * it on.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDropEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QWidget>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/vekt.h"
#include "gui_support/drain.h"
#include "qv/ui.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
namespace ui = qv::ui::test;

namespace {

// Google Test builds a new fixture for each test, so windows, box texts and scratch directories
// aren't shared. The menu numbers used below are 1 Open, 2 Save As, 3 Insert, 4 hex editing on or
// off, 5 print, 6 mail, 7 font, 9 show or hide a pair of boxes, 10 cut, 11 copy, 12 paste, 14 find
// forward and 15 find in reverse.
class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmartWin::Application::instance();
    // Scripted answers are switched on before the window exists, and dialogs recorded by an
    // earlier test are dropped, so checks on the last dialog shown see this test's own.
    ui::setScripted(true);
    ui::clearDialogs();
    // A failure here skips the test body, but Google Test still runs TearDown; main and hwnd are
    // then null.
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    main = new vekt;
    main->createMainWindow();
    hwnd = main->handle();
  }
  void TearDown() override {
    ui::clearDialogs();
    // The handle may be null after a failed SetUp, or the window may already be gone, so it is
    // tested before it is destroyed.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    qv::ui::processEvents();
    drainQuit();
    ::unsetenv("QV_SETTING_MAIL_COMPOSER");
  }

  // Writes in binary, so "\n" and NUL bytes reach the disk unchanged. The temporary stream closes
  // at the end of its statement, so the file is complete before the path is returned. Calling it
  // again with the same name replaces the content.
  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A file that can't be opened also gives an empty string, so a test that means "no such file"
  // has to ask the file system instead.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A command as the user gives it: with `box` focused, from the menu bar.
  void command(unsigned id, int box = 0) {
    // Focusing the box first is what makes it the one the command works on. Without a box argument
    // the focus goes to box 0, even if another box was current before.
    main->box(box)->setFocus();
    ASSERT_TRUE(ui::clickMenuItem(hwnd, id)) << id;
    qv::ui::processEvents();
  }
  // Command 4 flips the mode, so it is sent only when the mode differs. When it is sent, it also
  // moves the focus to box 0 and clears the status bar like other commands, so set the mode before
  // preparing either.
  void setHexEditing(bool on) {
    if (main->hexEditing != on) command(4);
    ASSERT_EQ(main->hexEditing, on);
  }
  std::string status() const { return main->statusBar()->getText(); }
  std::string text(int box) const { return main->box(box)->getText(); }
  // The qualified call runs the aspect's own setText with no virtual dispatch, past a setText that
  // a derived box type might declare.
  void setText(int box, const std::string& t) { main->box(box)->SmartWin::AspectText<vekt::TextBox>::setText(t); }
  // Returns the marked range as start and end, with the end exclusive; equal values mean a caret
  // with nothing marked. A line break counts as two positions, "\r" and "\n".
  std::pair<DWORD, DWORD> mark(int box) const {
    DWORD start = 0, end = 0;
    SendMessageA(main->box(box)->handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return {start, end};
  }
  static std::vector<std::string> labels(const SmartWin::WidgetFileDialog& d) {
    std::vector<std::string> out;
    for (const auto& f : d.filters()) out.push_back(f.first);
    return out;
  }

  // Has to stay declared ahead of dir: members are initialised in declaration order, and dir is a
  // reference taken from this object.
  qvtest::ScratchDir scratch_{"qv-file-commands-"};
  const fs::path& dir = scratch_.path();
  vekt* main = nullptr;
  HWND hwnd = nullptr;
};

// Hex editing shows each byte without a leading zero and with a blank after it, so 01 ab 10
// becomes "1 ab 10 ". Text editing turns "\n" into "\r\n" and ends the last line too:
// "first\nsecond" becomes 5 + 2 + 6 + 2 = 15 characters. An empty file stays empty and gets no
// line end. The last case also shows that Open replaces what the box held.
TEST_F(FileCommandsTest, OpenReadsInTheCurrentMode) {
  const struct {
    bool hex;
    std::string bytes, boxText;
  } cases[] = {
      {true, std::string("\x01\xab\x10", 3), "1 ab 10 "},
      {false, "first\nsecond", "first\r\nsecond\r\n"},
      {false, "", ""},
  };
  for (const auto& c : cases) {
    setHexEditing(c.hex);
    const std::string path = file("in.bin", c.bytes);
    ui::answerNextFileDialog(path);
    command(1, 3);
    EXPECT_EQ(text(3), c.boxText);
    // Hex editing counts the file's bytes, text editing the characters as they stand in the box,
    // with the added line ends.
    const std::string count =
        c.hex ? std::to_string(c.bytes.size()) + " bytes" : std::to_string(c.boxText.size()) + " characters";
    EXPECT_EQ(status(), count + " of " + path + " were read.");
    EXPECT_EQ(text(0), vekt::kSampleInput) << "only the current box changes";
  }
}

TEST_F(FileCommandsTest, OpenOffersFiltersOfTheMode) {
  // loadDialog takes its choice of filters as an argument, while saveAsDialog follows the window's
  // mode; that is why only the latter is asked again after the mode changes.
  EXPECT_EQ(labels(main->loadDialog(false)), std::vector<std::string>{"All files (*.*)"});
  EXPECT_EQ(labels(main->loadDialog(true)), (std::vector<std::string>{"Text files (*.txt)", "All files (*.*)"}));
  EXPECT_EQ(labels(main->saveAsDialog()), std::vector<std::string>{"All Files (*.*)"});
  setHexEditing(false);
  EXPECT_EQ(labels(main->saveAsDialog()), (std::vector<std::string>{"Text Files (*.txt)", "All Files (*.*)"}));
  // The cast makes both sides pointers to the same base class, which is what the dialog keeps as
  // its owner.
  EXPECT_EQ(main->saveAsDialog().owner(), static_cast<SmartWin::Widget*>(main));
}

// A cancelled file dialog is no failure: Open, Insert and Save As then
// change nothing and say nothing.
TEST_F(FileCommandsTest, CancelledFileDialogsSayNothing) {
  for (unsigned id : {1u, 2u, 3u}) {
    // The older text makes the check below mean something: an empty status bar shows that the
    // command cleared it, not that nothing was ever written.
    main->statusBar()->setText("earlier");
    ui::answerNextFileDialog(std::nullopt);
    command(id);
    EXPECT_EQ(text(0), vekt::kSampleInput) << id;
    EXPECT_EQ(status(), "") << id;
  }
}

TEST_F(FileCommandsTest, FailedOpenLeavesTheBoxAndSaysSo) {
  const std::string missing = (dir / "missing").string();
  ui::answerNextFileDialog(missing);
  command(1);
  EXPECT_EQ(text(0), vekt::kSampleInput);
  // The window is still in its starting mode, hex editing, so the sentence counts bytes, and
  // nothing read counts as 0.
  EXPECT_EQ(status(), "0 bytes of " + missing + " could NOT be read.");
}

// In hex editing "41 42 43 " is parsed to the three bytes of "ABC"; in text editing the box's
// "\r\n" goes to disk as it is, so 4 characters make 4 bytes.
TEST_F(FileCommandsTest, SaveAsWritesTheMode) {
  const struct {
    bool hex;
    std::string boxText, stored;
  } cases[] = {
      {true, "41 42 43 ", "ABC"},
      {false, "x\r\ny", "x\r\ny"},
  };
  for (const auto& c : cases) {
    setHexEditing(c.hex);
    setText(1, c.boxText);
    // Both cases save to the same path, so the second also shows that an existing file is
    // replaced, not appended to.
    const std::string path = (dir / "out.bin").string();
    ui::answerNextFileDialog(path);
    command(2, 1);
    EXPECT_EQ(contents(path), c.stored) << c.boxText;
    const std::string count =
        c.hex ? std::to_string(c.stored.size()) + " bytes" : std::to_string(c.boxText.size()) + " characters";
    EXPECT_EQ(status(), count + " of " + path + " were saved.");
  }
  // The parent directory doesn't exist, so the file can't be created. Box 1 still holds "x\r\ny"
  // from the last case, hence 4 characters.
  ui::answerNextFileDialog((dir / "no-dir" / "f").string());
  command(2, 1);
  EXPECT_EQ(status(), "4 characters of " + (dir / "no-dir" / "f").string() + " could NOT be saved.");
  const auto shown = ui::shownDialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, "save");
}

TEST_F(FileCommandsTest, InsertGoesInPlaceOfTheMarkOrAtTheCaret) {
  setHexEditing(false);
  setText(4, "AAAABBBB");
  // Marks "BBBB". The file's "zz" gains a line end and takes its place, which gives "AAAAzz\r\n"
  // and a count of 4.
  main->box(4)->setMarkedRange(4, 8);
  const std::string path = file("part.txt", "zz");
  ui::answerNextFileDialog(path);
  command(3, 4);
  EXPECT_EQ(text(4), "AAAAzz\r\n");
  EXPECT_EQ(status(), "4 characters of " + path + " were inserted.");
  EXPECT_EQ(ui::shownDialogs().back().kind, "open");

  setHexEditing(true);
  // The caret stands after "AA", a whole two-digit byte, so a blank is put in before the file's "a
  // ff ": "AA" + " " + "a ff " + "AAzz\r\n". Without that blank the "a" would run into the digits
  // before it.
  main->box(4)->setMarkedRange(2, 2);
  ui::answerNextFileDialog(file("b.bin", "\x0a\xff"));
  command(3, 4);
  EXPECT_EQ(text(4), "AA a ff AAzz\r\n") << "at the caret when nothing is marked";
}

// Hex inserted beside hex stays apart from it on both sides, and a caret
// between a byte's digits puts the file before that byte, never inside it:
// the box reads back as the bytes it shows.
TEST_F(FileCommandsTest, InsertedHexKeepsEveryByteWhole) {
  setHexEditing(true);
  // The length is given because the content holds a NUL, at which a plain C string would end.
  const std::string path = file("five.bin", std::string("\x01\xab\x10\x00\xff", 5));
  const std::string ins = "1 ab 10 0 ff ";
  const std::vector<unsigned char> five = {0x01, 0xab, 0x10, 0x00, 0xff};
  // Builds the bytes the box should read back as: those before the insertion point, the file's
  // five, then those after. The first vector is taken by value, so it can grow without touching
  // the caller's.
  const auto with = [&](std::vector<unsigned char> before, std::vector<unsigned char> after) {
    before.insert(before.end(), five.begin(), five.end());
    before.insert(before.end(), after.begin(), after.end());
    return qv::ByteVector(before.begin(), before.end());
  };
  // In "ff ee" a caret at 4 sits between the last byte's digits and moves back to 3; in "ff 0x1e"
  // a caret at 5 moves back to 3, ahead of the prefix. At 5 in "ff ff ff" the caret follows a
  // whole byte, so a blank is added before the file and the old one stays after it, giving two in
  // a row. A mark isn't moved: 1 to 4 in "0f 0e" removes "f 0" and leaves "0" and "e" as bytes of
  // their own.
  const struct {
    const char* name;
    std::string box;
    DWORD from, to;
    std::string after;
    qv::ByteVector bytes;
    bool dropped = false;
  } cases[] = {
      {"at the start", "ff ff", 0, 0, ins + "ff ff", with({}, {0xff, 0xff})},
      {"inside the first byte", "ff ff", 1, 1, ins + "ff ff", with({}, {0xff, 0xff})},
      {"inside the last byte", "ff ee", 4, 4, "ff " + ins + "ee", with({0xff}, {0xee})},
      {"right after a byte", "ff ff ff", 5, 5, "ff ff " + ins + " ff", with({0xff, 0xff}, {0xff})},
      {"after the blank between bytes", "ff ee", 3, 3, "ff " + ins + "ee", with({0xff}, {0xee})},
      {"at the end", "ff ff", 5, 5, "ff ff " + ins, with({0xff, 0xff}, {})},
      {"after a line end", "0f\r\n0e", 4, 4, "0f\r\n" + ins + "0e", with({0x0f}, {0x0e})},
      {"inside a byte after a line end", "0f\r\n0e", 5, 5, "0f\r\n" + ins + "0e", with({0x0f}, {0x0e})},
      {"inside a number of four digits", "ff 0x1e", 5, 5, "ff " + ins + "0x1e", with({0xff}, {0x1e})},
      {"in place of a mark", "0f 0e", 1, 4, "0 " + ins + "e", with({0x00}, {0x0e})},
      {"dropped inside a byte", "ff ee", 4, 4, "ff " + ins + "ee", with({0xff}, {0xee}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setText(1, c.box);
    main->box(1)->setMarkedRange(static_cast<int>(c.from), static_cast<int>(c.to));
    if (c.dropped) {
      command(14, 1);  // makes OUT_DAT current; finds nothing
      // Set again after the find command, so the drop meets exactly the range of the case.
      main->box(1)->setMarkedRange(static_cast<int>(c.from), static_cast<int>(c.to));
      // The drop point is near the box's upper left corner, yet the expected text is the one for
      // the caret at 4: the caret decides where the file goes, not the pointer.
      ASSERT_TRUE(qv::ui::test::dropFiles(main->box(1)->handle(), {path}, POINT{4, 4}));
      qv::ui::processEvents();
    } else {
      ui::answerNextFileDialog(path);
      command(3, 1);
    }
    EXPECT_EQ(text(1), c.after);
    // Comparing bytes as well as text catches digits that have run together, which would look
    // nearly right but read back as other values.
    EXPECT_EQ(main->boxBytes(1), c.bytes);
    EXPECT_EQ(status(), "5 bytes of " + path + " were inserted.");
  }
}

// The file sentences count what they name: in hex editing the file's bytes
// (the box shows about three characters a byte), in text editing the box
// text's characters.
TEST_F(FileCommandsTest, FileSentencesCountWhatTheyName) {
  const std::string three = file("three.bin", std::string("\x01\xab\x10\x00\xff", 5));
  // In the box this becomes "ab\r\ncd\r\n", which is 8 characters although the file has 5 bytes.
  const std::string lines = file("lines.txt", "ab\ncd");
  const std::string one = file("one.bin", "\x7f");
  const std::string missing = (dir / "missing.bin").string();
  const std::string noDir = (dir / "no-dir" / "f").string();
  const std::string saved = (dir / "saved.bin").string();
  enum Act { open, insert, save };
  // Counts stay in the unit of the mode even on failure. With a limit of 8, the five bytes need
  // the 13 characters of "1 ab 10 0 ff " and are refused, yet the sentence says 5 bytes. "01
  // ab\r\n0x10 " saves as 3 bytes, because line ends and the 0x prefix don't count. A count of one
  // changes the wording to "1 byte" and "was".
  const struct {
    bool hex;
    Act act;
    std::string path, box;  // the box before the command
    unsigned limit;         // 0: the box's own
    std::string status;
  } cases[] = {
      {true, open, three, "", 0, "5 bytes of " + three + " were read."},
      {true, open, missing, "", 0, "0 bytes of " + missing + " could NOT be read."},
      {true, open, one, "", 0, "1 byte of " + one + " was read."},
      {true, insert, three, "", 0, "5 bytes of " + three + " were inserted."},
      {true, insert, three, "", 8, "5 bytes of " + three + " could NOT be inserted."},
      {true, save, saved, "01 ab\r\n0x10 ", 0, "3 bytes of " + saved + " were saved."},
      {true, save, noDir, "01 ab 10 ", 0, "3 bytes of " + noDir + " could NOT be saved."},
      {false, open, lines, "", 0, "8 characters of " + lines + " were read."},
      {false, open, missing, "", 0, "0 characters of " + missing + " could NOT be read."},
      {false, insert, lines, "", 0, "8 characters of " + lines + " were inserted."},
      {false, save, saved, "x\r\ny", 0, "4 characters of " + saved + " were saved."},
      {false, save, noDir, "x\r\ny", 0, "4 characters of " + noDir + " could NOT be saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    setHexEditing(c.hex);
    setText(2, c.box);
    // Sent for each case because the limit stays with the box: the 8 of one case would otherwise
    // still hold for those after it. It follows setText, so it bears on the command alone.
    SendMessageA(main->box(2)->handle(), EM_LIMITTEXT, c.limit, 0);
    main->statusBar()->setText("");
    ui::answerNextFileDialog(c.path);
    command(c.act == open ? 1 : c.act == insert ? 3 : 2, 2);
    EXPECT_EQ(status(), c.status);
  }
}

TEST_F(FileCommandsTest, InsertThatPassesTheLimitIsRefusedWhole) {
  setHexEditing(false);
  setText(0, "12345");
  // The box holds 5 characters and the file needs 10 with its line end, so 15 would pass the limit
  // of 10. Nothing is inserted, not even the part that would fit.
  SendMessageA(main->box(0)->handle(), EM_LIMITTEXT, 10, 0);
  main->box(0)->setMarkedRange(5, 5);
  const std::string path = file("big.txt", "abcdefgh");
  ui::answerNextFileDialog(path);
  command(3);
  EXPECT_EQ(text(0), "12345");
  EXPECT_EQ(status(), "10 characters of " + path + " could NOT be inserted.");

  // In place of a mark the room is larger.
  main->box(0)->setMarkedRange(0, 5);
  // The 5 marked characters go away, so 5 - 5 + 10 = 10 just meets the limit and the insert is
  // accepted.
  ui::answerNextFileDialog(path);
  command(3);
  EXPECT_EQ(text(0), "abcdefgh\r\n");
}

// The status bar names a file as the file system writes it, UTF-8, and
// draws the sentence whole: as Latin-1 the bytes of a CJK name hold U+009C,
// where Qt stops drawing. The bar still holds the sentence's bytes.
TEST_F(FileCommandsTest, FileNamesInTheStatusBarShowAsTheFileSystemWritesThem) {
  // The sentence is checked at the Qt label behind the handle, since the fault guarded against
  // lies in drawing, which the handle's text can't show. The cast gives null if the widget is of
  // another type.
  auto* bar = qobject_cast<QLabel*>(qv::ui::widgetOf(main->statusBar()->handle()));
  ASSERT_NE(bar, nullptr);
  setHexEditing(false);
  for (const char* name : {"na\xC3\xAFve caf\xC3\xA9.bin", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.bin"}) {
    const std::string path = file(name, "abc");
    const QString shownPath = QString::fromUtf8(path.c_str());
    // Save As runs last because it writes the box's text over the file that the other two read.
    for (unsigned id : {1u, 3u, 2u}) {  // Open, Insert, Save As
      SCOPED_TRACE(std::string(name) + " command " + std::to_string(id));
      ui::answerNextFileDialog(path);
      command(id);
      ASSERT_NE(status().find(path), std::string::npos) << status();
      const QString sentence = QString::fromUtf8(status().c_str());
      EXPECT_EQ(bar->text().toStdString(), status());
      // Ink reaches past the name into the words after it.
      const QImage drawn = bar->grab().toImage();
      const QRect area = bar->contentsRect();
      const int row = area.center().y();
      // The background colour is taken from one pixel near the right edge, so the sentence has to
      // end before it for the comparison to work.
      const QRgb background = drawn.pixel(area.right() - 1, row);
      int ink = area.left();
      // Columns are walked from left to right and each differing pixel overwrites ink, so it ends
      // as the rightmost column with something drawn in it.
      for (int x = area.left(); x < area.right() - 1; ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
          if (drawn.pixel(x, y) != background) ink = x;
      // Both strings are QStrings, so the position is in Qt's characters and not in UTF-8 bytes;
      // mixing the two would misplace the end of the name.
      const qsizetype nameEnd = sentence.indexOf(shownPath) + shownPath.size();
      const QFontMetrics metrics(bar->font());
      // The name is followed by " were", so drawing has to get past " we" at least. Text cut off
      // inside the name would stop short of that.
      EXPECT_GT(ink, area.left() + metrics.horizontalAdvance(sentence.left(nameEnd) + " we"))
          << "drawn up to x " << ink << " of " << metrics.horizontalAdvance(sentence);
    }
  }
}

TEST_F(FileCommandsTest, DropInsertsTheFirstFileIntoTheCurrentBox) {
  for (bool hex : {true, false}) {
    setHexEditing(hex);
    // Both boxes are emptied in each round, or text inserted in the hex round would still be there
    // in the text round.
    setText(1, "");
    setText(5, "");
    command(14, 1);  // makes OUT_DAT current; finds nothing
    ASSERT_EQ(main->currentBox(), main->box(1));
    const std::string first = file("first.txt", "AB");
    const std::string second = file("second.txt", "CD");
    const auto r = main->box(5)->getBounds();
    // The files are dropped on the middle of box 5 while box 1 is current. "AB" lands in box 1 as
    // "41 42 " in hex editing and as "AB\r\n" in text editing; the second file is ignored.
    ASSERT_TRUE(qv::ui::test::dropFiles(main->box(5)->handle(), {first, second}, POINT{r.width() / 2, r.height() / 2}));
    qv::ui::processEvents();
    EXPECT_EQ(text(1), hex ? "41 42 " : "AB\r\n");
    EXPECT_EQ(text(5), "") << "not the box under the drop point";
    EXPECT_EQ(status(), std::string(hex ? "2 bytes" : "4 characters") + " of " + first + " were inserted.");
  }
}

// A text file with a NUL byte is refused by Open, Insert and a drop in text
// mode, naming where the NUL is; the box keeps its text, nothing is cut. In
// hex mode the same file reads whole.
TEST_F(FileCommandsTest, ATextFileWithANulIsRefusedNamingItsOffset) {
  // The length of 29 keeps the part after the NUL, where a C string would end. "first line\n"
  // takes 11 bytes and "abc" 3 more, so the NUL is at offset 14, counted from 0.
  const std::string path = file("nul.txt", std::string("first line\nabc\0def\nlast line\n", 29));
  // Stops before the verb, which is "read" for Open and "inserted" for both Insert and a drop.
  const std::string refused = path + " holds a NUL byte at offset 14; a box can't hold one, so the file was NOT ";
  setHexEditing(false);
  struct Way {
    const char* name;
    const char* verb;
    std::function<void()> act;
  };
  const Way ways[] = {
      {"open", "read",
       [&] {
         ui::answerNextFileDialog(path);
         command(1, 3);
       }},
      {"insert", "inserted",
       [&] {
         ui::answerNextFileDialog(path);
         command(3, 3);
       }},
      {"drop", "inserted",
       [&] {
         // A drop goes to the current box, so box 3 is made current first; the find has nothing
         // marked and leaves the text alone.
         command(14, 3);
         const auto r = main->box(3)->getBounds();
         ASSERT_TRUE(qv::ui::test::dropFiles(main->box(3)->handle(), {path}, POINT{r.width() / 2, r.height() / 2}));
         qv::ui::processEvents();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Set before each way, so a refusal that emptied or cut the box would show.
    setText(3, "kept");
    way.act();
    EXPECT_EQ(text(3), "kept");
    EXPECT_EQ(status(), refused + way.verb + ".");
  }
  setHexEditing(true);
  ui::answerNextFileDialog(path);
  command(1, 3);
  EXPECT_EQ(main->boxBytes(3).size(), 29u) << "hex mode reads every byte";
}

TEST_F(FileCommandsTest, CutCopyPasteThroughTheClipboard) {
  setText(0, "ab\r\ncd");
  // Counting "\r" and "\n" as one position each, 1 to 5 covers "b\r\nc": the range starts at "b"
  // and stops before "d".
  main->box(0)->setMarkedRange(1, 5);
  command(11);
  EXPECT_EQ(text(0), "ab\r\ncd");
  EXPECT_EQ(SmartWin::ClipBoard::getText(nullptr), "b\r\nc");
  // The clipboard belongs to the main window, not to the box the text came from.
  EXPECT_EQ(GetClipboardOwner(), hwnd);

  main->box(0)->setMarkedRange(0, 1);
  command(10);
  EXPECT_EQ(text(0), "b\r\ncd");
  EXPECT_EQ(SmartWin::ClipBoard::getText(nullptr), "a");

  // After the cut, "b\r\ncd" has 5 characters, so 5 puts the caret at the end and the paste
  // appends.
  main->box(0)->setMarkedRange(5, 5);
  command(12);
  EXPECT_EQ(text(0), "b\r\ncda");

  setText(2, "xyz");
  main->box(2)->setMarkedRange(0, 3);
  command(12, 2);
  EXPECT_EQ(text(2), "a") << "paste replaces the mark";
}

TEST_F(FileCommandsTest, ClipboardThatCannotOpenKeepsTheMarkedText) {
  setText(0, "keep me");
  main->box(0)->setMarkedRange(0, 4);
  SmartWin::ClipBoard::setText("old", nullptr);
  // Holding the clipboard open here makes the command's own attempt to open it fail. Cut is the
  // case that matters most: removing the mark before the copy has succeeded would lose the text.
  ASSERT_TRUE(OpenClipboard(nullptr));
  for (unsigned id : {10u, 11u, 12u}) {
    main->statusBar()->setText("");
    command(id);
    EXPECT_EQ(text(0), "keep me") << id;
    EXPECT_EQ(status(), "Couldn't open the clipboard") << id;
  }
  // Has to be closed before the next line, which needs to open the clipboard to read it.
  CloseClipboard();
  EXPECT_EQ(SmartWin::ClipBoard::getText(nullptr), "old");
}

TEST_F(FileCommandsTest, FindMarksTheNextOrPreviousOccurrence) {
  // Forward search begins at the end of the mark, reverse search one position before its start,
  // and neither wraps round. An empty mark matches wherever the search begins: at caret 2 forward
  // stays at 2 and reverse goes to 1, while at 0 there is nothing before it and the caret stays.
  const struct {
    const char* text;
    DWORD start, end;
    unsigned id;
    DWORD wantStart, wantEnd;
  } cases[] = {
      {"abcabc", 0, 3, 14, 3, 6},   {"abcabc", 3, 6, 14, 3, 6},  // no further occurrence: mark unchanged
      {"abcabc", 3, 6, 15, 0, 3},   {"abcabc", 0, 3, 15, 0, 3},  // start = -1: nothing
      {"abcabc", 2, 2, 14, 2, 2},                                // nothing marked: empty range at the caret
      {"abcabc", 2, 2, 15, 1, 1},   {"abcabc", 0, 0, 15, 0, 0},
      {"ab\r\nab", 0, 2, 14, 4, 6},  // a line break counts two
      {"ab\r\nab", 4, 6, 15, 0, 2}, {"xyz", 0, 1, 14, 0, 1},
  };
  for (const auto& c : cases) {
    setText(1, c.text);
    main->box(1)->setMarkedRange(static_cast<int>(c.start), static_cast<int>(c.end));
    command(c.id, 1);
    EXPECT_EQ(mark(1), std::make_pair(c.wantStart, c.wantEnd))
        << c.text << " " << c.start << "-" << c.end << " id " << c.id;
  }
  // The command leaves the keyboard focus in the box, so the user can go on typing over the mark.
  EXPECT_EQ(GetFocus(), main->box(1)->handle());
}

TEST_F(FileCommandsTest, PrintRecordsPagesAndCancelChangesNothing) {
  setText(0, "first line\r\nsecond line\r\n");
  main->statusBar()->setText("before");
  // The cancelled dialog comes first, while no document is recorded, so the empty list below shows
  // that cancelling printed nothing.
  ui::answerNextPrintDialog(false);
  command(5);
  EXPECT_EQ(status(), "") << "a cancel says nothing, and leaves no older text";
  EXPECT_TRUE(ui::printedDocuments().empty());

  ui::answerNextPrintDialog(true);
  command(5);
  EXPECT_EQ(status(), "text printed");
  const auto docs = ui::printedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "String print");
  EXPECT_TRUE(docs[0].ended);
  ASSERT_EQ(docs[0].pages.size(), 1u);
  const auto& page = docs[0].pages[0];
  // The text ends in "\r\n", but that adds no empty third line, and the lines are printed without
  // their line ends.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].text, "first line");
  EXPECT_EQ(page[1].text, "second line");
  EXPECT_EQ(page[0].x, 100);
  EXPECT_EQ(page[1].x, 100);
  EXPECT_LT(page[0].y, page[1].y);
  const auto shown = ui::shownDialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, "print");
  // Requires both bits of the mask and allows others to be set as well.
  EXPECT_EQ(shown.back().flags & 0x108u, 0x108u);
}

// In hex mode a box that stops being hex before its end saves nothing: the
// file keeps its content and the status says where the hex stopped.
TEST_F(FileCommandsTest, SaveAsHexOfTextThatIsNotHexSavesNothing) {
  // The position is counted from 1: "H" is character 1 of "Hello world", and in "01 02 zz 03" six
  // characters come before the first "z", which makes it 7. Line ends and blanks don't stop the
  // reading, so the last case gives 3 bytes.
  setHexEditing(true);
  const struct {
    std::string box;
    std::string saved;  // empty: nothing saved
    std::string status;
  } cases[] = {
      {"Hello world", "", ": the text stops being hex at character 1 of 11."},
      {"01 02 zz 03", "", ": the text stops being hex at character 7 of 11."},
      {"01 ff\r\n0x10 \r\n", std::string("\x01\xff\x10", 3), ""},
  };
  for (const auto& c : cases) {
    // Written anew for each case. Since "kept" has to survive a refusal, the text must be checked
    // to its end before the file is opened for writing, which would empty it.
    const std::string path = file("out.bin", "kept");
    setText(3, c.box);
    ui::answerNextFileDialog(path);
    command(2, 3);
    if (c.saved.empty()) {
      EXPECT_EQ(contents(path), "kept") << c.box;
      EXPECT_EQ(status(), "Nothing was saved to " + path + c.status);
    } else {
      EXPECT_EQ(contents(path), c.saved) << c.box;
      EXPECT_EQ(status(), std::to_string(c.saved.size()) + " bytes of " + path + " were saved.");
    }
  }
}

TEST_F(FileCommandsTest, MailHandsTheBoxToTheComposer) {
  const fs::path got = dir / "body";
  const struct {
    int exitStatus;
    std::string after;  // what the status says after "10 characters of text"
  } cases[] = {
      {0, " were emailed."},
      {1, " could NOT be emailed: the mail composer " + (dir / "compose-1.sh").string() +
              " ended with status 1: no mail client is set up."},
  };
  for (const auto& c : cases) {
    const fs::path script = dir / ("compose-" + std::to_string(c.exitStatus) + ".sh");
    // printf '%s' copies the argument without adding a newline or reading escapes in it. On
    // failure the script also writes a line to standard error, which the status sentence is
    // expected to repeat after the exit status.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << got.string() << "'\n"
                          << (c.exitStatus ? "echo 'no mail client is set up.' >&2\n" : "") << "exit " << c.exitStatus
                          << "\n";
    // Without execute permission the script couldn't be started. The setting holds its path in
    // quotes, while the failure sentence names it without them.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + script.string() + "'").c_str(), 1);
    // Mail hands over the box's text as it stands, even though hex editing is on: 5 + 2 + 3 = 10
    // characters, not 3 bytes.
    setText(2, "01 02\r\n03 ");
    command(6, 2);
    EXPECT_EQ(contents(got.string()), "01 02\r\n03 ");
    EXPECT_EQ(status(), "10 characters of text" + c.after);
  }
}

// One argument holds at most 131071 bytes: a longer box is refused with the
// limit named, and the composer is not started.
TEST_F(FileCommandsTest, MailOverTheComposersLimitSaysSo) {
  const fs::path got = dir / "body";
  const fs::path script = dir / "compose.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << got.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("QV_SETTING_MAIL_COMPOSER", ("'" + script.string() + "'").c_str(), 1);
  // Linux allows 131072 bytes for a single argument with its closing NUL, which leaves 131071 for
  // the text.
  const std::string longest(131071, 'a');
  setText(2, longest + "b");
  command(6, 2);
  EXPECT_EQ(status(),
            "131072 characters of text could NOT be emailed: the mail composer takes at most 131071 (xdg-email about a "
            "third of that).");
  // This check relies on the refused mail coming first: the accepted one below creates the file.
  EXPECT_FALSE(fs::exists(got));
  setText(2, longest);
  command(6, 2);
  EXPECT_EQ(status(), "131071 characters of text were emailed.");
  EXPECT_EQ(contents(got.string()), longest);
}

TEST_F(FileCommandsTest, FontGoesToTheCurrentBoxOnly) {
  // Taken from box 0 but compared with box 3 after the cancel, so it also shows that the boxes
  // start out sharing one font handle.
  const HFONT before = reinterpret_cast<HFONT>(SendMessageA(main->box(0)->handle(), WM_GETFONT, 0, 0));
  ui::answerNextFontDialog(std::nullopt);
  command(7, 3);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(main->box(3)->handle(), WM_GETFONT, 0, 0)), before);

  LOGFONTA lf{};
  // A negative height asks for the character height in pixels, without the font's internal
  // leading.
  lf.lfHeight = -20;
  lf.lfWeight = FW_BOLD;
  lf.lfItalic = 1;
  std::snprintf(lf.lfFaceName, LF_FACESIZE, "%s", "Courier New");
  ui::answerNextFontDialog(lf);
  command(7, 3);
  const auto shown = ui::shownDialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, "font");
  EXPECT_EQ(shown.back().flags, 0x101u);
  const auto font = main->box(3)->getFont();
  ASSERT_TRUE(font);
  // The box's font object and the handle the window reports have to agree; the Qt widget is then
  // checked too, since that is what gets drawn.
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(main->box(3)->handle(), WM_GETFONT, 0, 0)), font->handle());
  const QFont shownFont = qv::ui::widgetOf(main->box(3)->handle())->font();
  EXPECT_TRUE(shownFont.italic());
  EXPECT_TRUE(shownFont.bold());
  for (int other : {0, 1, 2, 4, 5})
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(main->box(other)->handle(), WM_GETFONT, 0, 0)), before) << other;
}

TEST_F(FileCommandsTest, ShowHidePubPrivPair) {
  setText(5, "secret");
  // The first click hides boxes 4 and 5 with their labels, the second brings them back. The flag,
  // the menu's check mark and the visibility have to change together, and the hidden text has to
  // survive.
  command(9);
  EXPECT_FALSE(main->showPubPriv);
  EXPECT_FALSE(main->menu->isChecked(9));
  EXPECT_FALSE(main->box(4)->getVisible());
  EXPECT_FALSE(main->label(5)->getVisible());
  EXPECT_TRUE(main->box(2)->getVisible());
  command(9);
  EXPECT_TRUE(main->box(5)->getVisible());
  EXPECT_TRUE(main->label(4)->getVisible());
  EXPECT_EQ(text(5), "secret");
  EXPECT_TRUE(main->menu->isChecked(9));
}

}  // namespace

namespace {

// Keys as the user presses them in a box.
void pressKey(int box, vekt& main, Qt::Key key, Qt::KeyboardModifiers mods, const QString& text) {
  QWidget* qt = qv::ui::widgetOf(main.box(box)->handle());
  ASSERT_NE(qt, nullptr);
  // Text is what the key press types; for Ctrl shortcuts the callers pass the matching control
  // character. Events are sent directly, so the box has handled both before the queue is
  // processed.
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QCoreApplication::sendEvent(qt, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QCoreApplication::sendEvent(qt, &release);
  qv::ui::processEvents();
}

void typeText(int box, vekt& main, const std::string& text) {
  // The key code is Key_A for each character; what gets typed comes from the event's text.
  for (char c : text) pressKey(box, main, Qt::Key_A, Qt::NoModifier, QString(QChar(c)));
}

void undo(int box, vekt& main) { pressKey(box, main, Qt::Key_Z, Qt::ControlModifier, QString(QChar(0x1A))); }

// Paste, Cut and Insert are each one undo step, and what was typed before
// them stays undoable.
TEST_F(FileCommandsTest, PasteCutAndInsertAreUndoneStepByStep) {
  setHexEditing(false);
  const std::string insertPath = file("ins.txt", "FILE");
  const struct {
    const char* name;
    std::function<void()> act;
    const char* after;
  } cases[] = {
      {"paste",
       [this] {
         SmartWin::ClipBoard::setText("PP", nullptr);
         command(12);
       },
       "abcPP"},
      {"cut",
       [this] {
         main->box(0)->setMarkedRange(1, 2);
         command(10);
       },
       "ac"},
      {"insert",
       [this, &insertPath] {
         ui::answerNextFileDialog(insertPath);
         command(3);
       },
       "abcFILE\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setText(0, "");
    qv::ui::processEvents();
    main->box(0)->setFocus();
    // Typed by key events and not with setText, so the box has undo steps from before the command.
    typeText(0, *main, "abc");
    ASSERT_EQ(text(0), "abc");
    c.act();
    qv::ui::processEvents();
    EXPECT_EQ(text(0), c.after);
    undo(0, *main);
    EXPECT_EQ(text(0), "abc") << "the command is undone";
    undo(0, *main);
    // Tests only for a change, because how many typed characters one undo step takes back isn't
    // fixed here.
    EXPECT_NE(text(0), "abc") << "typing before it is undone too";
  }
}

// The caret put inside a byte by the keys, as a user puts it (Ctrl+Home,
// Right): Insert goes before that byte.
TEST_F(FileCommandsTest, InsertedHexAtACaretMovedByKeysKeepsTheByteWhole) {
  setHexEditing(true);
  const std::string path = file("five.bin", std::string("\x01\xab\x10\x00\xff", 5));
  setText(0, "ff ff");
  qv::ui::processEvents();
  main->box(0)->setFocus();
  pressKey(0, *main, Qt::Key_Home, Qt::ControlModifier, QString());
  pressKey(0, *main, Qt::Key_Right, Qt::NoModifier, QString());
  // Confirms that a caret moved by keys in Qt is reported through the window message too, before
  // Insert relies on it.
  ASSERT_EQ(mark(0), std::make_pair(DWORD{1}, DWORD{1}));
  ui::answerNextFileDialog(path);
  command(3);
  EXPECT_EQ(text(0), "1 ab 10 0 ff ff ff");
  EXPECT_EQ(main->boxBytes(0), (qv::ByteVector{0x01, 0xab, 0x10, 0x00, 0xff, 0xff, 0xff}));
}

// A paste that passes the box's limit is refused whole with a message, from
// the menu and from the keyboard alike.
TEST_F(FileCommandsTest, PastePastTheLimitIsRefusedWhole) {
  // The box holds 5 of at most 10 characters, so 20 more can't fit, and pasting just the first 5
  // would be wrong. The later "abcde" brings it to exactly 10 and is accepted.
  const std::string big(20, 'x');
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Ctrl+V" : "Selection > Paste");
    setText(1, "12345");
    SendMessageA(main->box(1)->handle(), EM_LIMITTEXT, 10, 0);
    main->box(1)->setMarkedRange(5, 5);
    main->statusBar()->setText("");
    SmartWin::ClipBoard::setText(big, nullptr);
    if (byKey) {
      // The menu path focuses the box inside command; the keyboard path has to do it here.
      main->box(1)->setFocus();
      pressKey(1, *main, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
    } else {
      command(12, 1);
    }
    EXPECT_EQ(text(1), "12345");
    EXPECT_EQ(status(), "20 characters of text could NOT be pasted.");

    SmartWin::ClipBoard::setText("abcde", nullptr);
    if (byKey)
      pressKey(1, *main, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
    else
      command(12, 1);
    EXPECT_EQ(text(1), "12345abcde") << "what fits is pasted";
  }
}

// Text the box can't hold whole, pasted, typed, composed or dropped: the
// box keeps what it can and each other character as '?', and the status bar
// names them. Text it holds whole says nothing new.
TEST_F(FileCommandsTest, CharactersTheBoxCantHoldAreNamedInTheStatusBar) {
  auto* in = qobject_cast<QPlainTextEdit*>(qv::ui::widgetOf(main->box(0)->handle()));
  ASSERT_NE(in, nullptr);
  const struct {
    const char* name;
    std::function<void(const QString&)> enter;
    const char* quiet;  // the status bar after text held whole
  } ways[] = {
      {"Ctrl+V",
       [&](const QString& t) {
         // Qt's clipboard is used because the text has characters outside Latin-1, which the
         // narrow strings elsewhere in these tests can't carry as such.
         QGuiApplication::clipboard()->setText(t);
         pressKey(0, *main, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
       },
       "earlier"},
      {"Selection > Paste",
       [&](const QString& t) {
         QGuiApplication::clipboard()->setText(t);
         command(12);
       },
       ""},  // every command clears what an earlier one said
      {"typed", [&](const QString& t) { pressKey(0, *main, Qt::Key_unknown, Qt::NoModifier, t); }, "earlier"},
      {"composed",
       [&](const QString& t) {
         QInputMethodEvent commit;
         commit.setCommitString(t);
         QCoreApplication::sendEvent(in, &commit);
       },
       "earlier"},
      {"dropped",
       [&](const QString& t) {
         QMimeData carried;
         carried.setText(t);
         const QPoint at = in->viewport()->rect().center();
         // A drop is delivered after a drag has entered, so both events are sent, and to the
         // viewport, which receives the mouse and drag events of a Qt scroll area. The mime data
         // has to outlive both, as the events hold just a pointer to it.
         QDragEnterEvent enter(at, Qt::CopyAction, &carried, Qt::LeftButton, Qt::NoModifier);
         QCoreApplication::sendEvent(in->viewport(), &enter);
         QDropEvent drop(QPointF(at), Qt::CopyAction, &carried, Qt::LeftButton, Qt::NoModifier);
         QCoreApplication::sendEvent(in->viewport(), &drop);
       },
       "earlier"},
  };
  const struct {
    const char* utf8;
    std::string held;
    std::string said;  // empty: nothing new is said
  } texts[] = {
      {"5\u20AC na\u00EFve \u65E5\u672C", "5? na\xEFve ??",
       "3 characters IN_DAT can't hold were replaced by ?: \u20AC \u65E5 \u672C"},
      {"\u20AC\u20AC", "??", "2 characters IN_DAT can't hold were replaced by ?: \u20AC"},
      {"x\u2014", "x?", "1 character IN_DAT can't hold was replaced by ?: \u2014"},
      {"\u0100\u0101\u0102\u0103\u0104\u0105\u0106\u0107\u0108", "?????????",
       "9 characters IN_DAT can't hold were replaced by ?: \u0100 \u0101 \u0102 \u0103 \u0104 \u0105 \u0106 "
       "\u0107 and more"},
      {"na\u00EFve caf\u00E9", "na\xEFve caf\xE9", ""},
  };
  for (const auto& way : ways) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(way.name) + ": " + t.utf8);
      setText(0, "");
      qv::ui::processEvents();
      main->box(0)->setFocus();
      // Text already in the bar tells silence from clearing: ways other than the menu have to
      // leave it there when the box holds the text whole.
      main->statusBar()->setText("earlier");
      way.enter(QString::fromUtf8(t.utf8));
      qv::ui::processEvents();
      EXPECT_EQ(text(0), t.held);
      EXPECT_EQ(status(), t.said.empty() ? way.quiet : t.said);
    }
  }
}

}  // namespace

namespace {

// The recording printer has 600 dots per inch, the test screen 96: a line
// takes at least the font's height scaled by 600/96, as on paper.
TEST_F(FileCommandsTest, PrintUsesTheBoxFontAtItsSizeOnPaper) {
  LOGFONTA lf{};
  lf.lfHeight = -20;
  std::snprintf(lf.lfFaceName, LF_FACESIZE, "%s", "DejaVu Sans Mono");
  const struct {
    const char* name;
    // The case without a chosen font has to come first, because a font picked later stays on the
    // box.
    std::optional<LOGFONTA> font;
    int screenHeight;
  } cases[] = {{"fixed font of the box", std::nullopt, 13}, {"chosen font", lf, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round expects exactly one printed document, so the record of the round before is
    // dropped.
    ui::clearDialogs();
    if (c.font) {
      ui::answerNextFontDialog(*c.font);
      command(7);
    }
    setText(0, "first line\r\nsecond line\r\n");
    ui::answerNextPrintDialog(true);
    command(5);
    const auto docs = ui::printedDocuments();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(docs[0].pages.size(), 1u);
    const auto& page = docs[0].pages[0];
    ASSERT_EQ(page.size(), 2u);
    const int spacing = page[1].y - page[0].y;
    // Integer arithmetic: 13 * 600 / 96 gives 81, so the spacing may be 72 to 162; 20 * 600 / 96
    // gives 125, so 112 to 250. The range leaves room for line gaps and font differences, yet
    // screen-sized lines of 13 or 20 dots fail.
    const int onPaper = c.screenHeight * 600 / 96;
    EXPECT_GE(spacing, onPaper * 9 / 10);
    EXPECT_LE(spacing, onPaper * 2);
    EXPECT_EQ(page[0].x, 100) << "the left margin stays";
    EXPECT_EQ(page[0].y, 0);
  }
}

}  // namespace

namespace {

// A pipe with no writer or an endless device would hold the window; Open and
// Insert read regular files only and report the rest as not read.
TEST_F(FileCommandsTest, OnlyRegularFilesAreRead) {
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so the kind
  // of file has to be known before a blocking open.
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Hex editing is on, so the sentences count 0 bytes. The directory covers a path that exists but
  // has no content to read as a file.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.string()}) {
    SCOPED_TRACE(path);
    setText(0, "kept");
    ui::answerNextFileDialog(path);
    command(1);
    EXPECT_EQ(text(0), "kept");
    EXPECT_EQ(status(), "0 bytes of " + path + " could NOT be read.");
    ui::answerNextFileDialog(path);
    command(3);
    EXPECT_EQ(text(0), "kept");
    EXPECT_EQ(status(), "0 bytes of " + path + " could NOT be inserted.");
  }
}

}  // namespace

namespace {

// Forward find marks the next copy of the marked text after the mark,
// reverse find the last one before it; with none the mark stays.
TEST_F(FileCommandsTest, FindsMarkTheNextOrTheEarlierCopyOfTheMark) {
  constexpr unsigned kForward = 14, kReverse = 15;
  const struct {
    unsigned id;
    DWORD from, to;
    std::pair<DWORD, DWORD> marked;
  } cases[] = {
      {kForward, 0, 2, {5, 7}},    {kForward, 5, 7, {9, 11}}, {kForward, 13, 15, {13, 15}},
      {kReverse, 13, 15, {9, 11}}, {kReverse, 9, 11, {5, 7}},  // past the "aa" before it
      {kReverse, 5, 7, {0, 2}},    {kReverse, 0, 2, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " from " + std::to_string(c.from));
    // Counting "\r\n" as two, the copies of "ab" start at 0, 5, 9 and 13. Reverse from 9 first
    // meets "aa" at 8, which doesn't match, and goes on to 5. From 13 forward and from 0 in
    // reverse there is no further copy, so the mark stays.
    setText(0, "ab\r\nxab aab\r\nab");
    SendMessageA(main->box(0)->handle(), EM_SETSEL, c.from, c.to);
    command(c.id);
    EXPECT_EQ(mark(0), c.marked);
  }
}

}  // namespace
