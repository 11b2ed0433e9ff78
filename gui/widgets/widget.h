// The base of every window and menu object of the toolkit: the window
// handle, the parent, the children, and the message entry that the global
// window procedure calls.
#pragma once

#include <vector>

#include "gui/widgets/creation_params.h"
#include "gui/widgets/font.h"
#include "win32/user32.h"

namespace SmartWin {

class Widget {
 public:
  explicit Widget(Widget* parent);
  virtual ~Widget();

  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The message entry: every message of this widget's window comes here.
  virtual LRESULT sendWidgetMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;

  // CreateWindowExA with this widget as creation parameter; keeps the handle
  // and registers the widget with the application object.
  virtual void create(const CreationParams& params);

  HWND handle() const { return itsHandle; }
  void setHandle(HWND hwnd) { itsHandle = hwnd; }
  Widget* getParent() const { return itsParent; }
  bool isChildWindow() const { return itsIsChild; }
  const std::vector<Widget*>& children() const { return itsChildren; }
  void addChild(Widget* child);
  void removeChild(Widget* child);

  // Called when the window is gone: leaves the parent's child list and
  // deletes the object. Nothing of the object may be touched afterwards.
  void killMe();

  // The id a child window gets when its creation parameters say -1.
  unsigned ownId() const { return itsId; }

 protected:
  void registerWidget();

  HWND itsHandle = nullptr;
  Widget* itsParent;
  std::vector<Widget*> itsChildren;
  bool itsIsChild = false;

 private:
  unsigned itsId;
};

// Keeps every font a window was ever given alive as long as the window.
class TrueWindow {
 public:
  void keepFont(const FontPtr& font) { itsFonts.push_back(font); }
  const std::vector<FontPtr>& fonts() const { return itsFonts; }

 private:
  std::vector<FontPtr> itsFonts;
};

// Marks a top-level window; the program ends when the last one is destroyed.
class OuterMostWidget {
 public:
  virtual ~OuterMostWidget() = default;
};

// The deleter of a pointer that must never delete what it points at.
struct StayAliveDeleter {
  template <class T>
  void operator()(T*) const noexcept {}
};

}  // namespace SmartWin
