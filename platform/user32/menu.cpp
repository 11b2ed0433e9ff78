// Menus: the Win32 item list is the truth, Qt menus and actions show it.
// A check mark changes only through CheckMenuItem, never by a click.
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <memory>

#include "internal.h"

namespace qv::ui::detail {

namespace {

// Makes an empty menu and files it under a handle counted up in steps of 0x10: 0x20000 first, then
// 0x20010. This code never hands out a handle twice, so a stale one finds nothing rather than some
// newer menu. `owner` becomes the parent of the item actions, which therefore go when the Menu
// does.
HMENU newMenu(bool popup) {
  ensureInit();
  State& s = state();
  auto m = std::make_unique<Menu>();
  m->handle = reinterpret_cast<HMENU>(s.nextMenu);
  s.nextMenu += 0x10;
  m->popup = popup;
  m->owner = std::make_unique<QObject>();
  HMENU h = m->handle;
  s.menus[h] = std::move(m);
  return h;
}

// The window whose menu bar `menu` belongs to, through its parents.
HWND ownerWindow(HMENU menu) {
  // The bound of 64 steps ends the walk even if the parent links form a ring.
  for (int depth = 0; depth < 64; ++depth) {
    Menu* m = findMenu(menu);
    if (!m) return nullptr;
    if (m->window) return m->window;
    menu = m->parentMenu;
  }
  return nullptr;
}

void showItems(HMENU menu);

// The Qt menu of a popup, made at the first call, which comes when the popup is hung in another
// menu. It has no Qt parent, so destroyMenuTree must delete it. The callback keeps the handle, not
// the Menu pointer, and looks it up anew each time.
QMenu* qmenuOf(HMENU menu) {
  Menu* m = findMenu(menu);
  if (!m) return nullptr;
  if (!m->qmenu) {
    auto* qm = new QMenu();
    m->qmenu = qm;
    QObject::connect(qm, &QMenu::aboutToShow, qm, [menu]() {
      guard([menu] {
        Menu* mm = findMenu(menu);
        if (!mm) return;
        HWND owner = ownerWindow(menu);
        int pos = 0;
        if (Menu* parent = findMenu(mm->parentMenu)) {
          for (std::size_t i = 0; i < parent->items.size(); ++i)
            if (parent->items[i].sub == menu) pos = static_cast<int>(i);
        }
        // Sent, not posted: the program can check, grey or change items before Qt shows the popup.
        // `pos` is the popup's index in its parent menu, 0 when it hangs in none.
        if (owner) SendMessageA(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(pos, FALSE));
      });
    });
    // `qmenu` is set by now, so this fills the new Qt menu with the items inserted earlier.
    showItems(menu);
  }
  return m->qmenu.data();
}

void itemClicked(HMENU menu, UINT_PTR id, QAction* action) {
  Menu* m = findMenu(menu);
  if (!m) return;
  // Qt toggled a checkable action on its own: put back what we hold.
  for (MenuItem& item : m->items) {
    // For a checked item the click has just turned Qt's mark off while `flags` still holds
    // MF_CHECKED, so the mark is set again here.
    if (item.action == action) {
      action->setCheckable((item.flags & MF_CHECKED) != 0);
      action->setChecked((item.flags & MF_CHECKED) != 0);
      break;
    }
  }
  guard([=] {
    HWND owner = ownerWindow(menu);
    // Posted, so the program's handler runs from the message queue and not inside Qt's click
    // handling, where it could delete this very action. WM_COMMAND carries the low 16 bits of the
    // id: 0x12345 arrives as 0x2345.
    if (owner) PostMessageA(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
  });
}

QString menuText(const std::string& text) {
  // "Text\tCtrl+O": Qt shows the part after the tab as the shortcut column.
  return toQt(text);
}

// Gives `item` its Qt action. insertItem calls this before the item is in the list, so the click
// handler captures the handle and the id and no pointer to the item, which is moved afterwards. A
// popup's action is the one its QMenu owns; the others belong to the menu's `owner`. That
// difference decides who may delete them in removeItem.
void makeAction(HMENU menu, MenuItem& item) {
  if (item.flags & MF_POPUP) {
    QMenu* sub = qmenuOf(item.sub);
    if (!sub) return;
    sub->setTitle(menuText(item.text));
    item.action = sub->menuAction();
  } else {
    Menu* m = findMenu(menu);
    auto* a = new QAction(m->owner.get());
    if (item.flags & MF_SEPARATOR) {
      a->setSeparator(true);
    } else {
      a->setText(menuText(item.text));
      UINT_PTR id = item.id;
      QObject::connect(a, &QAction::triggered, a, [menu, id, a]() { itemClicked(menu, id, a); });
    }
    item.action = a;
  }
  QAction* a = item.action.data();
  if (!a) return;
  // Only a checked item is checkable in Qt: an unchecked one shows no box.
  a->setCheckable((item.flags & MF_CHECKED) != 0);
  // Comes after setCheckable, since Qt lets only a checkable action be checked.
  a->setChecked((item.flags & MF_CHECKED) != 0);
  a->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
}

// Rebuilds what Qt shows from the item list, in the popup's QMenu and in the bar of the window the
// menu is attached to, whichever exist. Clearing them doesn't delete the actions, because neither
// the QMenu nor the bar owns them. Call it after each change to the list of items.
void showItems(HMENU menu) {
  Menu* m = findMenu(menu);
  if (!m) return;
  QList<QAction*> actions;
  for (MenuItem& item : m->items)
    if (item.action) actions.push_back(item.action.data());
  if (m->qmenu) {
    m->qmenu->clear();
    m->qmenu->addActions(actions);
  }
  if (Window* w = find(m->window); w && w->menuBar) {
    w->menuBar->clear();
    w->menuBar->addActions(actions);
  }
}

// Finds an item by index in `menu` alone, or by command id in `menu` and then depth first in its
// popups, so an id used twice yields the one nearest the front of that order. By id, popups and
// separators are never found. `holder` gets the menu the item really lies in. The pointer goes
// into a vector: it is void once that menu's items change.
MenuItem* findItem(HMENU menu, UINT item, UINT flags, HMENU* holder) {
  Menu* m = findMenu(menu);
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return nullptr;
    if (holder) *holder = menu;
    return &m->items[item];
  }
  for (MenuItem& it : m->items) {
    if (!(it.flags & MF_POPUP) && !(it.flags & MF_SEPARATOR) && it.id == item) {
      if (holder) *holder = menu;
      return &it;
    }
  }
  for (MenuItem& it : m->items) {
    if (it.flags & MF_POPUP) {
      if (MenuItem* found = findItem(it.sub, item, flags, holder)) return found;
    }
  }
  return nullptr;
}

void setChecked(MenuItem& item, bool on) {
  if (on)
    item.flags |= MF_CHECKED;
  else
    item.flags &= ~static_cast<UINT>(MF_CHECKED);
  // Setting the mark from code doesn't emit `triggered`, so no WM_COMMAND results.
  if (QAction* a = item.action.data()) {
    a->setCheckable(on);
    a->setChecked(on);
  }
}

// Puts a new item before index `position`; a negative index or one past the end appends. For a
// popup, `idNewItem` is the handle of the menu to hang in. Handles are checked before anything
// changes, so a failed call leaves both menus as they were.
bool insertItem(HMENU menu, int position, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  Menu* m = findMenu(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return false;
  }
  MenuItem item;
  // These bits say where the item goes, not what it is; kept, they would show up in GetMenuState.
  item.flags = flags & ~static_cast<UINT>(MF_BYPOSITION | MF_APPEND | MF_INSERT);
  if (flags & MF_POPUP) {
    HMENU sub = reinterpret_cast<HMENU>(idNewItem);
    Menu* sm = findMenu(sub);
    // A menu hung in itself would make the walks down through the popups endless.
    if (!sm || sub == menu) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return false;
    }
    sm->parentMenu = menu;
    item.sub = sub;
    item.id = idNewItem;
  } else {
    item.id = idNewItem;
  }
  if (!(flags & MF_SEPARATOR) && text && !(flags & MF_OWNERDRAW)) item.text = text;
  makeAction(menu, item);
  if (position < 0 || static_cast<std::size_t>(position) >= m->items.size())
    m->items.push_back(std::move(item));
  else
    m->items.insert(m->items.begin() + position, std::move(item));
  showItems(menu);
  return true;
}

}  // namespace

// Null for an unknown handle and for the null handle, which callers rely on when they pass a
// `parentMenu` or `sub` that may be unset. The Menu stays at its address while the map grows, as
// the map holds only a pointer to it.
Menu* findMenu(HMENU menu) {
  auto& m = state().menus;
  auto it = m.find(menu);
  return it == m.end() ? nullptr : it->second.get();
}

// Worked out from the font and not asked of a bar, so it is known before one exists: a font 17
// pixels high gives 25.
int standardMenuHeight() {
  QFontMetrics fm(QApplication::font("QMenuBar"));
  return fm.height() + 8;
}

int menuBarHeight(const Window& w) {
  if (w.isChild() || !w.menu || !findMenu(w.menu)) return 0;
  return standardMenuHeight();
}

namespace {

// The letter a menu title marks with '&' ("&&" is a plain '&'); 0 for none.
QChar mnemonicOf(const QString& text) {
  // Stopping one short of the end makes a lone '&' at the end mark nothing. In "A&&B&c" the pair
  // is skipped as a whole and the result is 'C'.
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] == u'&') {
      ++i;
      continue;
    }
    return text[i + 1].toUpper();
  }
  return QChar();
}

// Alt and a letter open the bar's menu whose title marks it; when several
// titles mark it, each press moves to the next of them, as on Win32 (Qt
// alone would keep opening one).
class MnemonicCycler : public QObject {
 public:
  // The filter sits on the application because the keys go to whichever widget has the focus, an
  // open popup included. As a child of the bar it goes when the bar does.
  explicit MnemonicCycler(QMenuBar* bar) : QObject(bar), bar_(bar) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* target, QEvent* e) override {
    const QEvent::Type type = e->type();
    if (replaying_ || (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease))
      return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget || !bar_ || !bar_->isVisible()) return false;
    // A key counts when it is typed in one of this bar's open menus, or else in the bar's own
    // window; other windows keep their keys.
    QAction* openTitle = titleOf(widget);
    if (!openTitle && widget->window() != bar_->window()) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    if (openTitle && key->key() == Qt::Key_Alt) return holdAlt(widget, key);
    // Any key press but Alt in an open menu uses up the held Alt, so that its release won't replay
    // it.
    if (type == QEvent::KeyPress) heldAlt_.reset();
    if (type == QEvent::KeyRelease) return false;
    if (key->modifiers() != Qt::AltModifier || key->key() < Qt::Key_A || key->key() > Qt::Key_Z) return false;
    const QChar letter = QChar(u'A' + (key->key() - Qt::Key_A));
    QList<QAction*> matches;
    for (QAction* a : bar_->actions())
      if (a->isVisible() && a->isEnabled() && mnemonicOf(a->text()) == letter) matches.push_back(a);
    if (matches.isEmpty()) return false;
    e->accept();
    if (type == QEvent::ShortcutOverride) return true;  // the key comes to us as a key press
    // The title whose menu the key was typed in, else the one the bar
    // highlights.
    const qsizetype at = matches.indexOf(openTitle ? openTitle : bar_->activeAction());
    // indexOf gives -1 when no match is open or highlighted, so the first match is taken. With
    // three matches and the last one open, (2 + 1) % 3 goes back to the first. It is chosen before
    // the popups close, while the open title is still known.
    QAction* next = matches[(at + 1) % matches.size()];
    if (openTitle) {
      while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    }
    bar_->setActiveAction(next);
    return true;
  }

 private:
  // Alt pressed in an open menu would close it at once on a real keyboard,
  // so the letter that follows would find no menu open and start again
  // from the first title. The press waits: a letter coming with it moves
  // on, and Alt released alone does what it always did.
  bool holdAlt(QWidget* widget, QKeyEvent* key) {
    if (key->type() == QEvent::ShortcutOverride) return false;
    if (key->type() == QEvent::KeyPress) {
      // A copy, since Qt's event doesn't outlive its delivery.
      heldAlt_.reset(key->clone());
      heldIn_ = widget;
      return true;
    }
    std::unique_ptr<QKeyEvent> press = std::move(heldAlt_);
    if (press && heldIn_) {
      // Lets the replayed press pass our own filter, which would otherwise hold it again. The real
      // release then follows it to Qt, as this returns false.
      replaying_ = true;
      QCoreApplication::sendEvent(heldIn_, press.get());
      replaying_ = false;
    }
    return false;
  }

  // The bar's title whose menu, or a submenu of it, `widget` lies in.
  QAction* titleOf(QWidget* widget) const {
    auto* menu = qobject_cast<QMenu*>(widget->window());
    if (!menu) return nullptr;
    for (QAction* a : bar_->actions())
      if (a->menu() && holds(a->menu(), menu, 0)) return a;
    return nullptr;
  }

  // Searches the submenus down to eight levels below the title's menu; the bound keeps a ring of
  // menus from recursing without end.
  static bool holds(QMenu* tree, QMenu* menu, int depth) {
    if (tree == menu) return true;
    if (depth >= 8) return false;
    for (QAction* a : tree->actions())
      if (a->menu() && holds(a->menu(), menu, depth + 1)) return true;
    return false;
  }

  QPointer<QMenuBar> bar_;
  std::unique_ptr<QKeyEvent> heldAlt_;
  QPointer<QWidget> heldIn_;
  bool replaying_ = false;
};

}  // namespace

// The menu's `window` must already name this window, as showItems finds the bar through it. A bar
// left hidden by detachMenuBar is used again, so each bar gets one MnemonicCycler.
void attachMenuBar(Window& w) {
  if (!w.widget) return;
  if (!w.menuBar) {
    auto* bar = new QMenuBar(w.widget);
    // Keeps the bar a widget inside the window, where menuBarHeight accounts for its space.
    bar->setNativeMenuBar(false);
    new MnemonicCycler(bar);
    w.menuBar = bar;
  }
  w.menuBar->show();
  showItems(w.menu);
}

void detachMenuBar(Window& w) {
  if (w.menuBar) {
    w.menuBar->clear();
    w.menuBar->hide();
  }
}

void destroyMenuTree(HMENU menu) {
  State& s = state();
  auto it = s.menus.find(menu);
  if (it == s.menus.end()) return;
  std::unique_ptr<Menu> m = std::move(it->second);
  // Off the map before the popups are visited: a menu reached a second time is no longer found,
  // which ends the recursion. The item actions go with `m` at the end.
  s.menus.erase(it);
  if (Window* w = find(m->window); w && w->menu == menu) {
    w->menu = nullptr;
    detachMenuBar(*w);
  }
  for (MenuItem& item : m->items)
    if (item.flags & MF_POPUP) destroyMenuTree(item.sub);
  if (m->qmenu) delete m->qmenu.data();
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

extern "C" {

HMENU WINAPI CreateMenu(void) { return newMenu(false); }

HMENU WINAPI CreatePopupMenu(void) { return newMenu(true); }

BOOL WINAPI DestroyMenu(HMENU menu) {
  if (!findMenu(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  // A popup still hanging in another menu leaves it.
  if (Menu* m = findMenu(menu); m && m->parentMenu) {
    if (Menu* p = findMenu(m->parentMenu)) {
      auto& items = p->items;
      items.erase(std::remove_if(items.begin(), items.end(), [&](const MenuItem& i) { return i.sub == menu; }),
                  items.end());
      showItems(m->parentMenu);
    }
  }
  destroyMenuTree(menu);
  return TRUE;
}

BOOL WINAPI IsMenu(HMENU menu) { return findMenu(menu) != nullptr; }

BOOL WINAPI AppendMenuA(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  return insertItem(menu, -1, flags, idNewItem, text) ? TRUE : FALSE;
}

// By command id, the new item goes before the one found, in whichever submenu that lies: found at
// index 2, it moves to 3. When the id isn't found, the item is appended to `menu` itself.
BOOL WINAPI InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  int pos = -1;
  if (flags & MF_BYPOSITION) {
    pos = position == 0xFFFFFFFFu ? -1 : static_cast<int>(position);
  } else {
    HMENU holder = nullptr;
    MenuItem* it = findItem(menu, position, 0, &holder);
    if (it) {
      Menu* m = findMenu(holder);
      pos = static_cast<int>(it - m->items.data());
      menu = holder;
    }
  }
  return insertItem(menu, pos, flags, idNewItem, text) ? TRUE : FALSE;
}

static BOOL removeItem(HMENU menu, UINT position, UINT flags, bool destroySub) {
  HMENU holder = nullptr;
  MenuItem* it = findItem(menu, position, flags, &holder);
  if (!it) {
    SetLastError(findMenu(menu) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  Menu* m = findMenu(holder);
  // Read before the erase, which makes `it` invalid. A popup's action is left alone, since its
  // QMenu owns it. RemoveMenu leaves the popup alive with no parent, ready to be inserted
  // elsewhere; DeleteMenu destroys it with all below it.
  HMENU sub = (it->flags & MF_POPUP) ? it->sub : nullptr;
  if (it->action && !(it->flags & MF_POPUP)) delete it->action.data();
  m->items.erase(m->items.begin() + (it - m->items.data()));
  if (Menu* sm = findMenu(sub)) sm->parentMenu = nullptr;
  if (sub && destroySub) destroyMenuTree(sub);
  showItems(holder);
  return TRUE;
}

BOOL WINAPI RemoveMenu(HMENU menu, UINT position, UINT flags) { return removeItem(menu, position, flags, false); }

BOOL WINAPI DeleteMenu(HMENU menu, UINT position, UINT flags) { return removeItem(menu, position, flags, true); }

DWORD WINAPI CheckMenuItem(HMENU menu, UINT idCheckItem, UINT check) {
  MenuItem* it = findItem(menu, idCheckItem, check & MF_BYPOSITION, nullptr);
  if (!it) return 0xFFFFFFFFu;
  DWORD old = it->flags & MF_CHECKED;
  setChecked(*it, (check & MF_CHECKED) != 0);
  return old;
}

// By id, only the menu that holds `check` is touched. With first 10, last 12 and check 11, item 11
// gets the mark and 10 and 12 lose theirs.
BOOL WINAPI CheckMenuRadioItem(HMENU menu, UINT first, UINT last, UINT check, UINT flags) {
  if (flags & MF_BYPOSITION) {
    Menu* m = findMenu(menu);
    if (!m || first > last || last >= m->items.size() || check < first || check > last) return FALSE;
    for (UINT i = first; i <= last; ++i) setChecked(m->items[i], i == check);
    return TRUE;
  }
  HMENU holder = nullptr;
  if (!findItem(menu, check, 0, &holder)) return FALSE;
  Menu* m = findMenu(holder);
  for (MenuItem& item : m->items) {
    if ((item.flags & (MF_POPUP | MF_SEPARATOR)) || item.id < first || item.id > last) continue;
    setChecked(item, item.id == check);
  }
  return TRUE;
}

BOOL WINAPI EnableMenuItem(HMENU menu, UINT idEnableItem, UINT enable) {
  MenuItem* it = findItem(menu, idEnableItem, enable & MF_BYPOSITION, nullptr);
  if (!it) return -1;
  BOOL old = static_cast<BOOL>(it->flags & (MF_GRAYED | MF_DISABLED));
  // Both bits are replaced together, so MF_ENABLED, which is 0, clears them. The return value is
  // the old bits, or -1 when there is no such item.
  it->flags = (it->flags & ~static_cast<UINT>(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  if (it->action) it->action->setEnabled(!(it->flags & (MF_GRAYED | MF_DISABLED)));
  return old;
}

UINT WINAPI GetMenuState(HMENU menu, UINT id, UINT flags) {
  MenuItem* it = findItem(menu, id, flags & MF_BYPOSITION, nullptr);
  if (!it) return 0xFFFFFFFFu;
  UINT state = it->flags & ~static_cast<UINT>(MF_POPUP);
  if (it->flags & MF_POPUP) {
    Menu* sm = findMenu(it->sub);
    // The item count goes in the second byte: a popup of five items with no other flags gives
    // 0x510. Only a search by position gets here, as findItem passes over popups when it looks for
    // an id.
    state |= MF_POPUP | (static_cast<UINT>(sm ? sm->items.size() : 0) << 8);
  }
  return state;
}

int WINAPI GetMenuItemCount(HMENU menu) {
  Menu* m = findMenu(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return static_cast<int>(m->items.size());
}

UINT WINAPI GetMenuItemID(HMENU menu, int pos) {
  Menu* m = findMenu(menu);
  if (!m || pos < 0 || static_cast<std::size_t>(pos) >= m->items.size()) return 0xFFFFFFFFu;
  const MenuItem& it = m->items[static_cast<std::size_t>(pos)];
  // A popup's `id` holds its menu handle, not a command.
  if (it.flags & MF_POPUP) return 0xFFFFFFFFu;
  return static_cast<UINT>(it.id);
}

HMENU WINAPI GetSubMenu(HMENU menu, int pos) {
  Menu* m = findMenu(menu);
  if (!m || pos < 0 || static_cast<std::size_t>(pos) >= m->items.size()) return nullptr;
  const MenuItem& it = m->items[static_cast<std::size_t>(pos)];
  return (it.flags & MF_POPUP) ? it.sub : nullptr;
}

int WINAPI GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags) {
  MenuItem* it = findItem(menu, item, flags & MF_BYPOSITION, nullptr);
  if (!it) return 0;
  if (!buffer || size <= 0) return static_cast<int>(it->text.size());
  return static_cast<int>(copyText(it->text, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

BOOL WINAPI SetMenu(HWND hwnd, HMENU menu) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  if (w->isChild()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Menu* m = nullptr;
  if (menu) {
    m = findMenu(menu);
    if (!m) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return FALSE;
    }
  }
  // Cuts the old menu off from this window, so that later changes to it no longer redraw the bar.
  // It isn't destroyed and stays the program's. Setting the same menu again works, as `window` is
  // filled in anew below.
  if (Menu* old = findMenu(w->menu); old && old->window == hwnd) old->window = nullptr;
  w->menu = menu;
  if (m) {
    m->window = hwnd;
    attachMenuBar(*w);
  } else {
    detachMenuBar(*w);
  }
  // The client area shrinks or grows by the bar: tell the window at once.
  applyGeometry(*w);
  notifyGeometry(hwnd);
  return TRUE;
}

HMENU WINAPI GetMenu(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || w->isChild()) return nullptr;
  return w->menu;
}

BOOL WINAPI DrawMenuBar(HWND hwnd) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  if (w->menu) showItems(w->menu);
  return TRUE;
}

}  // extern "C"

namespace qv::ui::test {

// Returns before the program has acted: the command is only posted, so the message loop must run
// first. Popups aren't opened on the way, so no WM_INITMENUPOPUP is sent.
bool clickMenuItem(HWND hwnd, UINT id) {
  Window* w = find(hwnd);
  if (!w || !w->menu) return false;
  MenuItem* it = findItem(w->menu, id, 0, nullptr);
  if (!it || !it->action || !it->action->isEnabled()) return false;
  it->action->trigger();  // the same path as a click, Qt's own toggle included
  return true;
}

}  // namespace qv::ui::test
