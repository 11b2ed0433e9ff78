// Qt widgets that hand their input to window procedures first.
#pragma once

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

#include "internal.h"

namespace qv::ui::detail {

// What a built-in window procedure calls to let Qt do its own work.
class InputTarget {
 public:
  virtual ~InputTarget() = default;
  // Runs Qt's handling of the event directly, without sending it to the window procedure again.
  virtual void deliverToQt(QEvent* e) = 0;
};

UINT virtualKeyOf(const QKeyEvent* e);

// Keys that the dialog manager takes in a dialog: Tab moves between
// controls, Enter chooses the default button, Escape cancels.
enum class DialogKey { None, NextControl, PreviousControl, Handled };
// The two control values leave the focus move to the caller, Handled means that the key is used
// up, and None lets it go on to sendKey.
DialogKey dialogKey(HWND hwnd, QKeyEvent* e);
// Tab brought the focus to `widget`: an edit control selects its text.
void tabbedInto(QWidget* widget);
LPARAM keyData(const QKeyEvent* e, bool up);
void sendKey(HWND hwnd, QWidget* widget, QKeyEvent* e, bool up);
void sendMouse(HWND hwnd, QWidget* widget, QMouseEvent* e, UINT msg);
// When this or takeDrop returns false, the widget passes the event to Base's own handler.
bool acceptDrag(HWND hwnd, QDropEvent* e);
bool takeDrop(HWND hwnd, QWidget* surface, QDropEvent* e);

// Sits between Qt and a window procedure. Key and button events that Qt delivers go out through
// sendKey and sendMouse with hwnd_, and deliverToQt is the way back when the procedure wants Qt's
// normal behaviour. Base must be a QWidget class with these event handlers, and its constructor
// gets whatever follows the handle.
template <class Base>
class Bridged : public Base, public InputTarget {
 public:
  template <class... Args>
  explicit Bridged(HWND hwnd, Args&&... args) : Base(std::forward<Args>(args)...), hwnd_(hwnd) {
    // Stored as an integer property, the handle can be read from a plain QWidget pointer without
    // knowing Base.
    this->setProperty("qv_hwnd", QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(hwnd)));
  }

  HWND hwnd() const { return hwnd_; }

  // The calls are qualified with Base:: on purpose: a virtual call would land in the overrides
  // below, which send the event to the window again, without end.
  void deliverToQt(QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
        Base::keyPressEvent(static_cast<QKeyEvent*>(e));
        break;
      case QEvent::KeyRelease:
        Base::keyReleaseEvent(static_cast<QKeyEvent*>(e));
        break;
      case QEvent::MouseButtonPress:
        Base::mousePressEvent(static_cast<QMouseEvent*>(e));
        break;
      case QEvent::MouseButtonRelease:
        Base::mouseReleaseEvent(static_cast<QMouseEvent*>(e));
        break;
      case QEvent::MouseButtonDblClick:
        Base::mouseDoubleClickEvent(static_cast<QMouseEvent*>(e));
        break;
      case QEvent::Wheel:
        Base::wheelEvent(static_cast<QWheelEvent*>(e));
        break;
      // Other event types are dropped here, so a new kind of event needs its own case.
      default:
        break;
    }
  }

 protected:
  // The widget whose coordinates the mouse and drop events use.
  QWidget* surface() {
    // A scroll area gets its mouse and drop events through its viewport, so positions are relative
    // to that and not to the outer frame.
    if constexpr (std::is_base_of_v<QAbstractScrollArea, Base>)
      return this->viewport();
    else
      return this;
  }

  void keyPressEvent(QKeyEvent* e) override {
    DialogKey key = dialogKey(hwnd_, e);
    switch (key) {
      case DialogKey::NextControl:
      case DialogKey::PreviousControl:
        // The focus has to move first, since the next line asks Qt which widget has it now; that
        // can be null.
        Base::focusNextPrevChild(key == DialogKey::NextControl);
        tabbedInto(QApplication::focusWidget());
        e->accept();
        return;
      case DialogKey::Handled:
        e->accept();
        return;
      case DialogKey::None:
        break;
    }
    // Reached only for DialogKey::None, so keys used for moving about a dialog are not sent as key
    // messages from here.
    sendKey(hwnd_, this, e, false);
  }
  void keyReleaseEvent(QKeyEvent* e) override { sendKey(hwnd_, this, e, true); }
  void mousePressEvent(QMouseEvent* e) override {
    UINT msg = e->button() == Qt::RightButton    ? WM_RBUTTONDOWN
               : e->button() == Qt::MiddleButton ? WM_MBUTTONDOWN
                                                 : WM_LBUTTONDOWN;
    sendMouse(hwnd_, this, e, msg);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    UINT msg = e->button() == Qt::RightButton    ? WM_RBUTTONUP
               : e->button() == Qt::MiddleButton ? WM_MBUTTONUP
                                                 : WM_LBUTTONUP;
    sendMouse(hwnd_, this, e, msg);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    UINT msg = e->button() == Qt::RightButton ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK;
    sendMouse(hwnd_, this, e, msg);
  }
  void focusInEvent(QFocusEvent* e) override {
    // The lambda captures a copy of the handle and so does not depend on this widget.
    HWND h = hwnd_;
    guard([h] { noteQtFocus(h); });
    Base::focusInEvent(e);
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (!acceptDrag(hwnd_, e)) Base::dragEnterEvent(e);
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (!acceptDrag(hwnd_, e)) Base::dragMoveEvent(e);
  }
  void dropEvent(QDropEvent* e) override {
    if (!takeDrop(hwnd_, surface(), e)) Base::dropEvent(e);
  }

 private:
  HWND hwnd_;
};

}  // namespace qv::ui::detail
