// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared pieces of the window's tests: a recorder in place of the modal windows, event-loop helpers,
// a virtual capture device with a known sound, and a temporary folder.
#include <gtest/gtest.h>
#include <QApplication>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Dialogs.h"
#include "capture/driver/virtual/VirtualCapture.h"

class QWidget;

namespace hibarune {
class TMain;
}

namespace hibarune::test {

// Records every box and answers the save dialog as told, without showing anything.
class TDialogsRecorder : public TDialogs {
 public:
  struct TBox {
    QString caption;
    QString text;
    bool ownerVisible = false;  // the owner window (if any) was on screen when the box came
    bool news = false;          // an information box (InfoBox), not an error box
  };
  struct TSaveRequest {
    QString filter;
    QString fileName;
  };

  void ErrorBox(QWidget* owner, const QString& caption, const QString& text) override;
  // Recorded in `boxes` too, with `news` set.
  void InfoBox(QWidget* owner, const QString& caption, const QString& text) override;
  bool RetryBox(QWidget* owner, const QString& caption, const QString& text) override;
  bool ExecuteSaveDialog(QWidget* owner, TSaveDialog& dialog) override;

  std::vector<TBox> boxes;
  std::vector<TBox> retryBoxes;
  std::function<bool()> retryAnswer;  // runs while the retry box is "open"; unset: the user cancels
  std::vector<TSaveRequest> saveRequests;
  std::optional<QString> saveAnswer;    // nullopt: the user cancels
  std::function<void()> whileBoxShown;  // runs while a box is "open", for re-entrancy checks
};

// Runs the event loop for the given time.
void ProcessEventsFor(std::chrono::milliseconds time);
// Runs the event loop until the condition holds or the time is up; returns the condition.
bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// Clicks the stop button and runs the event loop until the take is finished (its file closed and the
// controls back), as a user waits for it; false when that did not come within the time.
bool ClickStop(TMain& main, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `inspect` on the modal window of type W once it is up (a real dialog or box, from inside its
// own modal loop) and sets `inspected`; a missing modal window, or one of another type, fails the test.
template <class W>
void InspectModal(bool& inspected, std::function<void(W*)> inspect) {
  QTimer::singleShot(0, [&inspected, inspect = std::move(inspect)] {
    auto* window = qobject_cast<W*>(QApplication::activeModalWidget());
    ASSERT_NE(window, nullptr);
    inspected = true;
    inspect(window);
  });
}

// A stereo test sound: left a 441 Hz sine at amplitude 16000, right an 882 Hz sine at 8000.
void SineGenerator(std::uint64_t first, std::span<std::uint8_t> out);
inline constexpr double SineLeftFrequency = 441.0;
inline constexpr double SineLeftAmplitude = 16000.0;
inline constexpr double SineRightAmplitude = 8000.0;

// A virtual device selected as the process's capture driver for the life of the object.
class TSelectedVirtualDriver {
 public:
  explicit TSelectedVirtualDriver(TVirtualCaptureConfig config);
  ~TSelectedVirtualDriver();
  TVirtualCaptureDriver& operator*() const { return *driver_; }
  TVirtualCaptureDriver* operator->() const { return driver_.get(); }

 private:
  std::shared_ptr<TVirtualCaptureDriver> driver_;
};

TVirtualCaptureConfig PacedSine(double speed = 1.0);
TVirtualCaptureConfig Stepped();

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::filesystem::path& Path() const { return path_; }
  QString File(const char* name) const;

 private:
  std::filesystem::path path_;
};

// Height of the lit part (MeterLitColour) of a meter as drawn now, counted from the bottom; -1 when a row is
// neither lit nor the unlit colour, or when lit rows are not all at the bottom.
int ShownLitHeight(QWidget* meter);

// Level of a channel of decoded sound: root mean square, full scale 1.
double ChannelRms(const std::vector<float>& interleaved, int channel, int channels);
// Rising zero crossings of a channel per second.
double ChannelFrequency(const std::vector<float>& interleaved, int channel, int channels, long rate);

// The nominal bit rate in the Vorbis identification header of a file; -1 when there is none.
std::int32_t NominalBitrate(const std::vector<std::uint8_t>& file);

// The body of every test program that puts up the window: one QApplication on Qt's offscreen platform,
// the codec libraries and the x87 default loaded as the program does it, the Japanese locale the
// size texts are checked in. Runs the tests and returns their result.
int RunWindowTests(int argc, char* argv[]);

}  // namespace hibarune::test
