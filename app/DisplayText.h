#pragma once
// The texts the window shows for numbers: file sizes, the quality, seconds of missing sound. Pure
// functions of their arguments (the widest size text also of a font), apart from any widget.
#include <QString>
#include <cstdint>

class QFontMetrics;

namespace hibarune {

// The pattern "#,##0.00" and its kin, in this Japanese window's own notation whatever the user's
// locale: integer digits grouped by threes with ",", "." before the decimals, "-" before a negative
// value; at least one integer digit, `decimals` decimals, halves rounded away from zero.
QString FormatFixed(long double value, int decimals);

// A byte count as the status bar shows it: below 1000 in bytes, else in KB, MB, GB or TB (powers of
// two) with two decimals, in the window's Japanese notation whatever the locale ("1,000.00 GB").
// Spaced puts one space between the number and the unit.
QString FormatByteSize(std::int64_t ByteCount, bool Spaced);

// The width in `metrics`' font of the widest text FormatByteSize(count, true) can produce.
int WidestByteSizeText(const QFontMetrics& metrics);

// The Vorbis quality that a position of the quality slider stands for: Position / 1000.
float QualityOfPosition(int Position);

}  // namespace hibarune
