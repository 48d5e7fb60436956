// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The numbers the windows show, as UTF-8 apart from any toolkit: the pattern "#,##0.00" and its kin,
// and a file's size. Each window supplies its locale's separators (DisplayText.h on Linux).
#include <cstdint>
#include <string>

namespace hibarune {

// The characters that separate the parts of a number, in UTF-8.
struct TSeparators {
  std::string group;    // between groups of three integer digits
  std::string decimal;  // before the decimals
};

// Integer digits grouped by threes, the decimal separator before `decimals` decimals, "-" before a
// negative value; at least one integer digit; halves rounded away from zero.
std::string FixedText(long double value, int decimals, const TSeparators& separators);

// A byte count as the status bar shows it: below 1000 in bytes, else in KB, MB, GB or TB (powers of
// two) with two decimals. Spaced puts one space between the number and the unit.
std::string ByteSizeText(std::int64_t ByteCount, bool Spaced, const TSeparators& separators);

// The Vorbis quality that a position of the quality slider stands for: Position / 1000.
float QualityOfPosition(int Position);

}  // namespace hibarune
