// The window's number texts and the meters' arithmetic, apart from any widget.
#include <gtest/gtest.h>
#include <QLocale>
#include <QString>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "app/DisplayText.h"
#include "app/LevelMeter.h"

namespace hibarune::test {
namespace {

struct TByteSizeCase {
  std::int64_t bytes;
  const char* text;
};

TEST(FormatByteSizeTest, JapaneseLocale) {
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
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
  for (const TByteSizeCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes, true), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(FormatByteSize(999, false), "999バイト");
  EXPECT_EQ(FormatByteSize(1152, false), "1.13KB");
}

TEST(FormatByteSizeTest, SeparatorsAreTheWindowsOwnWhateverTheLocale) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(FormatByteSize(1073741823999, true), "1,000.00 GB");
  EXPECT_EQ(FormatByteSize(1152, true), "1.13 KB");
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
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
    EXPECT_EQ(StereoPeaks(bytes), std::make_pair(c.left, c.right));
  }
  // A partial frame at the end is not read.
  const std::array<std::uint8_t, 6> partial{0, 0, 0, 0, 0xFF, 0x7F};
  EXPECT_EQ(StereoPeaks(partial), std::make_pair(0, 0));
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
