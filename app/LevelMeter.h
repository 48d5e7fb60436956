// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The level meters apart from the window: the level a meter holds from tick to tick, how many pixels
// of a meter that level lights, and how a meter box is drawn. The peaks they show: LevelPeaks.h.
#include <QColor>
#include <cstdint>
#include <span>
#include <utility>

#include "app/LevelPeaks.h"
#include "app/MeterLevel.h"

class QWidget;

namespace hibarune {

class TCanvas;
class TPaintBox;

// The colour of a meter's lit part (lime); the rest of the box shows the box's button colour.
extern const QColor MeterLitColour;

// Lit height in pixels of a meter box for a level.
int MeterBar(const QWidget& box, float level);
// The quietest peak that lights a pixel of a dark meter box (32768 when even full scale lights none).
std::int32_t QuietestLitPeak(const QWidget& box);
// Draws a meter box showing `level`, lit from the bottom, and keeps the level as the box's shown one;
// returns the lit height it drew.
int PaintMeter(TCanvas& canvas, TPaintBox& box, float level);

}  // namespace hibarune
