// Default window procedure, window text, position and size, visibility,
// focus and the desktop's metrics.
#include <QApplication>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace qv::ui::detail {

namespace {

// Focus change with the messages Win32 sends; Qt is told only when the
// change did not come from Qt.
HWND moveFocus(HWND hwnd, bool touchQt) {
  State& s = state();
  HWND old = s.focus;
  // Setting the focus where it already is sends no messages.
  if (old == hwnd) return old;
  // Recorded before any message goes out, so a handler that calls GetFocus sees the new window.
  s.focus = hwnd;
  if (old && find(old)) SendMessageA(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  // The WM_KILLFOCUS handler may have moved the focus again or destroyed the new window. In either
  // case the rest is skipped and no stale WM_SETFOCUS is sent.
  if (hwnd && s.focus == hwnd && find(hwnd)) {
    Window* w = find(hwnd);
    if (Window* top = topLevelOf(hwnd)) s.active = top->hwnd;
    if (touchQt && w->widget) {
      // setFocus can report back through noteQtFocus while it runs. The flag makes that call
      // return at once, so the change is not handled twice.
      s.focusFromApi = true;
      w->widget->setFocus(Qt::OtherFocusReason);
      s.focusFromApi = false;
    }
    SendMessageA(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  }
  return old;
}

}  // namespace

// Returns the top-left corner for the outer frame. With an owner frame of 800x630 at (100, 100)
// around an 800x600 interior, a 400x270 window counts as 400x300 and lands at (300, 265).
QPoint centredOn(const QWidget* owner, QSize size) {
  const QRect ownerFrame = owner->frameGeometry();
  // Not shown yet: its frame will be like its owner's.
  const QRect ownerInner = owner->geometry();
  const QSize frame(ownerFrame.width() - ownerInner.width(), ownerFrame.height() - ownerInner.height());
  const QSize outer = size + frame;
  QScreen* screen = QGuiApplication::screenAt(ownerFrame.center());
  const QRect area = screen ? screen->availableGeometry() : workArea();
  int x = ownerFrame.x() + (ownerFrame.width() - outer.width()) / 2;
  int y = ownerFrame.y() + (ownerFrame.height() - outer.height()) / 2;
  // QRect::right() is left + width - 1, hence the + 1. The outer max wins when the window is
  // larger than the area, so its top-left corner stays visible: an area 1000 wide starting at 0
  // and a window 1200 wide give x = 0.
  x = std::max(area.left(), std::min(x, area.right() + 1 - outer.width()));
  y = std::max(area.top(), std::min(y, area.bottom() + 1 - outer.height()));
  return QPoint(x, y);
}

// The path for focus changes that begin in Qt, such as a click. The widget already has the focus,
// so moveFocus only updates the state and sends the messages.
void noteQtFocus(HWND hwnd) {
  if (state().focusFromApi || !find(hwnd)) return;
  moveFocus(hwnd, false);
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

extern "C" {

LRESULT CALLBACK DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = find(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      // The name may be an integer resource id packed into the pointer, which must not be read as
      // a string.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
        w->text = cs->lpszName;
        setWidgetText(*w);
      }
      return TRUE;
    }
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lParam);
      // A null pointer clears the text.
      w->text = text ? text : "";
      setWidgetText(*w);
      return TRUE;
    }
    case WM_GETTEXT:
      return copyText(w->text, wParam, lParam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE:
      // A window that wants to refuse closing handles WM_CLOSE itself and does not pass it on.
      // After this call w may be gone and is not touched.
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // Win32 keeps the low four bits of the command for its own use, so 0xF063 must still match
      // SC_CLOSE, 0xF060.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          // Sent as a message rather than destroying directly, so the window's own procedure can
          // still refuse.
          SendMessageA(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          ShowWindow(hwnd, SW_MAXIMIZE);
          break;
        case SC_RESTORE:
          ShowWindow(hwnd, SW_RESTORE);
          break;
        default:
          break;
      }
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MOUSEWHEEL:
      // Input reaches Qt from here only when the window's procedure passes the message on; a
      // procedure that keeps the message to itself suppresses the widget's own reaction.
      forwardQtInput(hwnd);
      return 0;
    case WM_ERASEBKGND:
      // Nonzero tells the sender that the background needs no further erasing.
      return 1;
    case WM_NCHITTEST:
      return 1;  // HTCLIENT
    case WM_MOUSEACTIVATE:
      return 1;  // MA_ACTIVATE
    default:
      return 0;
  }
}

// Goes through WM_SETTEXT instead of writing the text itself, so a window procedure can watch or
// replace the change. The two getters below use messages for the same reason.
BOOL WINAPI SetWindowTextA(HWND hwnd, LPCSTR text) {
  if (!findOrFail(hwnd)) return FALSE;
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  if (!findOrFail(hwnd) || !buffer || size <= 0) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int WINAPI GetWindowTextLengthA(HWND hwnd) {
  if (!findOrFail(hwnd)) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  if (w->kind() == Kind::StatusBar) {
    // A status bar keeps itself along its parent's bottom edge.
    statusRefresh(*w);
  } else {
    w->rect = QRect(x, y, std::max(0, width), std::max(0, height));
    // normalRect is where SW_RESTORE returns to, so it must not follow moves made while the window
    // is maximized or minimized.
    if (w->sizeState == SIZE_RESTORED) w->normalRect = w->rect;
  }
  applyGeometry(*w);
  notifyGeometry(hwnd);
  return TRUE;
}

BOOL WINAPI SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  // Starts from the current rectangle so that SWP_NOMOVE or SWP_NOSIZE leaves its half unchanged.
  QRect r = w->rect;
  if (!(flags & SWP_NOMOVE)) r.moveTo(x, y);
  if (!(flags & SWP_NOSIZE)) r.setSize(QSize(std::max(0, cx), std::max(0, cy)));
  // With neither flag set the geometry is applied even if it is unchanged. With either flag set,
  // it is applied only when the rectangle really differs.
  if (!(flags & (SWP_NOMOVE | SWP_NOSIZE)) || r != w->rect) {
    if (w->kind() == Kind::StatusBar) {
      statusRefresh(*w);
    } else {
      w->rect = r;
      if (w->sizeState == SIZE_RESTORED) w->normalRect = r;
    }
    applyGeometry(*w);
    notifyGeometry(hwnd, (flags & SWP_FRAMECHANGED) != 0);
  }
  // notifyGeometry can run handlers that destroy the window, so the handle is looked up again
  // before w is used, and again before each ShowWindow below.
  if (!(flags & SWP_NOZORDER) && find(hwnd) && w->widget) {
    if (insertAfter == HWND_BOTTOM)
      w->widget->lower();
    else if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST)
      w->widget->raise();
  }
  // Shown after the move, so it appears in its final place. SW_SHOWNA leaves the size state alone.
  if ((flags & SWP_SHOWWINDOW) && find(hwnd)) ShowWindow(hwnd, SW_SHOWNA);
  if ((flags & SWP_HIDEWINDOW) && find(hwnd)) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

// Returns whether the window was visible before, not whether the call succeeded.
BOOL WINAPI ShowWindow(HWND hwnd, int cmd) {
  // Holds a WindowPtr instead of a bare pointer because w is still used after messages whose
  // handlers may destroy the window.
  WindowPtr w = findShared(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool wasVisible = (w->style & WS_VISIBLE) != 0;
  if (cmd == SW_HIDE) {
    if (wasVisible) {
      // The style bit changes before the message, so a handler that checks it sees the new state.
      w->style &= ~WS_VISIBLE;
      SendMessageA(hwnd, WM_SHOWWINDOW, FALSE, 0);
      if (w->widget) w->widget->hide();
    }
    return wasVisible ? TRUE : FALSE;
  }
  int oldState = w->sizeState;
  // Children have no maximized or minimized state here; for them any command but SW_HIDE just
  // shows the window.
  if (!w->isChild()) {
    switch (cmd) {
      case SW_SHOWMAXIMIZED:
        // Saved only when leaving the restored state. A 640x480 window that is maximized and then
        // minimized keeps 640x480 here, since the second step finds it already maximized, and
        // SW_RESTORE brings that size back.
        if (w->sizeState == SIZE_RESTORED) w->normalRect = w->rect;
        w->rect = workArea();
        w->sizeState = SIZE_MAXIMIZED;
        break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
      case SW_SHOWMINNOACTIVE:
        if (w->sizeState == SIZE_RESTORED) w->normalRect = w->rect;
        w->sizeState = SIZE_MINIMIZED;
        break;
      case SW_RESTORE:
      case SW_SHOWNORMAL:
        if (w->sizeState != SIZE_RESTORED) {
          w->rect = w->normalRect;
          w->sizeState = SIZE_RESTORED;
        }
        break;
      default:
        break;
    }
  }
  if (!wasVisible) {
    w->style |= WS_VISIBLE;
    SendMessageA(hwnd, WM_SHOWWINDOW, TRUE, 0);
    // The WM_SHOWWINDOW handler may have destroyed the window, and then there is nothing left to
    // show.
    if (!find(hwnd)) return FALSE;
  }
  applyGeometry(*w);
  if (!w->isChild()) linkToOwner(*w);
  if (w->widget) {
    if (w->edit) editFlush(*w);
    if (w->sizeState == SIZE_MINIMIZED && !w->isChild())
      w->widget->showMinimized();
    else
      w->widget->show();
  }
  // Minimizing leaves the rectangle as it was, so the change of state is passed on separately.
  notifyGeometry(hwnd, oldState != w->sizeState);
  return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hwnd) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  // QWidget::update() only queues a repaint, so painting happens later, from the event loop.
  if (w->widget) w->widget->update();
  return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  if (!hwnd) return TRUE;
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  // Neither rect nor erase narrows this: the whole widget is queued, and Qt merges repeated
  // requests.
  if (w->widget) w->widget->update();
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hwnd == GetDesktopWindow()) {
    QRect s = screenRect();
    *rect = RECT{0, 0, s.width(), s.height()};
    return TRUE;
  }
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  // A client rectangle starts at (0, 0) by definition, so its right and bottom are simply the
  // width and height.
  QSize c = clientSize(*w);
  *rect = RECT{0, 0, c.width(), c.height()};
  return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  QRect r;
  if (hwnd == GetDesktopWindow()) {
    r = screenRect();
  } else {
    Window* w = findOrFail(hwnd);
    if (!w) return FALSE;
    r = w->rect;
    // A child's rectangle is stored relative to its parent's client area. A child at (10, 20) in a
    // parent whose client origin is (300, 200) is reported at (310, 220). Win32 edges are
    // exclusive, so a width of 80 ends at 390, where QRect::right() would say 389.
    if (w->isChild()) {
      if (Window* p = find(w->parent)) r.translate(clientOriginOnScreen(*p));
    }
  }
  *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT point) {
  Window* w = findOrFail(hwnd);
  if (!w || !point) return FALSE;
  // With a client origin of (300, 200), screen point (310, 220) becomes (10, 20); ClientToScreen
  // adds the same origin back.
  QPoint o = clientOriginOnScreen(*w);
  point->x -= o.x();
  point->y -= o.y();
  return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT point) {
  Window* w = findOrFail(hwnd);
  if (!w || !point) return FALSE;
  QPoint o = clientOriginOnScreen(*w);
  point->x += o.x();
  point->y += o.y();
  return TRUE;
}

// Null is valid and takes the focus away: the old window gets WM_KILLFOCUS and no window gets
// WM_SETFOCUS. The result is the previous focus window.
HWND WINAPI SetFocus(HWND hwnd) {
  if (hwnd && !findOrFail(hwnd)) return nullptr;
  return moveFocus(hwnd, true);
}

HWND WINAPI GetFocus(void) {
  State& s = state();
  // A destroyed window's handle may linger in the state, so it is dropped on the next query.
  // GetActiveWindow does the same with the active window.
  if (s.focus && !find(s.focus)) s.focus = nullptr;
  return s.focus;
}

HWND WINAPI GetActiveWindow(void) {
  State& s = state();
  if (s.active && !find(s.active)) s.active = nullptr;
  return s.active;
}

HWND WINAPI GetForegroundWindow(void) { return GetActiveWindow(); }

BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable) {
  Window* w = findOrFail(hwnd);
  if (!w) return FALSE;
  bool wasDisabled = (w->style & WS_DISABLED) != 0;
  if (enable)
    w->style &= ~WS_DISABLED;
  else
    w->style |= WS_DISABLED;
  if (w->widget) w->widget->setEnabled(enable != FALSE);
  // Sent only on a real change. Enabling a disabled window compares true with true and disabling
  // an enabled one false with false, so both send; enabling an already enabled window compares
  // false with true and stays silent.
  if (wasDisabled == (enable != FALSE)) SendMessageA(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled ? TRUE : FALSE;
}

int WINAPI GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return screenRect().width();
    case SM_CYSCREEN:
      return screenRect().height();
    case SM_CXFULLSCREEN:
      return workArea().width();
    case SM_CYFULLSCREEN:
      return workArea().height();
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
      // The scroll bar size follows the current Qt style, with 16 used when there is none.
      return QApplication::style() ? QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 16;
    case SM_CYMENU:
      return standardMenuHeight();
    // Windows here have no frame or caption of their own: the desktop's
    // window manager draws those outside the window rectangle.
    default:
      return 0;
  }
}

BOOL WINAPI SystemParametersInfoA(UINT action, UINT param, PVOID data, UINT winIni) {
  if (action == SPI_GETWORKAREA && data) {
    // SPI_GETWORKAREA is the one action supported. The edges are built from width and height
    // because RECT's right and bottom lie one past the last pixel.
    QRect a = workArea();
    *static_cast<RECT*>(data) = RECT{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  // The caller has to fill in dwSize first; which control classes it asks for makes no difference.
  if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;  // the controls are always there
}

void WINAPI InitCommonControls(void) {}

}  // extern "C"
