// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/NumberText.h"

#include <charconv>
#include <cmath>

namespace hibarune {

// The rounding works on the exact decimal expansion of the extended value (every long double has a
// finite one, and to_chars gives it exactly), so a quotient that lies exactly on a half is recognised
// as such. to_chars, unlike printf, ignores the C library's locale; the separators come from the
// caller alone.
std::string FixedText(long double value, int decimals, const TSeparators& separators) {
  char text[160];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::fixed, 80);
  std::string digits(text, written.ptr);
  const std::size_t point = digits.find('.');
  std::string integerPart = digits.substr(0, point);
  std::string fraction = digits.substr(point + 1);
  const bool roundUp = fraction[static_cast<std::size_t>(decimals)] >= '5';
  std::string kept = integerPart + fraction.substr(0, static_cast<std::size_t>(decimals));
  if (roundUp) {
    std::size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] == '9') {
        kept[i] = '0';
      } else {
        ++kept[i];
        break;
      }
      if (i == 0) kept.insert(kept.begin(), '1');
    }
  }
  const std::size_t integerDigits = kept.size() - static_cast<std::size_t>(decimals);
  integerPart = kept.substr(0, integerDigits);
  fraction = kept.substr(integerDigits);

  std::string result;
  if (value < 0) result += '-';
  for (std::size_t i = 0; i < integerPart.size(); ++i) {
    if (i > 0 && (integerPart.size() - i) % 3 == 0) result += separators.group;
    result += integerPart[i];
  }
  if (decimals > 0) result += separators.decimal + fraction;
  return result;
}

std::string ByteSizeText(std::int64_t ByteCount, bool Spaced, const TSeparators& separators) {
  const std::string separator = Spaced ? " " : "";
  if (ByteCount < 1000) return std::to_string(ByteCount) + separator + "バイト";

  // The limit between GB and TB is 1000 × 2^30, not 10^12: it keeps "1,000.00 GB" (in Japanese) the
  // largest GB text.
  struct Unit {
    std::int64_t below;
    long double divisor;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1'000'000, 1024.0L, "KB"},
      {1'000'000'000, 1048576.0L, "MB"},
      {1'073'741'824'000, 1073741824.0L, "GB"},
  };
  long double divisor = 1099511627776.0L;
  const char* name = "TB";
  for (const Unit& unit : units) {
    if (ByteCount < unit.below) {
      divisor = unit.divisor;
      name = unit.name;
      break;
    }
  }
  const long double quotient = static_cast<long double>(ByteCount) / divisor;
  return FixedText(quotient, 2, separators) + separator + name;
}

float QualityOfPosition(int Position) { return static_cast<float>(static_cast<long double>(Position) / 1000.0L); }

}  // namespace hibarune
