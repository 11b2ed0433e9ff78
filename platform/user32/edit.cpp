// The "Edit" control. The text is held exactly as the program gave it (a
// line break is CR LF, two positions); Qt only shows it, with each CR LF as
// one line break, and is fed once per turn of the loop. A long text set
// whole is drawn from the held text until Qt's copy is needed.
#include <QAbstractScrollArea>
#include <QClipboard>
#include <QGuiApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <malloc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "bridge.h"

namespace qv::ui::detail {

namespace {

constexpr char16_t kLoneCr = 0x240D;  // shown for a CR that is not part of CR LF

bool isCrLf(const std::string& t, std::size_t i) { return t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n'; }

// How Qt is shown the text. A line break (CR LF, or a lone LF) is one
// position. Qt pays for every paragraph it builds and lays a paragraph out
// whole, so breaks are line separators inside paragraphs of at most
// kLinesPerBlock lines or about kBlockChars characters, and a line longer
// than kSoftWrap is cut into paragraphs by breaks that exist only on screen.
constexpr int kLinesPerBlock = 64;
constexpr std::size_t kBlockChars = 8192;
constexpr std::size_t kSoftWrap = 2048;

std::size_t softBreaks(std::size_t lineLength) { return lineLength ? (lineLength - 1) / kSoftWrap : 0; }

// One logical line of the program's text: [start, end) and the break after
// it, [end, next).
struct Line {
  std::size_t start, end, next;
};

Line lineAt(const std::string& t, std::size_t start) {
  const void* nl = std::memchr(t.data() + start, '\n', t.size() - start);
  if (!nl) return Line{start, t.size(), t.size()};
  std::size_t j = static_cast<std::size_t>(static_cast<const char*>(nl) - t.data());
  std::size_t end = (j > start && t[j - 1] == '\r') ? j - 1 : j;
  return Line{start, end, j + 1};
}

// Program position -> position in the shown text.
int toShown(const std::string& t, std::size_t pos) {
  pos = std::min(pos, t.size());
  std::size_t shown = 0;
  std::size_t i = 0;
  for (;;) {
    Line l = lineAt(t, i);
    if (pos <= l.end || l.next == l.end) {
      std::size_t o = std::min(pos, l.end) - l.start;
      return static_cast<int>(shown + o + (o ? (o - 1) / kSoftWrap : 0));
    }
    std::size_t len = l.end - l.start;
    shown += len + softBreaks(len);
    if (pos < l.next) return static_cast<int>(shown);  // between CR and LF: on the break
    shown += 1;
    i = l.next;
  }
}

// Position in the shown text -> program position.
std::size_t fromShown(const std::string& t, int shownPos) {
  if (shownPos <= 0) return 0;
  std::size_t want = static_cast<std::size_t>(shownPos);
  std::size_t shown = 0;
  std::size_t i = 0;
  for (;;) {
    Line l = lineAt(t, i);
    std::size_t len = l.end - l.start;
    std::size_t span = len + softBreaks(len);
    if (want <= shown + span || l.next == l.end) {
      std::size_t e = std::min(want - shown, span);
      return l.start + std::min(len, e - e / (kSoftWrap + 1));
    }
    shown += span + 1;
    if (want < shown) return l.next;
    i = l.next;
  }
}

// Writes the shown form of a text piece by piece, whole lines at a time, so
// that a long text reaches Qt without a second copy of all of it.
class ShownWriter {
 public:
  // Writes up to `stop`, a line's start, or to the end of the text.
  ShownWriter(const std::string& t, ShownPosition& at, std::size_t stop = static_cast<std::size_t>(-1))
      : t_(t), at_(at), stop_(std::min(stop, t.size())) {}

  // The next piece, of about `want` characters or one line more; false
  // when everything was written.
  bool next(QString& out, std::size_t want) {
    out.resize(0);
    if (at_.done) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(t_.data());
    // Room for about `want` characters up front; only a longer line grows it.
    const std::size_t room = std::min(want, t_.size() - at_.next + t_.size() / kSoftWrap + 1);
    out.resize(static_cast<qsizetype>(room));
    qsizetype k = 0;
    while (!at_.done && static_cast<std::size_t>(k) < want) {
      Line l = lineAt(t_, at_.next);
      const std::size_t len = l.end - l.start;
      const auto need = k + static_cast<qsizetype>(len + softBreaks(len) + 1);
      if (need > out.size()) out.resize(need);
      QChar* o = out.data();
      for (std::size_t seg = l.start; seg < l.end; seg += kSoftWrap) {
        if (seg > l.start) {
          o[k++] = QChar(u'\n');
          at_.inBlock = 0;
          at_.lines = 0;
        }
        const std::size_t stop = std::min(seg + kSoftWrap, l.end);
        for (std::size_t j = seg; j < stop; ++j) o[k++] = QChar(p[j] == '\r' ? kLoneCr : static_cast<char16_t>(p[j]));
        at_.inBlock += stop - seg;
      }
      if (l.next == l.end) {
        at_.done = true;
        break;
      }
      if (++at_.lines >= kLinesPerBlock || at_.inBlock >= kBlockChars) {
        o[k++] = QChar(u'\n');
        at_.inBlock = 0;
        at_.lines = 0;
      } else {
        o[k++] = QChar(QChar::LineSeparator);
        ++at_.inBlock;
      }
      at_.next = l.next;
      if (at_.next >= stop_ && stop_ < t_.size()) {
        at_.done = true;
        break;
      }
    }
    out.truncate(k);
    return true;
  }

 private:
  const std::string& t_;
  ShownPosition& at_;
  std::size_t stop_;
};

// A piece takes Qt several milliseconds a megabyte: a text of two pieces or
// less goes in at once, one piece a turn of the loop otherwise.
constexpr std::size_t kPiece = 1u << 20;
// What Qt holds of a text that is only drawn.
constexpr std::size_t kDrawnStart = 4096;
// What Qt is handed at a time: small enough that the one buffer that carries
// every hand-over stays in memory already touched.
constexpr std::size_t kHandOver = 1u << 15;

// Writes about `want` more characters of the shown text (whole lines) at the
// cursor as one change, or as part of the change before; false when
// everything was written.
bool insertShown(QTextCursor& c, ShownWriter& writer, std::size_t want, bool joinPrevious = false) {
  QString part;
  std::size_t written = 0;
  bool more = true;
  if (joinPrevious)
    c.joinPreviousEditBlock();
  else
    c.beginEditBlock();
  while (written < want && (more = writer.next(part, kHandOver))) {
    c.insertText(part);
    written += static_cast<std::size_t>(part.size());
  }
  c.endEditBlock();
  return more;
}

QString shownText(const std::string& t) {
  QString out;
  ShownPosition at;
  ShownWriter(t, at).next(out, static_cast<std::size_t>(-1));
  return out;
}

// Before Qt's copy of a long text grows, what the program freed on the way
// to it (the copy it was set from, the bytes it was made of) goes back to
// the system, so that the two are not resident at once.
void giveBackFreedMemory() { ::malloc_trim(0); }

// A text set whole: shown afresh, with a fresh undo history. It goes to Qt
// in pieces, so that no shown copy of all of it is made beside Qt's own.
void showWhole(QPlainTextEdit* pe, const std::string& t) {
  QTextDocument* doc = pe->document();
  doc->setUndoRedoEnabled(false);
  doc->clear();
  if (t.size() > 2 * kPiece) giveBackFreedMemory();
  QTextCursor c(doc);
  ShownPosition at;
  ShownWriter writer(t, at);
  insertShown(c, writer, static_cast<std::size_t>(-1));
  doc->setUndoRedoEnabled(true);
}

// Whether the line holding position `at` is long enough to carry breaks
// that exist only on screen.
bool lineIsLong(const std::string& t, std::size_t at) {
  at = std::min(at, t.size());
  const std::size_t before = at ? t.rfind('\n', at - 1) : std::string::npos;
  const std::size_t a = before == std::string::npos ? 0 : before + 1;
  std::size_t b = t.find('\n', at);
  if (b == std::string::npos) b = t.size();
  return b - a > kSoftWrap;
}

// Whether a change of [from, to) meets a line that carries breaks that
// exist only on screen at either end: lines wholly inside it come and go
// whole, their breaks with them.
bool hasSoftBreaks(const std::string& t, std::size_t from, std::size_t to) {
  return lineIsLong(t, from) || lineIsLong(t, to);
}

// Text typed or pasted in Qt, back into the program's form. What narrow
// text can't hold is noted in `replaced` where it lands within `room`.
std::string fromShownText(const QString& s, Replaced* replaced = nullptr, std::size_t room = SIZE_MAX) {
  std::string out;
  out.reserve(static_cast<std::size_t>(s.size()));
  eachCharacter(s, [&](char32_t u) {
    if (u == QChar::ParagraphSeparator || u == u'\n' || u == QChar::LineSeparator)
      out += "\r\n";
    else if (u == kLoneCr)
      out += '\r';
    else
      out += narrowChar(u, out.size() < room ? replaced : nullptr);
  });
  return out;
}

// The desktop's CR LF is one line end, as its LF is. One pass in place: a
// paste may run to megabytes.
void dropCrBeforeLf(QString& s) {
  QChar* d = s.data();
  qsizetype kept = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (d[i] == u'\r' && i + 1 < s.size() && d[i + 1] == u'\n') continue;
    d[kept++] = d[i];
  }
  s.truncate(kept);
}

bool multiline(const Window& w) { return (w.style & ES_MULTILINE) != 0; }

// A text of many megabytes is written into fresh memory page by page; large
// pages make that several times faster. Only a hint: nothing changes if the
// system says no.
void preferLargePages(void* start, std::size_t length) {
  constexpr std::uintptr_t kLarge = 2u << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(start) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Paste from the context menu goes through WM_PASTE like Ctrl+V, so that
// the program sees every paste and the limit is kept the same way.
void routePasteAction(QMenu* menu, HWND hwnd) {
  for (QAction* action : menu->actions()) {
    if (action->objectName() != QLatin1String("edit-paste")) continue;
    QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
    QObject::connect(action, &QAction::triggered, menu,
                     [hwnd] { guard([hwnd] { SendMessageA(hwnd, WM_PASTE, 0, 0); }); });
  }
}

// Text dropped from the desktop (its lines end with LF, or CR LF) as Qt is
// shown text: Qt would take a lone CR for a line break, so it comes as the
// sign shown for one, which reads back as the CR it is.
QString shownFromDesktop(QString text) {
  // As narrow text, it ends at a NUL: a box holds none.
  if (const qsizetype nul = text.indexOf(QChar(0)); nul >= 0) text.truncate(nul);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QChar(u'\r'), QChar(kLoneCr));
  return text;
}

// A long text set whole is drawn from the program's own text, a screen at a
// time, instead of handing Qt all of it: Qt would hold it again as UTF-16
// and lay it out. Clicks, drags, caret keys, copy and scrolling to the
// caret are done here; it stays so until something needs Qt's copy (an
// edit, an undo, the context menu); Qt then gets it whole, scrolled to the
// same place and with the same selection. It looks as Qt shows the text: the same margins and lines, a line
// longer than kSoftWrap cut there, wrapped anywhere at the width or not at
// all as the style says.
class TextView : public QAbstractScrollArea {
 public:
  TextView(HWND hwnd, QPlainTextEdit* edit) : QAbstractScrollArea(edit), hwnd_(hwnd), edit_(edit) {
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAcceptDrops(true);
    viewport()->setCursor(Qt::IBeamCursor);
    hide();
  }

  // Shows `text` from its start; the text stays alive and unchanged while
  // it is shown (every change hides this first).
  void showText(const std::string& text) {
    text_ = &text;
    index();
    setFrameShape(edit_->frameShape());
    setVerticalScrollBarPolicy(edit_->verticalScrollBarPolicy());
    setHorizontalScrollBarPolicy(edit_->horizontalScrollBarPolicy());
    setGeometry(edit_->rect());
    layOut(0);
    horizontalScrollBar()->setValue(0);
    raise();
    show();
    // What Qt shows underneath is never seen.
    edit_->viewport()->setUpdatesEnabled(false);
  }

  void forget() {
    hide();
    edit_->viewport()->setUpdatesEnabled(true);
    text_ = nullptr;
    std::vector<std::uint32_t>().swap(starts_);
    std::vector<std::uint16_t>().swap(lengths_);
    std::vector<std::uint32_t>().swap(rowsBefore_);
    dropAnchor();
    dragging_ = false;
  }

  bool showing() const { return text_ != nullptr; }

  // The selection was set from outside: its caret is at its end.
  void dropAnchor() { anchor_ = caret_ = SIZE_MAX; }

  // Scrolls the least that brings the caret's row into view, as Qt scrolls
  // to its cursor.
  void scrollToCaret() {
    if (!text_ || starts_.empty()) return;
    const std::size_t caret = anchorAndCaret().second;
    const std::size_t row = rowOf(caret);
    QScrollBar* v = verticalScrollBar();
    const auto top = static_cast<std::size_t>(v->value());
    const auto page = static_cast<std::size_t>(std::max(1, v->pageStep()));
    if (row < top)
      v->setValue(static_cast<int>(row));
    else if (row >= top + page)
      v->setValue(static_cast<int>(row + 1 - page));
    if (!wrap_) {
      QScrollBar* h = horizontalScrollBar();
      const int x = static_cast<int>(xOf(rowBounds(row).first, caret));
      const int room = std::max(1, viewport()->width() - 2 * static_cast<int>(kMargin) - 1);
      if (x < h->value())
        h->setValue(x);
      else if (x > h->value() + room)
        h->setValue(x - room);
    }
    viewport()->update();
  }

  // A key that moves the caret or selects, done in the drawn text; false
  // for any other key.
  bool moveByKey(const QKeyEvent* k) {
    if (!text_ || starts_.empty() || (k->modifiers() & (Qt::AltModifier | Qt::MetaModifier))) return false;
    const std::string& t = *text_;
    const bool shift = (k->modifiers() & Qt::ShiftModifier) != 0;
    const bool ctrl = (k->modifiers() & Qt::ControlModifier) != 0;
    const auto [anchor, caret] = anchorAndCaret();
    const std::size_t low = std::min(anchor, caret), high = std::max(anchor, caret);
    const std::size_t row = rowOf(caret);
    const std::size_t page = static_cast<std::size_t>(std::max(1, verticalScrollBar()->pageStep()));
    auto toRow = [&](std::size_t target) { return positionIn(target, xOf(rowBounds(row).first, caret)); };
    std::size_t to = caret;
    switch (k->key()) {
      case Qt::Key_Left:
        if (ctrl)
          to = wordBefore(caret);
        else if (!shift && low != high)
          to = low;
        else if (caret >= 2 && isCrLf(t, caret - 2))
          to = caret - 2;
        else if (caret > 0)
          to = caret - 1;
        break;
      case Qt::Key_Right:
        if (ctrl)
          to = wordAfter(caret);
        else if (!shift && low != high)
          to = high;
        else if (isCrLf(t, caret))
          to = caret + 2;
        else if (caret < t.size())
          to = caret + 1;
        break;
      case Qt::Key_Up:
        to = row > 0 ? toRow(row - 1) : caret;
        break;
      case Qt::Key_Down:
        to = row + 1 < totalRows() ? toRow(row + 1) : caret;
        break;
      case Qt::Key_PageUp:
        to = toRow(row > page ? row - page : 0);
        verticalScrollBar()->setValue(verticalScrollBar()->value() - static_cast<int>(page));
        break;
      case Qt::Key_PageDown:
        to = toRow(std::min(row + page, totalRows() - 1));
        verticalScrollBar()->setValue(verticalScrollBar()->value() + static_cast<int>(page));
        break;
      case Qt::Key_Home:
        to = ctrl ? 0 : rowBounds(row).first;
        break;
      case Qt::Key_End:
        to = ctrl ? t.size() : rowBounds(row).second;
        break;
      default:
        return false;
    }
    select(shift ? anchor : to, to);
    return true;
  }

  // Where the top line on screen starts in the program's text.
  std::size_t topPosition() const {
    if (!text_ || starts_.empty()) return 0;
    const auto [seg, row] = locate(static_cast<std::size_t>(verticalScrollBar()->value()));
    return rowStart(seg, row);
  }

  // Whether the top line starts after a break that exists only on screen:
  // its position is then also the end of the line above.
  bool topAfterShownBreak() const {
    if (!text_ || starts_.empty()) return false;
    const auto [seg, row] = locate(static_cast<std::size_t>(verticalScrollBar()->value()));
    return row == 0 && seg > 0 && starts_[seg] == endOf(seg - 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(viewport());
    const QPalette& pal = palette();
    p.fillRect(viewport()->rect(), pal.base());
    if (!text_ || starts_.empty()) return;
    p.setFont(font());
    const std::string& t = *text_;
    const Window* w = detail::find(hwnd_);
    std::size_t selA = 0, selB = 0;
    bool caret = false;
    if (w && w->edit) {
      selA = std::min({w->edit->selStart, w->edit->selEnd, t.size()});
      selB = std::min(std::max(w->edit->selStart, w->edit->selEnd), t.size());
      caret = selA == selB && edit_->hasFocus();
    }
    const qreal x0 = kMargin - horizontalScrollBar()->value();
    qreal y = kMargin;
    const qreal bottom = viewport()->height();
    std::size_t row = static_cast<std::size_t>(verticalScrollBar()->value());
    auto [seg, sub] = locate(row);
    QString shown;
    for (; seg < starts_.size() && y < bottom; ++seg, sub = 0) {
      const std::size_t rows = rowsOf(seg);
      for (; sub < rows && y < bottom; ++sub, y += lineHeight_) {
        const std::size_t a = rowStart(seg, sub);
        const std::size_t b = sub + 1 < rows ? rowStart(seg, sub + 1) : endOf(seg);
        shown.resize(static_cast<qsizetype>(b - a));
        for (std::size_t i = a; i < b; ++i) {
          const auto c = static_cast<unsigned char>(t[i]);
          shown[static_cast<qsizetype>(i - a)] = QChar(c == '\r' ? kLoneCr : static_cast<char16_t>(c));
        }
        if (selB > a && selA < b) {
          const QRectF marked(QPointF(x0 + xOf(a, std::max(selA, a)), y),
                              QPointF(x0 + xOf(a, std::min(selB, b)), y + lineHeight_));
          p.fillRect(marked, pal.highlight());
          drawRow(p, shown, a, x0, y, pal.text().color());
          p.save();
          p.setClipRect(marked);
          drawRow(p, shown, a, x0, y, pal.highlightedText().color());
          p.restore();
        } else {
          drawRow(p, shown, a, x0, y, pal.text().color());
        }
        const bool lastRow = sub + 1 == rows;
        if (caret && selA >= a && (selA < b || (lastRow && selA == b)))
          p.fillRect(QRectF(x0 + xOf(a, selA), y, 1, lineHeight_), pal.text());
      }
    }
  }

  void resizeEvent(QResizeEvent* e) override {
    QAbstractScrollArea::resizeEvent(e);
    if (text_) layOut(topPosition());
  }

  void changeEvent(QEvent* e) override {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange && text_) layOut(topPosition());
  }

  void scrollContentsBy(int, int) override { viewport()->update(); }

  // A click places the caret and a drag selects in the drawn text; the
  // middle button pastes, which needs Qt's copy: it is made, then the event
  // goes to Qt as if this view had never been there. The right button's
  // menu comes as its own event.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::MiddleButton) return handOver(e);
    if (e->button() != Qt::LeftButton || !text_) return;
    edit_->setFocus(Qt::MouseFocusReason);
    const std::size_t at = positionAt(e->position());
    dragging_ = true;
    select((e->modifiers() & Qt::ShiftModifier) ? anchorAndCaret().first : at, at);
  }
  // A double click selects the word under it.
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || !text_) return;
    const std::string& t = *text_;
    const std::size_t at = positionAt(e->position());
    auto inWord = [&](std::size_t i) {
      const auto c = static_cast<unsigned char>(t[i]);
      return std::isalnum(c) || c == '_' || c >= 0x80;
    };
    std::size_t a = at, b = at;
    while (a > 0 && inWord(a - 1)) --a;
    while (b < t.size() && inWord(b)) ++b;
    dragging_ = false;
    select(a, b);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!text_) return passOn(e);  // the rest of a press that went to Qt
    if (dragging_ && (e->buttons() & Qt::LeftButton)) select(anchorAndCaret().first, positionAt(e->position()));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (!text_) return passOn(e);
    if (dragging_ && e->button() == Qt::LeftButton) {
      select(anchorAndCaret().first, positionAt(e->position()));
      dragging_ = false;
    }
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    const QPoint global = e->globalPos();
    if (!takeWhole()) return;
    QContextMenuEvent again(e->reason(), edit_->viewport()->mapFromGlobal(global), global, e->modifiers());
    QCoreApplication::sendEvent(edit_->viewport(), &again);
  }

  // Files dropped here are dropped on the box.
  bool viewportEvent(QEvent* e) override {
    switch (e->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove:
        if (!acceptDrag(hwnd_, static_cast<QDropEvent*>(e))) e->ignore();
        return true;
      case QEvent::Drop:
        if (!takeDrop(hwnd_, viewport(), static_cast<QDropEvent*>(e))) e->ignore();
        return true;
      default:
        return QAbstractScrollArea::viewportEvent(e);
    }
  }

 private:
  static constexpr qreal kMargin = 4;  // Qt's document margin

  // Cuts the text into the lines Qt is shown: each line, and a long one
  // every kSoftWrap characters. One pass, sixteen characters at a time
  // where the processor allows.
  void index() {
    const std::string& t = *text_;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    const std::size_t n = t.size();
    starts_.clear();
    lengths_.clear();
    starts_.reserve(n / 32 + 16);
    lengths_.reserve(n / 32 + 16);
    plain_ = true;  // no control character but line ends and lone CRs
    longest_ = 0;
    std::size_t lineStart = 0;
    // The line from lineStart ends at j: at an LF, or at the text's end.
    auto lineEnd = [&](std::size_t j) {
      std::size_t a = lineStart;
      const std::size_t b = j < n && j > lineStart && p[j - 1] == '\r' ? j - 1 : j;
      do {
        const std::size_t e = std::min(a + kSoftWrap, b);
        starts_.push_back(static_cast<std::uint32_t>(a));
        lengths_.push_back(static_cast<std::uint16_t>(e - a));
        longest_ = std::max(longest_, e - a);
        a = e;
      } while (a < b);
      lineStart = j + 1;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), low = _mm_set1_epi8(0x1F);
    __m128i controls = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i isLf = _mm_cmpeq_epi8(v, lf);
      const __m128i isControl = _mm_cmpeq_epi8(_mm_min_epu8(v, low), v);
      controls = _mm_or_si128(controls, _mm_andnot_si128(_mm_or_si128(isLf, _mm_cmpeq_epi8(v, cr)), isControl));
      for (auto m = static_cast<unsigned>(_mm_movemask_epi8(isLf)); m != 0; m &= m - 1)
        lineEnd(i + static_cast<std::size_t>(std::countr_zero(m)));
    }
    plain_ = _mm_movemask_epi8(controls) == 0;
#endif
    for (; i < n; ++i) {
      if (p[i] == '\n')
        lineEnd(i);
      else if (p[i] < 0x20 && p[i] != '\r')
        plain_ = false;
    }
    lineEnd(n);
  }

  std::size_t endOf(std::size_t seg) const { return starts_[seg] + lengths_[seg]; }

  std::size_t totalRows() const { return oneRow_ ? starts_.size() : rowsBefore_.back(); }

  // The row, counted from the top of the text, that shows position `pos`.
  std::size_t rowOf(std::size_t pos) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<std::uint32_t>(pos));
    const std::size_t seg = it == starts_.begin() ? 0 : static_cast<std::size_t>(it - starts_.begin()) - 1;
    if (oneRow_) return seg;
    const std::size_t rows = rowsOf(seg);
    std::size_t sub = 0;
    if (uniform_)
      sub = std::min((pos - starts_[seg]) / columns_, rows - 1);
    else
      while (sub + 1 < rows && rowStart(seg, sub + 1) <= pos) ++sub;
    return rowsBefore_[seg] + sub;
  }

  // Where a row starts and ends in the program's text.
  std::pair<std::size_t, std::size_t> rowBounds(std::size_t row) const {
    const auto [seg, sub] = locate(row);
    const std::size_t rows = rowsOf(seg);
    return {rowStart(seg, sub), sub + 1 < rows ? rowStart(seg, sub + 1) : endOf(seg)};
  }

  // The position in a row nearest to `x` from the row's left edge.
  std::size_t positionIn(std::size_t row, qreal x) const {
    const auto [a, b] = rowBounds(row);
    if (uniform_) {
      const auto n = static_cast<std::size_t>(std::max<qreal>(0, std::round(x / std::max<qreal>(advance_[' '], 0.01))));
      return std::min(a + n, b);
    }
    qreal at = 0;
    for (std::size_t i = a; i < b; ++i) {
      const qreal next = step(at, static_cast<unsigned char>((*text_)[i]));
      if (x < (at + next) / 2) return i;
      at = next;
    }
    return b;
  }

  // The program position under a point of the viewport.
  std::size_t positionAt(QPointF p) const {
    const qreal rowsDown = std::floor((p.y() - kMargin) / lineHeight_);
    const auto top = static_cast<qreal>(verticalScrollBar()->value());
    const auto row = static_cast<std::size_t>(std::clamp(top + rowsDown, 0.0, static_cast<qreal>(totalRows() - 1)));
    return positionIn(row, p.x() - kMargin + horizontalScrollBar()->value());
  }

  static bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // Qt's word steps: to the start of the word before, past the word after.
  std::size_t wordBefore(std::size_t pos) const {
    const std::string& t = *text_;
    while (pos > 0 && blank(static_cast<unsigned char>(t[pos - 1]))) --pos;
    while (pos > 0 && !blank(static_cast<unsigned char>(t[pos - 1]))) --pos;
    return pos;
  }
  std::size_t wordAfter(std::size_t pos) const {
    const std::string& t = *text_;
    while (pos < t.size() && !blank(static_cast<unsigned char>(t[pos]))) ++pos;
    while (pos < t.size() && blank(static_cast<unsigned char>(t[pos]))) ++pos;
    return pos;
  }

  // The fixed end of the selection and the caret.
  std::pair<std::size_t, std::size_t> anchorAndCaret() const {
    const Window* w = detail::find(hwnd_);
    if (!w || !w->edit) return {0, 0};
    const std::size_t size = text_ ? text_->size() : 0;
    const std::size_t a = std::min(w->edit->selStart, size), b = std::min(w->edit->selEnd, size);
    if (caret_ == a && anchor_ == b) return {b, a};
    return {a, b};
  }

  // Selects from `anchor` to `caret` (the caret alone when they meet) and
  // brings the caret into view.
  void select(std::size_t anchor, std::size_t caret) {
    Window* w = detail::find(hwnd_);
    if (!w || !w->edit || !text_) return;
    anchor = std::min(anchor, text_->size());
    caret = std::min(caret, text_->size());
    w->edit->selStart = std::min(anchor, caret);
    w->edit->selEnd = std::max(anchor, caret);
    anchor_ = anchor;
    caret_ = caret;
    scrollToCaret();
  }

  // Widths and rows for the current font and size; the line starting at
  // `top` (a program position) stays at the top.
  void layOut(std::size_t top) {
    const QFontMetricsF fm(font());
    lineHeight_ = std::max<qreal>(1, fm.height());
    bool even = true;
    for (int c = 0; c < 256; ++c) {
      advance_[c] = fm.horizontalAdvance(QChar(c == '\r' ? kLoneCr : static_cast<char16_t>(c)));
      if (c >= 0x20 || c == '\r') even &= std::abs(advance_[c] - advance_[' ']) < 0.01;
    }
    tabStop_ = std::max<qreal>(1, edit_->tabStopDistance());
    uniform_ = even && plain_;
    wrap_ = edit_->lineWrapMode() != QPlainTextEdit::NoWrap;
    width_ = std::max<qreal>(1, viewport()->width() - 2 * kMargin - 1);
    columns_ = std::max<std::size_t>(1, static_cast<std::size_t>(width_ / std::max<qreal>(advance_[' '], 0.01)));
    // Most texts have no line wider than the box: a row for each line.
    oneRow_ = !wrap_ || (uniform_ && longest_ <= columns_);
    rowsBefore_.clear();
    std::size_t total = starts_.size();
    if (!oneRow_) {
      rowsBefore_.resize(starts_.size() + 1);
      std::size_t sum = 0;
      // Lines of one length have as many rows: most lines have the last one's.
      std::size_t lastLength = SIZE_MAX, lastRows = 0;
      for (std::size_t s = 0; s < starts_.size(); ++s) {
        rowsBefore_[s] = static_cast<std::uint32_t>(sum);
        if (!uniform_ || lengths_[s] != lastLength) {
          lastLength = lengths_[s];
          lastRows = rowsOf(s);
        }
        sum += lastRows;
      }
      rowsBefore_[starts_.size()] = static_cast<std::uint32_t>(sum);
      total = sum;
    }
    const auto visible = std::max(1, static_cast<int>((viewport()->height() - kMargin) / lineHeight_));
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(total) - visible));
    verticalScrollBar()->setPageStep(visible);
    verticalScrollBar()->setSingleStep(1);
    qreal widest = 0;
    if (!wrap_) {
      if (uniform_)
        widest = static_cast<qreal>(longest_) * advance_[' '];
      else
        for (std::size_t s = 0; s < starts_.size(); ++s) widest = std::max(widest, xOf(starts_[s], endOf(s)));
    }
    horizontalScrollBar()->setRange(0, std::max(0, static_cast<int>(widest + 2 * kMargin + 1) - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(std::max(1, static_cast<int>(advance_[' '])));
    // Back to the row holding `top`.
    const auto seg = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), top) - starts_.begin());
    const std::size_t s = seg ? seg - 1 : 0;
    std::size_t row = oneRow_ ? s : rowsBefore_[s];
    if (!oneRow_)
      while (row + 1 < rowsBefore_[s + 1] && rowStart(s, row + 1 - rowsBefore_[s]) <= top) ++row;
    verticalScrollBar()->setValue(static_cast<int>(row));
    viewport()->update();
  }

  // Width of the text from `a` to `b` on one row starting at `a`.
  qreal xOf(std::size_t a, std::size_t b) const {
    if (uniform_) return static_cast<qreal>(b - a) * advance_[' '];
    qreal x = 0;
    for (std::size_t i = a; i < b; ++i) x = step(x, static_cast<unsigned char>((*text_)[i]));
    return x;
  }

  qreal step(qreal x, unsigned char c) const {
    return c == '\t' ? (std::floor(x / tabStop_) + 1) * tabStop_ : x + advance_[c];
  }

  std::size_t rowsOf(std::size_t seg) const {
    if (oneRow_) return 1;
    const std::size_t end = endOf(seg);
    const std::size_t length = end - starts_[seg];
    if (uniform_) return length ? (length + columns_ - 1) / columns_ : 1;
    std::size_t rows = 1;
    qreal x = 0;
    for (std::size_t i = starts_[seg]; i < end; ++i) {
      const qreal next = step(x, static_cast<unsigned char>((*text_)[i]));
      if (next > width_ && x > 0) {
        ++rows;
        x = step(0, static_cast<unsigned char>((*text_)[i]));
      } else {
        x = next;
      }
    }
    return rows;
  }

  // Program position where row `row` of line `seg` starts.
  std::size_t rowStart(std::size_t seg, std::size_t row) const {
    if (row == 0) return starts_[seg];
    const std::size_t end = endOf(seg);
    if (uniform_) return std::min<std::size_t>(starts_[seg] + row * columns_, end);
    std::size_t at = 0;
    qreal x = 0;
    for (std::size_t i = starts_[seg]; i < end; ++i) {
      const qreal next = step(x, static_cast<unsigned char>((*text_)[i]));
      if (next > width_ && x > 0) {
        if (++at == row) return i;
        x = step(0, static_cast<unsigned char>((*text_)[i]));
      } else {
        x = next;
      }
    }
    return end;
  }

  // The line and its row for a row counted from the top of the text.
  std::pair<std::size_t, std::size_t> locate(std::size_t row) const {
    if (oneRow_) return {std::min(row, starts_.size() - 1), 0};
    const auto it = std::upper_bound(rowsBefore_.begin(), rowsBefore_.end() - 1, static_cast<std::uint32_t>(row));
    const auto seg = static_cast<std::size_t>(it - rowsBefore_.begin()) - 1;
    return {seg, row - rowsBefore_[seg]};
  }

  void drawRow(QPainter& p, const QString& shown, std::size_t a, qreal x0, qreal y, const QColor& color) {
    p.setPen(color);
    const qreal base = y + QFontMetricsF(font()).ascent();
    if (uniform_ || !shown.contains(QChar(u'\t'))) {
      p.drawText(QPointF(x0, base), shown);
      return;
    }
    qsizetype from = 0;
    for (qsizetype i = 0; i <= shown.size(); ++i) {
      if (i < shown.size() && shown[i] != QChar(u'\t')) continue;
      if (i > from)
        p.drawText(QPointF(x0 + xOf(a, a + static_cast<std::size_t>(from)), base), shown.mid(from, i - from));
      from = i + 1;
    }
  }

  // Gives Qt the text whole; false when the window went meanwhile.
  bool takeWhole() {
    QPointer<QPlainTextEdit> edit = edit_;
    const HWND h = hwnd_;
    guard([h] {
      if (Window* w = detail::find(h)) editFlush(*w);
    });
    return !edit.isNull() && detail::find(h);
  }

  void passOn(QMouseEvent* e) {
    if (text_) return;  // still drawn: nothing began here
    const QPointF global = e->globalPosition();
    QMouseEvent again(e->type(), edit_->viewport()->mapFromGlobal(global), global, e->button(), e->buttons(),
                      e->modifiers());
    QCoreApplication::sendEvent(edit_->viewport(), &again);
  }

  void handOver(QMouseEvent* e) {
    const QPointF global = e->globalPosition();
    if (!takeWhole()) return;
    QMouseEvent again(e->type(), edit_->viewport()->mapFromGlobal(global), global, e->button(), e->buttons(),
                      e->modifiers());
    QCoreApplication::sendEvent(edit_->viewport(), &again);
  }

  HWND hwnd_;
  QPlainTextEdit* edit_;
  const std::string* text_ = nullptr;
  std::vector<std::uint32_t> starts_;   // each line as Qt is shown it
  std::vector<std::uint16_t> lengths_;  // and its length, at most kSoftWrap
  std::size_t longest_ = 0;
  std::vector<std::uint32_t> rowsBefore_;  // rows above each line, when wrapped
  qreal advance_[256] = {};
  qreal tabStop_ = 80, lineHeight_ = 1, width_ = 1;
  std::size_t columns_ = 1;
  bool plain_ = true, uniform_ = true, wrap_ = true, oneRow_ = true;
  // The selection as the view last made it; the caret is its selEnd
  // otherwise.
  std::size_t anchor_ = SIZE_MAX, caret_ = SIZE_MAX;
  bool dragging_ = false;
};

class MultiEdit : public Bridged<QPlainTextEdit> {
 public:
  MultiEdit(HWND hwnd, QWidget* parent) : Bridged<QPlainTextEdit>(hwnd, parent) {}

  // The view that draws a long text, made when first needed.
  TextView* view() const { return view_; }
  TextView* makeView() {
    if (!view_) view_ = new TextView(hwnd(), this);
    return view_;
  }

 protected:
  // Copy, cut and drag carry the program's text, not what is shown: no
  // breaks that exist only on screen, a lone CR as the CR it is.
  QMimeData* createMimeDataFromSelection() const override {
    Window* w = detail::find(hwnd());
    if (!w || !w->edit) return QPlainTextEdit::createMimeDataFromSelection();
    const EditState& e = *w->edit;
    std::size_t a = std::min(e.selStart, e.text.size());
    std::size_t b = std::min(std::max(e.selEnd, a), e.text.size());
    if (!e.displayDirty) {
      const QTextCursor c = textCursor();
      a = fromShown(e.text, c.selectionStart());
      b = std::max(a, fromShown(e.text, c.selectionEnd()));
    }
    auto* mime = new QMimeData;
    mime->setText(clipboardText(std::string_view(e.text).substr(a, b - a)));
    return mime;
  }

  // A drop (or the selection pasted with the middle button) puts in the
  // text that was dragged, as a paste does.
  void insertFromMimeData(const QMimeData* source) override {
    if (!source || !source->hasText()) return QPlainTextEdit::insertFromMimeData(source);
    QMimeData shown;
    shown.setText(shownFromDesktop(source->text()));
    QPlainTextEdit::insertFromMimeData(&shown);
  }

  void contextMenuEvent(QContextMenuEvent* e) override {
    std::unique_ptr<QMenu> menu(createStandardContextMenu(e->pos()));
    routePasteAction(menu.get(), hwnd());
    menu->exec(e->globalPos());
  }

  void resizeEvent(QResizeEvent* e) override {
    QPlainTextEdit::resizeEvent(e);
    if (view_) view_->setGeometry(rect());
  }

  // The caret drawn by the view follows the focus.
  void focusInEvent(QFocusEvent* e) override {
    Bridged<QPlainTextEdit>::focusInEvent(e);
    if (view_ && view_->showing()) view_->viewport()->update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    QPlainTextEdit::focusOutEvent(e);
    if (view_ && view_->showing()) view_->viewport()->update();
  }

 private:
  TextView* view_ = nullptr;
};

class SingleEdit : public Bridged<QLineEdit> {
 public:
  SingleEdit(HWND hwnd, QWidget* parent) : Bridged<QLineEdit>(hwnd, parent) {}

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override {
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    routePasteAction(menu.get(), hwnd());
    menu->exec(e->globalPos());
  }
};

void stopShowing(Window& w);
void showInTurns(Window& w);

void queueRefresh(Window& w) {
  EditState& e = *w.edit;
  // A text changed while it was being shown in turns is shown afresh.
  if (e.showing.active) {
    stopShowing(w);
    e.resetUndo = true;
  }
  e.displayDirty = true;
  e.unchanged.known = false;
  if (e.refreshQueued || !w.widget) return;
  e.refreshQueued = true;
  HWND h = w.hwnd;
  QTimer::singleShot(0, w.widget.data(), [h] {
    Window* win = find(h);
    if (!win || !win->edit) return;
    win->edit->refreshQueued = false;
    guard([h] {
      if (Window* again = find(h)) showInTurns(*again);
    });
  });
}

// Shows the next piece of a text being shown in turns; false when it was
// the last (or showing stopped).
bool showPiece(Window& w) {
  EditState& e = *w.edit;
  auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data());
  if (!e.showing.active || !pe) return false;
  e.syncing = true;
  ShownWriter writer(e.text, e.showing.at, e.showing.stop);
  QTextCursor c(pe->document());
  if (e.showing.asEdit) {
    c.setPosition(e.showing.qtAt);
    insertShown(c, writer, kPiece, true);
    e.showing.qtAt = c.position();
  } else {
    c.movePosition(QTextCursor::End);
    insertShown(c, writer, kPiece);
  }
  e.syncing = false;
  return !e.showing.at.done;
}

TextView* viewOf(const Window& w) {
  auto* me = dynamic_cast<MultiEdit*>(w.widget.data());
  return me ? me->view() : nullptr;
}

void stopShowing(Window& w) {
  EditState& e = *w.edit;
  e.showing.active = false;
  e.showing.onScreenOnly = false;
  e.showing.asEdit = false;
  e.showing.stop = static_cast<std::size_t>(-1);
  if (TextView* view = viewOf(w)) view->forget();
  if (auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data())) {
    pe->setReadOnly((w.style & ES_READONLY) != 0);
    pe->document()->setUndoRedoEnabled(true);
  }
}

// Scrolls Qt so that the line holding `shownPos` is the top one.
void scrollQtTo(QPlainTextEdit* pe, int shownPos, int x) {
  QTextDocument* doc = pe->document();
  const QTextBlock block = doc->findBlock(shownPos);
  if (!block.isValid()) return;
  // Qt counts its scroll in lines: those of the paragraphs above as it
  // knows them so far, then the line inside this one.
  int line = 0;
  for (QTextBlock b = doc->begin(); b.isValid() && b != block; b = b.next()) line += b.lineCount();
  doc->documentLayout()->blockBoundingRect(block);
  if (const QTextLayout* layout = block.layout(); layout && layout->lineCount() > 0)
    line += layout->lineForTextPosition(shownPos - block.position()).lineNumber();
  pe->verticalScrollBar()->setValue(line);
  pe->horizontalScrollBar()->setValue(x);
}

// The last piece is in: Qt's copy is whole again. A text that was only
// drawn stays where it was scrolled to.
void endShowing(Window& w) {
  TextView* view = viewOf(w);
  const bool drawn = w.edit->showing.onScreenOnly && view && view->showing();
  const std::size_t top = drawn ? view->topPosition() : 0;
  const int afterBreak = drawn && view->topAfterShownBreak() ? 1 : 0;
  const int x = drawn ? view->horizontalScrollBar()->value() : 0;
  stopShowing(w);
  w.edit->displayDirty = false;
  editSyncSelection(w);
  if (auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data()); pe && drawn) {
    w.edit->syncing = true;
    scrollQtTo(pe, toShown(w.edit->text, top) + afterBreak, x);
    w.edit->syncing = false;
  }
}

void showNextInTurn(HWND h, unsigned generation) {
  Window* w = find(h);
  if (!w || !w->edit || !w->edit->showing.active || w->edit->showing.generation != generation) return;
  if (!showPiece(*w)) {
    endShowing(*w);
    return;
  }
  QTimer::singleShot(0, w->widget.data(), [h, generation] { guard([=] { showNextInTurn(h, generation); }); });
}

// A long change of selections made by the program, as one edit of Qt's
// that grows a piece per turn: the lines it touched go in place of those Qt
// shows, the first piece at once; false (nothing done) for a short one.
bool startEditInTurns(Window& w, QPlainTextEdit* pe) {
  EditState& e = *w.edit;
  const std::string& t = e.text;
  // Whole lines: the breaks shown inside a long line depend on all of it.
  // The lines after the change start after a line end of the part that
  // stayed, so that they are shown as they were.
  const std::size_t head = std::min(e.unchanged.head, t.size());
  const std::size_t tail = std::min(e.unchanged.tail, t.size() - head);
  const std::size_t before = head ? t.rfind('\n', head - 1) : std::string::npos;
  const std::size_t from = before == std::string::npos ? 0 : before + 1;
  const std::size_t lineEnd = t.find('\n', t.size() - tail);
  const std::size_t to = lineEnd == std::string::npos ? t.size() : lineEnd + 1;
  if (to - from <= 2 * kPiece) return false;
  const int qtFrom = toShown(t, from);
  const int shownAfter = toShown(t, t.size()) - toShown(t, to);
  QTextDocument* doc = pe->document();
  const int qtTo = std::max(qtFrom, doc->characterCount() - 1 - shownAfter);
  e.syncing = true;
  pe->setReadOnly(true);
  // Without undo the history starts afresh when the last piece is in.
  if (e.changeWithoutUndo) doc->setUndoRedoEnabled(false);
  e.resetUndo = e.changeWithoutUndo = false;
  e.showing.active = true;
  e.showing.asEdit = true;
  e.showing.at = ShownPosition{};
  e.showing.at.next = from;
  e.showing.stop = to;
  // What the change replaced, and its first piece, make the one edit the
  // later pieces join.
  QTextCursor c(doc);
  c.setPosition(qtFrom);
  c.setPosition(qtTo, QTextCursor::KeepAnchor);
  ShownWriter writer(t, e.showing.at, to);
  insertShown(c, writer, kPiece);
  e.showing.qtAt = c.position();
  e.syncing = false;
  if (e.showing.at.done) {
    endShowing(w);
    return true;
  }
  const HWND h = w.hwnd;
  const unsigned generation = ++e.showing.generation;
  QTimer::singleShot(0, pe, [h, generation] { guard([=] { showNextInTurn(h, generation); }); });
  return true;
}

// The queued refresh: a long text set whole is drawn from the held text,
// Qt holding only its start; a long text changed otherwise goes to Qt a
// piece per turn of the loop, so that its start shows at once; anything
// else at once.
void showInTurns(Window& w) {
  EditState& e = *w.edit;
  auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data());
  if (pe && e.displayDirty && !e.resetUndo && e.unchanged.known && startEditInTurns(w, pe)) return;
  if (!pe || !e.displayDirty || !e.resetUndo || e.text.size() <= 2 * kPiece) {
    editFlush(w);
    return;
  }
  // Only a text whose rows the scroll bar can count is drawn.
  auto* me = dynamic_cast<MultiEdit*>(w.widget.data());
  const bool drawOnly = me && e.setWhole && e.text.size() < (1u << 30);
  TextView* view = drawOnly ? me->makeView() : nullptr;
  e.syncing = true;
  pe->document()->setUndoRedoEnabled(false);
  pe->document()->clear();
  pe->setReadOnly(true);
  e.syncing = false;
  giveBackFreedMemory();
  e.resetUndo = e.changeWithoutUndo = false;
  e.showing.active = true;
  e.showing.at = ShownPosition{};
  if (!drawOnly) {
    showNextInTurn(w.hwnd, ++e.showing.generation);
    return;
  }
  // Qt gets only the start (a few thousand characters, even of one long
  // line); all of it, afresh, when it is needed.
  ++e.showing.generation;
  e.showing.onScreenOnly = true;
  e.syncing = true;
  QTextCursor(pe->document()).insertText(shownText(e.text.substr(0, kDrawnStart)));
  e.syncing = false;
  view->showText(e.text);
}

// Shows the program's text again after Qt's own change had to be adjusted
// (a character narrow text cannot hold, the limit, the on-screen breaks of a
// long line). Qt's history then holds texts the program never had, so it
// starts afresh, as an undo into them could not be told apart from an edit.
void reshowAfresh(Window& w) {
  w.edit->changeWithoutUndo = true;
  queueRefresh(w);
}

// Qt changed its text (the user typed, pasted, undid): the same change on
// the program's text.
void onQtChange(HWND hwnd, int pos, int removed, int added) {
  Window* w = find(hwnd);
  if (!w || !w->edit) return;
  EditState& e = *w->edit;
  if (e.syncing || e.displayDirty) return;
  auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data());
  if (!pe) return;
  // Qt may count the document's closing paragraph mark in both numbers.
  const int shownLength = pe->document()->characterCount() - 1;
  pos = std::clamp(pos, 0, shownLength);
  added = std::clamp(added, 0, shownLength - pos);
  std::size_t start = fromShown(e.text, pos);
  std::size_t stop = fromShown(e.text, pos + removed);
  QTextCursor c(pe->document());
  c.setPosition(pos);
  c.setPosition(pos + added, QTextCursor::KeepAnchor);
  QString typed = c.selectedText();
  std::size_t room = e.limit - std::min(e.limit, e.text.size() - (stop - start));
  Replaced replaced;
  std::string ins = fromShownText(typed, &replaced, room);
  // A character that narrow text cannot hold became '?': show that.
  if (replaced.count) reshowAfresh(*w);
  bool cut = ins.size() > room;
  if (cut) ins.resize(room);
  bool wasLong = hasSoftBreaks(e.text, start, stop);
  e.text.replace(start, stop - start, ins);
  e.setWhole = false;
  e.selStart = e.selEnd = start + ins.size();
  e.modified = true;
  if (wasLong || hasSoftBreaks(e.text, start, start + ins.size())) {
    // The breaks shown inside a long line moved: show it afresh.
    reshowAfresh(*w);
  }
  if (cut) {
    // Over the limit: Qt must show what we kept.
    reshowAfresh(*w);
    notifyParent(hwnd, EN_MAXTEXT);
  }
  notifyParent(hwnd, EN_CHANGE);
  notifyReplaced(hwnd, replaced);
}

void onQtSelection(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || !w->edit || w->edit->syncing || w->edit->displayDirty) return;
  EditState& e = *w->edit;
  if (auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data())) {
    QTextCursor c = pe->textCursor();
    e.selStart = fromShown(e.text, c.selectionStart());
    e.selEnd = fromShown(e.text, c.selectionEnd());
  } else if (auto* le = qobject_cast<QLineEdit*>(w->widget.data())) {
    if (le->hasSelectedText()) {
      e.selStart = static_cast<std::size_t>(le->selectionStart());
      e.selEnd = e.selStart + static_cast<std::size_t>(le->selectedText().size());
    } else {
      e.selStart = e.selEnd = static_cast<std::size_t>(le->cursorPosition());
    }
  }
}

void onLineEdited(HWND hwnd, const QString& text) {
  Window* w = find(hwnd);
  if (!w || !w->edit || w->edit->syncing) return;
  EditState& e = *w->edit;
  Replaced replaced;
  std::string t = fromQt(text, &replaced, e.limit);
  if (replaced.count) reshowAfresh(*w);  // shown as the '?' it became
  if (t.size() > e.limit) {
    t.resize(e.limit);
    reshowAfresh(*w);
    notifyParent(hwnd, EN_MAXTEXT);
  }
  e.text = std::move(t);
  e.modified = true;
  onQtSelection(hwnd);
  notifyParent(hwnd, EN_CHANGE);
  notifyReplaced(hwnd, replaced);
}

void setSelection(EditState& e, long long start, long long end) {
  const long long len = static_cast<long long>(e.text.size());
  if (start == -1) {  // drop the selection, keep the caret
    e.selStart = e.selEnd;
    return;
  }
  if (start < 0) start = 0;
  if (end < 0) end = len;
  start = std::min(start, len);
  end = std::min(end, len);
  if (start > end) std::swap(start, end);
  e.selStart = static_cast<std::size_t>(start);
  e.selEnd = static_cast<std::size_t>(end);
}

// Characters that fit in place of the selection under the limit.
std::size_t roomForSelection(const EditState& e) {
  std::size_t a = std::min(e.selStart, e.text.size());
  std::size_t b = std::min(std::max(e.selEnd, a), e.text.size());
  std::size_t keep = e.text.size() - (b - a);
  return e.limit > keep ? e.limit - keep : 0;
}

void replaceSelection(Window& w, const std::string& with, bool canUndo = true) {
  EditState& e = *w.edit;
  std::size_t a = std::min(e.selStart, e.text.size());
  std::size_t b = std::min(std::max(e.selEnd, a), e.text.size());
  // What Qt shows that this change leaves alone.
  const std::size_t size = e.text.size();
  const EditState::Unchanged kept = e.displayDirty ? e.unchanged : EditState::Unchanged{true, size, size};
  std::string ins = with.substr(0, std::min(with.size(), roomForSelection(e)));
  const bool wasLong = hasSoftBreaks(e.text, a, b);
  e.text.replace(a, b - a, ins);
  e.setWhole = false;
  e.selStart = e.selEnd = a + ins.size();
  e.modified = true;
  // In a long line the shown breaks move, and Qt's undo could not tell them
  // from real ones: such a change starts the history afresh.
  if (!canUndo || wasLong || hasSoftBreaks(e.text, a, a + ins.size())) e.changeWithoutUndo = true;
  queueRefresh(w);
  if (kept.known) e.unchanged = {true, std::min(kept.head, a), std::min(kept.tail, size - b)};
  if (ins.size() < with.size()) notifyParent(w.hwnd, EN_MAXTEXT);
  notifyParent(w.hwnd, EN_CHANGE);
}

// Where two texts start and stop differing: the length of their common
// start and of their common end (not overlapping). Qt holds a paragraph
// break as U+2029 where the shown text has LF; a break inside a paragraph
// or between two is the same break (where the paragraphs end only groups
// lines, and a change elsewhere moves it).
std::pair<qsizetype, qsizetype> commonEnds(const QString& held, const QString& wanted) {
  auto isBreak = [](QChar c) { return c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator; };
  auto same = [&](QChar a, QChar b) { return a == b || (isBreak(a) && isBreak(b)); };
  const qsizetype n = std::min(held.size(), wanted.size());
  qsizetype head = 0;
  while (head < n && same(held[head], wanted[head])) ++head;
  qsizetype tail = 0;
  while (tail < n - head && same(held[held.size() - 1 - tail], wanted[wanted.size() - 1 - tail])) ++tail;
  return {head, tail};
}

// Shows `wanted` in place of what Qt holds as one edit, so that Qt's undo
// history is kept and this change becomes its newest step.
void showAsEdit(QPlainTextEdit* pe, const QString& wanted) {
  QTextDocument* doc = pe->document();
  const QString held = doc->toRawText();
  const auto [head, tail] = commonEnds(held, wanted);
  if (head == held.size() && head == wanted.size()) return;
  QTextCursor c(doc);
  c.beginEditBlock();
  c.setPosition(static_cast<int>(head));
  c.setPosition(static_cast<int>(held.size() - tail), QTextCursor::KeepAnchor);
  c.insertText(wanted.mid(head, wanted.size() - tail - head));
  c.endEditBlock();
}

void showAsEdit(QLineEdit* le, const QString& wanted) {
  const QString held = le->text();
  const auto [head, tail] = commonEnds(held, wanted);
  if (head == held.size() && head == wanted.size()) return;
  le->setSelection(static_cast<int>(head), static_cast<int>(held.size() - tail - head));
  le->insert(wanted.mid(head, wanted.size() - tail - head));
}

// Start of every line: a line ends at CR LF (a soft break is not counted).
std::vector<std::size_t> lineStarts(const std::string& t) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (isCrLf(t, i)) starts.push_back(i + 2);
  return starts;
}

std::size_t lineOf(const std::vector<std::size_t>& starts, std::size_t pos) {
  auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  return static_cast<std::size_t>(it - starts.begin()) - 1;
}

std::size_t lineLength(const std::string& t, const std::vector<std::size_t>& starts, std::size_t line) {
  std::size_t a = starts[line];
  std::size_t b = line + 1 < starts.size() ? starts[line + 1] - 2 : t.size();
  return b - a;
}

// A key on a drawn text that does not change it is done in the drawn view:
// caret moves, selecting, copy, select all. A key whose characters follow
// waits for them. False when Qt's copy is needed.
bool keptDrawn(Window& w) {
  const QKeyEvent* key = qtKeyBehind(w.hwnd);
  TextView* view = viewOf(w);
  if (!key || !view || !view->showing()) return false;
  switch (key->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
      return true;
    default:
      break;
  }
  if (view->moveByKey(key)) {
    swallowQtInput(w.hwnd);
    return true;
  }
  if (key->matches(QKeySequence::Copy)) {
    swallowQtInput(w.hwnd);
    SendMessageA(w.hwnd, WM_COPY, 0, 0);
    return true;
  }
  if (key->matches(QKeySequence::SelectAll)) {
    swallowQtInput(w.hwnd);
    setSelection(*w.edit, 0, -1);
    editSyncSelection(w);
    return true;
  }
  return !pendingQtKey(w.hwnd);  // characters follow as WM_CHAR
}

// The character of a key the drawn text did itself (copy, select all), or
// of Escape, changes nothing.
bool keptDrawnByCharacter(HWND hwnd, WPARAM character) {
  const QKeyEvent* key = qtKeyBehind(hwnd);
  if (!key) return false;
  if (!key->matches(QKeySequence::Copy) && !key->matches(QKeySequence::SelectAll) && (character & 0xFF) != 0x1B)
    return false;
  swallowQtInput(hwnd);
  return true;
}

std::string* offered = nullptr;
// A text this long is taken rather than copied, and its room is given back
// when a much shorter one comes; shorter ones cost nothing worth saving.
constexpr std::size_t kLongText = 1u << 16;

}  // namespace

void offerEditText(std::string* text) { offered = text; }

void notifyReplaced(HWND hwnd, const Replaced& replaced) {
  Window* w = find(hwnd);
  if (!replaced.count || !w || !w->edit) return;
  w->edit->replaced = replaced;
  notifyParent(hwnd, qv::ui::EN_CHARSREPLACED);
}

QWidget* makeEditWidget(Window& w, QWidget* parent) {
  HWND h = w.hwnd;
  w.edit->resetUndo = true;  // a new widget is shown the text whole
  if (multiline(w)) {
    auto* pe = new MultiEdit(h, parent);
    pe->setFrameShape((w.exStyle & WS_EX_CLIENTEDGE) || (w.style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
    pe->setLineWrapMode((w.style & (WS_HSCROLL | ES_AUTOHSCROLL)) ? QPlainTextEdit::NoWrap
                                                                  : QPlainTextEdit::WidgetWidth);
    pe->setWordWrapMode(QTextOption::WrapAnywhere);
    pe->setVerticalScrollBarPolicy((w.style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    pe->setHorizontalScrollBarPolicy((w.style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    pe->setReadOnly((w.style & ES_READONLY) != 0);
    pe->setUndoRedoEnabled(true);
    pe->setTabChangesFocus(false);
    pe->document()->setUndoRedoEnabled(true);
    QObject::connect(pe->document(), &QTextDocument::contentsChange, pe,
                     [h](int pos, int removed, int added) { guard([=] { onQtChange(h, pos, removed, added); }); });
    QObject::connect(pe, &QPlainTextEdit::cursorPositionChanged, pe, [h] { guard([h] { onQtSelection(h); }); });
    QObject::connect(pe, &QPlainTextEdit::selectionChanged, pe, [h] { guard([h] { onQtSelection(h); }); });
    return pe;
  }
  auto* le = new SingleEdit(h, parent);
  le->setFrame((w.exStyle & WS_EX_CLIENTEDGE) || (w.style & WS_BORDER));
  le->setReadOnly((w.style & ES_READONLY) != 0);
  if (w.style & ES_PASSWORD) le->setEchoMode(QLineEdit::Password);
  if (w.style & ES_CENTER)
    le->setAlignment(Qt::AlignHCenter);
  else if (w.style & ES_RIGHT)
    le->setAlignment(Qt::AlignRight);
  QObject::connect(le, &QLineEdit::textEdited, le, [h](const QString& t) { guard([&] { onLineEdited(h, t); }); });
  QObject::connect(le, &QLineEdit::cursorPositionChanged, le, [h](int, int) { guard([h] { onQtSelection(h); }); });
  QObject::connect(le, &QLineEdit::selectionChanged, le, [h] { guard([h] { onQtSelection(h); }); });
  return le;
}

void editSyncSelection(Window& w) {
  if (!w.edit || !w.widget) return;
  EditState& e = *w.edit;
  if (e.displayDirty) {  // the refresh sets it
    if (TextView* view = viewOf(w); view && e.showing.onScreenOnly) {
      view->dropAnchor();
      view->viewport()->update();
    }
    return;
  }
  e.syncing = true;
  if (auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data())) {
    QTextCursor c = pe->textCursor();
    c.setPosition(toShown(e.text, e.selStart));
    c.setPosition(toShown(e.text, e.selEnd), QTextCursor::KeepAnchor);
    pe->setTextCursor(c);
  } else if (auto* le = qobject_cast<QLineEdit*>(w.widget.data())) {
    le->setSelection(static_cast<int>(e.selStart), static_cast<int>(e.selEnd - e.selStart));
    if (e.selStart == e.selEnd) le->setCursorPosition(static_cast<int>(e.selEnd));
  }
  e.syncing = false;
}

void editFlush(Window& w) {
  if (!w.edit || !w.widget) return;
  if (w.edit->showing.active) {
    // Qt's copy is needed whole now: the rest at once, or all of a text
    // that was only drawn.
    if (w.edit->showing.onScreenOnly) {
      w.edit->syncing = true;
      if (auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data())) pe->document()->clear();
      w.edit->syncing = false;
      w.edit->showing.at = ShownPosition{};
    }
    while (showPiece(w)) {
    }
    endShowing(w);
    return;
  }
  if (!w.edit->displayDirty) return;
  EditState& e = *w.edit;
  e.syncing = true;
  const bool reset = e.resetUndo;
  if (auto* pe = qobject_cast<QPlainTextEdit*>(w.widget.data())) {
    if (reset) {
      showWhole(pe, e.text);
    } else {
      showAsEdit(pe, shownText(e.text));
      if (e.changeWithoutUndo) pe->document()->clearUndoRedoStacks();
    }
  } else if (auto* le = qobject_cast<QLineEdit*>(w.widget.data())) {
    if (reset) {
      le->setText(toQt(e.text));
    } else {
      showAsEdit(le, toQt(e.text));
      // A line edit cannot drop its history alone; a fresh text does.
      if (e.changeWithoutUndo) le->setText(toQt(e.text));
    }
  }
  e.resetUndo = e.changeWithoutUndo = false;
  e.syncing = false;
  e.displayDirty = false;
  editSyncSelection(w);
}

void editRefresh(Window& w) { queueRefresh(w); }

LRESULT CALLBACK editProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = find(hwnd);
  if (!w || !w->edit) return DefWindowProcA(hwnd, msg, wParam, lParam);
  EditState& e = *w->edit;
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
        e.text = cs->lpszName;
        e.resetUndo = true;
        e.setWhole = true;
        queueRefresh(*w);
      }
      return TRUE;
    }
    case WM_SETTEXT: {
      // The text limit is for typing: a text set whole is taken whole.
      const char* text = reinterpret_cast<const char*>(lParam);
      const std::size_t length = text ? std::strlen(text) : 0;
      if (offered && text == offered->c_str() && length >= kLongText) {
        // Its buffer is taken (the caller's pointer still reads the same
        // characters); as any text set, it ends at its first NUL.
        std::string& given = *std::exchange(offered, nullptr);
        given.resize(length);
        e.text = std::move(given);
      } else {
        // A long text's room goes with it when a much shorter one comes.
        if (length > e.text.capacity() || (e.text.capacity() >= kLongText && length < e.text.capacity() / 4)) {
          std::string fresh;
          fresh.reserve(length);
          preferLargePages(fresh.data(), length);
          e.text.swap(fresh);  // a move into a string with room would keep it
        }
        e.text.assign(text ? text : "", length);
      }
      e.selStart = e.selEnd = 0;
      e.modified = false;
      e.resetUndo = true;
      e.setWhole = true;
      queueRefresh(*w);
      notifyParent(hwnd, EN_CHANGE);
      return TRUE;
    }
    case WM_GETTEXT:
      return copyText(e.text, wParam, lParam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(e.text.size());
    case EM_GETSEL: {
      DWORD s = static_cast<DWORD>(e.selStart), t = static_cast<DWORD>(e.selEnd);
      if (wParam) *reinterpret_cast<DWORD*>(wParam) = s;
      if (lParam) *reinterpret_cast<DWORD*>(lParam) = t;
      if (s > 0xFFFF || t > 0xFFFF) return -1;
      return MAKELRESULT(s, t);
    }
    case EM_SETSEL:
      setSelection(e, static_cast<int>(static_cast<INT_PTR>(wParam)), static_cast<int>(lParam));
      editSyncSelection(*w);
      return 0;
    case EM_REPLACESEL: {
      const char* text = reinterpret_cast<const char*>(lParam);
      replaceSelection(*w, text ? text : "", wParam != 0);
      return 0;
    }
    case EM_SCROLLCARET:
      if (TextView* view = viewOf(*w); view && e.showing.onScreenOnly) {
        view->scrollToCaret();
        return TRUE;
      }
      editFlush(*w);
      if (auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data())) pe->ensureCursorVisible();
      return TRUE;
    case EM_LIMITTEXT:
      e.limit =
          wParam ? static_cast<std::size_t>(static_cast<DWORD>(wParam)) : (multiline(*w) ? 0xFFFFFFFFu : 0x7FFFFFFEu);
      return 0;
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(e.limit);
    case EM_EXLIMITTEXT:
      e.limit = lParam > 0 ? static_cast<std::size_t>(lParam) : 65536;
      return 0;
    case EM_EXGETSEL: {
      auto* r = reinterpret_cast<CHARRANGE*>(lParam);
      if (r) *r = CHARRANGE{static_cast<LONG>(e.selStart), static_cast<LONG>(e.selEnd)};
      return 0;
    }
    case EM_EXSETSEL: {
      auto* r = reinterpret_cast<const CHARRANGE*>(lParam);
      if (!r) return 0;
      setSelection(e, r->cpMin, r->cpMax);
      editSyncSelection(*w);
      return static_cast<LRESULT>(e.selEnd);
    }
    case EM_SETBKGNDCOLOR: {
      COLORREF old = w->background;
      w->background = wParam ? GetSysColor(COLOR_WINDOW) : static_cast<COLORREF>(lParam);
      if (w->widget) {
        QPalette pal = w->widget->palette();
        pal.setColor(QPalette::Base,
                     QColor(GetRValue(w->background), GetGValue(w->background), GetBValue(w->background)));
        w->widget->setPalette(pal);
      }
      return static_cast<LRESULT>(old);
    }
    case EM_SETREADONLY:
      if (wParam)
        w->style |= ES_READONLY;
      else
        w->style &= ~static_cast<DWORD>(ES_READONLY);
      // While a text is shown in turns Qt's copy stays read-only; its end
      // takes the style.
      if (auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data()); pe && !e.showing.active)
        pe->setReadOnly(wParam != 0);
      if (auto* le = qobject_cast<QLineEdit*>(w->widget.data())) le->setReadOnly(wParam != 0);
      return TRUE;
    case EM_GETMODIFY:
      return e.modified ? TRUE : FALSE;
    case EM_SETMODIFY:
      e.modified = wParam != 0;
      return 0;
    case EM_GETLINECOUNT:
      return static_cast<LRESULT>(lineStarts(e.text).size());
    case EM_LINEINDEX: {
      auto starts = lineStarts(e.text);
      long long line = static_cast<int>(static_cast<INT_PTR>(wParam));
      if (line < 0) return static_cast<LRESULT>(starts[lineOf(starts, e.selEnd)]);
      if (static_cast<std::size_t>(line) >= starts.size()) return -1;
      return static_cast<LRESULT>(starts[static_cast<std::size_t>(line)]);
    }
    case EM_LINEFROMCHAR: {
      auto starts = lineStarts(e.text);
      long long pos = static_cast<int>(static_cast<INT_PTR>(wParam));
      std::size_t p = pos < 0 ? e.selStart : std::min(static_cast<std::size_t>(pos), e.text.size());
      return static_cast<LRESULT>(lineOf(starts, p));
    }
    case EM_LINELENGTH: {
      auto starts = lineStarts(e.text);
      long long pos = static_cast<int>(static_cast<INT_PTR>(wParam));
      std::size_t p = pos < 0 ? e.selEnd : std::min(static_cast<std::size_t>(pos), e.text.size());
      return static_cast<LRESULT>(lineLength(e.text, starts, lineOf(starts, p)));
    }
    case EM_GETLINE: {
      auto starts = lineStarts(e.text);
      std::size_t line = static_cast<std::size_t>(wParam);
      char* buf = reinterpret_cast<char*>(lParam);
      if (!buf || line >= starts.size()) return 0;
      WORD room;
      std::memcpy(&room, buf, sizeof room);
      std::size_t n = std::min<std::size_t>(lineLength(e.text, starts, line), room);
      std::memcpy(buf, e.text.data() + starts[line], n);  // no NUL, as on Win32
      return static_cast<LRESULT>(n);
    }
    case EM_CANUNDO:
      if (auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data())) return pe->document()->isUndoAvailable();
      return FALSE;
    case EM_UNDO:
    case WM_UNDO:
      editFlush(*w);
      if (auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data())) pe->undo();
      return TRUE;
    case EM_EMPTYUNDOBUFFER:
      if (auto* pe = qobject_cast<QPlainTextEdit*>(w->widget.data())) pe->document()->clearUndoRedoStacks();
      return 0;
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      applyFont(*w);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_COPY:
    case WM_CUT: {
      std::size_t a = std::min(e.selStart, e.text.size()), b = std::min(e.selEnd, e.text.size());
      if (b > a && !(w->style & ES_PASSWORD)) {
        QGuiApplication::clipboard()->setText(clipboardText(std::string_view(e.text).substr(a, b - a)));
        if (msg == WM_CUT && !(w->style & ES_READONLY)) replaceSelection(*w, std::string());
      }
      return 0;
    }
    case WM_CLEAR:
      if (!(w->style & ES_READONLY)) replaceSelection(*w, std::string());
      return 0;
    case WM_PASTE: {
      if (w->style & ES_READONLY) return 0;
      QString pasted = QGuiApplication::clipboard()->text();
      Replaced replaced;
      std::string t;
      if (!latin1ProgramText(pasted, t)) {
        // As the clipboard's narrow text, it ends at a NUL: a box holds none.
        if (const qsizetype nul = pasted.indexOf(QChar(0)); nul >= 0) pasted.truncate(nul);
        dropCrBeforeLf(pasted);
        t = fromShownText(pasted, &replaced);
      }
      if (t.empty()) return 0;
      // A paste is taken whole or not at all.
      if (t.size() > roomForSelection(e)) {
        notifyParent(hwnd, EN_MAXTEXT);
        return 0;
      }
      replaceSelection(*w, t);
      notifyReplaced(hwnd, replaced);
      return 0;
    }
    case WM_SETFOCUS:
      notifyParent(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      notifyParent(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_KEYDOWN: {
      if (e.showing.onScreenOnly && keptDrawn(*w)) return 0;
      editFlush(*w);
      // The paste keys paste through WM_PASTE, as the program may watch it.
      QKeyEvent* key = pendingQtKey(hwnd);
      if (key && wParam == VK_INSERT && key->matches(QKeySequence::Paste)) {
        swallowQtInput(hwnd);
        if (!(w->style & ES_READONLY)) SendMessageA(hwnd, WM_PASTE, 0, 0);
        return 0;
      }
      forwardQtInput(hwnd);
      return 0;
    }
    case WM_CHAR: {
      if (e.showing.onScreenOnly && keptDrawnByCharacter(hwnd, wParam)) return 0;
      editFlush(*w);
      if ((wParam & 0xFF) == 0x16) {  // Ctrl+V
        swallowQtInput(hwnd);
        if (!(w->style & ES_READONLY)) SendMessageA(hwnd, WM_PASTE, 0, 0);
        return 0;
      }
      if (forwardQtInput(hwnd)) return 0;
      // The rest of a key's characters: Qt took its text whole with the first.
      if (qtKeyBehind(hwnd)) return 0;
      // A character sent by the program: typed at the caret.
      if (w->style & ES_READONLY) return 0;
      char c = static_cast<char>(wParam & 0xFF);
      if (c == '\r') {
        if (multiline(*w)) replaceSelection(*w, "\r\n");
      } else if (c == '\b') {
        if (e.selStart == e.selEnd && e.selStart > 0) {
          std::size_t back = (e.selStart >= 2 && isCrLf(e.text, e.selStart - 2)) ? 2 : 1;
          e.selStart -= back;
        }
        replaceSelection(*w, std::string());
      } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
        replaceSelection(*w, std::string(1, c));
      }
      return 0;
    }
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace qv::ui::detail

namespace qv::ui {

ReplacedCharacters replacedCharacters(HWND edit) {
  const detail::Window* w = detail::find(edit);
  if (!w || !w->edit) return {};
  const detail::Replaced& r = w->edit->replaced;
  ReplacedCharacters out;
  out.count = r.count;
  out.more = r.more;
  for (char32_t c : r.distinct) {
    // A character that shows nothing by itself, or only on its neighbour,
    // is named by its number.
    if (QChar::isPrint(c) && !QChar::isMark(c) && !QChar::isSpace(c)) {
      out.names.push_back(QString::fromUcs4(&c, 1).toStdString());
    } else {
      char number[16];
      std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(c));
      out.names.emplace_back(number);
    }
  }
  return out;
}

}  // namespace qv::ui
