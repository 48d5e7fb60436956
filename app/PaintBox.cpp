// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/PaintBox.h"

#include <QPainter>

namespace hibarune {

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {
  // The handler covers every pixel, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPaintBox::paintEvent(QPaintEvent*) {
  if (!OnPaint) return;
  QPainter canvas(this);
  OnPaint(canvas);
}

}  // namespace hibarune
