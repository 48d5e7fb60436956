// SPDX-License-Identifier: GPL-3.0-or-later
// The window's number texts and the meters' arithmetic, apart from any widget.
#include <gtest/gtest.h>
#include <QFont>
#include <QFontDatabase>
#include <QLocale>
#include <QRawFont>
#include <QString>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "app/DisplayText.h"
#include "app/LevelMeter.h"
#include "app/SoundFormat.h"

namespace hibarune::test {
namespace {

struct TByteSizeCase {
  std::int64_t bytes;
  const char* text;
};

TNumberFormat JapaneseFormat() { return NumberFormatOf(QLocale(QLocale::Japanese, QLocale::Japan), WindowFont()); }

TEST(FormatByteSizeTest, JapaneseLocale) {
  const TByteSizeCase cases[] = {
      {0, "0 バイト"},
      {999, "999 バイト"},
      {1000, "0.98 KB"},
      {1152, "1.13 KB"},
      {999999, "976.56 KB"},
      {1000000, "0.95 MB"},
      {123456789, "117.74 MB"},
      {1000000000, "0.93 GB"},
      {1000000000000, "931.32 GB"},
      {1073741823999, "1,000.00 GB"},
      {1073741824000, "0.98 TB"},
      // Below the first limit, negative counts included, the count is shown as it is.
      {-5, "-5 バイト"},
      // Exactly half a hundredth rounds away from zero: 1664 / 1024 = 1.625.
      {1664, "1.63 KB"},
      {10291, "10.05 KB"},
      {1026, "1.00 KB"},
      {1030, "1.01 KB"},
      // Grouping of larger numbers.
      {1099511627776LL * 1234567, "1,234,567.00 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8,388,608.00 TB"},
  };
  const TNumberFormat japanese = JapaneseFormat();
  for (const TByteSizeCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes, true, japanese), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(FormatByteSize(999, false, japanese), "999バイト");
  EXPECT_EQ(FormatByteSize(1152, false, japanese), "1.13KB");
}

// The same sizes and qualities in each locale the window is used in, in the window's face: the
// locale's group and decimal separators, the rounding and the units unchanged. The Japanese faces
// have no narrow no-break space, French's group separator; a no-break space stands in for it.
struct TLocaleTexts {
  const char* name;
  QLocale locale;
  // Sizes of 999, 1152, 999999, 1664, 1073741823999 and the largest count, then the qualities
  // -100, 0, 500 and 1000.
  std::array<const char*, 6> sizes;
  std::array<const char*, 4> qualities;
};

TEST(FormatByteSizeTest, EachLocaleHasItsOwnSeparators) {
  const TLocaleTexts locales[] = {
      {"C",
       QLocale::c(),
       {"999 バイト", "1.13 KB", "976.56 KB", "1.63 KB", "1,000.00 GB", "8,388,608.00 TB"},
       {"-0.100", "0.000", "0.500", "1.000"}},
      {"ja_JP",
       QLocale(QLocale::Japanese, QLocale::Japan),
       {"999 バイト", "1.13 KB", "976.56 KB", "1.63 KB", "1,000.00 GB", "8,388,608.00 TB"},
       {"-0.100", "0.000", "0.500", "1.000"}},
      {"de_DE",
       QLocale(QLocale::German, QLocale::Germany),
       {"999 バイト", "1,13 KB", "976,56 KB", "1,63 KB", "1.000,00 GB", "8.388.608,00 TB"},
       {"-0,100", "0,000", "0,500", "1,000"}},
      {"fr_FR",
       QLocale(QLocale::French, QLocale::France),
       {"999 バイト", "1,13 KB", "976,56 KB", "1,63 KB", "1\u00A0000,00 GB", "8\u00A0388\u00A0608,00 TB"},
       {"-0,100", "0,000", "0,500", "1,000"}},
  };
  const std::int64_t sizes[] = {999, 1152, 999999, 1664, 1073741823999, std::numeric_limits<std::int64_t>::max()};
  const int positions[] = {-100, 0, 500, 1000};
  for (const TLocaleTexts& l : locales) {
    SCOPED_TRACE(l.name);
    const TNumberFormat format = NumberFormatOf(l.locale, WindowFont());
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      EXPECT_EQ(FormatByteSize(sizes[i], true, format), QString::fromUtf8(l.sizes[i])) << sizes[i];
    for (std::size_t i = 0; i < std::size(positions); ++i)
      EXPECT_EQ(FormatFixed(static_cast<long double>(positions[i]) / 1000.0L, 3, format),
                QString::fromUtf8(l.qualities[i]))
          << positions[i];
  }
}

// A face that has the locale's own group separator keeps it; one that has neither it nor the
// no-break space gets a plain space. Faces are looked for among those installed.
TEST(FormatByteSizeTest, AGroupSeparatorTheFaceLacksIsReplacedByOneItHas) {
  const QLocale french(QLocale::French, QLocale::France);
  ASSERT_EQ(french.groupSeparator(), QStringLiteral("\u202F")) << "Qt's French group separator changed";
  EXPECT_EQ(NumberFormatOf(french, WindowFont()).group, QStringLiteral("\u00A0"));
  EXPECT_EQ(WindowFont().families().last(), QStringLiteral("Noto Sans CJK JP"));

  bool withNarrow = false;
  bool withoutBoth = false;
  for (const QString& family : QFontDatabase::families()) {
    QFont face(family);
    face.setPixelSize(12);
    const QRawFont raw = QRawFont::fromFont(face);
    if (!raw.isValid() || !raw.supportsCharacter(QChar(u'0'))) continue;
    const bool narrow = raw.supportsCharacter(QChar(0x202F));
    const bool noBreak = raw.supportsCharacter(QChar(0x00A0));
    const QString group = NumberFormatOf(french, face).group;
    SCOPED_TRACE(family.toStdString());
    if (narrow) {
      withNarrow = true;
      EXPECT_EQ(group, QStringLiteral("\u202F"));
      EXPECT_EQ(FormatByteSize(1073741823999, true, NumberFormatOf(french, face)), QStringLiteral("1\u202F000,00 GB"));
    } else if (noBreak) {
      EXPECT_EQ(group, QStringLiteral("\u00A0"));
    } else {
      withoutBoth = true;
      EXPECT_EQ(group, QStringLiteral(" "));
    }
  }
  if (!withNarrow) std::printf("no installed face has U+202F; its own separator was not tried\n");
  if (!withoutBoth) std::printf("every installed face has U+00A0; the plain space was not tried\n");
}

struct TPeakCase {
  const char* name;
  std::vector<std::int16_t> samples;  // interleaved left, right
  std::int32_t left;
  std::int32_t right;
};

TEST(LevelMeterTest, StereoPeaksTakeTheLargestMagnitudeOfEachChannel) {
  const TPeakCase cases[] = {
      {"silence", {0, 0, 0, 0}, 0, 0},
      {"the most negative sample is full scale", {-32768, 0}, 32768, 0},
      {"channels apart", {100, -7, -300, 5, 200, 6}, 300, 7},
      {"right only", {0, 32767}, 0, 32767},
  };
  for (const TPeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.samples.size() * 2);
    std::memcpy(bytes.data(), c.samples.data(), bytes.size());
    EXPECT_EQ(StereoPeaks(RecordingFormat, bytes), std::make_pair(c.left, c.right));
  }
  // A partial frame at the end is not read.
  const std::array<std::uint8_t, 6> partial{0, 0, 0, 0, 0xFF, 0x7F};
  EXPECT_EQ(StereoPeaks(RecordingFormat, partial), std::make_pair(0, 0));
}

// The frame is the format's: a mono frame shows its one channel on both meters, and channels past
// the second neither shift the frames nor reach a meter. Another sample size is refused, not misread.
TEST(LevelMeterTest, StereoPeaksReadTheFramesOfTheFormat) {
  struct TFormatCase {
    const char* name;
    TSoundFormat format;
    std::vector<std::int16_t> samples;
    std::int32_t left;
    std::int32_t right;
  };
  const TFormatCase cases[] = {
      {"mono", {44100, 16, 1}, {100, -300, 200}, 300, 300},
      {"four channels", {44100, 16, 4}, {10, -20, 30000, 30000, -40, 50, 30000, 30000}, 40, 50},
  };
  for (const TFormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.samples.size() * 2);
    std::memcpy(bytes.data(), c.samples.data(), bytes.size());
    EXPECT_EQ(StereoPeaks(c.format, bytes), std::make_pair(c.left, c.right));
  }
  const std::array<std::uint8_t, 4> eightBit{0x80, 0xFF, 0x00, 0x7F};
  EXPECT_THROW(StereoPeaks(TSoundFormat{44100, 8, 2}, eightBit), std::invalid_argument);
}

TEST(LevelMeterTest, LevelsRiseAtOnceFallFivePercentAndLightWholePixels) {
  EXPECT_EQ(NextLevel(0.25f, 32768), 1.0f);
  EXPECT_EQ(NextLevel(1.0f, 16384), 0.95f);
  EXPECT_EQ(NextLevel(0.5f, 16384), static_cast<float>(0.5L * 0.95L));  // the same peak again falls
  EXPECT_EQ(LitHeight(130, 1.0f), 130);
  EXPECT_EQ(LitHeight(130, 0.5f), 65);
  EXPECT_EQ(LitHeight(130, 0.0076f), 0);  // 0.988 of a pixel lights none
}

}  // namespace
}  // namespace hibarune::test
