// The "Edit" control keeps the text exactly as given; Qt only shows it.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTimer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTest>
#include <QWindow>
#include <QTextBlock>
#include <QTextLayout>
#include <QWheelEvent>

#include <malloc.h>

#include <cstring>
#include <memory>

#include "harness.h"

using namespace h6test;

namespace {

class Edit : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    top_ = topLevel();
    edit_ = child(top_, "Edit", WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN, 6);
    ASSERT_NE(edit_, nullptr);
  }
  std::string text() const {
    int n = GetWindowTextLengthA(edit_);
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    int got = GetWindowTextA(edit_, buf.data(), n + 1);
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }
  std::pair<DWORD, DWORD> sel() const {
    DWORD s = 99, e = 99;
    SendMessageA(edit_, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    return {s, e};
  }
  QPlainTextEdit* qt() const { return qobject_cast<QPlainTextEdit*>(qv::ui::widgetOf(edit_)); }
  HWND top_ = nullptr, edit_ = nullptr;
};

TEST_F(Edit, TextComesBackExactlyAsSet) {
  const char* cases[] = {"", "a\r\nb", "a\nb", "a\r\r\nb", "\r\n\r\n", "lone\rcr", "x\xE9\xFFy", "trailing\r"};
  for (const char* t : cases) {
    SetWindowTextA(edit_, t);
    EXPECT_EQ(text(), t);
    EXPECT_EQ(GetWindowTextLengthA(edit_), static_cast<int>(std::strlen(t)));
  }
}

// Read in place, the text is the one WM_GETTEXT copies, after every kind
// of change; another window has none.
TEST_F(Edit, TextReadInPlaceIsTheHeldText) {
  SetWindowTextA(edit_, "ab\r\ncd\rx");
  EXPECT_EQ(qv::ui::editText(edit_), text());
  SendMessageA(edit_, EM_SETSEL, 2, 4);
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("\r\n\r\nef"));
  EXPECT_EQ(qv::ui::editText(edit_), "ab\r\n\r\nefcd\rx");
  EXPECT_EQ(qv::ui::editText(edit_), text());
  SendMessageA(edit_, WM_CHAR, 'z', 0);
  EXPECT_EQ(qv::ui::editText(edit_), text());
  SetWindowTextA(edit_, "");
  EXPECT_TRUE(qv::ui::editText(edit_).empty());
  SetWindowTextA(top_, "a title");
  EXPECT_TRUE(qv::ui::editText(top_).empty());
  EXPECT_TRUE(qv::ui::editText(nullptr).empty());
}

TEST_F(Edit, QtShowsCrLfAsOneLineBreak) {
  SetWindowTextA(edit_, "ab\r\ncd\r\n\r\nef");
  ASSERT_NE(qt(), nullptr);
  EXPECT_EQ(qt()->toPlainText(), QString("ab\ncd\n\nef"));
  SetWindowTextA(edit_, "caf\xE9");
  EXPECT_EQ(qt()->toPlainText(), QString::fromUtf8("caf\xC3\xA9"));
}

TEST_F(Edit, SmallBufferGetsATerminatedPrefix) {
  SetWindowTextA(edit_, "abcdef");
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(SendMessageA(edit_, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf)), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(SendMessageA(edit_, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(buf)), 0);
}

TEST_F(Edit, SelectionPositionsCountCrLfAsTwo) {
  SetWindowTextA(edit_, "ab\r\ncd\r\nef");
  SendMessageA(edit_, EM_SETSEL, 4, 6);
  EXPECT_EQ(sel(), std::make_pair(DWORD{4}, DWORD{6}));
  EXPECT_EQ(SendMessageA(edit_, EM_GETSEL, 0, 0), MAKELRESULT(4, 6));
  // Qt marks the same characters: "cd".
  EXPECT_EQ(qt()->textCursor().selectedText(), QString("cd"));

  struct Case {
    long long start, end;
    DWORD wantStart, wantEnd;
  };
  for (Case c : {Case{0, -1, 0, 10}, Case{7, 3, 3, 7}, Case{50, 60, 10, 10}, Case{2, 4, 2, 4}}) {
    SendMessageA(edit_, EM_SETSEL, static_cast<WPARAM>(c.start), static_cast<LPARAM>(c.end));
    EXPECT_EQ(sel(), std::make_pair(c.wantStart, c.wantEnd)) << c.start << "," << c.end;
  }
  // -1 as start drops the selection and keeps the caret.
  SendMessageA(edit_, EM_SETSEL, 3, 7);
  SendMessageA(edit_, EM_SETSEL, static_cast<WPARAM>(-1), 0);
  EXPECT_EQ(sel(), std::make_pair(DWORD{7}, DWORD{7}));
}

TEST_F(Edit, SelectionMadeInQtIsReadInProgramPositions) {
  SetWindowTextA(edit_, "ab\r\ncd\r\nef");
  QPlainTextEdit* pe = qt();
  QTextCursor c = pe->textCursor();
  c.setPosition(6);  // 'e' in "ab\ncd\nef"
  c.setPosition(8, QTextCursor::KeepAnchor);
  pe->setTextCursor(c);
  EXPECT_EQ(sel(), std::make_pair(DWORD{8}, DWORD{10}));
}

TEST_F(Edit, LongLinesMapPositionsThroughTheirScreenBreaks) {
  // A line far longer than Qt is given in one piece, then a short one.
  std::string longLine;
  for (int i = 0; i < 5000; ++i) longLine += static_cast<char>('a' + i % 26);
  SetWindowTextA(edit_, (longLine + "\r\nxy").c_str());
  QPlainTextEdit* pe = qt();
  QString shown = pe->toPlainText();
  shown.remove('\n');
  EXPECT_EQ(shown, QString::fromLatin1((longLine + "xy").c_str())) << "only breaks are added";
  struct Case {
    DWORD start, end;
  };
  for (Case c : {Case{0, 5}, Case{2040, 2060}, Case{4095, 4097}, Case{4999, 5004}, Case{5002, 5004}}) {
    SendMessageA(edit_, EM_SETSEL, c.start, c.end);
    QString want = QString::fromLatin1((longLine + "\r\nxy").substr(c.start, c.end - c.start).c_str());
    want.remove("\r\n");
    QString got = pe->textCursor().selectedText();  // breaks show as separators
    got.remove(QChar(QChar::ParagraphSeparator));
    got.remove(QChar(QChar::LineSeparator));
    EXPECT_EQ(got, want) << c.start << "-" << c.end;
    // And back: the selection read from Qt is the one set.
    pe->setTextCursor(pe->textCursor());
    DWORD s = 0, e = 0;
    SendMessageA(edit_, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(e, c.end);
  }
  // Typing inside the long line lands at the program position.
  SendMessageA(edit_, EM_SETSEL, 3000, 3000);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "Z");
  QCoreApplication::sendEvent(pe, &press);
  EXPECT_EQ(text(), longLine.substr(0, 3000) + "Z" + longLine.substr(3000) + "\r\nxy");
  EXPECT_EQ(sel(), std::make_pair(DWORD{3001}, DWORD{3001}));
  qv::ui::processEvents();
  QString again = pe->toPlainText();
  again.remove('\n');
  EXPECT_EQ(again.size(), 5003);
}

TEST_F(Edit, ReplaceSelectionKeepsLineEndsAndMovesTheCaret) {
  SetWindowTextA(edit_, "ab\r\ncd");
  SendMessageA(edit_, EM_SETSEL, 2, 4);
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("-\r\n-"));
  EXPECT_EQ(text(), "ab-\r\n-cd");
  EXPECT_EQ(sel(), std::make_pair(DWORD{6}, DWORD{6}));
  EXPECT_TRUE(SendMessageA(edit_, EM_GETMODIFY, 0, 0));
  qv::ui::processEvents();
  EXPECT_EQ(qt()->toPlainText(), QString("ab-\n-cd"));
}

TEST_F(Edit, LimitBindsInsertionButNotAWholeText) {
  SendMessageA(edit_, EM_SETLIMITTEXT, 5, 0);
  EXPECT_EQ(SendMessageA(edit_, EM_GETLIMITTEXT, 0, 0), 5);
  SetWindowTextA(edit_, "abc");
  SendMessageA(edit_, EM_SETSEL, 3, 3);
  int maxText = 0;
  rec().hook = [&](HWND, UINT msg, WPARAM wp, LPARAM lp, LRESULT&) {
    if (msg == WM_COMMAND && HIWORD(wp) == EN_MAXTEXT && reinterpret_cast<HWND>(lp) == edit_) ++maxText;
    return false;
  };
  SendMessageA(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("defgh"));
  EXPECT_EQ(text(), "abcde");
  EXPECT_EQ(maxText, 1);
  SetWindowTextA(edit_, "0123456789");
  EXPECT_EQ(text(), "0123456789");
  // Zero means as much as the control can hold.
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  EXPECT_GE(static_cast<unsigned long long>(SendMessageA(edit_, EM_GETLIMITTEXT, 0, 0)), 9000000ull);
}

TEST_F(Edit, TypingInQtEntersTheProgramTextWithCrLf) {
  SetWindowTextA(edit_, "");
  ShowWindow(top_, SW_SHOW);
  SetFocus(edit_);
  QPlainTextEdit* pe = qt();
  auto type = [&](int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(pe, &press);
  };
  type(Qt::Key_A, "a");
  type(Qt::Key_Return, "\r");
  type(Qt::Key_B, "b");
  EXPECT_EQ(text(), "a\r\nb");
  EXPECT_EQ(sel(), std::make_pair(DWORD{4}, DWORD{4}));
  type(Qt::Key_Backspace, "\b");
  type(Qt::Key_Backspace, "\b");
  EXPECT_EQ(text(), "a");
}

TEST_F(Edit, TypedCharactersPassTheWindowProcedureFirst) {
  static WNDPROC original = nullptr;
  static std::string seen;
  seen.clear();
  // Swallows 'x', lets everything else through.
  WNDPROC sub = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_CHAR) {
      seen += static_cast<char>(wp);
      if (wp == 'x') return 0;
    }
    return CallWindowProcA(original, h, msg, wp, lp);
  };
  original = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
  qv::ui::processEvents();
  for (char c : std::string("axb")) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (c - 'a'), Qt::NoModifier, QString(QChar(c)));
    QCoreApplication::sendEvent(qt(), &press);
  }
  EXPECT_EQ(seen, "axb");
  EXPECT_EQ(text(), "ab");
  SetWindowLongPtrA(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
}

TEST_F(Edit, DeletingALineBreakInQtRemovesBothCharacters) {
  SetWindowTextA(edit_, "ab\r\ncd\r\nef");
  QPlainTextEdit* pe = qt();
  QTextCursor c = pe->textCursor();
  c.setPosition(1);
  c.setPosition(4, QTextCursor::KeepAnchor);  // "b", the break, "c"
  c.removeSelectedText();
  EXPECT_EQ(text(), "ad\r\nef");
  pe->undo();
  EXPECT_EQ(text(), "ab\r\ncd\r\nef");
  pe->moveCursor(QTextCursor::End);
  pe->insertPlainText("\ngh");
  EXPECT_EQ(text(), "ab\r\ncd\r\nef\r\ngh");
}

TEST_F(Edit, CharactersBeyondNarrowTextBecomeQuestionMarksOnScreenToo) {
  SetWindowTextA(edit_, "");
  QPlainTextEdit* pe = qt();
  pe->insertPlainText(QString::fromUtf8("a\xE2\x82\xAC\xC3\xA9"));  // a, euro sign, e acute
  EXPECT_EQ(text(), "a?\xE9");
  qv::ui::processEvents();
  EXPECT_EQ(pe->toPlainText(), QString::fromUtf8("a?\xC3\xA9"));
}

// Characters outside the narrow set become '?' (one for each, a pair of
// UTF-16 halves included) whether pasted, typed, composed or dropped, and the
// parent is told which; what the box can hold whole tells it nothing.
TEST_F(Edit, CharactersTheBoxCantHoldAreReportedToTheParent) {
  ShowWindow(top_, SW_SHOW);
  SetFocus(edit_);
  int told = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT&) {
    if (h == top_ && msg == WM_COMMAND && HIWORD(wp) == qv::ui::EN_CHARSREPLACED && LOWORD(wp) == 6 &&
        reinterpret_cast<HWND>(lp) == edit_)
      ++told;
    return false;
  };
  auto paste = [this](const QString& t) {
    QGuiApplication::clipboard()->setText(t);
    SendMessageA(edit_, WM_PASTE, 0, 0);
  };
  auto typeKey = [this](const QString& t) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, t);
    QCoreApplication::sendEvent(qt(), &press);
  };
  auto compose = [this](const QString& t) {
    QInputMethodEvent commit;
    commit.setCommitString(t);
    QCoreApplication::sendEvent(qt(), &commit);
  };
  auto drop = [this](const QString& t) {
    QMimeData carried;
    carried.setText(t);
    const QPoint at = qt()->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &carried, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(qt()->viewport(), &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &carried, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(qt()->viewport(), &dropped);
  };
  const struct {
    const char* name;
    std::function<void(const QString&)> enter;
    const char* utf8;
    std::string held;
    std::size_t count;
    std::vector<std::string> named;
    bool more;
  } cases[] = {
      {"paste", paste, "5\u20AC na\u00EFve \u65E5\u672C", "5? na\xEFve ??", 3, {"\u20AC", "\u65E5", "\u672C"}, false},
      {"paste held whole", paste, "na\u00EFve\ncaf\u00E9", "na\xEFve\r\ncaf\xE9", 0, {}, false},
      {"typed", typeKey, "\u20AC", "?", 1, {"\u20AC"}, false},
      {"typed held whole", typeKey, "\u00E9", "\xE9", 0, {}, false},
      {"one key, several characters", typeKey, "na\u00EFve\u2014", "na\xEFve?", 1, {"\u2014"}, false},
      {"composed", compose, "\u65E5\u672C\u65E5", "???", 3, {"\u65E5", "\u672C"}, false},
      {"dropped, beyond the 16-bit plane", drop, "a\U0001F600b", "a?b", 1, {"\U0001F600"}, false},
      {"invisible ones by number", paste, "\u200B\u3000x", "??x", 2, {"U+200B", "U+3000"}, false},
      {"a long list is cut",
       paste,
       "\u0100\u0101\u0102\u0103\u0104\u0105\u0106\u0107\u0108\u0109",
       "??????????",
       10,
       {"\u0100", "\u0101", "\u0102", "\u0103", "\u0104", "\u0105", "\u0106", "\u0107"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindowTextA(edit_, "");
    qv::ui::processEvents();
    told = 0;
    c.enter(QString::fromUtf8(c.utf8));
    qv::ui::processEvents();
    EXPECT_EQ(text(), c.held);
    EXPECT_EQ(qt()->toPlainText().toStdString(),
              QString::fromLatin1(c.held.c_str()).replace("\r\n", "\n").toStdString())
        << "shown as held";
    EXPECT_EQ(told, c.count ? 1 : 0);
    if (!c.count) continue;
    const qv::ui::ReplacedCharacters replaced = qv::ui::replacedCharacters(edit_);
    EXPECT_EQ(replaced.count, c.count);
    EXPECT_EQ(replaced.names, c.named);
    EXPECT_EQ(replaced.more, c.more);
  }
  // What the limit cuts off is neither held nor counted.
  SendMessageA(edit_, EM_LIMITTEXT, 2, 0);
  SetWindowTextA(edit_, "");
  qv::ui::processEvents();
  compose(QString::fromUtf8("a\u20AC\u65E5"));
  EXPECT_EQ(text(), "a?");
  const qv::ui::ReplacedCharacters cut = qv::ui::replacedCharacters(edit_);
  EXPECT_EQ(cut.count, 1u);
  EXPECT_EQ(cut.names, std::vector<std::string>{"\u20AC"});
}

// Text from the desktop ends at a NUL, as the clipboard's narrow text does
// for every reader: a box never takes one, pasted or dropped.
TEST_F(Edit, TextFromTheDesktopEndsAtANul) {
  ShowWindow(top_, SW_SHOW);
  const QString carried = QString::fromUtf8("ab\0cd", 5);
  SetWindowTextA(edit_, "x");
  SendMessageA(edit_, EM_SETSEL, 1, 1);
  QGuiApplication::clipboard()->setText(carried);
  SendMessageA(edit_, WM_PASTE, 0, 0);
  EXPECT_EQ(std::string(qv::ui::editText(edit_)), "xab");

  SetWindowTextA(edit_, "");
  qv::ui::processEvents();
  QMimeData mime;
  mime.setText(carried);
  const QPoint at = qt()->viewport()->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(qt()->viewport(), &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(qt()->viewport(), &drop);
  EXPECT_EQ(std::string(qv::ui::editText(edit_)), "ab");
}

TEST_F(Edit, TypingStopsAtTheLimit) {
  SendMessageA(edit_, EM_LIMITTEXT, 3, 0);
  SetWindowTextA(edit_, "ab");
  qv::ui::processEvents();
  QPlainTextEdit* pe = qt();
  pe->moveCursor(QTextCursor::End);
  pe->insertPlainText("cdef");  // what a paste in Qt does
  EXPECT_EQ(text(), "abc");
  qv::ui::processEvents();
  EXPECT_EQ(pe->toPlainText(), QString("abc"));
}

TEST_F(Edit, LineMessagesCountLinesByCrLf) {
  SetWindowTextA(edit_, "one\r\ntwo\r\n\r\nfour");
  EXPECT_EQ(SendMessageA(edit_, EM_GETLINECOUNT, 0, 0), 4);
  EXPECT_EQ(SendMessageA(edit_, EM_LINEINDEX, 1, 0), 5);
  EXPECT_EQ(SendMessageA(edit_, EM_LINEINDEX, 3, 0), 12);
  EXPECT_EQ(SendMessageA(edit_, EM_LINEINDEX, 4, 0), -1);
  EXPECT_EQ(SendMessageA(edit_, EM_LINEFROMCHAR, 6, 0), 1);
  EXPECT_EQ(SendMessageA(edit_, EM_LINELENGTH, 12, 0), 4);
  char line[8];
  WORD room = 2;
  std::memcpy(line, &room, sizeof room);
  EXPECT_EQ(SendMessageA(edit_, EM_GETLINE, 1, reinterpret_cast<LPARAM>(line)), 2);
  EXPECT_EQ(std::string(line, 2), "tw");
}

TEST_F(Edit, ChangesAreReportedToTheParent) {
  int changes = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT&) {
    if (h == top_ && msg == WM_COMMAND && HIWORD(wp) == EN_CHANGE && LOWORD(wp) == 6 &&
        reinterpret_cast<HWND>(lp) == edit_)
      ++changes;
    return false;
  };
  SetWindowTextA(edit_, "x");
  SendMessageA(edit_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("y"));
  EXPECT_EQ(changes, 2);
}

TEST_F(Edit, ClipboardRoundTripKeepsCrLf) {
  SetWindowTextA(edit_, "ab\r\ncd");
  SendMessageA(edit_, EM_SETSEL, 1, 5);
  SendMessageA(edit_, WM_CUT, 0, 0);
  EXPECT_EQ(text(), "ad");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("b\nc")) << "the desktop's line ends";
  SendMessageA(edit_, EM_SETSEL, 2, 2);
  SendMessageA(edit_, WM_PASTE, 0, 0);
  EXPECT_EQ(text(), "adb\r\nc");
  QGuiApplication::clipboard()->setText("x\r\ny");  // a Windows-style text from elsewhere
  SendMessageA(edit_, WM_PASTE, 0, 0);
  EXPECT_EQ(text(), "adb\r\ncx\r\ny");
}

// Ctrl+C, Ctrl+X and the context menu's Copy carry the box's text, not
// the breaks a long line gets on screen nor the sign shown for a lone CR.
TEST_F(Edit, KeyboardAndMenuCopyCarryTheTextNotItsShownForm) {
  struct Case {
    std::string text;
    QString clipboard;
    bool pastesBack;  // CR before CR LF reads back as a line end
  };
  const Case cases[] = {
      {std::string(5000, 'A'), QString(5000, QChar('A')), true},
      {"met.\r\n", QString("met.\n"), true},
      {"lone\rcr\r\nend\r", QString("lone\rcr\nend\r"), true},
      {"a\r\r\nb", QString("a\r\nb"), false},
  };
  QKeyEvent ctrlC(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QString(QChar(0x03)));
  QKeyEvent ctrlX(QEvent::KeyPress, Qt::Key_X, Qt::ControlModifier, QString(QChar(0x18)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    SetWindowTextA(edit_, c.text.c_str());
    qv::ui::processEvents();
    qt()->selectAll();
    QGuiApplication::clipboard()->clear();
    QCoreApplication::sendEvent(qt(), &ctrlC);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
    EXPECT_EQ(text(), c.text);

    QGuiApplication::clipboard()->clear();
    bool copied = false;
    QTimer::singleShot(20, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : menu->actions())
          if (a->objectName() == QLatin1String("edit-copy") && a->isEnabled()) {
            a->trigger();
            copied = true;
          }
        menu->close();
      }
    });
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), qt()->viewport()->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(qt()->viewport(), &menu);
    EXPECT_TRUE(copied);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);

    QGuiApplication::clipboard()->clear();
    qt()->selectAll();
    QCoreApplication::sendEvent(qt(), &ctrlX);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
    EXPECT_EQ(text(), "");
    // Pasted back, the text is the same again.
    SendMessageA(edit_, WM_PASTE, 0, 0);
    if (c.pastesBack) {
      EXPECT_EQ(text(), c.text);
    }
  }
}

// What a drag from a box carries: Qt asks the box for it as it would when a
// drag starts.
struct DragSource : QPlainTextEdit {
  static std::unique_ptr<QMimeData> of(const QPlainTextEdit* box) {
    return std::unique_ptr<QMimeData>((box->*(&DragSource::createMimeDataFromSelection))());
  }
};

// A drag carries the text a copy carries, and the box it is dropped on
// takes it as a paste does: a lone CR stays a lone CR. On a real display
// (as .ci/real-display runs it) the mouse drags through the X server;
// offscreen the drop arrives as Qt delivers one.
TEST_F(Edit, ADragCarriesWhatACopyCarries) {
  const HWND to = child(top_, "Edit", WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN, 7);
  ASSERT_NE(to, nullptr);
  MoveWindow(edit_, 10, 10, 300, 200, TRUE);
  MoveWindow(to, 400, 10, 300, 200, TRUE);
  ShowWindow(top_, SW_SHOW);
  auto* target = qobject_cast<QPlainTextEdit*>(qv::ui::widgetOf(to));
  ASSERT_NE(target, nullptr);
  const bool realDisplay = QGuiApplication::platformName() == QLatin1String("xcb");
  if (realDisplay) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(qt()->window()));
  }
  auto targetText = [to] {
    std::string buf(static_cast<std::size_t>(GetWindowTextLengthA(to)) + 1, '\0');
    buf.resize(static_cast<std::size_t>(GetWindowTextA(to, buf.data(), static_cast<int>(buf.size()))));
    return buf;
  };
  for (const std::string& dragged : {std::string("a\rb"), std::string("lone\rcr\r\nend\r"), std::string("x\r\ny")}) {
    SCOPED_TRACE(dragged);
    SetWindowTextA(edit_, dragged.c_str());
    SetWindowTextA(to, "");
    qv::ui::processEvents();
    SendMessageA(edit_, EM_SETSEL, 0, -1);
    QGuiApplication::clipboard()->clear();
    SendMessageA(edit_, WM_COPY, 0, 0);
    const std::unique_ptr<QMimeData> carried = DragSource::of(qt());
    EXPECT_EQ(carried->text(), QGuiApplication::clipboard()->text());

    if (realDisplay) {
      // Pressed on the marked text, moved past the drag distance, let go
      // over the other box.
      QTextCursor second(qt()->document());
      second.setPosition(1);
      const QPoint from = qt()->viewport()->mapToGlobal(qt()->cursorRect(second).center());
      const QPoint over = target->viewport()->mapToGlobal(target->viewport()->rect().center());
      QStringList steps;
      auto move = [&steps](QPoint p) {
        steps << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep"
              << "0.2";
      };
      move(from);
      steps << "mousedown"
            << "1"
            << "sleep"
            << "0.2";
      move(from + QPoint(30, 0));
      move(over);
      move(over + QPoint(5, 5));
      steps << "mouseup"
            << "1";
      QProcess xdotool;
      xdotool.start("xdotool", steps);
      ASSERT_TRUE(xdotool.waitForStarted()) << "xdotool is needed on a real display";
      QElapsedTimer waited;
      waited.start();
      while (xdotool.state() != QProcess::NotRunning && waited.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
      // The drop follows in milliseconds; the limit only ends a wait for none.
      for (int i = 0; i < 1500 && targetText().empty(); ++i) QTest::qWait(20);
    } else {
      const QPoint at = target->viewport()->rect().center();
      QDragEnterEvent enter(at, Qt::CopyAction, carried.get(), Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target->viewport(), &enter);
      ASSERT_TRUE(enter.isAccepted());
      QDropEvent drop(QPointF(at), Qt::CopyAction, carried.get(), Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target->viewport(), &drop);
      ASSERT_TRUE(drop.isAccepted());
    }
    EXPECT_EQ(targetText(), dragged);
  }
}

TEST_F(Edit, ReadOnlyKeepsProgramChangesOnly) {
  SetWindowTextA(edit_, "keep");
  SendMessageA(edit_, EM_SETREADONLY, TRUE, 0);
  EXPECT_TRUE(GetWindowLongA(edit_, GWL_STYLE) & ES_READONLY);
  SendMessageA(edit_, WM_CHAR, 'z', 0);
  EXPECT_EQ(text(), "keep");
  SendMessageA(edit_, EM_SETSEL, 4, 4);
  SendMessageA(edit_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("!"));
  EXPECT_EQ(text(), "keep!");
}

TEST_F(Edit, FontIsKeptAndReported) {
  HFONT fixed = reinterpret_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
  SendMessageA(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(fixed), TRUE);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(edit_, WM_GETFONT, 0, 0)), fixed);
  EXPECT_TRUE(qt()->font().fixedPitch());
}

}  // namespace

namespace {

// Changes the program makes with undo join Qt's history as one step each;
// a text set whole, or a change without undo, starts the history afresh.
TEST_F(Edit, ChangesWithUndoKeepTheEarlierSteps) {
  SetWindowTextA(edit_, "ab");
  qv::ui::processEvents();
  EXPECT_FALSE(SendMessageA(edit_, EM_CANUNDO, 0, 0));
  SendMessageA(edit_, EM_SETSEL, 2, 2);
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("cd"));
  qv::ui::processEvents();
  SendMessageA(edit_, EM_SETSEL, 0, 1);
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("X\r\nY"));
  EXPECT_EQ(text(), "X\r\nYbcd");
  SendMessageA(edit_, EM_UNDO, 0, 0);
  EXPECT_EQ(text(), "abcd");
  SendMessageA(edit_, EM_UNDO, 0, 0);
  EXPECT_EQ(text(), "ab");
  EXPECT_EQ(qt()->toPlainText(), QString("ab"));

  SendMessageA(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("z"));
  qv::ui::processEvents();
  EXPECT_FALSE(SendMessageA(edit_, EM_CANUNDO, 0, 0)) << "a change without undo empties the history";
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("q"));
  SetWindowTextA(edit_, "new");
  qv::ui::processEvents();
  EXPECT_FALSE(SendMessageA(edit_, EM_CANUNDO, 0, 0));
}

// Ctrl+V and Shift+Insert paste through WM_PASTE, which takes the clipboard
// whole or, past the limit, not at all.
TEST_F(Edit, PasteIsWholeOrNothing) {
  int full = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM, LRESULT&) {
    if (h == top_ && msg == WM_COMMAND && HIWORD(wp) == EN_MAXTEXT) ++full;
    return false;
  };
  SendMessageA(edit_, EM_LIMITTEXT, 6, 0);
  SetWindowTextA(edit_, "abc");
  SendMessageA(edit_, EM_SETSEL, 3, 3);
  QGuiApplication::clipboard()->setText("defg");
  SendMessageA(edit_, WM_PASTE, 0, 0);
  EXPECT_EQ(text(), "abc");
  EXPECT_EQ(full, 1);

  qv::ui::processEvents();
  QKeyEvent ctrlV(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
  QCoreApplication::sendEvent(qt(), &ctrlV);
  EXPECT_EQ(text(), "abc") << "the key takes the same road";
  EXPECT_EQ(full, 2);

  QGuiApplication::clipboard()->setText("de");
  QCoreApplication::sendEvent(qt(), &ctrlV);
  EXPECT_EQ(text(), "abcde");
  QGuiApplication::clipboard()->setText("f");
  QKeyEvent shiftInsert(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier);
  QCoreApplication::sendEvent(qt(), &shiftInsert);
  EXPECT_EQ(text(), "abcdef");
  qv::ui::processEvents();
  EXPECT_EQ(qt()->toPlainText(), QString("abcdef"));
}

}  // namespace

namespace {

// A text larger than the pieces Qt is fed in shows exactly as a small one,
// lines longer than a screen line's break included.
TEST_F(Edit, ALongTextIsShownWhole) {
  std::string whole;
  for (int i = 0; whole.size() < 5'000'000; ++i)
    whole += i % 1000 == 0 ? std::string(5000, 'w') + "\r\n" : "0123 4567\r\n";
  whole += "end";
  SetWindowTextA(edit_, whole.c_str());
  qv::ui::processEvents();
  QString expected = QString::fromLatin1(whole.data(), static_cast<qsizetype>(whole.size()));
  expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QString shown = qt()->toPlainText();
  // Lines longer than the soft-wrap width carry breaks only on screen.
  shown.remove(QChar(u'\n'));
  expected.remove(QChar(u'\n'));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(text(), whole);
  const DWORD end = static_cast<DWORD>(whole.size());
  SendMessageA(edit_, EM_SETSEL, end - 3, end);
  EXPECT_EQ(qt()->textCursor().selectedText(), QString("end"));
  EXPECT_FALSE(SendMessageA(edit_, EM_CANUNDO, 0, 0));
}

}  // namespace

namespace {

// In a line longer than a screen line's break, the breaks shown move with
// every change; undo must never turn one of them into a real line break.
TEST_F(Edit, UndoNeverTurnsShownBreaksIntoLineBreaks) {
  const std::string line(5000, 'a');
  SetWindowTextA(edit_, line.c_str());
  qv::ui::processEvents();
  SendMessageA(edit_, EM_SETSEL, 0, 0);
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("b"));
  qv::ui::processEvents();
  EXPECT_EQ(text(), "b" + line);
  SendMessageA(edit_, EM_UNDO, 0, 0);
  qv::ui::processEvents();
  EXPECT_EQ(text().find('\r'), std::string::npos);
  EXPECT_TRUE(text() == "b" + line || text() == line) << text().size();

  // Typed in Qt, the same.
  QPlainTextEdit* pe = qt();
  pe->moveCursor(QTextCursor::Start);
  pe->insertPlainText("c");
  qv::ui::processEvents();
  pe->undo();
  qv::ui::processEvents();
  EXPECT_EQ(text().find('\r'), std::string::npos);
}

}  // namespace

namespace {

// Paste from the context menu takes the same road as Ctrl+V.
TEST_F(Edit, ContextMenuPasteGoesThroughWmPaste) {
  int pastes = 0;
  WNDPROC original = nullptr;
  static int* counter = nullptr;
  static WNDPROC chained = nullptr;
  counter = &pastes;
  WNDPROC sub = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_PASTE) ++*counter;
    return CallWindowProcA(chained, h, msg, wp, lp);
  };
  original = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
  chained = original;
  SendMessageA(edit_, EM_LIMITTEXT, 4, 0);
  SetWindowTextA(edit_, "ab");
  SendMessageA(edit_, EM_SETSEL, 2, 2);
  qv::ui::processEvents();
  bool triggered = false;
  for (const char* clip : {"cdef", "cd"}) {
    QGuiApplication::clipboard()->setText(clip);
    QTimer::singleShot(20, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : menu->actions())
          if (a->objectName() == QLatin1String("edit-paste") && a->isEnabled()) {
            a->trigger();
            triggered = true;
          }
        menu->close();
      }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), qt()->viewport()->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(qt()->viewport(), &event);
  }
  EXPECT_TRUE(triggered);
  EXPECT_EQ(pastes, 2);
  EXPECT_EQ(text(), "abcd") << "the first paste passed the limit and was refused whole";
  SetWindowLongPtrA(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
}

}  // namespace

namespace {

// A text of more than two pieces reaches Qt a piece per turn of the loop:
// its start shows at once, Qt's copy stays read-only until the last piece,
// and anything that needs Qt's copy whole shows the rest first.
TEST_F(Edit, ALongTextSetWholeIsShownInTurns) {
  QPlainTextEdit* pe = qt();
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  std::string whole;
  while (whole.size() < 9'000'000) whole += "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\r\n";
  const qsizetype shownSize = static_cast<qsizetype>(whole.size() - whole.size() / 49);  // CR LF shows as one
  SetWindowTextA(edit_, whole.c_str());
  QCoreApplication::sendPostedEvents();
  const qsizetype first = pe->document()->characterCount() - 1;
  EXPECT_GT(first, 0) << "the start shows at once";
  EXPECT_LT(first, shownSize);
  EXPECT_TRUE(pe->isReadOnly()) << "no typing into a copy that is behind";
  EXPECT_EQ(GetWindowTextLengthA(edit_), static_cast<int>(whole.size()));

  // A key that may change the text needs Qt's copy whole.
  QKeyEvent undo(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, QStringLiteral("\x1a"));
  QCoreApplication::sendEvent(pe, &undo);
  EXPECT_EQ(pe->document()->characterCount() - 1, shownSize);
  EXPECT_FALSE(pe->isReadOnly());

  // Changed while shown in turns: shown afresh, and whole in the end.
  SetWindowTextA(edit_, whole.c_str());
  QCoreApplication::sendPostedEvents();
  SendMessageA(edit_, EM_SETSEL, 0, 0);
  SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("start "));
  // The loop shows the rest, one piece a turn.
  for (int turn = 0; turn < 100 && (turn == 0 || pe->isReadOnly()); ++turn) qv::ui::processEvents();
  EXPECT_FALSE(pe->isReadOnly());
  EXPECT_EQ(pe->document()->characterCount() - 1, shownSize + 6);
  EXPECT_TRUE(pe->toPlainText().startsWith("start 00 11"));
}

}  // namespace

namespace {

// Qt's text as the program's: each break one CR LF.
std::string heldByQt(QPlainTextEdit* pe) {
  QString shown = pe->toPlainText();
  shown.replace(QChar(u'\n'), QStringLiteral("\r\n"));
  return shown.toStdString();
}

// A long change the program makes (a paste, a file inserted) reaches Qt a
// piece per turn of the loop, read-only until the last, as the one edit
// that an undo takes back.
TEST_F(Edit, ALongChangeReachesQtAPiecePerTurnAsOneEdit) {
  QPlainTextEdit* pe = qt();
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  std::string lines;
  while (lines.size() < 3'000'000) lines += "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\r\n";
  const std::string longLine = "ab" + std::string(5000, 'w') + "\r\ncd";
  const struct {
    const char* name;
    std::string before;
    DWORD from, to;
    std::string with;
    bool withUndo;    // as the program asks
    bool undoable;    // as it turns out
    bool inLongLine;  // Qt shows breaks of its own inside the line changed
  } cases[] = {
      {"into a short line", "ab\r\ncd", 1, 1, lines, true, true, false},
      {"at the end", "ab\r\ncd", 6, 6, lines + "end", true, true, false},
      {"in place of a line end", "ab\r\ncd", 2, 4, lines, true, true, false},
      {"over most of a long text", lines + "tail", 10, static_cast<DWORD>(lines.size() - 5), "x" + lines + "y", true,
       true, false},
      {"without undo", "ab\r\ncd", 4, 4, lines, false, false, false},
      // The breaks Qt shows inside the long line move: no undo into them.
      {"into a long line", longLine, 3000, 3000, lines, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindowTextA(edit_, c.before.c_str());
    qv::ui::widgetOf(edit_);  // Qt holds all of it, as after a click
    qv::ui::processEvents();
    SendMessageA(edit_, EM_SETSEL, 0, 1);
    SendMessageA(edit_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("z"));  // an earlier step
    qv::ui::processEvents();
    const std::string start = text();
    SendMessageA(edit_, EM_SETSEL, c.from, c.to);
    SendMessageA(edit_, EM_REPLACESEL, c.withUndo, reinterpret_cast<LPARAM>(c.with.c_str()));
    const std::string after = start.substr(0, c.from) + c.with + start.substr(c.to);
    ASSERT_EQ(text(), after);
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(qv::ui::editShowsWholeText(edit_)) << "handed to Qt whole in one turn";
    EXPECT_TRUE(pe->isReadOnly()) << "no typing into a copy that is behind";
    int turns = 1;
    for (; turns < 1000 && !qv::ui::editShowsWholeText(edit_); ++turns) qv::ui::processEvents();
    EXPECT_GE(turns, 2);
    EXPECT_TRUE(qv::ui::editShowsWholeText(edit_));
    EXPECT_FALSE(pe->isReadOnly());
    std::string held = heldByQt(pe), wanted = after;
    if (c.inLongLine) {  // its shown breaks aside, only the characters are compared
      std::erase(held, '\n');
      std::erase(held, '\r');
      std::erase(wanted, '\n');
      std::erase(wanted, '\r');
    }
    EXPECT_TRUE(held == wanted) << "Qt shows another text";
    const auto caret = static_cast<DWORD>(c.from + c.with.size());
    EXPECT_EQ(sel(), std::make_pair(caret, caret));
    EXPECT_EQ(SendMessageA(edit_, EM_CANUNDO, 0, 0) != 0, c.undoable);
    if (!c.undoable) continue;
    SendMessageA(edit_, EM_UNDO, 0, 0);
    EXPECT_TRUE(text() == start) << "one undo takes the whole change back";
    EXPECT_TRUE(heldByQt(pe) == start);
    SendMessageA(edit_, EM_UNDO, 0, 0);
    EXPECT_EQ(text().substr(0, 1), c.before.substr(0, 1)) << "the step before is the one before";
  }
}

// A text of more than 8,388,608 characters set whole: lines of `line`
// characters each ending in CR LF.
std::string drawnText(const std::string& line) {
  std::string whole;
  while (whole.size() <= 8'400'000) whole += line + "\r\n";
  return whole;
}

// The view that draws a long text set whole, over the Qt widget.
QAbstractScrollArea* drawingView(QPlainTextEdit* pe) {
  for (auto* v : pe->findChildren<QAbstractScrollArea*>(Qt::FindDirectChildrenOnly))
    if (v->isVisible()) return v;
  return nullptr;
}

void click(QWidget* at, QPoint pos) {
  const QPointF global = at->mapToGlobal(QPointF(pos));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(pos), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(at, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pos), global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(at, &release);
}

// Scrolled by its scroll bar, the wheel or to the caret, the drawn text
// stays out of Qt; the program's selection is drawn; Qt gets it all when
// its copy is needed.
TEST_F(Edit, ALongTextSetWholeScrollsWithoutQtsCopy) {
  ShowWindow(top_, SW_SHOW);
  QPlainTextEdit* pe = qt();
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  const std::string whole = drawnText("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  SetWindowTextA(edit_, whole.c_str());
  qv::ui::processEvents();
  EXPECT_TRUE(qv::ui::editShowsWholeText(edit_));
  QAbstractScrollArea* view = drawingView(pe);
  ASSERT_NE(view, nullptr);
  const int heldByQt = pe->document()->characterCount();
  EXPECT_LT(heldByQt, 100'000);
  EXPECT_GT(view->verticalScrollBar()->maximum(), 100'000) << "every line can be scrolled to";

  const QPoint middle = view->viewport()->rect().center();
  QWheelEvent wheel(QPointF(middle), view->viewport()->mapToGlobal(QPointF(middle)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view->viewport(), &wheel);
  EXPECT_GT(view->verticalScrollBar()->value(), 0);
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  SendMessageA(edit_, EM_SETSEL, 100, 8'000'000);
  qv::ui::processEvents();
  EXPECT_FALSE(view->grab().isNull());
  EXPECT_EQ(pe->document()->characterCount(), heldByQt);
  EXPECT_TRUE(qv::ui::editShowsWholeText(edit_));
  EXPECT_EQ(text(), whole);

  // The caret's row is brought into view, from below and from above.
  QScrollBar* rows = view->verticalScrollBar();
  // Rows a line takes in the box: its width may wrap it.
  const int perLine = (rows->maximum() + rows->pageStep()) / static_cast<int>(whole.size() / 49);
  ASSERT_GE(perLine, 1);
  struct Scroll {
    int top;
    DWORD caret;
  } scrolls[] = {{0, 8'000'000}, {rows->maximum(), 8'000'000}, {rows->maximum(), 100}, {0, 100}};
  for (const Scroll& c : scrolls) {
    SCOPED_TRACE(c.caret);
    rows->setValue(c.top);
    SendMessageA(edit_, EM_SETSEL, 100, c.caret);
    SendMessageA(edit_, EM_SCROLLCARET, 0, 0);
    const int row = static_cast<int>(c.caret / 49) * perLine;  // a line and its CR LF
    EXPECT_LT(rows->value(), row + perLine);
    EXPECT_GT(rows->value() + rows->pageStep(), row);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(pe->document()->characterCount(), heldByQt);
  }
  SendMessageA(edit_, EM_SETSEL, 100, 8'000'000);
  EXPECT_EQ(sel(), std::make_pair(DWORD{100}, DWORD{8'000'000}));
  EXPECT_EQ(qt()->textCursor().selectedText().size(), 8'000'000 - 100 - (8'000'000 / 49 - 100 / 49))
      << "handed over with the selection";
  EXPECT_EQ(pe->document()->characterCount() - 1, static_cast<int>(whole.size() - whole.size() / 49));
  EXPECT_FALSE(view->isVisible());
  EXPECT_TRUE(qv::ui::editShowsWholeText(edit_));
}

// A click on the drawn text places the caret on the character clicked (the
// first of the top line here) and keeps the text drawn; typing then gives
// Qt the text and lands at that caret.
TEST_F(Edit, AClickOnADrawnTextLandsWhereItWasDrawn) {
  struct Case {
    const char* name;
    DWORD style;
    std::string line;
    int topRow;
    std::size_t expected;  // program position of the top row's start
  };
  const std::string longLine(5000, 'q');
  const Case cases[] = {
      // Short lines: a row is a line of 11 characters with its CR LF.
      {"wrapped", WS_VSCROLL, "123456789", 70'000, 70'000u * 11},
      // No wrapping: a line of 5000 is shown as rows of 2048, 2048 and 904.
      {"unwrapped", WS_VSCROLL | WS_HSCROLL, longLine, 1'000, 333u * 5002 + 2048},
  };
  ShowWindow(top_, SW_SHOW);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND edit = child(top_, "Edit", WS_VISIBLE | ES_MULTILINE | c.style, 7);
    auto* pe = qobject_cast<QPlainTextEdit*>(qv::ui::widgetOf(edit));
    ASSERT_NE(pe, nullptr);
    SendMessageA(edit, EM_LIMITTEXT, 0, 0);
    const std::string whole = drawnText(c.line);
    SetWindowTextA(edit, whole.c_str());
    qv::ui::processEvents();
    QAbstractScrollArea* view = drawingView(pe);
    ASSERT_NE(view, nullptr);
    view->verticalScrollBar()->setValue(c.topRow);
    ASSERT_EQ(view->verticalScrollBar()->value(), c.topRow);
    click(view->viewport(), QPoint(5, 6));
    EXPECT_TRUE(view->isVisible());
    EXPECT_LT(pe->document()->characterCount(), 10'000);
    EXPECT_EQ(GetFocus(), edit);
    DWORD s = 0, e = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    EXPECT_EQ(s, c.expected);
    EXPECT_EQ(e, c.expected);
    EXPECT_EQ(qv::ui::editText(edit), whole);

    QKeyEvent typed(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, QStringLiteral("Z"));
    QCoreApplication::sendEvent(pe, &typed);
    EXPECT_FALSE(view->isVisible());
    EXPECT_FALSE(pe->isReadOnly());
    EXPECT_EQ(qv::ui::editText(edit), whole.substr(0, c.expected) + "Z" + whole.substr(c.expected));
    DestroyWindow(edit);
  }
}

// A drawn text in a fixed font wraps its lines into the rows Qt makes of
// them: a click on a row lands on the first character Qt shows on it.
TEST_F(Edit, ADrawnTextWrapsAsQtWrapsIt) {
  ShowWindow(top_, SW_SHOW);
  QPlainTextEdit* pe = qt();
  SendMessageA(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), TRUE);
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  std::string line;
  for (int i = 0; i < 100; ++i) line += static_cast<char>('a' + i % 26);
  const std::string whole = drawnText(line);
  SetWindowTextA(edit_, whole.c_str());
  qv::ui::processEvents();
  QAbstractScrollArea* view = drawingView(pe);
  ASSERT_NE(view, nullptr);
  const int row = 12'345;
  view->verticalScrollBar()->setValue(row);
  click(view->viewport(), QPoint(5, 6));
  ASSERT_NE(drawingView(pe), nullptr);
  const auto clicked = sel();
  // How Qt cut the first line into rows, once it has the text.
  ASSERT_EQ(qt(), pe);
  ASSERT_EQ(drawingView(pe), nullptr);
  QTextBlock first = pe->document()->firstBlock();
  pe->document()->documentLayout()->blockBoundingRect(first);
  const int columns = first.layout()->lineAt(0).textLength();
  ASSERT_GT(columns, 0);
  ASSERT_LT(columns, 100) << "the lines wrap";
  const int rows = (100 + columns - 1) / columns;
  const auto expected = static_cast<DWORD>((row / rows) * 102 + (row % rows) * columns);
  EXPECT_EQ(clicked, std::make_pair(expected, expected));
  EXPECT_EQ(pe->textCursor().position(), static_cast<int>(expected) - row / rows) << "Qt's caret is there too";
}

// Keys that move the caret, select or copy work on the drawn text and keep
// it drawn; a key that edits, or a program's change, hands it to Qt.
TEST_F(Edit, KeysAndChangesGiveQtTheDrawnText) {
  ShowWindow(top_, SW_SHOW);
  SetFocus(edit_);
  QPlainTextEdit* pe = qt();
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  const std::string whole = drawnText("0123456789abcdef");
  const auto size = static_cast<DWORD>(whole.size());
  const int shownSize = static_cast<int>(whole.size() - whole.size() / 18);
  SetWindowTextA(edit_, whole.c_str());
  qv::ui::processEvents();
  QAbstractScrollArea* view = drawingView(pe);
  ASSERT_NE(view, nullptr);
  const int heldByQt = pe->document()->characterCount();
  QGuiApplication::clipboard()->clear();
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier;
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
    DWORD selStart, selEnd;
  } keys[] = {
      {Qt::Key_Right, Qt::NoModifier, "", 1, 1},
      {Qt::Key_Down, Qt::NoModifier, "", 19, 19},
      {Qt::Key_End, Qt::NoModifier, "", 34, 34},
      {Qt::Key_Right, Qt::NoModifier, "", 36, 36},  // over the CR LF
      {Qt::Key_Left, shift, "", 34, 36},
      {Qt::Key_Left, shift, "", 33, 36},
      {Qt::Key_C, ctrl, "\x03", 33, 36},  // copy
      {Qt::Key_Shift, shift, "", 33, 36},
      {Qt::Key_Escape, Qt::NoModifier, "\x1b", 33, 36},
      {Qt::Key_Home, Qt::NoModifier, "", 18, 18},
      {Qt::Key_Right, ctrl, "", 36, 36},
      {Qt::Key_End, ctrl, "", size, size},
      {Qt::Key_Up, shift, "", size - 18, size},
      {Qt::Key_Home, ctrl, "", 0, 0},
      {Qt::Key_A, ctrl, "\x01", 0, size},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(testing::Message() << k.key << " after " << sel().first << "," << sel().second);
    QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, QString::fromLatin1(k.text));
    QCoreApplication::sendEvent(pe, &press);
    EXPECT_EQ(sel(), std::make_pair(k.selStart, k.selEnd));
    EXPECT_EQ(drawingView(pe), view);
    EXPECT_EQ(pe->document()->characterCount(), heldByQt);
    if (k.key == Qt::Key_A) continue;  // selecting all scrolls nowhere
    const int row = view->verticalScrollBar()->value();
    const int caretRow = static_cast<int>(k.selEnd / 18);
    EXPECT_LE(row, caretRow) << "the caret is in view";
    EXPECT_GT(row + view->verticalScrollBar()->pageStep(), caretRow);
  }
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("f\n"));

  SendMessageA(edit_, EM_SETSEL, 1, 1);
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QCoreApplication::sendEvent(pe, &del);
  EXPECT_EQ(drawingView(pe), nullptr);
  EXPECT_EQ(pe->document()->characterCount() - 1, shownSize - 1);
  EXPECT_EQ(text(), whole.substr(0, 1) + whole.substr(2));

  SetWindowTextA(edit_, whole.c_str());
  qv::ui::processEvents();
  ASSERT_NE(drawingView(pe), nullptr);
  SendMessageA(edit_, EM_SETSEL, 3, 3);
  SendMessageA(edit_, WM_CHAR, 'Z', 0);
  for (int turn = 0; turn < 100 && !qv::ui::editShowsWholeText(edit_); ++turn) qv::ui::processEvents();
  EXPECT_EQ(drawingView(pe), nullptr);
  EXPECT_EQ(pe->document()->characterCount() - 1, shownSize + 1);
  EXPECT_TRUE(pe->toPlainText().startsWith("012Z3"));
  EXPECT_EQ(text(), whole.substr(0, 3) + "Z" + whole.substr(3));
}

// A box cleared after a long text gives the long text's memory back.
TEST_F(Edit, ClearingABoxGivesBackItsLongText) {
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  auto inUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  SetWindowTextA(edit_, "");
  qv::ui::processEvents();
  const std::size_t before = inUse();
  SetWindowTextA(edit_, std::string(9'000'000, 'a').c_str());
  qv::ui::processEvents();
  SetWindowTextA(edit_, "");
  qv::ui::processEvents();
  EXPECT_LT(inUse(), before + 1'000'000);
  EXPECT_EQ(text(), "");
}

// A text given to an edit control is taken without a copy; it passes the
// window procedure as WM_SETTEXT and ends at a NUL as any text set does.
TEST_F(Edit, AGivenTextIsTakenWithoutACopy) {
  int changes = 0;
  rec().hook = [&](HWND h, UINT msg, WPARAM wp, LPARAM, LRESULT&) {
    if (h == top_ && msg == WM_COMMAND && HIWORD(wp) == EN_CHANGE) ++changes;
    return false;
  };
  std::string given(200'000, 'x');
  given[150'000] = '\0';
  const char* buffer = given.data();
  qv::ui::giveText(edit_, std::move(given));
  EXPECT_EQ(qv::ui::editText(edit_).data(), buffer);
  EXPECT_EQ(text(), std::string(150'000, 'x'));
  EXPECT_EQ(changes, 1);

  qv::ui::giveText(edit_, std::string("short"));
  EXPECT_EQ(text(), "short");
  qv::ui::giveText(top_, std::string(100'000, 't'));
  char title[8] = {};
  GetWindowTextA(top_, title, sizeof title);
  EXPECT_STREQ(title, "ttttttt");
  EXPECT_EQ(text(), "short");
}

}  // namespace

namespace {
// A drag over the drawn text selects as a drag in Qt does, and keeps the
// text drawn.
TEST_F(Edit, ADragOnADrawnTextSelects) {
  ShowWindow(top_, SW_SHOW);
  QPlainTextEdit* pe = qt();
  SendMessageA(edit_, EM_LIMITTEXT, 0, 0);
  const std::string whole = drawnText("123456789");
  SetWindowTextA(edit_, whole.c_str());
  qv::ui::processEvents();
  QAbstractScrollArea* view = drawingView(pe);
  ASSERT_NE(view, nullptr);
  QWindow* window = pe->window()->windowHandle();
  ASSERT_NE(window, nullptr);
  const QPoint from = view->viewport()->mapTo(pe->window(), QPoint(5, 6));
  const int lineHeight = QFontMetrics(view->font()).height();
  const QPoint to = from + QPoint(0, 3 * lineHeight);
  QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(window, from + QPoint(0, lineHeight));
  QTest::mouseMove(window, to);
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, to);
  qv::ui::processEvents();
  EXPECT_EQ(drawingView(pe), view);
  EXPECT_LT(pe->document()->characterCount(), 10'000);
  EXPECT_EQ(sel(), std::make_pair(DWORD{0}, DWORD{33}));
}
}  // namespace
