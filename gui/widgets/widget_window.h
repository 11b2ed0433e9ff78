// A top-level window with a message map, and the factory that makes its
// controls and menus.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "gui/widgets/aspects.h"
#include "gui/widgets/controls.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/message_map_t.h"
#include "gui/widgets/widget_menu.h"

namespace SmartWin {

// What a window and a modal dialog have alike: a top-level window with a
// message map and the aspects of its size, font, text, visibility, focus
// and enabled state.
template <class Parent>
class TopLevelWindow : public MessageMap<Parent>,
                       public TrueWindow,
                       public OuterMostWidget,
                       public AspectSizable<Parent>,
                       public AspectFont<Parent>,
                       public AspectText<Parent>,
                       public AspectVisible<Parent>,
                       public AspectFocus<Parent>,
                       public AspectEnabled<Parent> {
 public:
  // `parent` may be null: WidgetWindowBase passes nullptr, as its window has no parent.
  explicit TopLevelWindow(Widget* parent) : MessageMap<Parent>(parent) {}

  // File dialogs owned by this window; nothing shows until showDialog().
  WidgetLoadFile createLoadFile() const { return WidgetLoadFile(this); }
  // The dialog keeps to this window through the `this` it is built with; the object itself is
  // returned by value and belongs to the caller.
  WidgetSaveFile createSaveFile() const { return WidgetSaveFile(this); }

  WidgetStatic<Parent>* createStatic(
      const ControlCreationParams& params = typename WidgetStatic<Parent>::CreationParams()) {
    return createChild<WidgetStatic<Parent>>(params);
  }

 protected:
  // The toolkit owns the control from here; it goes with its window.
  template <class Control, class Params>
  Control* createChild(const Params& params) {
    // Two steps: the constructor only ties the object to this window, and create() makes the
    // control from `params`. A failure in the second step therefore leaves an object to delete.
    auto* control = new Control(this);
    try {
      control->create(params);
    } catch (...) {
      // No window, so nothing else would ever free it.
      delete control;
      // Rethrows the same exception object, so an xCeption keeps its text and error code.
      throw;
    }
    return control;
  }
};

template <class Parent, class Policy = MessageMapPolicyNormalWidget>
class WidgetWindowBase : public TopLevelWindow<Parent>, public AspectDragDrop<Parent> {
 public:
  WidgetWindowBase() : TopLevelWindow<Parent>(nullptr) {}

  // Registers a window class of its own and creates the window.
  virtual void createWindow(WindowCreationParams params) {
    // `params` is a by-value copy, so the generated class name replaces whatever the caller set
    // without changing the caller's object.
    Application& app = Application::instance();
    params.className = app.generateClassName();
    itsRegisteredClassName = params.className;
    // Value initialisation zeroes the fields not set below, such as the extra class and window
    // bytes.
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(WNDCLASSEXA);
    // Without CS_DBLCLKS Windows sends the window no double-click messages.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &globalWindowProc;
    wc.hInstance = app.getAppHandle();
    wc.hIcon = params.icon;
    wc.hIconSm = params.icon;
    wc.hCursor = params.cursor;
    wc.hbrBackground = params.background;
    // Null means the class has no menu. The pointer looks into `params`, which lives until this
    // method returns.
    wc.lpszMenuName = params.menuName.empty() ? nullptr : params.menuName.c_str();
    wc.lpszClassName = itsRegisteredClassName.c_str();
    // This xCeption constructor reads the thread's last error, so no call that could change it
    // belongs between the failure and the throw.
    if (!RegisterClassExA(&wc)) throw xCeption("WidgetWindowBase.createWindow() SmartWinRegisterClass fizzled...");
    app.addRegisteredClass(itsRegisteredClassName);
    // Must follow the registration, because `params.className` has to name a class Windows already
    // knows.
    this->Widget::create(params);
  }

  // The same, hidden until setVisible(true).
  virtual void createHidden(WindowCreationParams params) {
    // Clears just the visible bit and keeps the other style bits; createWindow() is virtual, so an
    // override of it also serves hidden windows.
    params.style &= ~static_cast<DWORD>(WS_VISIBLE);
    createWindow(params);
  }

  const std::string& registeredClassName() const { return itsRegisteredClassName; }

 protected:
  // Empty until createWindow() runs; ~WidgetWindow() takes empty to mean there is no class to
  // unregister.
  std::string itsRegisteredClassName;
};

// Has the two type parameters that WidgetFactory demands of its ContainerWidget.
template <class Parent, class Policy = MessageMapPolicyNormalWidget>
class WidgetWindow : public WidgetWindowBase<Parent, Policy> {
 public:
  using Params = WindowCreationParams;

  static const WindowCreationParams& defaultCreationParams() {
    // Built once, on first use, and shared by later callers. It is returned const, so copy it
    // before changing a field.
    static const WindowCreationParams defaults = [] {
      WindowCreationParams p;
      p.style = WS_VISIBLE | WS_OVERLAPPEDWINDOW;
      // A class background may be a system colour index plus one, which keeps index 0 apart from a
      // null brush: COLOR_BTNFACE is 15, so 16 is stored.
      p.background = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
      p.cursor = LoadCursorA(nullptr, IDC_ARROW);
      p.icon = LoadIconA(nullptr, IDI_APPLICATION);
      return p;
    }();
    return defaults;
  }

  // Windows won't unregister a class while a window of it exists, so the window has to be gone
  // first for this to take effect.
  ~WidgetWindow() override {
    if (!this->itsRegisteredClassName.empty())
      UnregisterClassA(this->itsRegisteredClassName.c_str(), Application::instance().getAppHandle());
  }
};

template <template <class, class> class ContainerWidget, class Parent, class Policy = MessageMapPolicyNormalWidget>
class WidgetFactoryPlatformImplementation : public ContainerWidget<Parent, Policy> {};

// The container must supply createChild(), as TopLevelWindow does. It sits in a dependent base,
// hence the `this->template` in the calls below.
template <template <class, class> class ContainerWidget, class Parent, class Policy = MessageMapPolicyNormalWidget>
class WidgetFactory : public WidgetFactoryPlatformImplementation<ContainerWidget, Parent, Policy> {
 public:
  using WidgetTextBoxPtr = WidgetTextBox<Parent>*;
  using WidgetStaticPtr = WidgetStatic<Parent>*;
  using WidgetStatusBarPtr = WidgetStatusBar<Parent>*;
  using WidgetMenuPtr = boost::shared_ptr<WidgetMenu<Parent>>;

  WidgetTextBox<Parent>* createTextBox(
      const ControlCreationParams& params = typename WidgetTextBox<Parent>::CreationParams()) {
    return this->template createChild<WidgetTextBox<Parent>>(params);
  }

  WidgetStatusBar<Parent>* createStatusBar(
      const ControlCreationParams& params = typename WidgetStatusBar<Parent>::CreationParams()) {
    return this->template createChild<WidgetStatusBar<Parent>>(params);
  }

  // Unlike the controls, a menu is shared with the caller through the pointer. The pointer exists
  // before create() runs, so a throw there frees the menu.
  WidgetMenuPtr createMenu() {
    WidgetMenuPtr menu(new WidgetMenu<Parent>(this));
    menu->create();
    return menu;
  }
};

}  // namespace SmartWin
