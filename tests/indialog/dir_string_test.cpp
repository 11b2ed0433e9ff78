/*
 * Checks the folder field of an input dialog, first as plain path handling and then as a combo box
 * row in a running dialog. The path tests split fixed strings; the listing tests work on a small
 * folder tree made in a scratch directory; the row tests add a dialog and its main window to that
 * tree. In the row tests, choosing an entry changes the bound DirString at once, while typed text
 * is stored when "ok" is pressed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "dialog_harness.h"
#include "support/scratch_dir.h"

using namespace dialog_test;
using SmartWin::DirString;
using SmartWin::InDialog;

namespace {

namespace fs = std::filesystem;

TEST(DirStringPaths, ParentAndRoot) {
  struct Case {
    const char* path;
    const char* parent;
    bool root;
  };
  // A drive or a lone separator is a root, and its parent is the "My Computer" entry. Otherwise
  // the parent is what stands before the last separator, but a root keeps its own: "C:\\data"
  // gives "C:\\" and "/home" gives "/", while "C:\\data\\keys" gives "C:\\data". A colon as second
  // character is enough for a root, so "C:x" is one and "ab:" is not. A name without a separator
  // also falls back to "My Computer".
  const Case cases[] = {
      {"C:", "My Computer", true},
      {"C:\\", "My Computer", true},
      {"\\", "My Computer", true},
      {"/", "My Computer", true},
      {"plain", "My Computer", false},
      {"C:\\data", "C:\\", false},
      {"C:\\data\\keys", "C:\\data", false},
      {"/home", "/", false},
      {"/home/user/keys", "/home/user", false},
      {"C:x", "My Computer", true},
      {"ab:", "My Computer", false},
      {"", "My Computer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirString::parentOf(c.path), c.parent);
    EXPECT_EQ(DirString::isRoot(c.path), c.root);
  }
}

TEST(DirStringPaths, MyComputerListsTheRoot) {
  DirString dir("My Computer", false);
  EXPECT_EQ(dir.listEntries(), (std::vector<std::string>{"My Computer", "/"}));
  DirString lower("my computer", false);
  EXPECT_EQ(lower.listEntries().front(), "my computer") << "the comparison is exact";
}

TEST(DirStringPaths, CurrentDirectoryIsTheProcesses) {
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
  EXPECT_EQ(currentDirectory(), buffer);
}

class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    // Only "alpha" and "beta" are meant to be listed. The hidden folder, the read-only one, the
    // file and the link to a folder each stand for a kind of entry that has to be left out.
    for (const char* name : {"alpha", "beta", ".hidden", "locked"}) fs::create_directory(root + "/" + name);
    chmod((root + "/locked").c_str(), 0555);  // read-only
    std::ofstream(root + "/file.txt") << "x";
    fs::create_directory_symlink(root + "/alpha", root + "/link");
  }
  // Runs before the scratch directory is destroyed with the fixture, so the folder has its write
  // permission back by then.
  void TearDown() override { chmod((root + "/locked").c_str(), 0755); }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  qvtest::ScratchDir scratch_{"qv_dirstring_"};
  // A reference into scratch_, so it has to be declared after it: members are constructed in the
  // order of their declaration.
  const std::string& root = scratch_.str();
};

TEST_F(FolderTree, OnlyPlainFoldersAreListed) {
  // The second path ends in a slash. The subfolders must still read root + "/alpha", without a
  // doubled slash, while the first entry keeps the path as given.
  for (const std::string& path : {root, root + "/"}) {
    SCOPED_TRACE(path);
    DirString dir(path, false);
    EXPECT_EQ(sorted(dir.listSubfolders()), (std::vector<std::string>{root + "/alpha", root + "/beta"}));
    const auto entries = dir.listEntries();
    // The folder itself, its parent, "alpha" and "beta".
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], path);
    EXPECT_EQ(entries[1], DirString::parentOf(path));
  }
}

// The picker lists the folders in name order, whatever order the
// directory keeps them in.
TEST_F(FolderTree, FoldersAreListedInNameOrder) {
  for (const char* name : {"zeta", "Mu", "gamma", "delta", "omega", "kappa", "b2", "b10"})
    fs::create_directory(root + "/" + name);
  DirString dir(root, false);
  const auto listed = dir.listSubfolders();
  // sorted compares bytes, so capitals come before small letters and digits count one by one: "Mu"
  // comes first, and "b10" stands before "b2".
  EXPECT_EQ(listed, sorted(listed));
  // Eight folders made here, plus "alpha" and "beta" from the fixture.
  EXPECT_EQ(listed.size(), 10u);
  const auto entries = dir.listEntries();
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 2, entries.end()), listed);
}

TEST_F(FolderTree, AMissingFolderHasNoSubfolders) {
  for (const std::string& path : {root + "/missing", std::string("C:\\data\\keys")}) {
    DirString dir(path, false);
    EXPECT_TRUE(dir.listSubfolders().empty());
    EXPECT_EQ(dir.listEntries(), (std::vector<std::string>{path, DirString::parentOf(path)}));
  }
}

// Joins the folder tree with the dialog fixture. DialogTest is held as a member because FolderTree
// and DialogTest both derive from testing::Test, and inheriting from both would give the test two
// such bases. The window is set up after the folders and torn down before them.
class DirRowTree : public FolderTree {
 protected:
  void SetUp() override {
    FolderTree::SetUp();
    harness.SetUp();
  }
  void TearDown() override {
    harness.TearDown();
    FolderTree::TearDown();
  }
  // TestBody is pure virtual in testing::Test, so it needs a body before the fixture can be a
  // member; the using lines make its protected SetUp and TearDown callable from outside.
  struct Harness : DialogTest {
    void TestBody() override {}
    using DialogTest::SetUp;
    using DialogTest::TearDown;
  } harness;
};

int indexOf(InDialog::ComboBox* combo, const std::string& text) {
  // The start index -1 searches the list from its first entry; the result is -1 when no entry
  // equals the text.
  return static_cast<int>(SendMessageA(combo->handle(), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(text.c_str())));
}

TEST_F(DirRowTree, ChoosingAFolderNavigatesAtOnceAndSurvivesCancel) {
  DirString dir(root, false);
  InDialog dialog("Folder");
  dialog.addField("Directory", &dir);
  std::string before, after, pathWhileOpen;
  int currentAfter = -2;
  const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
    InDialog::ComboBox* combo = dlg.comboBoxes.at(0);
    before = comboEntries(combo);
    choose(dlg, combo, indexOf(combo, root + "/alpha"));
    // Read before cancel is pressed, to show that the choice alone has already changed the bound
    // object.
    pathWhileOpen = dir.path;
    after = comboEntries(combo);
    currentAfter = combo->getCurrentIndex();
    press(dlg.cancelButton);
  });
  EXPECT_EQ(run.result, 2);
  // rfind with position 0 matches at the start only, so this checks the first two entries and
  // leaves the order of the rest open.
  EXPECT_EQ(before.rfind(root + "|" + DirString::parentOf(root) + "|", 0), 0u) << before;
  EXPECT_EQ(pathWhileOpen, root + "/alpha");
  EXPECT_EQ(after, root + "/alpha|" + root);
  EXPECT_EQ(currentAfter, 0);
  EXPECT_EQ(dir.path, root + "/alpha") << "navigation is not undone by cancel";
}

TEST_F(DirRowTree, OkStoresTheShownFolder) {
  struct Case {
    bool editable;
    const char* typed;  // null: choose the parent entry instead
  };
  const Case cases[] = {{false, nullptr}, {true, "/typed/path"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editable);
    DirString dir(root + "/beta", c.editable);
    InDialog dialog("Folder");
    dialog.addField("Directory", &dir);
    LONG style = 0;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      InDialog::ComboBox* combo = dlg.comboBoxes.at(0);
      style = GetWindowLongA(combo->handle(), GWL_STYLE);
      if (c.typed) {
        SetWindowTextA(combo->handle(), c.typed);
      } else {
        // Entry 1 is the parent, so the row moves from root + "/beta" to root.
        choose(dlg, combo, 1);
      }
      press(dlg.okButton);
    });
    EXPECT_EQ(run.result, 1);
    // The two lowest style bits hold the kind of combo box: 2 for CBS_DROPDOWN, 3 for
    // CBS_DROPDOWNLIST.
    EXPECT_EQ(style & 0x3, c.editable ? CBS_DROPDOWN : CBS_DROPDOWNLIST);
    EXPECT_EQ(dir.path, c.typed ? std::string(c.typed) : root);
  }
}

// Folder names are shown as the file system writes them, UTF-8, and the
// folder chosen or typed is the one the file system names: a name that is
// not UTF-8 is still chosen byte for byte.
TEST_F(DirRowTree, FolderNamesAreShownAsTheFileSystemWritesThem) {
  const std::string emile = root + "/\xC3\x89mile";  // "Émile"
  const std::string latin = root + "/caf\xE9";       // not UTF-8
  fs::create_directory(emile);
  fs::create_directory(latin);
  struct Case {
    const char* name;
    std::string folder;  // chosen from the list
    QString typed;       // typed instead, into an editable row
    std::string stored;
  };
  const Case cases[] = {{"UTF-8 name chosen", emile, QString(), emile},
                        {"other bytes chosen", latin, QString(), latin},
                        {"UTF-8 name typed", std::string(), QString::fromUtf8(emile.c_str()), emile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with typed text needs the editable row; an empty one chooses from the list.
    DirString dir(root, !c.typed.isEmpty());
    InDialog dialog("Folder");
    dialog.addField("Directory", &dir);
    QStringList shownNames;
    const ModalRun run = runModal(dialog, [&](InDialog& dlg) {
      InDialog::ComboBox* combo = dlg.comboBoxes.at(0);
      auto* field = qobject_cast<QComboBox*>(qv::ui::widgetOf(combo->handle()));
      // A failed ASSERT returns from the script only. The harness then ends the dialog, and the
      // test goes on below.
      ASSERT_NE(field, nullptr);
      for (int i = 0; i < field->count(); ++i) shownNames.push_back(field->itemText(i));
      if (c.typed.isEmpty()) {
        choose(dlg, combo, indexOf(combo, c.folder));
      } else {
        ASSERT_NE(field->lineEdit(), nullptr);
        // The editable row opens with the current folder in it, so it is emptied before the keys
        // are sent.
        field->lineEdit()->clear();
        QTest::keyClicks(field->lineEdit(), c.typed);
        EXPECT_EQ(field->lineEdit()->text(), c.typed);
      }
      press(dlg.okButton);
    });
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(shownNames.contains(QString::fromUtf8(root.c_str()) + QString::fromUtf8("/\u00C9mile")))
        << shownNames.join('|').toStdString();
    EXPECT_FALSE(shownNames.contains(QString::fromLatin1(latin.c_str()))) << "no byte shown as a Latin-1 letter";
    EXPECT_EQ(dir.path, c.stored);
  }
}

}  // namespace
