// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LevelMeter.h"

#include "app/PaintBox.h"

#include <QWidget>
#include <algorithm>
#include <cstdlib>

namespace hibarune {

const QColor MeterLitColour(0, 255, 0);

int MeterBar(const QWidget& box, float level) { return LitHeight(box.height(), level); }

std::int32_t QuietestLitPeak(const QWidget& box) {
  // Counted up through the meter's own arithmetic, so that its rounding decides, not a formula's.
  std::int32_t peak = 1;
  while (peak < 32768 && MeterBar(box, NextLevel(0, peak)) == 0) ++peak;
  return peak;
}

int PaintMeter(TCanvas& canvas, TPaintBox& box, float level) {
  const int h = box.height();
  const int w = box.width();
  const int bar = MeterBar(box, level);
  canvas.FillRect(QRect(0, 0, w, h - bar), box.palette().color(QPalette::Button));
  canvas.FillRect(QRect(0, h - bar, w, bar), MeterLitColour);
  box.SetShownLevel(level);
  return bar;
}

}  // namespace hibarune
