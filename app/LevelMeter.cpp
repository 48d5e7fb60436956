// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LevelMeter.h"

#include "app/PaintBox.h"
#include "app/SoundFormat.h"

#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hibarune {

const QColor MeterLitColour(0, 255, 0);

std::pair<std::int32_t, std::int32_t> StereoPeaks(const TSoundFormat& format, std::span<const std::uint8_t> frames) {
  if (format.BitsPerSample != 16 || format.Channels < 1)
    throw std::invalid_argument("level meters read 16-bit samples only");
  const std::size_t frameBytes = static_cast<std::size_t>(format.BlockAlign());
  const std::size_t rightAt = format.Channels > 1 ? 2 : 0;
  std::int32_t peakL = 0;
  std::int32_t peakR = 0;
  for (std::size_t frame = 0; frame + frameBytes <= frames.size(); frame += frameBytes) {
    std::int16_t left;
    std::int16_t right;
    std::memcpy(&left, frames.data() + frame, sizeof left);
    std::memcpy(&right, frames.data() + frame + rightAt, sizeof right);
    peakL = std::max(peakL, std::abs(static_cast<std::int32_t>(left)));
    peakR = std::max(peakR, std::abs(static_cast<std::int32_t>(right)));
  }
  return {peakL, peakR};
}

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

int PaintMeter(TCanvas& canvas, const QWidget& box, float level) {
  const int h = box.height();
  const int w = box.width();
  const int bar = MeterBar(box, level);
  canvas.FillRect(QRect(0, 0, w, h - bar), box.palette().color(QPalette::Button));
  canvas.FillRect(QRect(0, h - bar, w, bar), MeterLitColour);
  return bar;
}

}  // namespace hibarune
