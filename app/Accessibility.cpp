// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Accessibility.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFrame>
#include <QPushButton>
#include <QStatusBar>
#include <cmath>

#include "app/MainWindow.h"
#include "app/PaintBox.h"

namespace hibarune {

namespace {

// A top-level QWidget is a "client" to Qt, a filler to AT-SPI: a screen reader then finds no window
// title and no status bar to read.
class TWindowAccessible final : public QAccessibleWidget {
 public:
  explicit TWindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
};

// Qt 6.4 has no level-bar role; a progress bar is what AT-SPI readers take for a value that rises
// and falls between fixed ends, and they say it as a percentage.
class TMeterAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TMeterAccessible(TPaintBox* box) : QAccessibleWidget(box, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    return state;
  }
  QVariant currentValue() const override { return Percent(static_cast<TPaintBox*>(widget())->ShownLevel()); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  static int Percent(float level) { return static_cast<int>(std::lround(static_cast<double>(level) * 100)); }
};

QAccessibleInterface* WindowInterfaces(const QString&, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (qobject_cast<TMain*>(object) != nullptr && widget->isWindow()) return new TWindowAccessible(widget);
  if (auto* box = qobject_cast<TPaintBox*>(object)) return new TMeterAccessible(box);
  // A meter's sunken frame would read as a nameless frame, which readers take for a window of its own.
  if (qobject_cast<QFrame*>(object) != nullptr && object->findChild<TPaintBox*>(QString(), Qt::FindDirectChildrenOnly))
    return new QAccessibleWidget(widget, QAccessible::Pane);
  return nullptr;
}

// The stop button is enabled exactly while a take runs, whatever starts or ends it (the buttons, the
// keys, a lost device): its changes are the take's.
class TTakeAnnouncer final : public QObject {
 public:
  TTakeAnnouncer(QPushButton& stop, QStatusBar& status) : QObject(&status), stop_(stop), status_(status) {
    stop_.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &stop_ && event->type() == QEvent::EnabledChange) {
      // Qt tells assistive technology of the new name itself.
      const QString& name = stop_.isEnabled() ? RecordingStateName : StoppedStateName;
      if (status_.accessibleName() != name) status_.setAccessibleName(name);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPushButton& stop_;
  QStatusBar& status_;
};

}  // namespace

void DescribeForAssistiveTechnology(TMain& main) {
  static const bool installed = [] {
    QAccessible::installFactory(WindowInterfaces);
    return true;
  }();
  (void)installed;
  main.LvMeterL->setAccessibleName(LeftMeterName);
  main.LvMeterR->setAccessibleName(RightMeterName);
  main.OggFilePathSideButton->setAccessibleName(PathButtonName);
  new TTakeAnnouncer(*main.EndRecording, *main.StatusBar);
}

}  // namespace hibarune
