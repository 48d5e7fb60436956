// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's keys: the keyboard's auto-repeat kept from its buttons and from the boxes it opens.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>

#include "app/MainWindow.h"

namespace hibarune {

namespace {

TKeyEvent KeyEventOf(const QKeyEvent& key) {
  const TKeyEvent::TType type = key.type() == QEvent::ShortcutOverride ? TKeyEvent::TType::ShortcutOverride
                                : key.type() == QEvent::KeyRelease     ? TKeyEvent::TType::KeyRelease
                                                                       : TKeyEvent::TType::KeyPress;
  return {type, key.key(), key.isAutoRepeat(), static_cast<std::uint64_t>(key.timestamp())};
}

}  // namespace

bool TMain::OtherWindowKeyRepeats(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  if (!watched->isWidgetType()) return false;
  const QWidget* const widget = static_cast<QWidget*>(watched);
  if (widget->window() == this) return false;
  return keyRepeats_.Elsewhere(KeyEventOf(*static_cast<QKeyEvent*>(event)), widget == QApplication::focusWidget());
}

bool TMain::eventFilter(QObject* watched, QEvent* event) {
  // The window system may take the window off the screen with no change of state (unmapped, on
  // another desktop, or covered where a compositor says so): shown, but no longer exposed.
  if (event->type() == QEvent::Expose && watched == windowHandle()) MetersSeenChanged();
  // A key held down repeats about 25 times a second. The buttons act on a fresh press only, as on
  // Windows: otherwise the press that starts a recording moves the focus to the stop button, the
  // repeats press that, and a key held a moment too long ends the take it began.
  const bool button = watched == BeginRecording || watched == EndRecording || watched == OggFilePathSideButton;
  // A key press that the focused control leaves goes on to its parents, which this filter also
  // watches: it is judged once, where it arrives first.
  const bool firstReceiver = watched == QApplication::focusWidget();
  switch (event->type()) {
    case QEvent::ShortcutOverride: {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (firstReceiver) keyRepeats_.Here(KeyEventOf(*key));
      break;
    }
    case QEvent::Shortcut:
      // Alt+R and Alt+S: the shortcut event carries no repeat flag of its own.
      if (button && keyRepeats_.AutoRepeat()) return true;
      break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* key = static_cast<QKeyEvent*>(event);
      // A release counts wherever it goes: the focus may have moved since its press.
      if (firstReceiver || event->type() == QEvent::KeyRelease) keyRepeats_.Here(KeyEventOf(*key));
      if (button && keyRepeats_.AutoRepeat()) {
        switch (key->key()) {
          case Qt::Key_Space:
          case Qt::Key_Select:
          case Qt::Key_Return:
          case Qt::Key_Enter: return true;
          default: break;
        }
      }
      break;
    }
    default: break;
  }
  if (watched == OggFilePath && event->type() == QEvent::KeyPress) {
    // Accelerators have had their turn before the key reaches the edit (as a shortcut), so what
    // arrives here with Alt held belongs to no enabled control.
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & Qt::AltModifier) && !key->text().isEmpty()) return true;
  }
  return QWidget::eventFilter(watched, event);
}
}  // namespace hibarune
