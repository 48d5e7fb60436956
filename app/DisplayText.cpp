// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DisplayText.h"

#include <QFont>
#include <QFontMetrics>
#include <QLocale>
#include <QRawFont>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace hibarune {

QFont WindowFont() {
  QFont font;
  // The designed face, then a Japanese face that Linux systems carry.
  font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("Noto Sans CJK JP")});
  font.setPixelSize(12);
  return font;
}

TNumberFormat NumberFormatOf(const QLocale& locale, const QFont& face) {
  // The face itself, not the fallbacks Qt would reach for: a separator borrowed from another face
  // stands out in a row of digits, and only the face's own glyphs are measured for the size panel.
  const QRawFont raw = QRawFont::fromFont(face);
  // A face that cannot be opened at all tells nothing; Qt then draws with what it finds.
  const auto drawable = [&](const QString& text) {
    return !raw.isValid() || std::all_of(text.begin(), text.end(), [&](QChar c) { return raw.supportsCharacter(c); });
  };
  TNumberFormat format{locale.groupSeparator(), locale.decimalPoint()};
  if (!drawable(format.group))
    format.group = drawable(QStringLiteral("\u00A0")) ? QStringLiteral("\u00A0") : QStringLiteral(" ");
  return format;
}

const TNumberFormat& WindowNumberFormat() {
  // Once: every size the panel shows, and the width measured for it, must agree.
  static const TNumberFormat format = NumberFormatOf(QLocale::system(), WindowFont());
  return format;
}

// The rounding works on the exact decimal expansion of the extended value (every long double has a
// finite one, and to_chars gives it exactly), so a quotient that lies exactly on a half is recognised
// as such. to_chars, unlike printf, ignores the C library's locale, which QApplication sets from the
// environment; the separators come from the format alone.
QString FormatFixed(long double value, int decimals, const TNumberFormat& format) {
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

  QString result;
  if (value < 0) result += u'-';
  for (std::size_t i = 0; i < integerPart.size(); ++i) {
    if (i > 0 && (integerPart.size() - i) % 3 == 0) result += format.group;
    result += QLatin1Char(integerPart[i]);
  }
  if (decimals > 0) {
    result += format.decimal;
    result += QString::fromLatin1(fraction.data(), static_cast<qsizetype>(fraction.size()));
  }
  return result;
}

// The width of the widest text the size panel can be asked to show, in the given font: the largest
// count of each unit with every digit replaced by the font's widest digit, so that proportional
// digits cannot make a smaller number wider; the separators are those the panel really shows. A
// file's size is never negative, so negative counts are left out.
int WidestByteSizeText(const QFontMetrics& metrics, const TNumberFormat& format) {
  QChar widestDigit = u'0';
  for (char16_t d = u'1'; d <= u'9'; ++d)
    if (metrics.horizontalAdvance(QChar(d)) > metrics.horizontalAdvance(widestDigit)) widestDigit = QChar(d);
  const std::int64_t largest[] = {999, 999'999, 999'999'999, 1'073'741'823'999,
                                  std::numeric_limits<std::int64_t>::max()};
  int widest = 0;
  for (const std::int64_t count : largest) {
    QString text = FormatByteSize(count, true, format);
    for (QChar& c : text)
      if (c.isDigit()) c = widestDigit;
    widest = std::max(widest, metrics.horizontalAdvance(text));
  }
  return widest;
}

QString FormatByteSize(std::int64_t ByteCount, bool Spaced, const TNumberFormat& format) {
  const QString separator = Spaced ? QStringLiteral(" ") : QString();
  if (ByteCount < 1000) return QString::number(ByteCount) + separator + QStringLiteral("バイト");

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
  return FormatFixed(quotient, 2, format) + separator + QLatin1String(name);
}

float QualityOfPosition(int Position) { return static_cast<float>(static_cast<long double>(Position) / 1000.0L); }

}  // namespace hibarune
