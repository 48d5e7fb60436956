// SPDX-License-Identifier: GPL-3.0-or-later
// What the window's texts look like in the font it really gets, at the scale and in the locale the
// process was started with: the size panel holds every size text whole, and numbers are written with
// the locale's separators. CTest runs this binary under several locales and scales, offscreen and on
// an X server; the environment says which, and the first test checks that it really is in effect.
#include <gtest/gtest.h>
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "app/MainWindow.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

// The locale (as QLocale names it: "de_DE", or "C") and the scale this run is meant to have.
QString ExpectedLocale() { return qEnvironmentVariable("HIBARUNE_TEST_LOCALE", QStringLiteral("C")); }
double ExpectedScale() {
  return qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1.0;
}

class WindowTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return main.LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
    ASSERT_TRUE(dialogs.boxes.empty());
  }

  TSelectedVirtualDriver driver{Stepped()};
  TDialogsRecorder dialogs;
  TMain main{dialogs};
};

TEST_F(WindowTextTest, RunsInTheLocaleAndAtTheScaleItWasStartedWith) {
  // Without this, a locale that was never generated would quietly leave the process in "C".
  EXPECT_EQ(QLocale::system().name(), ExpectedLocale() == "C" ? QStringLiteral("C") : ExpectedLocale());
  const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (ExpectedLocale() == "C")
    EXPECT_TRUE(numeric == "C" || numeric == "C.UTF-8" || numeric == "POSIX") << numeric;
  else
    EXPECT_EQ(numeric.rfind(ExpectedLocale().toStdString(), 0), 0u) << numeric;
  EXPECT_DOUBLE_EQ(main.devicePixelRatioF(), ExpectedScale());
}

// What the window shows in each locale it is tested in: the locale's separators, except French's
// narrow no-break space, which the window's Japanese face lacks; a no-break space stands in for it.
struct TLocaleTexts {
  const char* locale;
  // Sizes of 999, 1000, 642181, 999999, 123456789, 1073741823999, 1073741824000 and the largest count.
  std::array<const char*, 8> sizes;
  // The quality label at -100, 0, 1, 500, 999 and 1000.
  std::array<const char*, 6> qualities;
};

const TLocaleTexts LocaleTexts[] = {
    {"C",
     {"999 バイト", "0.98 KB", "627.13 KB", "976.56 KB", "117.74 MB", "1,000.00 GB", "0.98 TB", "8,388,608.00 TB"},
     {"-0.100", "0.000", "0.001", "0.500", "0.999", "1.000"}},
    {"ja_JP",
     {"999 バイト", "0.98 KB", "627.13 KB", "976.56 KB", "117.74 MB", "1,000.00 GB", "0.98 TB", "8,388,608.00 TB"},
     {"-0.100", "0.000", "0.001", "0.500", "0.999", "1.000"}},
    {"de_DE",
     {"999 バイト", "0,98 KB", "627,13 KB", "976,56 KB", "117,74 MB", "1.000,00 GB", "0,98 TB", "8.388.608,00 TB"},
     {"-0,100", "0,000", "0,001", "0,500", "0,999", "1,000"}},
    {"fr_FR",
     {"999 バイト", "0,98 KB", "627,13 KB", "976,56 KB", "117,74 MB", "1\u00A0000,00 GB", "0,98 TB",
      "8\u00A0388\u00A0608,00 TB"},
     {"-0,100", "0,000", "0,001", "0,500", "0,999", "1,000"}},
};

TEST_F(WindowTextTest, NumbersUseTheLocalesSeparators) {
  const TLocaleTexts* texts = nullptr;
  for (const TLocaleTexts& t : LocaleTexts)
    if (ExpectedLocale() == QLatin1String(t.locale)) texts = &t;
  ASSERT_NE(texts, nullptr) << "no texts for " << ExpectedLocale().toStdString();

  const std::int64_t sizes[] = {999,       1000,          642181,        999999,
                                123456789, 1073741823999, 1073741824000, std::numeric_limits<std::int64_t>::max()};
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(FormatByteSize(sizes[i], true), QString::fromUtf8(texts->sizes[i])) << sizes[i];

  // The caption at start, for the slider's starting position 500, is written the same way.
  EXPECT_EQ(main.EncodingQualityValue->text(), QString::fromUtf8(texts->qualities[3]));
  const int positions[] = {-100, 0, 1, 500, 999, 1000};
  for (std::size_t i = 0; i < std::size(positions); ++i) {
    main.EncodingQuality->setValue(positions[i]);
    EXPECT_EQ(main.EncodingQualityValue->text(), QString::fromUtf8(texts->qualities[i])) << positions[i];
    EXPECT_EQ(main.EncodingQualityValue->size(), main.EncodingQualityValue->sizeHint());
  }
}

// Every kind of text the size panel shows: each unit, at its top and with each digit repeated (so a
// wide digit of a proportional face is met in every position).
std::vector<QString> SizeTexts() {
  std::vector<QString> texts;
  for (std::int64_t bytes = 0; bytes < 1000; bytes += 111) texts.push_back(FormatByteSize(bytes, true));
  texts.push_back(FormatByteSize(999, true));
  const long double divisors[] = {1024.0L, 1048576.0L, 1073741824.0L, 1099511627776.0L};
  for (const long double divisor : divisors) {
    for (int digit = 1; digit <= 9; ++digit) {
      // ddd.dd, the widest number below 1000 of each unit
      const long double value = digit * 111.11L;
      texts.push_back(FormatByteSize(static_cast<std::int64_t>(std::llround(value * divisor)), true));
    }
  }
  texts.push_back(FormatByteSize(1073741823999, true));  // 1,000.00 GB
  for (int digit = 1; digit <= 7; ++digit)               // d,ddd,ddd.dd TB, below the largest count
    texts.push_back(FormatByteSize(static_cast<std::int64_t>(digit * 1111111.11L * 1099511627776.0L), true));
  texts.push_back(FormatByteSize(std::numeric_limits<std::int64_t>::max(), true));
  return texts;
}

TEST_F(WindowTextTest, SizePanelShowsEverySizeTextWholeInTheWindowsFont) {
  QLabel* panel = main.StatusPanels[1];
  // Panel 0 gives up what panel 1 takes; the window keeps its width and panel 0 its hints. The width
  // is the designed one where the screen has room for it (with a frame), the design shrunk as a whole
  // where not.
  const QSize room = main.screen()->availableGeometry().size();
  if (room.width() >= 428 && room.height() >= 194) {
    EXPECT_EQ(main.StatusPanels[0]->width() + panel->width(), 350);
    EXPECT_EQ(main.width(), 420);
  } else {
    EXPECT_LE(main.width(), room.width());
    EXPECT_NEAR(main.StatusPanels[0]->width() + panel->width(), main.width() * 350.0 / 420.0, 1.0);
  }
  for (const char* hint : {"エンコーディング品質を指定します", "DirectSound の初期化中..."})
    EXPECT_GE(main.StatusPanels[0]->contentsRect().width(),
              main.StatusPanels[0]->fontMetrics().horizontalAdvance(QString::fromUtf8(hint)))
        << hint;
  // The panel lies inside the status bar, not pushed past its edge.
  EXPECT_LE(panel->mapTo(&main, QPoint(panel->width(), 0)).x(), main.width());

  const QColor background = panel->palette().color(panel->backgroundRole());
  for (const QString& text : SizeTexts()) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(text), panel->contentsRect().width());
    // What is drawn: right-aligned, a text wider than the panel loses its first characters on the
    // left, so the leftmost pixel column must show nothing but background.
    panel->setText(text);
    const QImage image = panel->grab().toImage();
    ASSERT_FALSE(image.isNull());
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      if (image.pixelColor(0, y).rgb() != background.rgb()) ++inked;
    EXPECT_EQ(inked, 0);
  }
}

// However small the screen for the scale, the whole window is on it and every control the user acts
// on lies in the window: the stop button stays within reach.
TEST_F(WindowTextTest, TheWholeWindowFitsOnTheScreen) {
  const QRect screen = main.screen()->availableGeometry();
  EXPECT_LE(main.frameGeometry().width(), screen.width());
  EXPECT_LE(main.frameGeometry().height(), screen.height());
  const QWidget* const controls[] = {
      main.OggFilePath,  main.OggFilePathSideButton, main.EncodingQuality, main.BeginRecording,
      main.EndRecording, main.LvMeterPanelL,         main.LvMeterPanelR,   main.StatusBar};
  for (const QWidget* control : controls) {
    const QRect at(control->mapTo(&main, QPoint(0, 0)), control->size());
    EXPECT_TRUE(main.rect().contains(at)) << control->objectName().toStdString();
  }
}

}  // namespace
}  // namespace hibarune::test
