// Behaviour mixed into the window and widget classes. Each aspect reaches
// its window through the widget class W that derives from it.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gui/widgets/events.h"
#include "gui/widgets/font.h"
#include "gui/widgets/geometry.h"
#include "gui/widgets/xception.h"
#include "qv/ui.h"

namespace SmartWin {

template <class W>
class AspectText {
 public:
  // Sets the text unchanged.
  void setText(const std::string& text) { SendMessageA(hwnd(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())); }
  // The same; an edit control takes the string's buffer instead of a copy.
  void setText(std::string&& text) { qv::ui::giveText(hwnd(), std::move(text)); }

  std::string getText() const {
    const LRESULT length = SendMessageA(hwnd(), WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    SendMessageA(hwnd(), WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.back() = '\0';
    return std::string(buffer.data());
  }

 private:
  HWND hwnd() const { return static_cast<const W*>(this)->handle(); }
};

template <class W>
class AspectSizable {
 public:
  void setBounds(const Rectangle& rect, bool updateWindow = true) {
    if (!MoveWindow(hwnd(), rect.pos.x, rect.pos.y, rect.size.x, rect.size.y, updateWindow))
      throw xCeption("Couldn't reposition windows");
  }
  void setBounds(int x, int y, int width, int height, bool updateWindow = true) {
    setBounds(Rectangle(x, y, width, height), updateWindow);
  }

  // Right and bottom of the client rectangle.
  Point getClientAreaSize() const {
    RECT rc{0, 0, 0, 0};
    GetClientRect(hwnd(), &rc);
    return Point(rc.right, rc.bottom);
  }

  // Width and height of the window rectangle.
  Point getSize() const {
    RECT rc{0, 0, 0, 0};
    GetWindowRect(hwnd(), &rc);
    return Point(rc.right - rc.left, rc.bottom - rc.top);
  }

  // A child's position in its parent's client coordinates; a top-level or
  // pop-up window's on the screen (GetParent answers a pop-up's owner, whose
  // client area its position is not measured from).
  Point getPosition() const {
    RECT rc{0, 0, 0, 0};
    GetWindowRect(hwnd(), &rc);
    POINT pt{rc.left, rc.top};
    const bool child = (GetWindowLongA(hwnd(), GWL_STYLE) & WS_CHILD) != 0;
    if (HWND parent = child ? GetParent(hwnd()) : nullptr) ScreenToClient(parent, &pt);
    return Point(pt.x, pt.y);
  }

  Rectangle getBounds() const { return Rectangle(getPosition(), getSize()); }

  Point getDesktopSize() const {
    RECT rc{0, 0, 0, 0};
    GetWindowRect(GetDesktopWindow(), &rc);
    return Point(rc.right - rc.left, rc.bottom - rc.top);
  }

  // The extent of a text in the window's font: the widest line by all lines.
  Point getTextSize(const std::string& text) const {
    HDC dc = GetDC(hwnd());
    if (!dc) return Point(0, 0);
    if (HFONT font = reinterpret_cast<HFONT>(SendMessageA(hwnd(), WM_GETFONT, 0, 0))) SelectObject(dc, font);
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    Point extent(0, 0);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = text.find('\n', start);
      const bool last = end == std::string::npos;
      if (last) end = text.size();
      std::size_t lineEnd = end;
      if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
      SIZE size{0, 0};
      if (lineEnd > start) GetTextExtentPoint32A(dc, text.data() + start, static_cast<int>(lineEnd - start), &size);
      extent.x = std::max<std::int32_t>(extent.x, size.cx);
      extent.y += std::max<std::int32_t>(size.cy, metrics.tmHeight);
      if (last) break;
      start = end + 1;
    }
    ReleaseDC(hwnd(), dc);
    return extent;
  }

  template <class Handler>
  void registerSizeHandler(SizeMember<Handler> member) {
    bindSizeHandler<Handler>(member, &dispatchSizeEvent<Handler>);
  }

 protected:
  template <class Handler>
  void bindSizeHandler(SizeMember<Handler> member, LRESULT (*dispatcher)(private_::SignalContent&)) {
    Widget& self = *static_cast<W*>(this);
    castToMessageMap<Handler>(self).addSignal(
        MessageMapBase::SignalTupleType(private_::SignalContent(WindowMessage::bindingKey(WM_SIZE), member, &self),
                                        MessageMapBase::SignalType(dispatcher)));
  }

 private:
  HWND hwnd() const { return static_cast<const W*>(this)->handle(); }
};

template <class W>
class AspectVisible {
 public:
  void setVisible(bool visible) { ShowWindow(hwnd(), visible ? SW_SHOW : SW_HIDE); }
  bool getVisible() const { return IsWindowVisible(hwnd()) != FALSE; }

 private:
  HWND hwnd() const { return static_cast<const W*>(this)->handle(); }
};

template <class W>
class AspectFocus {
 public:
  void setFocus() { SetFocus(hwnd()); }
  bool getFocus() const { return GetFocus() == hwnd(); }

 private:
  HWND hwnd() const { return static_cast<const W*>(this)->handle(); }
};

template <class W>
class AspectEnabled {
 public:
  void setEnabled(bool enabled) { EnableWindow(hwnd(), enabled ? TRUE : FALSE); }
  bool getEnabled() const { return IsWindowEnabled(hwnd()) != FALSE; }

 private:
  HWND hwnd() const { return static_cast<const W*>(this)->handle(); }
};

template <class W>
class AspectFont {
 public:
  // The window keeps every font it was given until it is destroyed.
  void setFont(const FontPtr& font, bool forceUpdate = true) {
    if (!font) return;  // nothing to show
    W& self = *static_cast<W*>(this);
    SendMessageA(self.handle(), WM_SETFONT, reinterpret_cast<WPARAM>(font->handle()), forceUpdate ? 1 : 0);
    self.keepFont(font);
  }

  // A stock object belongs to the system: nothing is kept for it.
  void setStockFont(int which, bool forceUpdate = true) {
    SendMessageA(static_cast<W*>(this)->handle(), WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(which)),
                 forceUpdate ? 1 : 0);
  }

  FontPtr getFont() const {
    const auto& fonts = static_cast<const W*>(this)->fonts();
    return fonts.empty() ? FontPtr() : fonts.back();
  }
};

template <class W>
class AspectDragDrop {
 public:
  void setDragAcceptFiles(bool accept) { DragAcceptFiles(static_cast<W*>(this)->handle(), accept ? TRUE : FALSE); }

  template <class Handler>
  void registerDropFilesHandler(DropFilesMember<Handler> member) {
    Widget& self = *static_cast<W*>(this);
    castToMessageMap<Handler>(self).addSignal(
        MessageMapBase::SignalTupleType(private_::SignalContent(WindowMessage::bindingKey(WM_DROPFILES), member, &self),
                                        MessageMapBase::SignalType(&dispatchDropFiles<Handler>)));
  }
};

}  // namespace SmartWin
