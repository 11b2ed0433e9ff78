// The Qt side of windows: top-level frames, plain child windows, input
// hand-over to window procedures and the geometry that Qt shows.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QFile>
#include <QMenuBar>
#include <QUrl>
#include <QWindow>

#include <algorithm>

#include "bridge.h"
#include "qv/utf8.h"

namespace qv::ui::detail {

namespace {

// Client area of a top-level window, and every plain child window.
class ClientWidget : public Bridged<QWidget> {
 public:
  // Clicking gives a plain window the focus, but Tab in Qt's own focus chain passes it by.
  ClientWidget(HWND hwnd, QWidget* parent) : Bridged<QWidget>(hwnd, parent) { setFocusPolicy(Qt::ClickFocus); }
};

// A top-level window: the menu bar on top, the client area below it.
class FrameWidget : public Bridged<QWidget> {
 public:
  explicit FrameWidget(HWND hwnd) : Bridged<QWidget>(hwnd, nullptr) {}

 protected:
  // The close is refused in every case, so Qt neither hides nor ends the frame by itself. What
  // happens next depends on how the window procedure answers the SC_CLOSE sent below.
  void closeEvent(QCloseEvent* e) override {
    // The window procedure decides; DefWindowProcA destroys the window.
    e->ignore();
    HWND h = hwnd();
    // A disabled window takes no input, its close box included.
    guard([h] {
      if (IsWindowEnabled(h)) SendMessageA(h, WM_SYSCOMMAND, SC_CLOSE, 0);
    });
  }

  // Carries a size chosen outside the program back into the window record. applyGeometry resizes
  // the widget too and so leads back here, but then the sizes are equal and the comparison ends
  // the round trip.
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    HWND h = hwnd();
    guard([h, this] {
      Window* w = detail::find(h);
      // A minimized or dying window keeps its last rectangle, so a size reported in that state
      // never overwrites it.
      if (!w || w->destroying || isMinimized()) return;
      if (w->rect.size() != size()) {  // the user or the desktop resized us
        w->rect.setSize(size());
        // Only a restored window updates the rectangle it can return to. Maximized from 800x600 to
        // 1920x1040, `rect` takes the new size while `normalRect` stays 800x600.
        if (w->sizeState == SIZE_RESTORED) w->normalRect = w->rect;
        // The menu bar and client area are laid out before WM_SIZE goes out, so the window
        // procedure already finds them at their new size. The record is not touched after the
        // message, which may destroy the window.
        applyGeometry(*w);
        notifyGeometry(h);
      }
    });
  }

  // pos() counts the window manager's frame, which matches `rect`, whose corner is the frame's
  // corner. No new layout is needed, since the menu bar and client area are placed relative to the
  // frame widget.
  void moveEvent(QMoveEvent* e) override {
    QWidget::moveEvent(e);
    HWND h = hwnd();
    guard([h, this] {
      Window* w = detail::find(h);
      if (!w || w->destroying || isMinimized()) return;
      if (w->rect.topLeft() != pos()) {
        w->rect.moveTo(pos());
        notifyGeometry(h);
      }
    });
  }
};

}  // namespace

// The nearest widget carrying the property decides. If its window is already gone the answer is
// null, and the search does not go on to a living parent window.
HWND hwndFromWidget(const QWidget* widget) {
  for (const QWidget* p = widget; p; p = p->parentWidget()) {
    QVariant v = p->property("qv_hwnd");
    if (v.isValid()) {
      HWND h = reinterpret_cast<HWND>(v.value<quintptr>());
      return find(h) ? h : nullptr;
    }
  }
  return nullptr;
}

void createWidget(Window& w, QWidget* parentContainer) {
  // Only a WS_CHILD window gets a Qt parent. For others `w.parent` is an owner, which linkToOwner
  // ties in later.
  QWidget* parent = (w.style & WS_CHILD) ? parentContainer : nullptr;
  switch (w.kind()) {
    case Kind::Edit:
      w.widget = makeEditWidget(w, parent);
      break;
    case Kind::Static:
      w.widget = makeStaticWidget(w, parent);
      break;
    case Kind::StatusBar:
      w.widget = makeStatusWidget(w, parent);
      break;
    case Kind::Button:
      w.widget = makeButtonWidget(w, parent);
      break;
    case Kind::Combo:
      w.widget = makeComboWidget(w, parent);
      break;
    case Kind::DateTime:
      w.widget = makeDateTimeWidget(w, parent);
      break;
    default:
      if (!parent) {
        auto* frame = new FrameWidget(w.hwnd);
        // A top-level window has two widgets for one handle: the frame, which holds the menu bar,
        // and the client widget, into which child windows are put.
        auto* client = new ClientWidget(w.hwnd, frame);
        // Closing must not delete the widget: its end comes from destroyWidget, together with the
        // record's.
        frame->setAttribute(Qt::WA_DeleteOnClose, false);
        if (w.kind() == Kind::Dialog) frame->setWindowFlags(Qt::Dialog);
        w.widget = frame;
        w.container = client;
        return;
      }
      w.widget = new ClientWidget(w.hwnd, parent);
      break;
  }
  // Here the widget is its own container. applyGeometry tests for this and then leaves out the
  // separate placing of a client area.
  w.container = w.widget;
  if (w.style & WS_DISABLED) w.widget->setEnabled(false);
  // An explicit hide keeps Qt from showing the child together with its parent.
  w.widget->hide();
}

void linkToOwner(Window& w) {
  // The owner handle may name a child window, but a transient parent has to be a top-level one, so
  // climb to it first.
  Window* owner = topLevelOf(w.parent);
  // An owner never shown has no window to stay above.
  QWindow* ownerWindow = owner && owner->widget ? owner->widget->windowHandle() : nullptr;
  if (!ownerWindow || !w.widget) return;
  // Made only now, after its place is set: a window made earlier would be
  // placed by its client area rather than its frame.
  w.widget->winId();
  if (QWindow* window = w.widget->windowHandle()) window->setTransientParent(ownerWindow);
}

// The record lets go of the widget before anything else happens, so whatever hide() sets off can
// no longer reach the widget through the record.
void destroyWidget(Window& w) {
  QWidget* widget = w.widget.data();
  w.widget = nullptr;
  w.container = nullptr;
  if (!widget) return;
  // An invalid variant removes the property, so hwndFromWidget stops mapping this widget to the
  // dying handle.
  widget->setProperty("qv_hwnd", QVariant());
  widget->hide();
  // Without a parent, the widget cannot be deleted early by its parent's end, before its own
  // deferred deletion.
  widget->setParent(nullptr);
  // Later: the widget may be in the middle of handing us an event.
  widget->deleteLater();
}

// Pushes `rect` into Qt. It is relative to the parent's container for a child window and in screen
// coordinates for a top-level one.
void applyGeometry(Window& w) {
  if (!w.widget) return;
  if (w.isChild()) {
    if (auto* combo = qobject_cast<QComboBox*>(w.widget.data())) {
      // A combo box's height includes its drop-down list: the field shows
      // one row at the top, the list gets the rest.
      const int field = std::min(w.rect.height(), combo->sizeHint().height());
      const int row = std::max(1, combo->fontMetrics().height() + 2);
      // With a height of 200, a field of 24 and a font height of 16, a row takes 18 and (200 - 24)
      // / 18 gives 9 rows. A height that leaves no room for the list still gives one row.
      combo->setMaxVisibleItems(std::max(1, (w.rect.height() - field) / row));
      // Only the widget is cut down to the field; `w.rect` keeps the full height, list included.
      w.widget->setGeometry(QRect(w.rect.topLeft(), QSize(w.rect.width(), field)));
      return;
    }
    w.widget->setGeometry(w.rect);
    return;
  }
  // While minimized, the frame's own place in Qt is left alone; only the menu bar and the client
  // area below are still set.
  if (w.sizeState != SIZE_MINIMIZED) {
    // The rectangle places the frame, as on Win32: the title bar and borders
    // of the window manager start at its corner, not above the screen.
    w.widget->resize(w.rect.size());
    w.widget->move(w.rect.topLeft());
  }
  int mh = menuBarHeight(w);
  if (w.menuBar) w.menuBar->setGeometry(0, 0, w.rect.width(), mh);
  // Only a frame with a separate client widget gets here. With a height of 600 and a menu bar of
  // 22, the client area starts at y 22 and is 578 high.
  if (w.container && w.container != w.widget) {
    QSize c = clientSize(w);
    w.container->setGeometry(0, mh, c.width(), c.height());
  }
}

void setWidgetText(Window& w) {
  if (!w.widget) return;
  switch (w.kind()) {
    case Kind::Static:
    case Kind::StatusBar:
      statusRefresh(w);
      break;
    case Kind::Button:
      // A window of this kind may be backed by a real button or by a group box, which is no
      // QAbstractButton, so at most one of the two casts succeeds.
      if (auto* b = qobject_cast<QAbstractButton*>(w.widget.data())) b->setText(messageToQt(w.text));
      if (auto* g = qobject_cast<QGroupBox*>(w.widget.data())) g->setTitle(messageToQt(w.text));
      break;
    default:
      // A child window of any other kind is left unchanged here, its text included.
      if (!w.isChild()) w.widget->setWindowTitle(messageToQt(w.text));
      break;
  }
}

void applyFont(Window& w) {
  if (w.widget) w.widget->setFont(w.font ? qfontOf(w.font) : QApplication::font());
}

// Each byte becomes the code point of the same number. The length is passed along, so NUL bytes
// inside the text survive.
QString toQt(const std::string& text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

// Splits the text at CR, LF and tab, runs the pieces between through shownText, and turns CR, LF
// and CR LF alike into one line feed. For "a\r\nb" the piece "a" ends at index 1, the LF at 2 is
// skipped, and "b" follows, giving "a\nb".
QString messageToQt(std::string_view text) {
  QString out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the end with a made-up line end, which flushes the last piece.
    // The break below keeps that line end out of the result.
    const char c = i < text.size() ? text[i] : '\n';
    if (c != '\r' && c != '\n' && c != '\t') continue;
    out += QString::fromStdString(qv::shownText(text.substr(from, i - from)));
    if (i == text.size()) break;
    if (c == '\t') {
      out += QChar(u'\t');
    } else {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += QChar(u'\n');
    }
    from = i + 1;
  }
  return out;
}

// A code point up to 0xFF keeps its number as a byte. A larger one, such as U+20AC, becomes '?'
// and is noted in `replaced` when the caller passes one.
char narrowChar(char32_t c, Replaced* replaced) {
  if (c <= 0xFF) return static_cast<char>(c);
  if (replaced) replaced->add(c);
  return '?';
}

std::string fromQt(const QString& text, Replaced* replaced, std::size_t room) {
  // Most text is all Latin-1: Qt's own conversion of it is many times faster.
  if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xFF; })) {
    // Nothing is replaced on this path, so `replaced` stays untouched.
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(text.size()));
  // `room` limits what is reported, not what is returned. Each character adds one byte, so
  // out.size() is the index of the current one: with a room of 3, a fourth character that does not
  // fit still becomes '?' but is not reported.
  eachCharacter(text, [&](char32_t c) { out += narrowChar(c, out.size() < room ? replaced : nullptr); });
  return out;
}

// Lets the Qt widget handle the innermost input event itself, at most once. False means there is
// no event, it was already handed over or swallowed, or it belongs to another window.
bool forwardQtInput(HWND hwnd) {
  auto& inputs = qtInputs();
  if (inputs.empty()) return false;
  QtInput& top = inputs.back();
  if (top.forwarded || !top.widget) return false;
  if (hwndFromWidget(top.widget) != hwnd) return false;
  // Marked before delivery, so a nested call during Qt's handling cannot deliver the same event
  // again.
  top.forwarded = true;
  if (auto* t = dynamic_cast<InputTarget*>(top.widget)) t->deliverToQt(top.event);
  return true;
}

// Finds the key press behind the message being handled, whether or not Qt has had it yet; a key
// release gives null. pendingQtKey adds the condition that Qt is still waiting for it.
QKeyEvent* qtKeyBehind(HWND hwnd) {
  auto& inputs = qtInputs();
  if (inputs.empty()) return nullptr;
  QtInput& top = inputs.back();
  if (!top.widget || !top.event || hwndFromWidget(top.widget) != hwnd) return nullptr;
  if (top.event->type() != QEvent::KeyPress) return nullptr;
  return static_cast<QKeyEvent*>(top.event);
}

QKeyEvent* pendingQtKey(HWND hwnd) {
  const auto& inputs = qtInputs();
  return inputs.empty() || inputs.back().forwarded ? nullptr : qtKeyBehind(hwnd);
}

// Marks the event as handed over without delivering it, so a later forwardQtInput does nothing.
void swallowQtInput(HWND hwnd) {
  auto& inputs = qtInputs();
  if (!inputs.empty() && inputs.back().widget && hwndFromWidget(inputs.back().widget) == hwnd)
    inputs.back().forwarded = true;
}

namespace {

// Keeps qtInputs() a stack: input that arrives while a message is being handled goes on top and is
// taken off again, also when an exception passes through. The event pointer is usable only within
// this scope.
struct InputScope {
  InputScope(QWidget* w, QEvent* e) { qtInputs().push_back(QtInput{w, e, false}); }
  ~InputScope() { qtInputs().pop_back(); }
};

}  // namespace

UINT virtualKeyOf(const QKeyEvent* e) {
  int k = e->key();
  // Qt's codes for digits and capital letters are the same numbers as the Win32 virtual keys.
  if ((k >= Qt::Key_0 && k <= Qt::Key_9) || (k >= Qt::Key_A && k <= Qt::Key_Z)) return static_cast<UINT>(k);
  if (k >= Qt::Key_F1 && k <= Qt::Key_F12) return VK_F1 + static_cast<UINT>(k - Qt::Key_F1);
  switch (k) {
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as a key of its own; Win32 knows only Tab with Shift held.
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
      return VK_MENU;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_PageUp:
      return VK_PRIOR;
    case Qt::Key_PageDown:
      return VK_NEXT;
    case Qt::Key_End:
      return VK_END;
    case Qt::Key_Home:
      return VK_HOME;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_Insert:
      return VK_INSERT;
    case Qt::Key_Delete:
      return VK_DELETE;
    default:
      return static_cast<UINT>(e->nativeVirtualKey() & 0xFF);
  }
}

// Bits 0 to 15 hold a repeat count of 1, bits 16 to 23 the scan code, bit 30 says the key was down
// before and bit 31 that it is being released. Releasing scan code 0x1E gives 0xC01E0001.
LPARAM keyData(const QKeyEvent* e, bool up) {
  DWORD v = 1u | ((e->nativeScanCode() & 0xFFu) << 16);
  if (e->isAutoRepeat()) v |= 1u << 30;
  if (up) v |= (1u << 30) | (1u << 31);
  return static_cast<LPARAM>(v);
}

// Characters that become WM_CHAR: what Win32 sends, control
// characters of Ctrl+letter included, but not DEL.
static bool charOf(const QKeyEvent* e, std::string& out) {
  for (QChar c : e->text()) {
    char16_t u = c.unicode();
    if (u == 0x7F || u > 0xFF) continue;
    out.push_back(static_cast<char>(u));
  }
  return !out.empty();
}

static bool isPushButton(const Window& w) {
  const DWORD type = w.style & BS_TYPEMASK;
  return w.kind() == Kind::Button && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
}

// Decides whether a key belongs to the dialog rather than to the focused control. None leaves the
// key to the ordinary path, and Handled means the command has already been sent.
DialogKey dialogKey(HWND hwnd, QKeyEvent* e) {
  Window* w = find(hwnd);
  Window* top = topLevelOf(hwnd);
  if (!w || !top || top->kind() != Kind::Dialog) return DialogKey::None;
  // Shift is not tested, so Shift+Tab still reaches the Backtab case.
  if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return DialogKey::None;
  bool multiEdit = w->kind() == Kind::Edit && (w->style & ES_MULTILINE);
  HWND dialog = top->hwnd;
  switch (e->key()) {
    case Qt::Key_Tab:
      return multiEdit ? DialogKey::None : DialogKey::NextControl;
    case Qt::Key_Backtab:
      return multiEdit ? DialogKey::None : DialogKey::PreviousControl;
    case Qt::Key_Escape: {
      // The button of id IDCANCEL, when the dialog has one, is pressed.
      HWND button = GetDlgItem(dialog, IDCANCEL);
      // The command goes out even when the dialog has no such button; its handle is then null.
      guard([=] {
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(button));
      });
      return DialogKey::Handled;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // A multi-line edit without ES_WANTRETURN gives up Enter, which then presses a button.
      if (multiEdit && (w->style & ES_WANTRETURN)) return DialogKey::None;
      // The focused push button, else the default one, else the one of id
      // IDOK: from a text box, a check box or a combo box alike.
      HWND button = isPushButton(*w) ? w->hwnd : nullptr;
      // Looks through the dialog's direct children and stops at the first default button; it is
      // skipped when a focused push button was already chosen.
      for (auto k = top->children.begin(); !button && k != top->children.end(); ++k) {
        Window* c = find(*k);
        if (c && c->kind() == Kind::Button && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) button = *k;
      }
      if (!button) button = GetDlgItem(dialog, IDOK);
      Window* pressed = find(button);
      // Without any button the command still goes out, with IDOK and a null handle.
      const int id = pressed ? static_cast<int>(pressed->id) : IDOK;
      guard([=] { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button)); });
      return DialogKey::Handled;
    }
    default:
      return DialogKey::None;
  }
}

void tabbedInto(QWidget* widget) {
  HWND h = hwndFromWidget(widget);
  Window* w = find(h);
  if (!w || w->kind() != Kind::Edit) return;
  // The range 0 to -1 selects the whole text.
  guard([h] { SendMessageA(h, EM_SETSEL, 0, -1); });
}

// Turns one Qt key event into WM_KEYDOWN and WM_CHAR messages, or into WM_KEYUP. For the letter
// "a", Qt's handling is held back during WM_KEYDOWN and released for WM_CHAR; an arrow key has no
// characters, so it is free from WM_KEYDOWN on.
void sendKey(HWND hwnd, QWidget* widget, QKeyEvent* e, bool up) {
  e->accept();
  guard([&] {
    if (!find(hwnd)) return;
    InputScope scope(widget, e);
    UINT vk = virtualKeyOf(e);
    bool alt = e->modifiers() & Qt::AltModifier;
    if (up) {
      SendMessageA(hwnd, alt ? WM_SYSKEYUP : WM_KEYUP, vk, keyData(e, true));
      return;
    }
    std::string chars;
    bool hasChars = charOf(e, chars) && !alt;
    qtInputs().back().forwarded = false;
    // With characters to come, Qt's own handling waits for WM_CHAR.
    if (hasChars) qtInputs().back().forwarded = true;
    SendMessageA(hwnd, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, keyData(e, false));
    if (!hasChars) return;
    qtInputs().back().forwarded = false;
    for (char c : chars) {
      // Any message before this one may have destroyed the window.
      if (!find(hwnd)) return;
      // Through unsigned char, the byte 0xE9 arrives as 0xE9 and is not sign-extended.
      SendMessageA(hwnd, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), keyData(e, false));
      qtInputs().back().forwarded = true;  // Qt inserts the whole text once
    }
  });
  e->accept();  // a window's keys never travel on to its parent
}

void sendMouse(HWND hwnd, QWidget* widget, QMouseEvent* e, UINT msg) {
  e->accept();
  guard([&] {
    Window* w = find(hwnd);
    if (!w) return;
    InputScope scope(widget, e);
    QPoint p = e->position().toPoint();
    // An event on the frame is moved into client coordinates: with the client area at (0, 22), a
    // click at (10, 30) on the frame becomes (10, 8).
    if (w->container && w->container != widget) p = widget->mapTo(w->widget, p) - w->container->pos();
    // The bits add up: the left button with Shift held gives 0x0005.
    WPARAM keys = 0;
    if (e->buttons() & Qt::LeftButton) keys |= 0x0001;
    if (e->buttons() & Qt::RightButton) keys |= 0x0002;
    if (e->modifiers() & Qt::ShiftModifier) keys |= 0x0004;
    if (e->modifiers() & Qt::ControlModifier) keys |= 0x0008;
    if (e->buttons() & Qt::MiddleButton) keys |= 0x0010;
    SendMessageA(hwnd, msg, keys, MAKELPARAM(p.x(), p.y()));
  });
  e->accept();
}

// Climbs from the window under the pointer to the first one that accepts files. It stops at the
// top-level window and does not go on to its owner.
HWND dropTarget(HWND hwnd) {
  for (Window* w = find(hwnd); w; w = w->isChild() ? find(w->parent) : nullptr) {
    if (w->exStyle & WS_EX_ACCEPTFILES) return w->hwnd;
    if (!w->isChild()) break;
  }
  return nullptr;
}

static bool hasLocalFiles(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  // One local file among the links is enough; takeDrop leaves the others out.
  for (const QUrl& u : data->urls())
    if (u.isLocalFile()) return true;
  return false;
}

bool acceptDrag(HWND hwnd, QDropEvent* e) {
  if (!hasLocalFiles(e->mimeData()) || !dropTarget(hwnd)) return false;
  e->acceptProposedAction();
  return true;
}

bool takeDrop(HWND hwnd, QWidget* surface, QDropEvent* e) {
  if (!hasLocalFiles(e->mimeData())) return false;
  HWND target = dropTarget(hwnd);
  Window* t = find(target);
  if (!t || !t->container) return false;
  DropData data;
  for (const QUrl& u : e->mimeData()->urls()) {
    if (!u.isLocalFile()) continue;
    QByteArray name = QFile::encodeName(u.toLocalFile());
    data.files.emplace_back(name.constData(), static_cast<std::size_t>(name.size()));
  }
  // The target may be an ancestor of the widget that got the drop, so the point travels by way of
  // screen coordinates.
  QPoint global = surface->mapToGlobal(e->position().toPoint());
  QPoint local = t->container->mapFromGlobal(global);
  data.pt = POINT{local.x(), local.y()};
  QSize c = clientSize(*t);
  // The right and lower edges are outside: in a client area 400 wide, x 399 is inside and x 400 is
  // not.
  data.inClient = local.x() >= 0 && local.y() >= 0 && local.x() < c.width() && local.y() < c.height();
  HDROP drop = makeDrop(std::move(data));
  e->acceptProposedAction();
  // Posted rather than sent, so the drop is answered before the window procedure works on the
  // files.
  PostMessageA(target, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
  return true;
}

}  // namespace qv::ui::detail
