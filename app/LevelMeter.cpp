// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LevelMeter.h"

#include "app/PaintBox.h"

#include <QWidget>
#include <algorithm>
#include <cstdlib>

namespace hibarune {

const QColor MeterLitColour(0, 255, 0);

float NextLevel(float held, std::int32_t peak) {
  const float level = static_cast<float>(static_cast<long double>(peak) / 32768.0L);
  if (level > held) return level;
  return static_cast<float>(static_cast<long double>(held) * 0.95L);
}

// Truncated like the VCL's Trunc; the product is never large enough to overflow.
int LitHeight(int height, float level) { return static_cast<int>(static_cast<long double>(height) * level); }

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
