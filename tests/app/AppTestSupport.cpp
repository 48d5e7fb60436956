// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/app/AppTestSupport.h"

#include "app/Program.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "app/LevelMeter.h"
#include "app/MainWindow.h"
#include "app/Program.h"
#include "capture/driver/CaptureInterface.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"

namespace hibarune::test {

void TDialogsRecorder::ErrorBox(QWidget* owner, const QString& caption, const QString& text) {
  // Stored before the callback runs, so whileBoxShown already finds this box in the list. A null
  // owner counts as not visible.
  boxes.push_back({caption, text, owner != nullptr && owner->isVisible()});
  if (whileBoxShown) whileBoxShown();
}

void TDialogsRecorder::InfoBox(QWidget* owner, const QString& caption, const QString& text) {
  boxes.push_back({caption, text, owner != nullptr && owner->isVisible(), true});
  if (whileBoxShown) whileBoxShown();
}

bool TDialogsRecorder::RetryBox(QWidget* owner, const QString& caption, const QString& text) {
  retryBoxes.push_back({caption, text, owner != nullptr && owner->isVisible()});
  // The function is tested first because calling an empty std::function throws.
  return retryAnswer && retryAnswer();
}

bool TDialogsRecorder::ExecuteSaveDialog(QWidget*, TSaveDialog& dialog) {
  // Copied before the answer overwrites dialog.FileName, so the request keeps the name the program
  // proposed.
  saveRequests.push_back({dialog.Filter, dialog.FileName});
  if (!saveAnswer) return false;
  dialog.FileName = *saveAnswer;
  return true;
}

void ProcessEventsFor(std::chrono::milliseconds time) {
  QEventLoop loop;
  // The quit can only arrive once exec is running, so even a zero time enters the loop and comes
  // back.
  QTimer::singleShot(time, &loop, &QEventLoop::quit);
  loop.exec();
}

bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition()) {
    // The condition is tested before the clock, so one that comes true during the last 5 ms slice
    // still counts as met.
    if (elapsed.elapsed() > limit.count()) return false;
    ProcessEventsFor(std::chrono::milliseconds(5));
  }
  return true;
}

bool ClickStop(TMain& main, std::chrono::milliseconds limit) {
  main.EndRecording->click();
  return ProcessEventsUntil([&main] { return !main.OutputFile; }, limit);
}

void SineGenerator(std::uint64_t first, std::span<std::uint8_t> out) {
  // Byte positions map onto frames of 4 bytes; a fragment may start or end inside a frame.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each byte is worked out from its stream position alone, so fragments join without a seam.
    // Position 6 is frame 1, byte 2: the low byte of the right sample.
    const std::uint64_t position = first + i;
    const std::uint64_t frame = position / 4;
    const unsigned byteInFrame = static_cast<unsigned>(position % 4);
    const bool left = byteInFrame < 2;
    const double t = static_cast<double>(frame) / 44100.0;
    // At 44100 frames per second the left sine repeats every 100 frames and the right one every
    // 50.
    const double value = left ? SineLeftAmplitude * std::sin(2 * std::numbers::pi * SineLeftFrequency * t)
                              : SineRightAmplitude * std::sin(2 * std::numbers::pi * 2 * SineLeftFrequency * t);
    // Going through the unsigned type keeps the two's complement bits for the split into bytes: -2
    // becomes 0xFFFE, written as FE, FF.
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value)));
    out[i] = static_cast<std::uint8_t>((byteInFrame % 2 == 0) ? sample & 0xFF : sample >> 8);
  }
}

TSelectedVirtualDriver::TSelectedVirtualDriver(TVirtualCaptureConfig config)
    : driver_(std::make_shared<TVirtualCaptureDriver>(std::move(config))) {
  SelectCaptureDriver(driver_);
}

// Clears the selection instead of restoring an earlier one, so these objects must not be nested.
TSelectedVirtualDriver::~TSelectedVirtualDriver() { SelectCaptureDriver(nullptr); }

TVirtualCaptureConfig PacedSine(double speed) {
  TVirtualCaptureConfig config;
  config.Mode = TVirtualCaptureConfig::TMode::Paced;
  config.Speed = speed;
  config.Generator = SineGenerator;
  return config;
}

TVirtualCaptureConfig Stepped() {
  TVirtualCaptureConfig config;
  config.Mode = TVirtualCaptureConfig::TMode::Stepped;
  config.Generator = SineGenerator;
  return config;
}

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hibarune-app-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself, so the path is taken from it only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

QString TTempDir::File(const char* name) const { return QString::fromStdString((path_ / name).string()); }

int ShownLitHeight(QWidget* meter) {
  // What the window system shows, not what a paint of the widget would draw now: a meter drawn past
  // the backing store, or one left stale by it, must be seen as it is.
  const QPoint at = meter->mapTo(meter->window(), QPoint());
  const QImage image =
      meter->screen()->grabWindow(meter->window()->winId(), at.x(), at.y(), meter->width(), meter->height()).toImage();
  const QColor unlit = meter->palette().color(QPalette::Button);
  const int x = image.width() / 2;
  int lit = 0;
  bool litSeen = false;
  for (int y = image.height() - 1; y >= 0; --y) {
    const QColor pixel = image.pixelColor(x, y);
    if (pixel == MeterLitColour) {
      if (litSeen && lit != image.height() - 1 - y) return -1;  // a gap below this lit row
      litSeen = true;
      ++lit;
    } else if (pixel.rgb() != unlit.rgb()) {
      return -1;
    }
  }
  // Every lit row must lie at the bottom: rows above the first unlit one were counted as unlit.
  for (int y = image.height() - lit - 1; y >= 0; --y)
    if (image.pixelColor(x, y) == MeterLitColour) return -1;
  return lit;
}

double ChannelRms(const std::vector<float>& interleaved, int channel, int channels) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
       i += static_cast<std::size_t>(channels)) {
    sum += static_cast<double>(interleaved[i]) * interleaved[i];
    ++count;
  }
  // No samples give 0 instead of a division by zero. A sine with peak 0.5 gives about 0.354.
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

double ChannelFrequency(const std::vector<float>& interleaved, int channel, int channels, long rate) {
  std::size_t crossings = 0;
  std::size_t frames = 0;
  float previous = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
       i += static_cast<std::size_t>(channels)) {
    // The first frame has no predecessor, so it can't count as a crossing.
    if (frames > 0 && previous < 0 && interleaved[i] >= 0) ++crossings;
    previous = interleaved[i];
    ++frames;
  }
  // Frames divided by rate is the duration: 882 crossings in 88200 frames at 44100 give 441.
  return frames ? static_cast<double>(crossings) * static_cast<double>(rate) / static_cast<double>(frames) : 0.0;
}

std::int32_t NominalBitrate(const std::vector<std::uint8_t>& file) {
  // The first page holds the identification packet alone: 27 header bytes, the segment table, then
  // "\x01vorbis", version (4), channels (1), rate (4), maximum (4), nominal (4), minimum (4).
  if (file.size() < 27 || std::memcmp(file.data(), "OggS", 4) != 0) return -1;
  // Byte 26 holds the number of segment table entries, one byte each. With one entry the packet
  // starts at 28 and the nominal rate at 48.
  const std::size_t body = 27 + file[26];
  if (file.size() < body + 30 || std::memcmp(file.data() + body, "\x01vorbis", 7) != 0) return -1;
  std::int32_t nominal;
  std::memcpy(&nominal, file.data() + body + 7 + 4 + 1 + 4 + 4, sizeof nominal);
  return nominal;
}

int RunWindowTests(int argc, char* argv[]) {
  // Offscreen unless the run asks for a real X server (QT_QPA_PLATFORM=xcb, see on_xvfb.sh).
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Disk-full tests lower the file size limit; a write beyond it must fail, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // The records of the takes these tests record (and the recorder processes they start) stay out of
  // the user's own state folder, which a real start would read.
  TTempDir stateFolder;
  if (!std::getenv("XDG_STATE_HOME")) ::setenv("XDG_STATE_HOME", stateFolder.Path().c_str(), 1);
  InitializeCodecModule();
  LoadDefaultFpuControl();
  QApplication application(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Hibarune"));
  InstallQtTranslations();
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  FinalizeCodecModule();
  return result;
}

}  // namespace hibarune::test
