// The controls of a modal dialog: rich text box, combo box, button, check
// box and date-time picker. Like the window's controls, each is owned by the
// toolkit once created and deleted when its window is destroyed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gui/widgets/aspect_clickable.h"
#include "gui/widgets/aspects.h"
#include "gui/widgets/controls.h"
#include "gui/widgets/message_map_t.h"

namespace SmartWin {

namespace private_ {
// Adds or removes style bits; the frame is redrawn only when they change.
void changeStyle(HWND hwnd, DWORD bits, bool add);
}  // namespace private_

// Loads each library once per process and counts its users; the last user
// frees it.
class LibraryLoader {
 public:
  // Throws xCeption when the library cannot be loaded.
  explicit LibraryLoader(const std::string& name);
  ~LibraryLoader();

  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  HMODULE handle() const { return itsModule; }
  // How many loaders hold the library now (0 when none).
  static int users(const std::string& name);

 private:
  std::string itsName;
  HMODULE itsModule = nullptr;
};

// Style switching shared by the dialog's controls.
template <class W>
class AspectStyle {
 public:
  void changeStyle(DWORD bits, bool add) { private_::changeStyle(static_cast<W*>(this)->handle(), bits, add); }
};

template <class Parent>
class WidgetRichTextBox : public MessageMapControl<Parent, WidgetRichTextBox<Parent>>,
                          public TrueWindow,
                          public AspectSizable<WidgetRichTextBox<Parent>>,
                          public AspectText<WidgetRichTextBox<Parent>>,
                          public AspectFont<WidgetRichTextBox<Parent>>,
                          public AspectVisible<WidgetRichTextBox<Parent>>,
                          public AspectEnabled<WidgetRichTextBox<Parent>>,
                          public AspectFocus<WidgetRichTextBox<Parent>>,
                          public AspectStyle<WidgetRichTextBox<Parent>> {
  using Base = MessageMapControl<Parent, WidgetRichTextBox<Parent>>;

 public:
  struct Seed : ControlCreationParams {
    COLORREF backgroundColor = 0xFFFFFF;
    bool scrollBarHorizontallyFlag = false;
    bool scrollBarVerticallyFlag = false;
  };
  struct CreationParams : Seed {
    CreationParams() : Seed(defaultCreationParams()) {}
  };

  static const Seed& defaultCreationParams() {
    static const Seed defaults = [] {
      Seed p;
      p.className = "RichEdit20A";
      p.style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_WANTRETURN | ES_AUTOHSCROLL |
                ES_AUTOVSCROLL | ES_MULTILINE;
      p.font = private_::defaultGuiFont();
      return p;
    }();
    return defaults;
  }

  explicit WidgetRichTextBox(Widget* parent) : Base(checkParent(parent)) {}

  void create(const Seed& params = CreationParams()) {
    // Kept for the life of the process; a failed load is tried again next time.
    static LibraryLoader richEdit("riched20.dll");
    createControl(*this, params);
    setBackgroundColour(params.backgroundColor);
    this->changeStyle(WS_HSCROLL, params.scrollBarHorizontallyFlag);
    this->changeStyle(WS_VSCROLL, params.scrollBarVerticallyFlag);
  }
  void subclassControl() { this->subclassWindow(); }

  void setBackgroundColour(COLORREF colour) {
    SendMessageA(this->handle(), EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(colour));
  }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption("Cant have a TextBox without a parent...");
    return parent;
  }
};

template <class Parent>
class WidgetComboBox : public MessageMapControl<Parent, WidgetComboBox<Parent>>,
                       public TrueWindow,
                       public AspectSizable<WidgetComboBox<Parent>>,
                       public AspectFont<WidgetComboBox<Parent>>,
                       public AspectVisible<WidgetComboBox<Parent>>,
                       public AspectEnabled<WidgetComboBox<Parent>>,
                       public AspectFocus<WidgetComboBox<Parent>>,
                       public AspectStyle<WidgetComboBox<Parent>> {
  using Base = MessageMapControl<Parent, WidgetComboBox<Parent>>;

 public:
  struct CreationParams : ControlCreationParams {
    CreationParams() : ControlCreationParams(defaultCreationParams()) {}
  };

  static const ControlCreationParams& defaultCreationParams() {
    static const ControlCreationParams defaults = [] {
      ControlCreationParams p;
      p.className = "ComboBox";
      p.style = WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_HASSTRINGS | CBS_DROPDOWNLIST;
      p.font = private_::defaultGuiFont();
      return p;
    }();
    return defaults;
  }

  explicit WidgetComboBox(Widget* parent) : Base(checkParent(parent)) {}

  void create(const ControlCreationParams& params = CreationParams()) { createControl(*this, params); }
  void subclassControl() { this->subclassWindow(); }

  // The new item's index; CB_ERRSPACE is passed on as it came.
  int addItem(const std::string& text) {
    const LRESULT index = SendMessageA(this->handle(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    if (index == CB_ERR) throw xCeption("Error while trying to add string into ComboBox");
    return static_cast<int>(index);
  }

  // "" for an index that is not in the list.
  std::string getItemText(int index) const {
    const LRESULT length = SendMessageA(this->handle(), CB_GETLBTEXTLEN, index, 0);
    if (length < 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    const LRESULT copied = SendMessageA(this->handle(), CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buffer.data()));
    if (copied < 0) return std::string();
    buffer.back() = '\0';
    return std::string(buffer.data());
  }

  void clearItems() { SendMessageA(this->handle(), CB_RESETCONTENT, 0, 0); }
  void setCurrentIndex(int index) { SendMessageA(this->handle(), CB_SETCURSEL, index, 0); }
  int getCurrentIndex() const { return static_cast<int>(SendMessageA(this->handle(), CB_GETCURSEL, 0, 0)); }

  std::string getText() const {
    const int length = GetWindowTextLengthA(this->handle());
    if (length <= 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    GetWindowTextA(this->handle(), buffer.data(), static_cast<int>(buffer.size()));
    buffer.back() = '\0';
    return std::string(buffer.data());
  }

  template <class Handler>
  void registerChoiceHandler(ControlMember<Handler, WidgetComboBox<Parent>> member) {
    private_::bindControlEvent<Handler, WidgetComboBox<Parent>>(*this, CBN_SELENDOK, member);
  }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption("Cant have a WidgetComboBox without a parent...");
    return parent;
  }
};

template <class Parent>
class WidgetButton : public MessageMapControl<Parent, WidgetButton<Parent>>,
                     public TrueWindow,
                     public AspectSizable<WidgetButton<Parent>>,
                     public AspectText<WidgetButton<Parent>>,
                     public AspectFont<WidgetButton<Parent>>,
                     public AspectVisible<WidgetButton<Parent>>,
                     public AspectEnabled<WidgetButton<Parent>>,
                     public AspectFocus<WidgetButton<Parent>>,
                     public AspectClickable<WidgetButton<Parent>>,
                     public AspectStyle<WidgetButton<Parent>> {
  using Base = MessageMapControl<Parent, WidgetButton<Parent>>;

 public:
  struct CreationParams : ControlCreationParams {
    CreationParams() : ControlCreationParams(defaultCreationParams()) {}
  };

  static const ControlCreationParams& defaultCreationParams() {
    static const ControlCreationParams defaults = [] {
      ControlCreationParams p;
      p.className = "Button";
      p.style = WS_CHILD | WS_VISIBLE;
      p.font = private_::defaultGuiFont();
      return p;
    }();
    return defaults;
  }

  explicit WidgetButton(Widget* parent) : Base(checkParent(parent)) {}

  void create(const ControlCreationParams& params = CreationParams()) { createControl(*this, params); }
  void subclassControl() { this->subclassWindow(); }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption("Can't have a Button without a parent...");
    return parent;
  }
};

template <class Parent>
class WidgetCheckBox : public MessageMapControl<Parent, WidgetCheckBox<Parent>>,
                       public TrueWindow,
                       public AspectSizable<WidgetCheckBox<Parent>>,
                       public AspectText<WidgetCheckBox<Parent>>,
                       public AspectFont<WidgetCheckBox<Parent>>,
                       public AspectVisible<WidgetCheckBox<Parent>>,
                       public AspectEnabled<WidgetCheckBox<Parent>>,
                       public AspectFocus<WidgetCheckBox<Parent>>,
                       public AspectClickable<WidgetCheckBox<Parent>>,
                       public AspectStyle<WidgetCheckBox<Parent>> {
  using Base = MessageMapControl<Parent, WidgetCheckBox<Parent>>;

 public:
  struct CreationParams : ControlCreationParams {
    CreationParams() : ControlCreationParams(defaultCreationParams()) {}
  };

  static const ControlCreationParams& defaultCreationParams() {
    static const ControlCreationParams defaults = [] {
      ControlCreationParams p;
      p.className = "Button";
      p.style = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX;
      p.font = private_::defaultGuiFont();
      return p;
    }();
    return defaults;
  }

  explicit WidgetCheckBox(Widget* parent) : Base(checkParent(parent)) {}

  void create(const ControlCreationParams& params = CreationParams()) { createControl(*this, params); }
  void subclassControl() { this->subclassWindow(); }

  void setChecked(bool checked) { SendMessageA(this->handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0); }
  // An indeterminate box is not checked.
  bool isChecked() const { return SendMessageA(this->handle(), BM_GETCHECK, 0, 0) == BST_CHECKED; }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption("Cant have a TextBox without a parent...");
    return parent;
  }
};

template <class Parent>
class WidgetDateTimePicker : public MessageMapControl<Parent, WidgetDateTimePicker<Parent>>,
                             public TrueWindow,
                             public AspectSizable<WidgetDateTimePicker<Parent>>,
                             public AspectFont<WidgetDateTimePicker<Parent>>,
                             public AspectVisible<WidgetDateTimePicker<Parent>>,
                             public AspectEnabled<WidgetDateTimePicker<Parent>>,
                             public AspectFocus<WidgetDateTimePicker<Parent>>,
                             public AspectClickable<WidgetDateTimePicker<Parent>> {
  using Base = MessageMapControl<Parent, WidgetDateTimePicker<Parent>>;

 public:
  struct Seed : ControlCreationParams {
    std::string format;
    COLORREF backgroundColor = 0;
    COLORREF monthBackgroundColor = 0;
    COLORREF monthTextColor = 0;
    COLORREF titleBackgroundColor = 0;
    COLORREF titleTextColor = 0;
    COLORREF trailingTextColor = 0;
    SYSTEMTIME initialDateTime{};
  };
  struct CreationParams : Seed {
    CreationParams() : Seed(defaultCreationParams()) {}
  };

  static const Seed& defaultCreationParams() {
    static const Seed defaults = [] {
      Seed p;
      p.className = "SysDateTimePick32";
      p.style = WS_CHILD | WS_VISIBLE;
      p.font = private_::defaultGuiFont();
      p.format = "yyyy.MM.dd";
      p.backgroundColor = 0x000080;
      p.monthBackgroundColor = 0x808080;
      p.monthTextColor = 0xFFFFFF;
      p.titleBackgroundColor = 0x202020;
      p.titleTextColor = 0x008080;
      p.trailingTextColor = 0x000000;
      GetSystemTime(&p.initialDateTime);
      return p;
    }();
    return defaults;
  }

  explicit WidgetDateTimePicker(Widget* parent) : Base(checkParent(parent)) {}

  void create(const Seed& params = CreationParams()) {
    createControl(*this, params);
    HWND hwnd = this->handle();
    SendMessageA(hwnd, DTM_SETFORMATA, 0, reinterpret_cast<LPARAM>(params.format.c_str()));
    setDate(params.initialDateTime);
    const std::pair<int, COLORREF> colours[] = {{MCSC_BACKGROUND, params.backgroundColor},
                                                {MCSC_MONTHBK, params.monthBackgroundColor},
                                                {MCSC_TEXT, params.monthTextColor},
                                                {MCSC_TITLEBK, params.titleBackgroundColor},
                                                {MCSC_TRAILINGTEXT, params.trailingTextColor},
                                                {MCSC_TITLETEXT, params.titleTextColor}};
    for (const auto& [index, colour] : colours)
      SendMessageA(hwnd, DTM_SETMCCOLOR, static_cast<WPARAM>(index), static_cast<LPARAM>(colour));
  }
  void subclassControl() { this->subclassWindow(); }

  void setDate(const SYSTEMTIME& date) {
    SYSTEMTIME copy = date;
    SendMessageA(this->handle(), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&copy));
  }
  SYSTEMTIME getDate() const {
    SYSTEMTIME date{};
    SendMessageA(this->handle(), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&date));
    return date;
  }

 private:
  static Widget* checkParent(Widget* parent) {
    if (!parent) throw xCeption("Can't have a TextBox without a parent...");
    return parent;
  }
};

}  // namespace SmartWin
