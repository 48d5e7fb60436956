// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DisplayText.h"

#include <QFont>
#include <QFontMetrics>
#include <QLocale>
#include <QRawFont>
#include <algorithm>
#include <limits>
#include <string>

#include "app/NumberText.h"

namespace hibarune {

namespace {

TSeparators Separators(const TNumberFormat& format) {
  return {format.group.toStdString(), format.decimal.toStdString()};
}

}  // namespace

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

QString FormatFixed(long double value, int decimals, const TNumberFormat& format) {
  return QString::fromStdString(FixedText(value, decimals, Separators(format)));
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
  return QString::fromStdString(ByteSizeText(ByteCount, Spaced, Separators(format)));
}

}  // namespace hibarune
