// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The texts the window shows for numbers: file sizes, the quality, seconds of missing sound. Pure
// functions of their arguments (the widest size text also of a font), apart from any widget; the
// number format they take by default is the user's locale's, as the window's face draws it.
#include <QString>
#include <cstdint>

#include "app/NumberText.h"

class QFont;
class QFontMetrics;
class QLocale;

namespace hibarune {

// The characters that separate the parts of a number.
struct TNumberFormat {
  QString group;    // between groups of three integer digits
  QString decimal;  // before the decimals
};

// The face every text of the window is drawn in.
QFont WindowFont();

// The locale's separators as `face` can draw them: a group separator the face has no glyph for
// (French's narrow no-break space in the Japanese faces) becomes a no-break space, or a plain space
// where the face lacks that too.
TNumberFormat NumberFormatOf(const QLocale& locale, const QFont& face);

// The window's numbers: the separators of the user's locale (QLocale::system()) as the window's face
// draws them, chosen once, at the first use.
const TNumberFormat& WindowNumberFormat();

// The pattern "#,##0.00" and its kin: integer digits grouped by threes with the format's group
// separator, its decimal separator before the decimals, "-" before a negative value; at least one
// integer digit, `decimals` decimals, halves rounded away from zero.
QString FormatFixed(long double value, int decimals, const TNumberFormat& format = WindowNumberFormat());

// A byte count as the status bar shows it: below 1000 in bytes, else in KB, MB, GB or TB (powers of
// two) with two decimals ("1,000.00 GB" in Japanese). Spaced puts one space between the number and
// the unit.
QString FormatByteSize(std::int64_t ByteCount, bool Spaced, const TNumberFormat& format = WindowNumberFormat());

// The width in `metrics`' font of the widest text FormatByteSize(count, true, format) can produce.
int WidestByteSizeText(const QFontMetrics& metrics, const TNumberFormat& format = WindowNumberFormat());

}  // namespace hibarune
