// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A bare drawing surface in the manner of the VCL's paint box: it draws nothing itself and hands
// every paint request to its owner's handler. An owner that wants to draw at once calls repaint(),
// which runs the handler before it returns.
#include <QWidget>
#include <functional>

class QPainter;

namespace hibarune {

class TPaintBox : public QWidget {
  Q_OBJECT

 public:
  explicit TPaintBox(QWidget* parent);

  std::function<void(QPainter& Canvas)> OnPaint;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace hibarune
