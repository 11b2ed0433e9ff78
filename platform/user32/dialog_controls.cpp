// "Button" (push buttons and check boxes), "ComboBox" and
// "SysDateTimePick32". Each keeps its Win32 state; Qt shows it.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstring>

#include "bridge.h"

namespace qv::ui::detail {

namespace {

// Window procedures change the state held in w.button, w.combo or w.dateTime and then push it to
// the Qt widget through showCheck, showCombo, setCurrent or showDateTime. User input comes the
// other way: the make functions connect Qt signals to handlers that update the same state and then
// notify the parent window. The combo and date states carry a syncing flag, raised while code
// writes to the widget, so that the handlers can tell this from the user's input. Handlers hold an
// HWND and look the window up again, because a notification can destroy it.
DWORD buttonType(const Window& w) { return w.style & BS_TYPEMASK; }

bool isCheckBox(const Window& w) {
  switch (buttonType(w)) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
      return true;
    default:
      return false;
  }
}

bool isRadio(const Window& w) { return buttonType(w) == BS_RADIOBUTTON || buttonType(w) == BS_AUTORADIOBUTTON; }

// For these types a click itself changes the held check; for the others the program answers
// BN_CLICKED with BM_SETCHECK if it wants a change.
bool isAuto(const Window& w) {
  DWORD t = buttonType(w);
  return t == BS_AUTOCHECKBOX || t == BS_AUTO3STATE || t == BS_AUTORADIOBUTTON;
}

// Copies the held check to Qt. A group box is no QAbstractButton and a push button is not
// checkable, so both pass through untouched. Setting the check from code does not emit clicked(),
// so this cannot lead back into buttonClicked.
void showCheck(Window& w) {
  auto* b = qobject_cast<QAbstractButton*>(w.widget.data());
  if (!b || !w.button) return;
  if (auto* c = qobject_cast<QCheckBox*>(b)) {
    c->setCheckState(w.button->check == BST_CHECKED         ? Qt::Checked
                     : w.button->check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                            : Qt::Unchecked);
  } else if (b->isCheckable()) {
    b->setChecked(w.button->check == BST_CHECKED);
  }
}

// A click arrived from Qt. Qt already changed the check of a check box; an
// automatic one keeps that, any other goes back to what the program set.
void buttonClicked(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || !w->button) return;
  if (isCheckBox(*w) || isRadio(*w)) {
    if (isAuto(*w)) {
      // The next check comes from the held state, not from what Qt shows, because BM_CLICK gets
      // here without Qt having toggled anything.
      int next = w->button->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      // Three states go round in a ring: unchecked, checked, indeterminate, unchecked.
      if (buttonType(*w) == BS_AUTO3STATE)
        next = w->button->check == BST_UNCHECKED ? BST_CHECKED
               : w->button->check == BST_CHECKED ? BST_INDETERMINATE
                                                 : BST_UNCHECKED;
      // Clicking a radio button that is already checked must leave it checked, so the toggled
      // value is overridden.
      if (isRadio(*w)) next = BST_CHECKED;
      w->button->check = next;
    }
    showCheck(*w);
  }
  // Sent last: a parent that asks for BM_GETCHECK while handling this gets the new check, and w
  // may be gone once it returns.
  notifyParent(hwnd, BN_CLICKED);
}

class PushButton : public Bridged<QPushButton> {
 public:
  PushButton(HWND hwnd, QWidget* parent) : Bridged<QPushButton>(hwnd, parent) {}
};
class CheckBox : public Bridged<QCheckBox> {
 public:
  CheckBox(HWND hwnd, QWidget* parent) : Bridged<QCheckBox>(hwnd, parent) {}
};
class RadioButton : public Bridged<QRadioButton> {
 public:
  // Qt's own exclusivity would uncheck sibling radio buttons without changing their held state,
  // and the two would then disagree.
  RadioButton(HWND hwnd, QWidget* parent) : Bridged<QRadioButton>(hwnd, parent) { setAutoExclusive(false); }
};
class GroupBox : public Bridged<QGroupBox> {
 public:
  GroupBox(HWND hwnd, QWidget* parent) : Bridged<QGroupBox>(hwnd, parent) {}
};
class Combo : public Bridged<QComboBox> {
 public:
  Combo(HWND hwnd, QWidget* parent) : Bridged<QComboBox>(hwnd, parent) {}
};
class DateTime : public Bridged<QDateTimeEdit> {
 public:
  DateTime(HWND hwnd, QWidget* parent) : Bridged<QDateTimeEdit>(hwnd, parent) {}
};

// ---- combo box

QComboBox* comboWidget(Window& w) { return qobject_cast<QComboBox*>(w.widget.data()); }

// The low two style bits hold a number, not flags: CBS_SIMPLE is 1, CBS_DROPDOWN 2 and
// CBS_DROPDOWNLIST 3, so a plain bit test would confuse them.
bool editableCombo(const Window& w) { return (w.style & 0x3) != CBS_DROPDOWNLIST; }

// File names are the file system's bytes, UTF-8 here; other texts pass
// byte for byte.
QString shown(const ComboState& s, const std::string& text) {
  if (!s.fileNames) return toQt(text);
  return QFile::decodeName(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

// The inverse of shown(). Both must branch on the same flag, or text that the user edits would no
// longer compare equal to the stored items.
std::string typed(const ComboState& s, const QString& text) {
  if (!s.fileNames) return fromQt(text);
  const QByteArray bytes = QFile::encodeName(text);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Rebuilds the whole widget from the held state, so a caller changes items, current and editText
// first and calls this afterwards.
void showCombo(Window& w) {
  QComboBox* c = comboWidget(w);
  if (!c || !w.combo) return;
  ComboState& s = *w.combo;
  s.syncing = true;
  c->clear();
  QStringList items;
  for (const std::string& i : s.items) items.push_back(shown(s, i));
  c->addItems(items);
  c->setCurrentIndex(s.current);
  // Comes last because clear() and setCurrentIndex() overwrite the line edit, while the held text
  // may match no item at all.
  if (editableCombo(w) && c->lineEdit()) c->lineEdit()->setText(shown(s, s.editText));
  s.syncing = false;
}

// Expects w.combo to exist and index to be -1 or a valid item; the callers check the range. With
// -1 the held edit text stays as it was.
void setCurrent(Window& w, int index) {
  ComboState& s = *w.combo;
  s.current = index;
  if (index >= 0) s.editText = s.items[static_cast<std::size_t>(index)];
  if (QComboBox* c = comboWidget(w)) {
    s.syncing = true;
    c->setCurrentIndex(index);
    // Qt has just put the item's text in the line edit, or emptied it for -1, so the held text is
    // written back.
    if (editableCombo(w) && c->lineEdit()) c->lineEdit()->setText(shown(s, s.editText));
    s.syncing = false;
  }
}

// Searches in a circle, starting behind the item "after" and ending with that item. With 3 items
// and after = 1 the order is 2, 0, 1; after = -1 starts at item 0. An inexact search matches a
// prefix, so an empty text matches the first item tried.
int findItem(const ComboState& s, int after, const char* text, bool exact) {
  if (!text) return CB_ERR;
  std::size_t n = s.items.size();
  std::string want = lowerKey(text);
  for (std::size_t k = 0; k < n; ++k) {
    // An empty list never gets here, so the modulo cannot divide by zero.
    std::size_t i = (static_cast<std::size_t>(after + 1) + k) % n;
    std::string have = lowerKey(s.items[i].c_str());
    if (exact ? have == want : have.compare(0, want.size(), want) == 0) return static_cast<int>(i);
  }
  return CB_ERR;
}

// ---- date and time picker

QDateTime toQDateTime(const SYSTEMTIME& t) {
  return QDateTime(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds));
}

SYSTEMTIME fromQDateTime(const QDateTime& d) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(d.date().year());
  t.wMonth = static_cast<WORD>(d.date().month());
  t.wDay = static_cast<WORD>(d.date().day());
  // Qt numbers Monday 1 to Sunday 7, SYSTEMTIME Sunday 0 to Saturday 6; 7 % 7 gives 0 and the
  // other days keep their number.
  t.wDayOfWeek = static_cast<WORD>(d.date().dayOfWeek() % 7);
  t.wHour = static_cast<WORD>(d.time().hour());
  t.wMinute = static_cast<WORD>(d.time().minute());
  t.wSecond = static_cast<WORD>(d.time().second());
  t.wMilliseconds = static_cast<WORD>(d.time().msec());
  return t;
}

// Accepts the years a SYSTEMTIME may hold and real calendar dates, so 30 February fails.
// wDayOfWeek is not checked; DTM_SETSYSTEMTIME works it out anew.
bool validTime(const SYSTEMTIME& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && QDate::isValid(t.wYear, t.wMonth, t.wDay) &&
         QTime::isValid(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

// The picker's format letters to Qt's: the same for dates and 24-hour
// times; "tt"/"t" (AM/PM) become "AP"/"A"; quoted text stays literal.
QString qtFormat(const std::string& f) {
  QString out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '\'') {
      std::size_t j = f.find('\'', i + 1);
      // A quote that is not closed runs to the end of the format, and the output still gets its
      // closing quote.
      if (j == std::string::npos) j = f.size();
      out += '\'' + toQt(f.substr(i + 1, j - i - 1)) + '\'';
      // Stops on the closing quote; the loop's own increment steps past it.
      i = j;
    } else if (c == 't') {
      bool two = i + 1 < f.size() && f[i + 1] == 't';
      out += two ? "AP" : "A";
      if (two) ++i;
    } else {
      // Going through unsigned char keeps bytes above 0x7F positive: where char is signed, 0xE9
      // would otherwise become 0xFFE9.
      out += QChar(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

void showDateTime(Window& w) {
  auto* d = qobject_cast<QDateTimeEdit*>(w.widget.data());
  if (!d || !w.dateTime) return;
  DateTimeState& s = *w.dateTime;
  // setDateTime() emits dateTimeChanged; without the flag the parent would be told of a change
  // that the program made itself.
  s.syncing = true;
  d->setDateTime(toQDateTime(s.time));
  // Having no date is shown as a greyed picker, and a window with WS_DISABLED stays grey even when
  // it has a date.
  d->setEnabled(!s.none && !(w.style & WS_DISABLED));
  s.syncing = false;
}

void dateTimeChanged(HWND hwnd, const QDateTime& value) {
  Window* w = find(hwnd);
  if (!w || !w->dateTime || w->dateTime->syncing || !value.isValid()) return;
  w->dateTime->time = fromQDateTime(value);
  // The new time is already stored here, so a picker without a parent to notify still keeps it.
  if (!w->isChild() || !w->parent) return;
  NMDATETIMECHANGE n{};
  n.nmhdr.hwndFrom = hwnd;
  n.nmhdr.idFrom = static_cast<UINT_PTR>(w->id);
  n.nmhdr.code = DTN_DATETIMECHANGE;
  n.dwFlags = GDT_VALID;
  n.st = w->dateTime->time;
  // n lives on this stack frame, which is enough because SendMessageA returns after the message is
  // handled; a receiver must copy what it wants to keep.
  SendMessageA(w->parent, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&n));
}

}  // namespace

QWidget* makeButtonWidget(Window& w, QWidget* parent) {
  HWND h = w.hwnd;
  QAbstractButton* b = nullptr;
  // Returned before the connection below, as a group box has no clicked signal.
  if (buttonType(w) == BS_GROUPBOX) return new GroupBox(h, parent);
  if (isCheckBox(w)) {
    auto* c = new CheckBox(h, parent);
    c->setTristate(buttonType(w) == BS_3STATE || buttonType(w) == BS_AUTO3STATE);
    b = c;
  } else if (isRadio(w)) {
    b = new RadioButton(h, parent);
  } else {
    auto* p = new PushButton(h, parent);
    p->setDefault(buttonType(w) == BS_DEFPUSHBUTTON);
    // Otherwise Qt lets a button inside a QDialog become the default by taking the focus, whatever
    // its style says.
    p->setAutoDefault(false);
    b = p;
  }
  // The lambda keeps the HWND and not w, and looks it up again after buttonClicked, since the
  // parent may destroy the window during BN_CLICKED.
  QObject::connect(b, &QAbstractButton::clicked, b, [h] {
    guard([h] { buttonClicked(h); });
    // Whatever happened, Qt shows the check the control holds.
    if (Window* win = find(h)) showCheck(*win);
  });
  return b;
}

QWidget* makeComboWidget(Window& w, QWidget* parent) {
  HWND h = w.hwnd;
  auto* c = new Combo(h, parent);
  // Must precede the lineEdit() test below: a combo box has a line edit only once it is editable.
  c->setEditable(editableCombo(w));
  // By default Qt adds typed text to its list on Enter, and its indexes would then no longer match
  // s.items.
  c->setInsertPolicy(QComboBox::NoInsert);
  c->setMaxVisibleItems(20);
  // activated() reports the user's choice, even of the item already chosen, and does not fire for
  // setCurrentIndex() calls.
  QObject::connect(c, qOverload<int>(&QComboBox::activated), c, [h](int index) {
    guard([h, index] {
      Window* win = find(h);
      if (!win || !win->combo || win->combo->syncing) return;
      if (index < 0 || static_cast<std::size_t>(index) >= win->combo->items.size()) return;
      win->combo->current = index;
      win->combo->editText = win->combo->items[static_cast<std::size_t>(index)];
      notifyParent(h, CBN_SELCHANGE);
      // The parent may have destroyed the combo box while handling CBN_SELCHANGE.
      if (find(h)) notifyParent(h, CBN_SELENDOK);
    });
  });
  if (c->lineEdit()) {
    // textEdited() is not emitted by setText(), unlike textChanged(), so text written by showCombo
    // does not come back as typing.
    QObject::connect(c->lineEdit(), &QLineEdit::textEdited, c, [h](const QString& t) {
      guard([h, t] {
        Window* win = find(h);
        if (!win || !win->combo || win->combo->syncing) return;
        win->combo->editText = typed(*win->combo, t);
        notifyParent(h, CBN_EDITCHANGE);
      });
    });
  }
  return c;
}

QWidget* makeDateTimeWidget(Window& w, QWidget* parent) {
  HWND h = w.hwnd;
  auto* d = new DateTime(h, parent);
  d->setCalendarPopup(!(w.style & DTS_UPDOWN));
  // DTS_TIMEFORMAT is 9 and contains the bit of DTS_UPDOWN, 1, so both bits are compared; a
  // non-zero test would take a date picker with arrows for a time picker.
  d->setDisplayFormat((w.style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT ? "HH:mm:ss" : "yyyy-MM-dd");
  d->setMinimumDate(QDate(1601, 1, 1));
  QObject::connect(d, &QDateTimeEdit::dateTimeChanged, d,
                   [h](const QDateTime& v) { guard([h, v] { dateTimeChanged(h, v); }); });
  if (w.dateTime) {
    // The signal is already connected, so the initial time must be kept from reaching the parent
    // as a change.
    w.dateTime->syncing = true;
    d->setDateTime(toQDateTime(w.dateTime->time));
    w.dateTime->syncing = false;
  }
  return d;
}

LRESULT CALLBACK buttonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = find(hwnd);
  if (!w || !w->button) return DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case BM_GETCHECK:
      return (isCheckBox(*w) || isRadio(*w)) ? w->button->check : BST_UNCHECKED;
    case BM_SETCHECK: {
      int v = static_cast<int>(wParam);
      // A control with two states cannot show the third, so it becomes checked.
      if (v == BST_INDETERMINATE && buttonType(*w) != BS_3STATE && buttonType(*w) != BS_AUTO3STATE) v = BST_CHECKED;
      w->button->check = v == BST_UNCHECKED ? BST_UNCHECKED : v;
      showCheck(*w);
      return 0;
    }
    case BM_GETSTATE: {
      LRESULT st = w->button->check;
      // Only Qt knows whether the button is held down, so this bit is read from the widget: a
      // checked button held down answers 1 | 4 = 5.
      if (auto* b = qobject_cast<QAbstractButton*>(w->widget.data()); b && b->isDown()) st |= 0x0004;
      return st;
    }
    case BM_CLICK:
      buttonClicked(hwnd);
      return 0;
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      applyFont(*w);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_GETDLGCODE:
      return buttonType(*w) == BS_DEFPUSHBUTTON ? 0x0010 : 0x0020;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

LRESULT CALLBACK comboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = find(hwnd);
  if (!w || !w->combo) return DefWindowProcA(hwnd, msg, wParam, lParam);
  ComboState& s = *w->combo;
  // Taken before the message changes the list: inserting returns a position based on it, and
  // deleting returns count - 1 as the number left.
  const int count = static_cast<int>(s.items.size());
  // The cast through INT_PTR brings back negative values, such as the -1 callers pass for "no
  // item".
  const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      const char* text = reinterpret_cast<const char*>(lParam);
      if (!text) return CB_ERR;
      int at = count;
      if (msg == CB_INSERTSTRING) {
        // A negative index leaves at = count and so appends. CB_INSERTSTRING ignores CBS_SORT.
        if (index > count) return CB_ERR;
        if (index >= 0) at = index;
      } else if (w->style & CBS_SORT) {
        // Goes behind items with an equal key, so equal texts keep the order they were added in.
        // Adding "b" to "a", "c" gives position 1.
        std::string key = lowerKey(text);
        at = 0;
        while (at < count && lowerKey(s.items[static_cast<std::size_t>(at)].c_str()) <= key) ++at;
      }
      s.items.insert(s.items.begin() + at, text);
      // items and data run in parallel; an insertion or removal in one must be made in the other.
      s.data.insert(s.data.begin() + at, 0);
      // Keeps the same item selected: with current 2, an insertion at 1 makes it 3. With no
      // selection, -1 is below any position and stays.
      if (s.current >= at) ++s.current;
      showCombo(*w);
      return at;
    }
    case CB_DELETESTRING:
      if (index < 0 || index >= count) return CB_ERR;
      s.items.erase(s.items.begin() + index);
      s.data.erase(s.data.begin() + index);
      // Deleting the selected item leaves no selection; deleting one before it moves the index
      // down with its item.
      if (s.current == index)
        s.current = -1;
      else if (s.current > index)
        --s.current;
      showCombo(*w);
      return count - 1;
    case CB_RESETCONTENT:
      s.items.clear();
      s.data.clear();
      s.current = -1;
      showCombo(*w);
      return CB_OKAY;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return s.current;
    case CB_SETCURSEL:
      // Passing -1 is how a program clears the selection, and it gets CB_ERR even though that
      // worked.
      if (index < 0 || index >= count) {
        setCurrent(*w, -1);
        return CB_ERR;
      }
      setCurrent(*w, index);
      return index;
    case CB_GETLBTEXTLEN:
      if (index < 0 || index >= count) return CB_ERR;
      return static_cast<LRESULT>(s.items[static_cast<std::size_t>(index)].size());
    case CB_GETLBTEXT: {
      if (index < 0 || index >= count || !lParam) return CB_ERR;
      // No size comes with this message: the caller sized the buffer by
      // CB_GETLBTEXTLEN, so the whole item and a NUL are written.
      const std::string& t = s.items[static_cast<std::size_t>(index)];
      std::memcpy(reinterpret_cast<char*>(lParam), t.c_str(), t.size() + 1);
      return static_cast<LRESULT>(t.size());
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
      return findItem(s, index, reinterpret_cast<const char*>(lParam), msg == CB_FINDSTRINGEXACT);
    case CB_SELECTSTRING: {
      // Matches by prefix; when nothing matches, the selection stays as it was.
      int found = findItem(s, index, reinterpret_cast<const char*>(lParam), false);
      if (found != CB_ERR) setCurrent(*w, found);
      return found;
    }
    case CB_GETITEMDATA:
      if (index < 0 || index >= count) return CB_ERR;
      return s.data[static_cast<std::size_t>(index)];
    case CB_SETITEMDATA:
      if (index < 0 || index >= count) return CB_ERR;
      s.data[static_cast<std::size_t>(index)] = lParam;
      return TRUE;
    case CB_SHOWDROPDOWN:
      if (QComboBox* c = comboWidget(*w)) {
        if (wParam)
          c->showPopup();
        else
          c->hidePopup();
      }
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return FALSE;
    case CB_LIMITTEXT:
      return TRUE;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lParam);
      // A drop-down list has no text of its own, so setting the text selects the item that matches
      // it in full, or fails without a change.
      if (!editableCombo(*w)) {
        int found = findItem(s, -1, text, true);
        if (found == CB_ERR) return CB_ERR;
        setCurrent(*w, found);
        return TRUE;
      }
      s.editText = text ? text : "";
      showCombo(*w);
      return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      // A named string lets each branch below be an lvalue, so t refers to the text without
      // copying it.
      const std::string empty;
      const std::string& t = editableCombo(*w) ? s.editText
                             : s.current >= 0  ? s.items[static_cast<std::size_t>(s.current)]
                                               : empty;
      return msg == WM_GETTEXT ? copyText(t, wParam, lParam) : static_cast<LRESULT>(t.size());
    }
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      applyFont(*w);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

LRESULT CALLBACK dateTimeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = find(hwnd);
  if (!w || !w->dateTime) return DefWindowProcA(hwnd, msg, wParam, lParam);
  DateTimeState& s = *w->dateTime;
  switch (msg) {
    case DTM_GETSYSTEMTIME:
      // Tested before the pointer: a picker without a date answers GDT_NONE even when lParam is
      // null.
      if (s.none) return GDT_NONE;
      if (!lParam) return GDT_ERROR;
      *reinterpret_cast<SYSTEMTIME*>(lParam) = s.time;
      return GDT_VALID;
    case DTM_SETSYSTEMTIME: {
      if (wParam == GDT_NONE) {
        // Only a picker created with DTS_SHOWNONE may be emptied. The old time stays in s.time.
        if (!(w->style & DTS_SHOWNONE)) return FALSE;
        s.none = true;
        showDateTime(*w);
        return TRUE;
      }
      auto* t = reinterpret_cast<const SYSTEMTIME*>(lParam);
      // Checked before anything is stored, so a refused call leaves the old time in place.
      if (wParam != GDT_VALID || !t || !validTime(*t)) return FALSE;
      s.time = *t;
      // The caller's day of the week may be wrong, and DTM_GETSYSTEMTIME hands this field back, so
      // it is derived from the date.
      s.time.wDayOfWeek = static_cast<WORD>(toQDateTime(*t).date().dayOfWeek() % 7);
      s.none = false;
      showDateTime(*w);
      return TRUE;
    }
    case DTM_SETFORMATA: {
      const char* f = reinterpret_cast<const char*>(lParam);
      // The state keeps the program's own format letters; the widget gets the translated ones.
      s.format = f ? f : "";
      if (auto* d = qobject_cast<QDateTimeEdit*>(w->widget.data()))
        d->setDisplayFormat(f ? qtFormat(s.format) : QString("yyyy-MM-dd"));
      return TRUE;
    }
    case DTM_SETMCCOLOR: {
      // Guards the index into s.colors; wParam is unsigned, so a negative value arrives as a huge
      // one and is refused too.
      if (wParam > MCSC_TRAILINGTEXT) return static_cast<LRESULT>(0xFFFFFFFFu);
      COLORREF old = s.colors[wParam];
      s.colors[wParam] = static_cast<COLORREF>(lParam);
      return static_cast<LRESULT>(old);
    }
    case DTM_GETMCCOLOR:
      if (wParam > MCSC_TRAILINGTEXT) return static_cast<LRESULT>(0xFFFFFFFFu);
      return static_cast<LRESULT>(s.colors[wParam]);
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      applyFont(*w);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace qv::ui::detail

namespace qv::ui {

// Changes how the stored bytes are decoded, not the bytes themselves. Items may already be on
// show, so the list is rebuilt; a handle that is not a combo box is ignored.
void showFileNames(HWND combo) {
  detail::Window* w = detail::find(combo);
  if (!w || !w->combo) return;
  w->combo->fileNames = true;
  detail::showCombo(*w);
}

}  // namespace qv::ui
