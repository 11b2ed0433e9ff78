// The controls of a window: text box, label and status bar. Each is owned
// by the toolkit once created and deleted when its window is destroyed.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "gui/widgets/aspect_clickable.h"
#include "gui/widgets/aspects.h"
#include "gui/widgets/message_map_t.h"

namespace SmartWin {

namespace private_ {
// Turns every lone LF into CR LF; a CR LF stays one line end.
std::string lfToCrLf(const std::string& text);
// The stock default GUI font, shared by every control default.
FontPtr defaultGuiFont();
}  // namespace private_

// Creates the control's window, subclasses it and gives it its font.
template <class Control>
void createControl(Control& control, const ControlCreationParams& params) {
  ControlCreationParams p = params;
  p.style |= WS_CHILD;
  control.Widget::create(p);
  control.subclassControl();
  if (p.font) {
    SendMessageA(control.handle(), WM_SETFONT, reinterpret_cast<WPARAM>(p.font->handle()), TRUE);
    control.keepFont(p.font);
  }
}

// What tells the controls apart when they are made: the window class, the
// default styles and the text that refuses a control without a parent.
struct ControlTraits {
  const char* className;
  DWORD style;
  DWORD exStyle;
  const char* noParent;
};

// What every control has: its message map and fonts, the aspects all of
// them share, its creation defaults, creation and subclassing. `Control` is
// the derived class; it gives `traits`, and `addDefaults(Params&)` when its
// parameters have fields of their own.
template <class Parent, class Control, class ParamsType = ControlCreationParams>
class WidgetControl : public MessageMapControl<Parent, Control>,
                      public TrueWindow,
                      public AspectSizable<Control>,
                      public AspectFont<Control>,
                      public AspectVisible<Control>,
                      public AspectEnabled<Control>,
                      public AspectFocus<Control> {
 public:
  using Params = ParamsType;
  // The class whose members the control's events call.
  using EventHandler = Parent;
  struct CreationParams : Params {
    CreationParams() : Params(defaultCreationParams()) {}
  };

  static const Params& defaultCreationParams() {
    static const Params defaults = [] {
      Params p;
      p.className = Control::traits.className;
      p.style = Control::traits.style;
      p.exStyle = Control::traits.exStyle;
      p.font = private_::defaultGuiFont();
      if constexpr (requires(Params & params) { Control::addDefaults(params); }) Control::addDefaults(p);
      return p;
    }();
    return defaults;
  }

  explicit WidgetControl(Widget* parent) : MessageMapControl<Parent, Control>(checkParent(parent)) {}

  void create(const Params& params = CreationParams()) { createControl(static_cast<Control&>(*this), params); }
  void subclassControl() { this->subclassWindow(); }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption(Control::traits.noParent);
    return parent;
  }
};

template <class Parent>
class NormalTextBox {};

template <class Parent>
class WidgetTextBox : public WidgetControl<Parent, WidgetTextBox<Parent>>,
                      public AspectText<WidgetTextBox<Parent>>,
                      public NormalTextBox<Parent> {
 public:
  static constexpr ControlTraits traits{"Edit", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_WANTRETURN, WS_EX_CLIENTEDGE,
                                        "Cant have a TextBox without a parent..."};
  using WidgetControl<Parent, WidgetTextBox<Parent>>::WidgetControl;

  // Sets the text with every lone LF made CR LF.
  void setText(const std::string& text) { AspectText<WidgetTextBox<Parent>>::setText(private_::lfToCrLf(text)); }
  using AspectText<WidgetTextBox<Parent>>::getText;

  void setMarkedRange(int start, int end) {
    SendMessageA(this->handle(), EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
  }

  std::string getMarkedText() const {
    DWORD start = 0, end = 0;
    SendMessageA(this->handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    // Read in place: a box holds megabytes, and only the mark is wanted.
    const std::string_view text = heldText();
    if (start >= end || start >= text.size()) return std::string();
    return std::string(text.substr(start, end - start));
  }

  void replaceMarkedText(const std::string& text, bool canUndo = true) {
    SendMessageA(this->handle(), EM_REPLACESEL, canUndo ? 1 : 0, reinterpret_cast<LPARAM>(text.c_str()));
  }

  // Position of the first occurrence at or after `start`, or -1.
  long findText(const std::string& what, long start = 0) const {
    const std::string_view text = heldText();
    const std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    if (from > text.size()) return -1;
    const std::size_t pos = text.find(what, from);
    return pos == std::string::npos ? -1 : static_cast<long>(pos);
  }

  long getCaretPosition() const {
    DWORD start = 0, end = 0;
    SendMessageA(this->handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return static_cast<long>(end);
  }

  void scrollToCaret() { SendMessageA(this->handle(), EM_SCROLLCARET, 0, 0); }

  // The text without a copy, as far as getText reads it (to a NUL); valid
  // until the box changes.
  std::string_view heldText() const {
    const std::string_view held = qv::ui::editText(this->handle());
    return held.substr(0, std::min(held.find('\0'), held.size()));
  }

  void setTextLimit(DWORD count) { SendMessageA(this->handle(), EM_LIMITTEXT, count, 0); }

  // Every paste into the box (Ctrl+V, Shift+Insert, the context menu) calls
  // `member` instead of pasting.
  template <class Handler>
  void registerPasteHandler(ControlMember<Handler, WidgetTextBox<Parent>> member) {
    private_::bindControlMessage<Handler, WidgetTextBox<Parent>>(*this, WM_PASTE, member);
  }

  // The control's own paste of the clipboard, past the paste handler: for
  // the handler, once it has decided to paste.
  void pasteClipboard() {
    if (this->itsDefaultWindowProc) CallWindowProcA(this->itsDefaultWindowProc, this->handle(), WM_PASTE, 0, 0);
  }

  // `member` is called when characters typed, pasted or dropped into the box
  // became '?' because the box can't hold them (qv::ui::replacedCharacters
  // says which).
  template <class Handler>
  void registerReplacedHandler(ControlMember<Handler, WidgetTextBox<Parent>> member) {
    private_::bindControlEvent<Handler, WidgetTextBox<Parent>>(*this, qv::ui::EN_CHARSREPLACED, member);
  }
};

// A click on a label goes to a dialog's member (a dialog's controls).
template <class Parent>
LRESULT dispatchStaticClick(private_::SignalContent& content);

template <class Parent>
class WidgetStatic : public WidgetControl<Parent, WidgetStatic<Parent>>,
                     public AspectText<WidgetStatic<Parent>>,
                     public AspectClickable<WidgetStatic<Parent>> {
 public:
  // The label's own check has always used this wording.
  static constexpr ControlTraits traits{"Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 0,
                                        "Can't have a TextBox without a parent..."};
  // STN_CLICKED, sent by a label with SS_NOTIFY.
  static constexpr EventDispatcher clickDispatcher = &dispatchStaticClick<Parent>;
  using WidgetControl<Parent, WidgetStatic<Parent>>::WidgetControl;
};

// One section, whose text is the window text.
template <class Parent>
class NoSection {};

template <class Parent>
class WidgetStatusBar : public NoSection<Parent>,
                        public WidgetControl<Parent, WidgetStatusBar<Parent>>,
                        public AspectText<WidgetStatusBar<Parent>> {
 public:
  static constexpr ControlTraits traits{STATUSCLASSNAMEA, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | SBARS_SIZEGRIP, 0,
                                        "Cant have a WidgetStatusBar without a parent..."};
  using WidgetControl<Parent, WidgetStatusBar<Parent>>::WidgetControl;

  // The bar places itself along the bottom edge of its parent.
  void refresh() {
    if (!MoveWindow(this->handle(), 0, 0, 0, 0, TRUE)) throw xCeption("Couldn't reposition windows");
  }
};

}  // namespace SmartWin
