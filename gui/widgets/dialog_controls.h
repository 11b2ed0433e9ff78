// The controls of a modal dialog: rich text box, combo box, button, check
// box and date-time picker. Like the window's controls, each is owned by the
// toolkit once created and deleted when its window is destroyed.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gui/widgets/aspect_clickable.h"
#include "gui/widgets/aspects.h"
#include "gui/widgets/controls.h"
#include "gui/widgets/library_loader.h"
#include "gui/widgets/message_map_t.h"

namespace SmartWin {

// Declared ahead because the control classes below name these dispatchers; the definitions follow
// once the control types they cast to are complete.
template <class Parent>
LRESULT dispatchComboChoice(private_::SignalContent& content);
template <class Parent>
LRESULT dispatchButtonClick(private_::SignalContent& content);

namespace private_ {
// Adds or removes style bits; the frame is redrawn only when they change.
void changeStyle(HWND hwnd, DWORD bits, bool add);
}  // namespace private_

// Style switching shared by the dialog's controls.
template <class W>
class AspectStyle {
 public:
  // W must derive from its own AspectStyle, since the static_cast turns this mixin into the
  // control to reach the handle. The private_ qualifier is required: a plain changeStyle would
  // find this two-argument member, not the free function.
  void changeStyle(DWORD bits, bool add) { private_::changeStyle(static_cast<W*>(this)->handle(), bits, add); }
};

// The rich text box's creation parameters: a background colour and the
// scroll-bar switches.
struct RichTextParams : ControlCreationParams {
  // A COLORREF holds blue, green and red from the high byte down, so 0x0000FF would be red; the
  // default is white.
  COLORREF backgroundColor = 0xFFFFFF;
  bool scrollBarHorizontallyFlag = false;
  bool scrollBarVerticallyFlag = false;
};

template <class Parent>
class WidgetRichTextBox : public WidgetControl<Parent, WidgetRichTextBox<Parent>, RichTextParams>,
                          public AspectText<WidgetRichTextBox<Parent>>,
                          public AspectStyle<WidgetRichTextBox<Parent>> {
  using Base = WidgetControl<Parent, WidgetRichTextBox<Parent>, RichTextParams>;

 public:
  using typename Base::CreationParams;
  using typename Base::Params;
  static constexpr ControlTraits traits{"RichEdit20A",
                                        WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_WANTRETURN |
                                            ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_MULTILINE,
                                        0, "Cant have a TextBox without a parent..."};
  using Base::Base;

  // The order matters: riched20.dll registers the RichEdit20A window class, so it has to be loaded
  // before createControl makes the window, and the colour and style calls need that window's
  // handle.
  void create(const Params& params = CreationParams()) {
    // Kept for the life of the process; a failed load is tried again next time.
    static LibraryLoader richEdit("riched20.dll");
    createControl(*this, params);
    setBackgroundColour(params.backgroundColor);
    // The traits ask for both scroll bars. With the flags false, as by default, they are taken
    // away again here; a true flag makes sure the bit is set.
    this->changeStyle(WS_HSCROLL, params.scrollBarHorizontallyFlag);
    this->changeStyle(WS_VSCROLL, params.scrollBarVerticallyFlag);
  }

  void setBackgroundColour(COLORREF colour) {
    // A wParam of 0 makes the control take the colour in lParam; any other value selects the
    // system's window colour.
    SendMessageA(this->handle(), EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(colour));
  }
};

template <class Parent>
class WidgetComboBox : public WidgetControl<Parent, WidgetComboBox<Parent>>,
                       public AspectStyle<WidgetComboBox<Parent>> {
 public:
  // CBS_DROPDOWNLIST gives a list without an edit field, so the user picks entries but cannot type
  // a text of their own.
  static constexpr ControlTraits traits{"ComboBox",
                                        WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_HASSTRINGS | CBS_DROPDOWNLIST, 0,
                                        "Cant have a WidgetComboBox without a parent..."};
  using WidgetControl<Parent, WidgetComboBox<Parent>>::WidgetControl;

  // The new item's index; CB_ERRSPACE is passed on as it came.
  int addItem(const std::string& text) {
    // The control copies the string during the call, so the text need not outlive it. Without
    // CBS_SORT an item goes to the end: the first gets index 0, the second 1.
    const LRESULT index = SendMessageA(this->handle(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    if (index == CB_ERR) throw xCeption("Error while trying to add string into ComboBox");
    return static_cast<int>(index);
  }

  // "" for an index that is not in the list.
  std::string getItemText(int index) const {
    // A bad index yields CB_ERR, which is -1, and has to be caught before the length becomes an
    // unsigned size. The length leaves out the closing NUL: 5 characters need a buffer of 6.
    const LRESULT length = SendMessageA(this->handle(), CB_GETLBTEXTLEN, index, 0);
    if (length < 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    const LRESULT copied = SendMessageA(this->handle(), CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buffer.data()));
    if (copied < 0) return std::string();
    buffer.back() = '\0';
    return std::string(buffer.data());
  }

  void clearItems() { SendMessageA(this->handle(), CB_RESETCONTENT, 0, 0); }
  // An index of -1 clears the selection. A selection set from code sends no CBN_SELENDOK, so the
  // choice handler does not run.
  void setCurrentIndex(int index) { SendMessageA(this->handle(), CB_SETCURSEL, index, 0); }
  // With nothing selected this is CB_ERR, that is -1, so check it before using it as an index.
  int getCurrentIndex() const { return static_cast<int>(SendMessageA(this->handle(), CB_GETCURSEL, 0, 0)); }

  std::string getText() const {
    // The window text of a drop-down list is that of the selected entry; with no selection the
    // length is 0 and the result is empty.
    const int length = GetWindowTextLengthA(this->handle());
    if (length <= 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    GetWindowTextA(this->handle(), buffer.data(), static_cast<int>(buffer.size()));
    buffer.back() = '\0';
    return std::string(buffer.data());
  }

  // CBN_SELENDOK: an entry of the list confirmed.
  template <class Handler>
  void registerChoiceHandler(ControlMember<Handler, WidgetComboBox> member) {
    // The dispatcher is instantiated for Parent, so a member of another class, even a base of
    // Parent, is refused at compile time.
    static_assert(std::is_same_v<Handler, Parent>, "choices go to the window it was made for");
    private_::bindControlEvent<Handler, WidgetComboBox>(*this, CBN_SELENDOK, member, &dispatchComboChoice<Parent>);
  }
};

template <class Parent>
class WidgetButton : public WidgetControl<Parent, WidgetButton<Parent>>,
                     public AspectText<WidgetButton<Parent>>,
                     public AspectClickable<WidgetButton<Parent>>,
                     public AspectStyle<WidgetButton<Parent>> {
 public:
  static constexpr ControlTraits traits{"Button", WS_CHILD | WS_VISIBLE, 0, "Can't have a Button without a parent..."};
  static constexpr EventDispatcher clickDispatcher = &dispatchButtonClick<Parent>;  // BN_CLICKED
  using WidgetControl<Parent, WidgetButton<Parent>>::WidgetControl;
};

// The sender of a dialog control's event, cast without walking up.
template <class Parent>
inline constexpr auto castToStatic = &castToControl<WidgetStatic<Parent>>;
template <class Parent>
inline constexpr auto castToComboBox = &castToControl<WidgetComboBox<Parent>>;
template <class Parent>
inline constexpr auto castToButton = &castToControl<WidgetButton<Parent>>;

// The three dispatchers differ only in the control type the sender is cast to. content.This is the
// widget the binding was made on, so each of them belongs only on bindings of controls of its own
// type.
template <class Parent>
LRESULT dispatchStaticClick(private_::SignalContent& content) {
  return dispatchDialogControlEvent<Parent>(castToStatic<Parent>(content.This), content);
}
template <class Parent>
LRESULT dispatchComboChoice(private_::SignalContent& content) {
  return dispatchDialogControlEvent<Parent>(castToComboBox<Parent>(content.This), content);
}
template <class Parent>
LRESULT dispatchButtonClick(private_::SignalContent& content) {
  return dispatchDialogControlEvent<Parent>(castToButton<Parent>(content.This), content);
}

template <class Parent>
class WidgetCheckBox : public WidgetControl<Parent, WidgetCheckBox<Parent>>,
                       public AspectText<WidgetCheckBox<Parent>>,
                       public AspectClickable<WidgetCheckBox<Parent>>,
                       public AspectStyle<WidgetCheckBox<Parent>> {
 public:
  // BS_AUTOCHECKBOX makes the box flip itself before it reports the click, so a click handler
  // already reads the new state from isChecked.
  static constexpr ControlTraits traits{"Button", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0,
                                        "Cant have a TextBox without a parent..."};
  using WidgetControl<Parent, WidgetCheckBox<Parent>>::WidgetControl;

  // Setting the state by message raises no BN_CLICKED, so click handlers stay silent.
  void setChecked(bool checked) { SendMessageA(this->handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0); }
  // An indeterminate box is not checked.
  bool isChecked() const { return SendMessageA(this->handle(), BM_GETCHECK, 0, 0) == BST_CHECKED; }
};

// The date picker's creation parameters: the display format, the month
// calendar's colours and the date shown at first.
struct DateTimeParams : ControlCreationParams {
  std::string format;
  COLORREF backgroundColor = 0;
  COLORREF monthBackgroundColor = 0;
  COLORREF monthTextColor = 0;
  COLORREF titleBackgroundColor = 0;
  COLORREF titleTextColor = 0;
  COLORREF trailingTextColor = 0;
  SYSTEMTIME initialDateTime{};
};

template <class Parent>
class WidgetDateTimePicker : public WidgetControl<Parent, WidgetDateTimePicker<Parent>, DateTimeParams>,
                             public AspectClickable<WidgetDateTimePicker<Parent>> {
  using Base = WidgetControl<Parent, WidgetDateTimePicker<Parent>, DateTimeParams>;

 public:
  using typename Base::CreationParams;
  using typename Base::Params;
  static constexpr ControlTraits traits{"SysDateTimePick32", WS_CHILD | WS_VISIBLE, 0,
                                        "Can't have a TextBox without a parent..."};
  using Base::Base;

  // Parameters that have not been through here keep an empty format, black for each colour and an
  // all-zero date.
  static void addDefaults(Params& p) {
    p.format = "yyyy.MM.dd";
    // Red sits in the low byte: 0x000080 is dark red rather than dark blue, and 0x008080 below
    // mixes green and red to a dark yellow.
    p.backgroundColor = 0x000080;
    p.monthBackgroundColor = 0x808080;
    p.monthTextColor = 0xFFFFFF;
    p.titleBackgroundColor = 0x202020;
    p.titleTextColor = 0x008080;
    p.trailingTextColor = 0x000000;
    GetSystemTime(&p.initialDateTime);
  }

  void create(const Params& params = CreationParams()) {
    createControl(*this, params);
    HWND hwnd = this->handle();
    // Case counts in the format: MM is the month, while mm would be minutes. With yyyy.MM.dd the
    // fifth of March shows as the year followed by .03.05.
    SendMessageA(hwnd, DTM_SETFORMATA, 0, reinterpret_cast<LPARAM>(params.format.c_str()));
    setDate(params.initialDateTime);
    // Each colour is paired with its own MCSC_ part, so the order of the list is free. They colour
    // the drop-down month calendar, not the date field.
    const std::pair<int, COLORREF> colours[] = {{MCSC_BACKGROUND, params.backgroundColor},
                                                {MCSC_MONTHBK, params.monthBackgroundColor},
                                                {MCSC_TEXT, params.monthTextColor},
                                                {MCSC_TITLEBK, params.titleBackgroundColor},
                                                {MCSC_TRAILINGTEXT, params.trailingTextColor},
                                                {MCSC_TITLETEXT, params.titleTextColor}};
    for (const auto& [index, colour] : colours)
      SendMessageA(hwnd, DTM_SETMCCOLOR, static_cast<WPARAM>(index), static_cast<LPARAM>(colour));
  }

  void setDate(const SYSTEMTIME& date) {
    SYSTEMTIME copy = date;
    // GDT_VALID marks the structure as holding a date. The control reads it during the call, so
    // the local copy may go afterwards.
    SendMessageA(this->handle(), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&copy));
  }
  SYSTEMTIME getDate() const {
    // Zeroed first, so that a call which fills in nothing yields zero fields instead of stray
    // memory.
    SYSTEMTIME date{};
    SendMessageA(this->handle(), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&date));
    return date;
  }
};

}  // namespace SmartWin
