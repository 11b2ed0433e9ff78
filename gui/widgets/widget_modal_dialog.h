// A modal dialog built from an in-memory template, its message entry, the
// events it binds, and the factory that makes its controls.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include <boost/any.hpp>

#include "gui/widgets/aspect_clickable.h"
#include "gui/widgets/aspects.h"
#include "gui/widgets/controls.h"
#include "gui/widgets/dialog_controls.h"
#include "gui/widgets/message_map_t.h"
#include "gui/widgets/widget_window.h"
#include "win32/commdlg.h"

namespace SmartWin {

// What a dialog answers for a message nobody handled: the system's dialog
// manager then does the default work.
struct MessageMapPolicyModalDialogWidget {
  static LRESULT unhandled(UINT msg) { return msg == WM_INITDIALOG ? TRUE : FALSE; }
};

template <class Parent>
using DialogBoolMember = bool (Parent::*)();

template <class Parent>
LRESULT dispatchInitDialog(private_::SignalContent& content) {
  Parent* dialog = castToInDialog<Parent>(content.This);
  const auto member = boost::any_cast<DialogBoolMember<Parent>>(content.FunctionThis);
  return (dialog->*member)() ? 1 : 0;
}

template <class Parent>
LRESULT dispatchDialogClose(private_::SignalContent& content) {
  Parent* dialog = castToInDialog<Parent>(content.This);
  const auto member = boost::any_cast<DialogBoolMember<Parent>>(content.FunctionThis);
  if (!(dialog->*member)()) return 0;
  DestroyWindow(dialog->handle());
  return 1;
}

// WM_SIZE on a dialog; 1 tells the dialog manager it was handled.
template <class Parent>
LRESULT dispatchDialogSize(private_::SignalContent& content) {
  private_::callSizeMember(castToInDialog<Parent>(content.This), content);
  return 1;
}

// MessageBoxA owned by the owner's window, or by none.
inline int showMessageBox(const Widget* owner, const std::string& text, const std::string& caption, UINT buttons,
                          UINT icon) {
  return MessageBoxA(owner ? owner->handle() : nullptr, text.c_str(), caption.c_str(), buttons | icon);
}

// The colour dialog; the caller keeps the custom colours.
class WidgetChooseColor {
 public:
  explicit WidgetChooseColor(const Widget* owner) : itsOwner(owner) {}

  // True with the chosen colour in `colour`; false when cancelled.
  bool showDialog(COLORREF& colour, COLORREF (&customColours)[16], DWORD flags) const {
    CHOOSECOLORA cc{};
    cc.lStructSize = sizeof cc;
    cc.hwndOwner = itsOwner ? itsOwner->handle() : nullptr;
    cc.rgbResult = colour;
    cc.lpCustColors = customColours;
    cc.Flags = flags;
    if (!ChooseColorA(&cc)) return false;
    colour = cc.rgbResult;
    return true;
  }

 private:
  const Widget* itsOwner;
};

class DialogMessageBox {
 public:
  explicit DialogMessageBox(const Widget* owner) : itsOwner(owner) {}

  int show(const std::string& text, const std::string& caption, UINT buttons, UINT icon) const {
    return showMessageBox(itsOwner, text, caption, buttons, icon);
  }

 private:
  const Widget* itsOwner;
};

template <class Parent, class Policy = MessageMapPolicyModalDialogWidget>
class WidgetModalDialog : public TopLevelWindow<Parent> {
 public:
  static constexpr DWORD kDefaultStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME | DS_FIXEDSYS;

  explicit WidgetModalDialog(Widget* parent = nullptr) : TopLevelWindow<Parent>(parent) {
    setTemplate(kDefaultStyle, 0, 0, 0, 0, 280, 160);
  }

  void setTemplate(DWORD style, DWORD exStyle, WORD items, short x, short y, short width, short height) {
    itsTemplate.style = style;
    itsTemplate.dwExtendedStyle = exStyle;
    itsTemplate.cdit = items;
    itsTemplate.x = x;
    itsTemplate.y = y;
    itsTemplate.cx = width;
    itsTemplate.cy = height;
  }
  const DLGTEMPLATE& dialogTemplate() const { return itsTemplate; }

  // 1 or 2 as the dialog was ended; a run that ended without a choice
  // (the program quitting) counts as cancelled.
  int showModal() {
    alignas(4) std::array<unsigned char, 48> buffer{};
    static_assert(sizeof(DLGTEMPLATE) == 18);
    std::memcpy(buffer.data(), &itsTemplate, sizeof itsTemplate);
    return runModal([&](HINSTANCE instance, HWND owner, LPARAM self) {
      return DialogBoxIndirectParamA(instance, reinterpret_cast<LPCDLGTEMPLATEA>(buffer.data()), owner,
                                     &globalDialogProc, self);
    });
  }

  // The same from a dialog resource of the program, with the same results
  // and failure.
  virtual int showModalFromResource(unsigned resourceId) {
    return runModal([&](HINSTANCE instance, HWND owner, LPARAM self) {
      return DialogBoxParamA(instance, MAKEINTRESOURCEA(resourceId), owner, &globalDialogProc, self);
    });
  }

  void endDialog(int result) { EndDialog(this->handle(), result); }

  void registerInitDialogHandler(DialogBoolMember<Parent> member) {
    bind(WM_INITDIALOG, member, &dispatchInitDialog<Parent>);
  }
  void registerCloseHandler(DialogBoolMember<Parent> member) { bind(WM_CLOSE, member, &dispatchDialogClose<Parent>); }
  template <class Handler>
  void registerSizeHandler(SizeMember<Handler> member) {
    this->template bindSizeHandler<Handler>(member, &dispatchDialogSize<Handler>);
  }

  LRESULT sendWidgetMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return modalDialogWindowProc(hwnd, msg, wParam, lParam);
  }

  LRESULT modalDialogWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return this->topLevelEntry(
        hwnd, msg, wParam, lParam,
        [&] {
          // The object belongs to the caller; only the window is gone.
          Application::instance().unregisterWidget(this);
          RemovePropA(hwnd, "_mainWndProc");
          this->setHandle(nullptr);
        },
        [&]() -> LRESULT { return Policy::unhandled(msg); });
  }

  WidgetChooseColor createColourDialog() const { return WidgetChooseColor(this); }
  DialogMessageBox createMessageBox() const { return DialogMessageBox(this); }

 private:
  // Runs the dialog that `create` makes (with the instance, the owner and
  // this widget as its creation parameter) until it ends.
  template <class Create>
  int runModal(Create create) {
    Application& app = Application::instance();
    app.registerWidget(this);
    // Without a parent the dialog blocks the window it was opened from, so
    // that window cannot be closed or used while the caller waits here.
    Widget* ownerWidget = this->getParent() ? this->getParent() : private_::modalOwner(this);
    HWND owner = ownerWidget ? ownerWidget->handle() : nullptr;
    const INT_PTR result = create(app.getAppHandle(), owner, reinterpret_cast<LPARAM>(static_cast<Widget*>(this)));
    if (result == -1) {
      app.unregisterWidget(this);
      throw xCeption("Couldn't create modal dialog");
    }
    return result == 1 ? 1 : 2;
  }

  void bind(UINT msg, DialogBoolMember<Parent> member, LRESULT (*dispatcher)(private_::SignalContent&)) {
    this->addSignal(MessageMapBase::SignalTupleType(
        private_::SignalContent(WindowMessage::bindingKey(msg), member, this), MessageMapBase::SignalType(dispatcher)));
  }

  DLGTEMPLATE itsTemplate{};
};

// The factory of a modal dialog: its controls are created with the dialog
// as parent and belong to the toolkit from then on.
template <class Parent, class Policy>
class WidgetFactory<WidgetModalDialog, Parent, Policy>
    : public WidgetFactoryPlatformImplementation<WidgetModalDialog, Parent, Policy> {
 public:
  WidgetRichTextBox<Parent>* createRichTextBox(
      const typename WidgetRichTextBox<Parent>::Params& params = typename WidgetRichTextBox<Parent>::CreationParams()) {
    return this->template createChild<WidgetRichTextBox<Parent>>(params);
  }
  WidgetComboBox<Parent>* createComboBox(
      const ControlCreationParams& params = typename WidgetComboBox<Parent>::CreationParams()) {
    return this->template createChild<WidgetComboBox<Parent>>(params);
  }
  WidgetButton<Parent>* createButton(
      const ControlCreationParams& params = typename WidgetButton<Parent>::CreationParams()) {
    return this->template createChild<WidgetButton<Parent>>(params);
  }
  WidgetCheckBox<Parent>* createCheckBox(
      const ControlCreationParams& params = typename WidgetCheckBox<Parent>::CreationParams()) {
    return this->template createChild<WidgetCheckBox<Parent>>(params);
  }
  WidgetDateTimePicker<Parent>* createDateTimePicker(const typename WidgetDateTimePicker<Parent>::Params& params =
                                                         typename WidgetDateTimePicker<Parent>::CreationParams()) {
    return this->template createChild<WidgetDateTimePicker<Parent>>(params);
  }
};

}  // namespace SmartWin
