// Window classes, window handles, the message road (SendMessage,
// DefWindowProc, CallWindowProc, subclassing), creation and destruction.
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "qv/kobject.h"

namespace qv::ui::detail {

namespace {

// The rich edit control lives in this library: a program that loads
// "riched20.dll" before making one gets this library.
struct RichEditLibrary {
  // As the constructor of a static object this runs when the library is loaded, before the program
  // can ask for the name.
  RichEditLibrary() { qv::kobj::registerSystemLibrary("riched20", "libqv_user32.so"); }
} richEditLibrary;

// This handle has no window record, so find() gives null for it. Functions that accept the desktop
// have to test for it themselves.
const HWND kDesktop = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1001C));

void addBuiltin(const char* name, WNDPROC proc, Kind kind, int wndExtra = 0) {
  auto c = std::make_shared<ClassInfo>();
  c->name = name;
  c->proc = proc;
  c->kind = kind;
  c->builtin = true;
  c->wndExtra = wndExtra;
  c->style = CS_DBLCLKS | CS_GLOBALCLASS;
  // Keyed by the lowered name, so lookups ignore case, while `name` keeps the spelling given.
  state().classes[lowerKey(name)] = c;
}

// Must run before a program's class enters the table, since a later run would overwrite a class
// that shares a built-in name. That is why RegisterClassExA calls it first.
void ensureBuiltins() {
  State& s = state();
  if (s.builtinsReady) return;
  s.builtinsReady = true;
  addBuiltin("Edit", editProc, Kind::Edit);
  addBuiltin("Static", staticProc, Kind::Static);
  addBuiltin(STATUSCLASSNAMEA, statusProc, Kind::StatusBar);
  // Room for three pointer-sized slots: with 8-byte slots that is 24 bytes, at offsets 0, 8 and
  // 16.
  addBuiltin("#32770", dialogProc, Kind::Dialog, 3 * static_cast<int>(sizeof(LONG_PTR)));
  addBuiltin(RICHEDIT_CLASSA, editProc, Kind::Edit);
  addBuiltin("Button", buttonProc, Kind::Button);
  addBuiltin("ComboBox", comboProc, Kind::Combo);
  addBuiltin(DATETIMEPICK_CLASSA, dateTimeProc, Kind::DateTime);
}

std::shared_ptr<ClassInfo> findClass(LPCSTR name) {
  ensureBuiltins();
  State& s = state();
  if (!name) return nullptr;
  // Such a value is an atom, not a pointer, and must not be read as a string; hence the test
  // before lowerKey.
  if (IS_INTRESOURCE(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& [k, c] : s.classes)
      if (c->atom == atom) return c;
    return nullptr;
  }
  auto it = s.classes.find(lowerKey(name));
  return it == s.classes.end() ? nullptr : it->second;
}

// Pre-order (parent first) list of a window and its descendants.
void collectTree(HWND hwnd, std::vector<HWND>& out) {
  Window* w = find(hwnd);
  if (!w) return;
  // Since each parent is listed before its children, reading the list backwards gives children
  // first. DestroyWindow uses both directions.
  out.push_back(hwnd);
  std::vector<HWND> kids = w->children;
  for (HWND k : kids) collectTree(k, out);
}

}  // namespace

// A record marked destroyed counts as gone even while it is still in the map. The pointer does not
// keep the record alive, so look the window up again after sending a message.
Window* find(HWND hwnd) {
  auto& m = state().windows;
  auto it = m.find(hwnd);
  if (it == m.end() || it->second->destroyed) return nullptr;
  return it->second.get();
}

// Like find, but the result keeps the record alive, for code that goes on using it while a window
// procedure may destroy the window.
WindowPtr findShared(HWND hwnd) {
  auto& m = state().windows;
  auto it = m.find(hwnd);
  if (it == m.end() || it->second->destroyed) return nullptr;
  return it->second;
}

Window* findOrFail(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Follows parents only while the window is a child, so it does not climb from a top-level window
// to its owner. A broken chain gives null.
Window* topLevelOf(HWND hwnd) {
  Window* w = find(hwnd);
  while (w && w->isChild()) w = find(w->parent);
  return w;
}

// `size` counts the closing NUL. With "hello" and a size of 4, three characters and the NUL are
// written and 3 is returned.
LRESULT copyText(const std::string& text, WPARAM size, LPARAM buffer) {
  char* out = reinterpret_cast<char*>(buffer);
  if (!out || size == 0) return 0;
  std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size) - 1);
  // A NUL inside the text ends it, as the reader expects a C string.
  const void* nul = std::memchr(text.data(), 0, n);
  if (nul) n = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

void notifyParent(HWND hwnd, WORD code) {
  Window* w = find(hwnd);
  // For a top-level window `parent` is its owner, which gets no such notice; hence the isChild
  // test.
  if (!w || !w->isChild() || !w->parent) return;
  HWND parent = w->parent;
  WORD id = static_cast<WORD>(w->id);
  SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(hwnd));
}

QRect screenRect() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

// Unlike screenRect, this leaves out space the desktop keeps for panels and task bars.
QRect workArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// A 640x480 top-level window with a menu bar of 22 has a client area of 640x458. The sizes stop at
// zero when the menu bar is taller than the window.
QSize clientSize(const Window& w) {
  if (!w.isChild() && w.sizeState == SIZE_MINIMIZED) return QSize(0, 0);
  int width = w.rect.width();
  int height = w.rect.height();
  if (!w.isChild()) height -= menuBarHeight(w);
  return QSize(std::max(0, width), std::max(0, height));
}

// A child adds its position to its parent's client origin, up to the top-level window. With a
// frame corner at (100, 100), a border of (4, 30) and a menu bar of 22, the client area starts at
// (104, 152), and a child at (10, 10) in it starts at (114, 162).
QPoint clientOriginOnScreen(const Window& w) {
  if (!w.isChild()) {
    // Inside the window manager's frame, once it has one.
    QPoint frame = w.widget ? w.widget->geometry().topLeft() - w.widget->frameGeometry().topLeft() : QPoint();
    return w.rect.topLeft() + frame + QPoint(0, menuBarHeight(w));
  }
  QPoint origin = w.rect.topLeft();
  if (Window* p = find(w.parent)) origin += clientOriginOnScreen(*p);
  return origin;
}

// Sends WM_SIZE and WM_MOVE only for what differs from the values last sent; `force` sends WM_SIZE
// regardless. A child's origin is relative to its parent, a top-level window's is on the screen.
void notifyGeometry(HWND hwnd, bool force) {
  Window* w = find(hwnd);
  if (!w) return;
  QSize c = clientSize(*w);
  QPoint origin = w->isChild() ? w->rect.topLeft() : clientOriginOnScreen(*w);
  bool moved = origin != w->sentClientOrigin;
  bool sized = force || c.width() != w->sentClientW || c.height() != w->sentClientH;
  // Stored before sending, so a window procedure that causes a nested call does not get the same
  // values twice.
  w->sentClientOrigin = origin;
  w->sentClientW = c.width();
  w->sentClientH = c.height();
  int sizeState = w->sizeState;
  if (sized) {
    SendMessageA(hwnd, WM_SIZE, static_cast<WPARAM>(sizeState), MAKELPARAM(c.width(), c.height()));
  }
  // WM_SIZE may have destroyed the window, so it is looked up again and `w` is not used any more.
  if (moved && find(hwnd)) {
    SendMessageA(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x(), origin.y()));
  }
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

extern "C" {

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* wc) {
  ensureBuiltins();
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXA) || !wc->lpszClassName || !wc->lpfnWndProc ||
      (!IS_INTRESOURCE(wc->lpszClassName) && wc->lpszClassName[0] == '\0') || IS_INTRESOURCE(wc->lpszClassName) ||
      wc->cbClsExtra < 0 || wc->cbWndExtra < 0 || wc->cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  std::string key = lowerKey(wc->lpszClassName);
  auto it = s.classes.find(key);
  // A second class of the same name is refused only when the first came from the program. Windows
  // already made from a hidden built-in class keep it through their own shared pointer.
  if (it != s.classes.end() && !it->second->builtin) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<ClassInfo>();
  c->name = wc->lpszClassName;
  c->atom = s.nextAtom++;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->clsExtra = wc->cbClsExtra;
  c->wndExtra = wc->cbWndExtra;
  c->instance = wc->hInstance;
  c->icon = wc->hIcon;
  c->iconSm = wc->hIconSm;
  c->cursor = wc->hCursor;
  c->background = wc->hbrBackground;
  // Only a menu given by name is kept; a resource number is dropped.
  if (wc->lpszMenuName && !IS_INTRESOURCE(wc->lpszMenuName)) c->menuName = wc->lpszMenuName;
  s.classes[key] = c;  // an application class hides a built-in one of that name
  return c->atom;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The zeroed structure leaves the small icon null, the one handle that the older structure does
  // not carry.
  WNDCLASSEXA ex{};
  ex.cbSize = sizeof(ex);
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.cbClsExtra = wc->cbClsExtra;
  ex.cbWndExtra = wc->cbWndExtra;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassExA(&ex);
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance) {
  auto c = findClass(className);
  if (!c || c->builtin) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  State& s = state();
  // Any live window of the class blocks its removal; one already marked destroyed does not.
  for (auto& [h, w] : s.windows) {
    if (!w->destroyed && w->cls == c) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  }
  // Searched by record rather than by key, since the caller may have named the class by its atom.
  for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
    if (it->second == c) {
      s.classes.erase(it);
      break;
    }
  }
  return TRUE;
}

BOOL WINAPI GetClassInfoExA(HINSTANCE instance, LPCSTR className, LPWNDCLASSEXA wc) {
  auto c = findClass(className);
  if (!c || !wc) {
    SetLastError(c ? ERROR_INVALID_PARAMETER : ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  wc->cbSize = sizeof(WNDCLASSEXA);
  wc->style = c->style;
  wc->lpfnWndProc = c->proc;
  wc->cbClsExtra = c->clsExtra;
  wc->cbWndExtra = c->wndExtra;
  wc->hInstance = c->instance;
  wc->hIcon = c->icon;
  wc->hCursor = c->cursor;
  wc->hbrBackground = c->background;
  wc->lpszMenuName = nullptr;
  // Points into the class record, so the caller must not use it after the class is gone.
  wc->lpszClassName = c->name.c_str();
  wc->hIconSm = c->iconSm;
  // A class without an atom still has to answer with something other than zero, which would mean
  // failure.
  return c->atom ? c->atom : TRUE;
}

int WINAPI GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
  Window* w = findOrFail(hwnd);
  if (!w || !buffer || size <= 0) return 0;
  // Gives the spelling used at registration, not the lowered key, cut to fit the buffer.
  return static_cast<int>(copyText(w->cls->name, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

// Builds the record, enters it in the tables, makes the Qt widget and then sends WM_NCCREATE,
// WM_CREATE and WM_SIZE. Each message may destroy the window or refuse it, so the handle is looked
// up again after each step.
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  ensureInit();
  auto cls = findClass(className);
  if (!cls) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // The desktop as parent means no parent. A WS_CHILD window asked for on it therefore fails
  // below.
  if (parent == kDesktop) parent = nullptr;
  Window* parentWindow = nullptr;
  if (parent) {
    parentWindow = find(parent);
    if (!parentWindow) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  if ((style & WS_CHILD) && !parentWindow) {
    SetLastError(ERROR_TLW_WITH_WSCHILD);
    return nullptr;
  }
  // For a child window `menu` carries the control id, so only a top-level window's value is
  // checked as a menu handle.
  if (!(style & WS_CHILD) && menu && !findMenu(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }

  State& s = state();
  auto win = std::make_shared<Window>();
  win->hwnd = reinterpret_cast<HWND>(s.nextWindow);
  s.nextWindow += 0x10;
  win->cls = cls;
  win->proc = cls->proc;
  win->style = style;
  win->exStyle = exStyle;
  win->instance = instance;
  win->extra.assign(static_cast<std::size_t>(cls->wndExtra), 0);
  // A window that is neither child nor pop-up is an overlapped one and gets a caption whether or
  // not it was asked for.
  if (!(style & (WS_CHILD | WS_POPUP))) win->style |= WS_CLIPSIBLINGS | WS_CAPTION;
  if (style & WS_CHILD) {
    win->parent = parent;
    win->id = static_cast<LONG_PTR>(reinterpret_cast<std::uintptr_t>(menu));
  } else {
    win->parent = parent;  // the owner
  }
  if (cls->kind == Kind::Edit) {
    win->edit = std::make_unique<EditState>();
    if (!(style & ES_MULTILINE)) win->edit->limit = 30000;
  }
  if (cls->kind == Kind::StatusBar) win->status = std::make_unique<StatusState>();
  if (cls->kind == Kind::Button) win->button = std::make_unique<ButtonState>();
  if (cls->kind == Kind::Combo) win->combo = std::make_unique<ComboState>();
  if (cls->kind == Kind::DateTime) {
    win->dateTime = std::make_unique<DateTimeState>();
    GetLocalTime(&win->dateTime->time);
  }
  // Comes after the general edit setup, so the rich edit limit also replaces the 30000 of a
  // single-line control.
  if (cls->kind == Kind::Edit && lowerKey(className) == lowerKey(RICHEDIT_CLASSA)) win->edit->limit = 32767;

  // CW_USEDEFAULT: a cascade spot and a size of the work area for top-level
  // windows, zero for child windows.
  QRect area = workArea();
  // `x` alone decides for the position and `width` alone for the size; `y` and `height` are then
  // ignored. In a work area of 1920x1040 at (0, 0), a top-level window lands at (26, 26) with
  // 1440x780.
  bool defaultPos = x == CW_USEDEFAULT;
  bool defaultSize = width == CW_USEDEFAULT;
  if (style & WS_CHILD) {
    if (defaultPos) x = y = 0;
    if (defaultSize) width = height = 0;
  } else {
    if (defaultPos) {
      x = area.x() + 26;
      y = area.y() + 26;
    }
    if (defaultSize) {
      width = area.width() * 3 / 4;
      height = area.height() * 3 / 4;
    }
  }
  win->rect = QRect(x, y, std::max(0, width), std::max(0, height));
  win->normalRect = win->rect;
  if (style & WS_MINIMIZE) win->sizeState = SIZE_MINIMIZED;
  // When both style bits are set, maximized wins because it is tested last.
  if (style & WS_MAXIMIZE) win->sizeState = SIZE_MAXIMIZED;

  HWND hwnd = win->hwnd;
  // The window must be in the map before the first message, since SendMessageA finds its procedure
  // there.
  s.windows[hwnd] = win;
  if (parentWindow && (style & WS_CHILD)) parentWindow->children.push_back(hwnd);

  // Drops the half-made window without telling anyone: used when creation
  // fails or a window procedure throws while it is being created.
  auto discard = [hwnd]() {
    State& st = state();
    // Looked up afresh: the window procedure may already have destroyed the window, and then there
    // is nothing left to do.
    auto it = st.windows.find(hwnd);
    if (it == st.windows.end()) return;
    WindowPtr w = it->second;
    if (Window* p = find(w->parent)) {
      auto& kids = p->children;
      kids.erase(std::remove(kids.begin(), kids.end(), hwnd), kids.end());
    }
    // Marked first, so anything that hiding the widget sets off no longer finds the window.
    w->destroyed = true;
    destroyWidget(*w);
    st.windows.erase(it);
    if (st.focus == hwnd) st.focus = nullptr;
  };

  try {
    // A child goes into the parent's container, not its frame, and so sits below the menu bar.
    createWidget(*win, parentWindow && (style & WS_CHILD) ? parentWindow->container.data() : nullptr);
    if (cls->kind == Kind::StatusBar) statusRefresh(*win);
    if (!(style & WS_CHILD) && menu) {
      win->menu = menu;
      findMenu(menu)->window = hwnd;
      // Attached before applyGeometry, so that the bar's height counts when the client area is
      // placed.
      attachMenuBar(*win);
    }
    applyGeometry(*win);

    // Position and size are the final ones, with the defaults worked out, while the style is the
    // one the caller passed.
    CREATESTRUCTA cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cy = win->rect.height();
    cs.cx = win->rect.width();
    cs.y = win->rect.y();
    cs.x = win->rect.x();
    cs.style = static_cast<LONG>(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;

    if (!SendMessageA(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
      // A zero answer refuses the window. At this stage it gets WM_NCDESTROY but no WM_DESTROY,
      // unless its procedure has already ended it.
      if (find(hwnd)) {
        SendMessageA(hwnd, WM_NCDESTROY, 0, 0);
        discard();
      }
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    if (!find(hwnd)) return nullptr;
    win->created = true;
    if (SendMessageA(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
      // From WM_CREATE on, a refusal goes through the full destruction, children made so far
      // included. The error code is set afterwards because DestroyWindow may set its own.
      DestroyWindow(hwnd);
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    if (!find(hwnd)) return nullptr;
    // Forced, so that each new window gets a first WM_SIZE, even one of size zero.
    notifyGeometry(hwnd, true);
    if (!find(hwnd)) return nullptr;
    if (style & WS_VISIBLE) {
      // The window counts as hidden until ShowWindow makes the change.
      win->style &= ~WS_VISIBLE;
      ShowWindow(hwnd, win->sizeState == SIZE_MAXIMIZED ? SW_SHOWMAXIMIZED : SW_SHOW);
    }
  } catch (...) {
    discard();
    throw;
  }
  return find(hwnd) ? hwnd : nullptr;
}

// Ends the owned windows, then sends the farewell messages while all records can still be found,
// and only then removes records, widget and posted messages. Exceptions on the way are held back
// until the clean-up is complete.
BOOL WINAPI DestroyWindow(HWND hwnd) {
  WindowPtr root = findShared(hwnd);
  if (!root) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A nested call, say from the window's own WM_DESTROY, succeeds at once and does not start a
  // second round.
  if (root->destroying) return TRUE;
  State& s = state();
  std::vector<HWND> tree;
  collectTree(hwnd, tree);
  // These shared pointers hold the records until the end, also after they have left the map.
  std::vector<WindowPtr> keep;
  for (HWND h : tree) {
    WindowPtr w = findShared(h);
    if (w) {
      w->destroying = true;
      keep.push_back(w);
    }
  }
  // Windows owned by this one go first, as the system does.
  std::vector<HWND> owned;
  // Handles are collected first, because destroying a window erases it from the map being walked.
  for (auto& [h, w] : s.windows)
    if (!w->destroyed && !w->destroying && !w->isChild() && w->parent == hwnd) owned.push_back(h);

  std::exception_ptr first;
  auto call = [&](HWND h, UINT msg) {
    try {
      SendMessageA(h, msg, 0, 0);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // The system dialogs it owns end too, as cancelled: they live on their
  // callers' stacks and must not be deleted with the window's widget.
  if (!root->isChild() && root->widget) {
    for (QDialog* dialog : root->widget->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
      // The flags are passed again because setParent would otherwise reset them.
      dialog->setParent(nullptr, dialog->windowFlags());
      dialog->reject();
    }
  }
  for (HWND h : owned) {
    try {
      DestroyWindow(h);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (root->widget && root->style & WS_VISIBLE) {
    root->style &= ~WS_VISIBLE;
    root->widget->hide();
  }
  // The focus is dropped if it lies anywhere in the tree, so no dead handle stays behind in the
  // shared state.
  if (s.focus && std::find(tree.begin(), tree.end(), s.focus) != tree.end()) s.focus = nullptr;
  if (s.active == hwnd) s.active = nullptr;
  // WM_DESTROY goes parent first, WM_NCDESTROY children first.
  for (HWND h : tree) call(h, WM_DESTROY);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) call(*it, WM_NCDESTROY);

  // Only the root has to leave its parent's list; the lists below it end with their records.
  if (Window* p = find(root->parent); p && root->isChild()) {
    auto& kids = p->children;
    kids.erase(std::remove(kids.begin(), kids.end(), hwnd), kids.end());
  }
  if (!root->isChild() && root->menu && findMenu(root->menu)) {
    HMENU m = root->menu;
    // The window lets go of the menu and its bar before the menu is destroyed, so the record never
    // holds a dead menu handle.
    root->menu = nullptr;
    detachMenuBar(*root);
    DestroyMenu(m);
  }
  // Backwards again: children leave the map before their parents, and the root comes last.
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
    WindowPtr& w = *it;
    w->destroyed = true;
    w->props.clear();
    if (w->kind() == Kind::Dialog && !w->dialogEnded) {
      w->dialogEnded = true;  // a modal run must not wait for a dead window
      qv::ui::wakeLoops();
    }
    if (w == root) destroyWidget(*w);  // Qt deletes the children with it
    s.windows.erase(w->hwnd);
  }
  // Posted messages for the dead windows are dropped.
  s.queue.erase(
      std::remove_if(s.queue.begin(), s.queue.end(),
                     [&](const MSG& m) { return m.hwnd && std::find(tree.begin(), tree.end(), m.hwnd) != tree.end(); }),
      s.queue.end());
  if (first) std::rethrow_exception(first);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hwnd) { return hwnd == kDesktop || find(hwnd) != nullptr; }

// Visible means that the window and each parent up to the top level have the style bit. An owner's
// state does not count.
BOOL WINAPI IsWindowVisible(HWND hwnd) {
  Window* w = find(hwnd);
  if (hwnd == kDesktop) return TRUE;
  while (w) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!w->isChild()) return TRUE;
    w = find(w->parent);
  }
  return FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hwnd) {
  Window* w = find(hwnd);
  // Only the window's own bit counts; a disabled parent does not make its children answer as
  // disabled.
  return w && !(w->style & WS_DISABLED);
}

// True at any depth, but a window is not its own child, and an owner is not a parent.
BOOL WINAPI IsChild(HWND parent, HWND hwnd) {
  Window* w = find(hwnd);
  while (w && w->isChild()) {
    if (w->parent == parent) return TRUE;
    w = find(w->parent);
  }
  return FALSE;
}

HWND WINAPI GetParent(HWND hwnd) {
  Window* w = findOrFail(hwnd);
  if (!w) return nullptr;
  // A pop-up window answers with its owner; an overlapped one has neither.
  if (w->isChild() || (w->style & WS_POPUP)) return w->parent;
  return nullptr;
}

HWND WINAPI GetDesktopWindow(void) { return kDesktop; }

// Looks at direct children only. When ids repeat, the one created first wins, as children are
// listed in order of creation.
HWND WINAPI GetDlgItem(HWND dialog, int id) {
  Window* w = findOrFail(dialog);
  if (!w) return nullptr;
  for (HWND k : w->children) {
    Window* c = find(k);
    if (c && static_cast<int>(c->id) == id) return k;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hwnd) {
  Window* w = findOrFail(hwnd);
  if (!w || !w->isChild()) return 0;
  return static_cast<int>(w->id);
}

// Lets a replacement procedure pass a message on to the one it replaced, which SetWindowLongPtrA
// returned.
LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!proc) return 0;
  return proc(hwnd, msg, wParam, lParam);
}

// Calls the window procedure directly and returns its answer. The procedure is read from the
// record for each message, so a replaced one takes effect with the next message.
LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowPtr w = findShared(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Nothing but the creation messages reaches a window before WM_NCCREATE
  // has been answered, and nothing after WM_NCDESTROY.
  WNDPROC proc = w->proc;
  if (!proc) return 0;
  return proc(hwnd, msg, wParam, lParam);  // `w` keeps the record alive
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hwnd, int index) {
  Window* w = findOrFail(hwnd);
  if (!w) return 0;
  if (index >= 0) {
    // The index is a byte offset and the whole slot must fit: with 24 extra bytes and 8-byte
    // slots, 16 is the last valid index.
    if (static_cast<std::size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG_PTR v;
    // Copied byte by byte, since the offset need not be aligned for a pointer-sized value.
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_USERDATA:
      return w->userData;
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      // Through LONG, a style with the top bit set comes back negative, the same number
      // GetWindowLongA gives.
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent);
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  Window* w = findOrFail(hwnd);
  if (!w) return 0;
  LONG_PTR old = 0;
  if (index >= 0) {
    if (static_cast<std::size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    SetLastError(0);
    return old;
  }
  // The old value may be zero, which is also the failure answer. Clearing the error lets the
  // caller tell the two apart.
  SetLastError(0);
  switch (index) {
    case GWLP_WNDPROC:
      if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = reinterpret_cast<LONG_PTR>(w->proc);
      // This is how a window is subclassed; the caller has to keep the old procedure to pass
      // messages on.
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWL_STYLE: {
      old = static_cast<LONG>(w->style);
      // Visibility changes only through ShowWindow, as on Win32.
      DWORD keep = w->style & (WS_VISIBLE | WS_CHILD);
      // WS_CHILD is kept as well, since it decides whether `parent` is read as a parent or as an
      // owner.
      w->style = (static_cast<DWORD>(value) & ~(WS_VISIBLE | WS_CHILD)) | keep;
      return old;
    }
    case GWL_EXSTYLE:
      old = static_cast<LONG>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      return old;
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG WINAPI GetWindowLongA(HWND hwnd, int index) {
  // Pointer-sized slots do not fit a LONG on this platform.
  if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  // User data wider than 32 bits loses its upper half here.
  return static_cast<LONG>(GetWindowLongPtrA(hwnd, index));
}

LONG WINAPI SetWindowLongA(HWND hwnd, int index, LONG value) {
  if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  Window* w = findOrFail(hwnd);
  if (!w) return 0;
  if (index >= 0) {
    // Only four bytes are needed here, so with 24 extra bytes index 20 is valid, though the
    // pointer-sized call refuses it.
    if (static_cast<std::size_t>(index) + sizeof(LONG) > w->extra.size()) {
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG old;
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
  }
  return static_cast<LONG>(SetWindowLongPtrA(hwnd, index, value));
}

BOOL WINAPI SetPropA(HWND hwnd, LPCSTR name, HANDLE data) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  if (!name || (!IS_INTRESOURCE(name) && name[0] == '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Names ignore case, and a second value under the same name replaces the first.
  w->props[lowerKey(name)] = data;
  return TRUE;
}

HANDLE WINAPI GetPropA(HWND hwnd, LPCSTR name) {
  Window* w = find(hwnd);
  if (!w || !name) return nullptr;
  auto it = w->props.find(lowerKey(name));
  return it == w->props.end() ? nullptr : it->second;
}

// Gives the stored handle back to the caller. The window only remembers it: when the window is
// destroyed, its properties are dropped without freeing what they refer to.
HANDLE WINAPI RemovePropA(HWND hwnd, LPCSTR name) {
  Window* w = find(hwnd);
  if (!w || !name) return nullptr;
  auto it = w->props.find(lowerKey(name));
  if (it == w->props.end()) return nullptr;
  HANDLE h = it->second;
  w->props.erase(it);
  return h;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
  // Only the null name, which stands for the program itself, gets an answer. Any named module is
  // reported as not found, whether or not it is loaded.
  if (!moduleName) return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x400000));
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // extern "C"
