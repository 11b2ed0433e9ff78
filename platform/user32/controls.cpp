// "Static", "msctls_statusbar32" and the dialog class with its modal run.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>

#include <algorithm>
#include <cstring>

#include "bridge.h"
#include "qv/byte_reader.h"

namespace qv::ui::detail {

namespace {

// Provides the static text, status bar and dialog window classes together with the modal dialog
// run. The make functions build a Qt label for a Window record; staticProc and statusProc answer
// messages from that record, and statusRefresh copies the record's text to the label. dialogProc
// offers each message to the program's own procedure before applying defaults.
// DialogBoxIndirectParamA creates such a dialog, disables the owner and runs a nested loop, which
// EndDialog ends by storing the result and setting dialogEnded in the same record.
class StaticLabel : public Bridged<QLabel> {
 public:
  StaticLabel(HWND hwnd, QWidget* parent) : Bridged<QLabel>(hwnd, parent) { setTextFormat(Qt::PlainText); }
};

// Simple mode hides the parts without losing them. Otherwise they are joined in order, so "Ready"
// and "Ln 1" show as "Ready  |  Ln 1"; the right edges play no role in this text.
std::string statusShown(const StatusState& s) {
  if (s.simple) return s.simpleText;
  std::string out;
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    if (i) out += "  |  ";
    out += s.parts[i];
  }
  return out;
}

// The bar is one line: each line end (CR LF, CR or LF) shows as a blank.
std::string oneLine(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Steps from the CR to its LF, so the pair gives one blank: "a\r\nb" becomes "a b".
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    out += (t[i] == '\r' || t[i] == '\n') ? ' ' : t[i];
  }
  return out;
}

// A static text shows '&' as the mark of the next letter; "&&" is one '&'.
QString staticShown(const Window& w) {
  std::string t;
  const std::string& s = w.text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && !(w.style & 0x80L /* SS_NOPREFIX */)) {
      // "Save && &Exit" becomes "Save & Exit": the pair yields one '&' and the single one is
      // dropped, as is one at the very end.
      if (i + 1 < s.size() && s[i + 1] == '&') t += '&', ++i;
      continue;
    }
    t += s[i];
  }
  return messageToQt(t);
}

}  // namespace

QWidget* makeStaticWidget(Window& w, QWidget* parent) {
  auto* label = new StaticLabel(w.hwnd, parent);
  Qt::Alignment a = Qt::AlignTop;
  // The low five bits hold one type number and not separate flags, so they are compared as a
  // whole.
  switch (w.style & 0x1F) {
    case SS_CENTER:
      a |= Qt::AlignHCenter;
      break;
    case SS_RIGHT:
      a |= Qt::AlignRight;
      break;
    default:
      a |= Qt::AlignLeft;
      break;
  }
  label->setAlignment(a);
  // Only the left, centre and right types, numbered 0 to 2, wrap their text.
  label->setWordWrap((w.style & 0x1F) <= SS_RIGHT);
  if (w.style & SS_SUNKEN) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return label;
}

QWidget* makeStatusWidget(Window& w, QWidget* parent) {
  auto* label = new StaticLabel(w.hwnd, parent);
  label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setWordWrap(false);
  return label;
}

// One line of the bar's font, or the application's if none is set, plus 8 pixels: a 15 pixel line
// gives a bar of 23.
int statusBarHeight(const Window& w) {
  QFont f = w.font ? qfontOf(w.font) : QApplication::font();
  return QFontMetrics(f).height() + 8;
}

void statusRefresh(Window& w) {
  if (w.kind() == Kind::StatusBar) {
    // Keeps the record at the parent's bottom edge over its full width. In a client area of 400 by
    // 300, a bar 23 high gets y = 277.
    if (Window* p = find(w.parent); p && w.isChild()) {
      QSize c = clientSize(*p);
      int h = statusBarHeight(w);
      w.rect = QRect(0, c.height() - h, c.width(), h);
    }
    // Without a label widget the cast gives null, and only the record changes.
    if (auto* label = qobject_cast<QLabel*>(w.widget.data()))
      label->setText(messageToQt(oneLine(statusShown(*w.status))));
    return;
  }
  if (auto* label = qobject_cast<QLabel*>(w.widget.data())) label->setText(staticShown(w));
}

LRESULT CALLBACK staticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Also called with another window's handle (a message routed onwards):
  // then only the defaults apply.
  Window* w = find(hwnd);
  if (!w || w->kind() != Kind::Static) return DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_SETFONT:
      // The handle is kept as given and WM_GETFONT returns the same one, so the font has to
      // outlive its use here.
      w->font = reinterpret_cast<HFONT>(wParam);
      applyFont(*w);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_LBUTTONUP:
      // Clicks are reported to the parent only if the style asks for it.
      if (w->style & SS_NOTIFY) notifyParent(hwnd, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (w->style & SS_NOTIFY) notifyParent(hwnd, STN_DBLCLK);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

LRESULT CALLBACK statusProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = find(hwnd);
  if (!w || !w->status) return DefWindowProcA(hwnd, msg, wParam, lParam);
  StatusState& s = *w->status;
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      // The name can be a number packed into the pointer, which must not be read as a string.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) s.parts[0] = cs->lpszName;
      statusRefresh(*w);
      return TRUE;
    }
    case WM_SETTEXT:
      s.parts[0] = lParam ? reinterpret_cast<const char*>(lParam) : "";
      w->text = s.parts[0];
      statusRefresh(*w);
      return TRUE;
    case WM_GETTEXT:
      return copyText(s.parts[0], wParam, lParam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(s.parts[0].size());
    case SB_SETTEXTA: {
      // The low byte is the part's index; bits above it are ignored. SB_SIMPLEID names the simple
      // text, which is stored even while the parts are showing.
      std::size_t part = wParam & 0xFF;
      std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      if (part == SB_SIMPLEID)
        s.simpleText = text;
      else if (part < s.parts.size())
        s.parts[part] = text;
      else
        return FALSE;
      // Part 0 doubles as the window's text, as with WM_SETTEXT, so both have to change together.
      if (part == 0) w->text = text;
      statusRefresh(*w);
      return TRUE;
    }
    case SB_GETTEXTA:
    case SB_GETTEXTLENGTHA: {
      std::size_t part = wParam & 0xFF;
      const std::string* t = part == SB_SIMPLEID ? &s.simpleText : part < s.parts.size() ? &s.parts[part] : nullptr;
      if (!t) return 0;
      if (msg == SB_GETTEXTA && lParam) {
        // Win32 gives no buffer size here; the caller sized it by
        // SB_GETTEXTLENGTH, so the whole text plus NUL is written.
        std::memcpy(reinterpret_cast<char*>(lParam), t->c_str(), t->size() + 1);
      }
      // The low word is the length without the NUL, so the caller needs one byte more.
      return MAKELRESULT(t->size(), 0);
    }
    case SB_SETPARTS: {
      std::size_t n = static_cast<std::size_t>(wParam);
      const int* rights = reinterpret_cast<const int*>(lParam);
      // Zero parts are refused because parts[0] is used unchecked by the text messages above.
      if (n == 0 || n > 256 || !rights) return FALSE;
      s.rights.assign(rights, rights + n);
      // Texts of the parts that remain are kept, and new parts start empty. Edges and parts must
      // keep the same count, because SB_GETRECT checks an index against the edges.
      s.parts.resize(n);
      statusRefresh(*w);
      return TRUE;
    }
    case SB_GETPARTS: {
      std::size_t n = static_cast<std::size_t>(wParam);
      int* rights = reinterpret_cast<int*>(lParam);
      // Copies no more edges than the caller has room for but returns the full count, so a null
      // pointer can be used to ask for the count alone.
      if (rights) std::copy_n(s.rights.begin(), std::min(n, s.rights.size()), rights);
      return static_cast<LRESULT>(s.rights.size());
    }
    case SB_SIMPLE:
      s.simple = wParam != 0;
      statusRefresh(*w);
      return 0;
    case SB_ISSIMPLE:
      return s.simple ? TRUE : FALSE;
    case SB_GETRECT: {
      std::size_t part = static_cast<std::size_t>(wParam);
      RECT* r = reinterpret_cast<RECT*>(lParam);
      if (!r || part >= s.rights.size()) return FALSE;
      // A part starts where the previous one ends, and a negative edge means the bar's end. With
      // edges 100 and -1 in a bar 300 wide, part 1 runs from 100 to 300.
      int left = part == 0 ? 0 : s.rights[part - 1];
      int right = s.rights[part] < 0 ? w->rect.width() : s.rights[part];
      *r = RECT{left, 0, right, w->rect.height()};
      return TRUE;
    }
    case WM_SIZE:
      return 0;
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

// The dialog class: the dialog procedure first, then the defaults.
LRESULT CALLBACK dialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The shared pointer keeps the record alive even if the dialog procedure destroys the window
  // during the call.
  WindowPtr w = findShared(hwnd);
  if (!w || w->kind() != Kind::Dialog) return DefWindowProcA(hwnd, msg, wParam, lParam);
  DLGPROC proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrA(hwnd, DWLP_DLGPROC));
  if (proc) {
    // Cleared first, so that a value left by an earlier message is not returned for this one.
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, 0);
    INT_PTR r = proc(hwnd, msg, wParam, lParam);
    if (r) {
      // For these messages the procedure's return value is itself the answer; for the others it
      // only says "handled", and the answer lies in DWLP_MSGRESULT.
      switch (msg) {
        case WM_INITDIALOG:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
          return r;
        default:
          return find(hwnd) ? GetWindowLongPtrA(hwnd, DWLP_MSGRESULT) : 0;
      }
    }
    // The procedure may have destroyed the window, and then no default may run on it.
    if (!find(hwnd)) return 0;
  }
  switch (msg) {
    case WM_CLOSE:
      // Closing is turned into the Cancel command, so the program's procedure decides whether the
      // dialog ends.
      SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
      return 0;
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_INITDIALOG:
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

namespace {

// A dialog opens centred on its owner, whatever its template says.
void centreOnOwner(Window& dialog, HWND ownerHandle) {
  Window* owner = topLevelOf(ownerHandle);
  if (!owner || !owner->widget) return;
  const QPoint at = centredOn(owner->widget, dialog.rect.size());
  SetWindowPos(dialog.hwnd, nullptr, at.x(), at.y(), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

extern "C" {

// Templates held as resources are not offered: every call fails with -1, whatever its arguments.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR, HWND, DLGPROC, LPARAM) {
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return -1;
}

INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND owner, DLGPROC proc,
                                       LPARAM initParam) {
  if (!tmpl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  DLGTEMPLATE head;
  // Copied out because the caller's template need not be aligned for direct access.
  std::memcpy(&head, tmpl, sizeof head);
  // What follows the header: menu, class and title, all empty, and no
  // controls. Anything else is refused rather than guessed at.
  qv::ByteReader fields(reinterpret_cast<const unsigned char*>(tmpl), sizeof head + 3 * sizeof(WORD));
  // DS_SETFONT is refused as well, since it adds font fields after the title. The loop then wants
  // three zero words.
  bool ok = head.cdit == 0 && !(head.style & DS_SETFONT) && fields.skip(sizeof head);
  for (int i = 0; i < 3 && ok; ++i) {
    std::uint16_t field = 1;
    ok = fields.u16le(field) && field == 0;
  }
  if (!ok) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
  }
  if (owner && !find(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  // Dialog units from the default dialog font.
  QFontMetrics fm(qfontOf(stockFont(DEFAULT_GUI_FONT)));
  int baseX = std::max(1, fm.averageCharWidth());
  int baseY = std::max(1, fm.height());
  // The dialog stays hidden until WM_INITDIALOG has been handled, and it is a top-level window
  // even if the template says child.
  DWORD style = head.style & ~static_cast<DWORD>(WS_VISIBLE | WS_CHILD);
  // Horizontal units are a quarter of the average character width, vertical ones an eighth of the
  // font height. With a base of 7 by 16, a size of 200 by 100 units becomes 350 by 200 pixels.
  int x = head.x * baseX / 4, y = head.y * baseY / 8;
  int cx = head.cx * baseX / 4, cy = head.cy * baseY / 8;
  if (style & DS_CENTER) {
    QRect a = workArea();
    x = a.x() + (a.width() - cx) / 2;
    y = a.y() + (a.height() - cy) / 2;
  }
  HWND dlg =
      CreateWindowExA(head.dwExtendedStyle, "#32770", "", style, x, y, cx, cy, owner, nullptr, instance, nullptr);
  if (!dlg) return -1;
  // Set after creation, so the program's procedure does not see the creation messages; WM_SETFONT
  // on the next line can already reach it.
  SetWindowLongPtrA(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  SendMessageA(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(stockFont(DEFAULT_GUI_FONT)), FALSE);
  // Remembered so that an owner that was already disabled, for instance by another dialog, is not
  // enabled at the end.
  bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  // As a destructor this runs on every way out, exceptions included. The owner may be gone by
  // then, hence the IsWindow test.
  struct Restore {
    HWND owner;
    bool enable;
    ~Restore() {
      if (enable && IsWindow(owner)) EnableWindow(owner, TRUE);
    }
  } restore{owner, ownerWasEnabled};
  WindowPtr keep = findShared(dlg);  // the record outlives an early DestroyWindow
  if (!keep) return -1;
  try {
    SendMessageA(dlg, WM_INITDIALOG, 0, initParam);
    // Asked anew before each step, because each call can run program code that ends or destroys
    // the dialog.
    if (!keep->dialogEnded && !keep->destroyed && owner) centreOnOwner(*keep, owner);
    if (!keep->dialogEnded && !keep->destroyed) ShowWindow(dlg, SW_SHOW);
    if (!keep->dialogEnded && !keep->destroyed) qv::ui::runNestedLoop(keep->dialogEnded);
  } catch (...) {
    // The dialog's procedure threw: no dialog is left behind.
    try {
      // Destroying can run program code that throws again; that exception is swallowed so the
      // first one is passed on below.
      if (find(dlg)) DestroyWindow(dlg);
    } catch (...) {
    }
    throw;
  }
  // Ended early (WM_QUIT, an exception, or destroyed without EndDialog): 0.
  INT_PTR result = keep->dialogEnded ? keep->dialogResult : 0;
  // EndDialog only hides the window, so it is destroyed here unless the program already did so.
  if (find(dlg)) DestroyWindow(dlg);
  return result;
}

// Does not destroy anything itself: it stores the result, sets the flag and hides the widget, and
// DialogBoxIndirectParamA does the rest once its loop returns. The result is stored before the
// flag, and the loops are woken last so that a waiting one looks at the flag without needing
// another event.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
  Window* w = findOrFail(dialog);
  if (!w || w->kind() != Kind::Dialog) return FALSE;
  w->dialogResult = result;
  w->dialogEnded = true;
  if (w->widget) w->widget->hide();
  qv::ui::wakeLoops();
  return TRUE;
}

}  // extern "C"
