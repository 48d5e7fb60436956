// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FixedWindow.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <string>

#include "platform/Log.h"

namespace hibarune {

namespace {

constexpr Qt::WindowStates LargeStates = Qt::WindowMaximized | Qt::WindowFullScreen;

}  // namespace

TFixedWindow::TFixedWindow(QWidget& window) : QObject(&window), window_(window) {
  window_.installEventFilter(this);
  Watch(window_.windowHandle());
}

bool TFixedWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_) {
    // The native window is made when the widget is first shown, or again after a change of flags.
    if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) Watch(window_.windowHandle());
  } else if (watched == watched_ && event->type() == QEvent::WindowStateChange && event->spontaneous()) {
    // The window system's own report of the state it now holds the window in.
    if (watched_->windowStates() & LargeStates) {
      Release(watched_->windowState());
      WithdrawLater();
    } else {
      Restore();
    }
  }
  return QObject::eventFilter(watched, event);
}

void TFixedWindow::Watch(QWindow* handle) {
  if (handle == nullptr || handle == watched_) return;
  watched_ = handle;
  handle->installEventFilter(this);
  // Emitted at once when the state is asked for (by Qt's title bar among others), before the window
  // system has answered: the size must be free before its answer is taken.
  connect(handle, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (state == Qt::WindowMaximized || state == Qt::WindowFullScreen) Release(state);
  });
}

void TFixedWindow::Release(Qt::WindowState state) {
  if (!fixed_.isEmpty()) return;
  LogInfo(TLogCategory::App, std::string("the fixed-size window was asked to be ") +
                                 (state == Qt::WindowFullScreen ? "full screen" : "maximised") +
                                 "; it follows the window system until it is normal again");
  fixed_ = window_.minimumSize();
  window_.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void TFixedWindow::WithdrawLater() {
  // Not from inside Qt's delivery of the state, which would record its own state after ours.
  if (withdrawQueued_) return;
  withdrawQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    withdrawQueued_ = false;
    if (watched_ != nullptr && (watched_->windowStates() & LargeStates))
      watched_->setWindowStates(watched_->windowStates() & ~LargeStates);
  });
}

void TFixedWindow::Restore() {
  if (fixed_.isEmpty()) return;
  window_.setFixedSize(fixed_);
  fixed_ = QSize();
  LogInfo(TLogCategory::App, "the window is back at its fixed size");
}

}  // namespace hibarune
