// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keeps a fixed-size window out of the maximised and full-screen states, whoever asks for them,
// without a protocol error on the way.
//
// A window system that draws the frame itself offers no maximise button on a window whose minimum and
// maximum sizes are equal. Qt's own title bar on Wayland draws one all the same, and a click on it asks
// the compositor to maximise; the compositor then requires every frame at its size until the window
// leaves the state, and a frame at the window's fixed size is a protocol error that ends the program,
// a take with it. Qt sends the request before anyone can refuse it, and cannot take it back until the
// compositor has answered. So the moment the state is asked for, the window's size is let go, it
// takes the compositor's size for as long as the compositor holds it maximised, is handed back to the
// normal state as soon as Qt has taken the compositor's answer, and gets its fixed size again when
// the compositor says it is normal.
#include <QObject>
#include <QSize>

class QWidget;
class QWindow;

namespace hibarune {

class TFixedWindow : public QObject {
 public:
  // Watches `window`, whose size is fixed and whose native window may not exist yet; `window` owns
  // this object.
  explicit TFixedWindow(QWidget& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Watch(QWindow* handle);
  // Someone asked for `state`: the window may take any size until it is normal again.
  void Release(Qt::WindowState state);
  void WithdrawLater();
  // The window system reports the window normal again: back to the fixed size.
  void Restore();

  QWidget& window_;
  QWindow* watched_ = nullptr;
  // The fixed size while it is let go; empty otherwise.
  QSize fixed_;
  bool withdrawQueued_ = false;
};

}  // namespace hibarune
