// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sits between the capture object and the window's CaptureData in the long runs: checks each reported
// region against the counting pattern (every 4-byte frame holds its index in the device's stream,
// which goes on across Stop and Start), then forwards it unchanged, and counts what the window passed
// on to the encoder for the recording in progress.
//
// Whole laps of the ring lost while the notification thread was kept from running for longer than the
// ring lasts at the device's pace are what any ring does when its reader stalls that long, not a fault
// of the path: they are counted, per recording as the capture object counts them for the window's
// gap box, and never excused otherwise. Any other break in the pattern is a fault (Error).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/MainWindow.h"
#include "capture/DirectSound8Capture.h"
#include "capture/driver/virtual/VirtualCapture.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {

// The sound of the counting pattern with every frame's index put through a fixed permutation of the
// 32-bit numbers: white noise at full scale on both channels, which a Vorbis encoder spends as many
// bits on as on any sound, while each frame still tells its place in the stream.
std::uint32_t ScrambleFrame(std::uint32_t index);
std::uint32_t UnscrambleFrame(std::uint32_t value);
void ScrambledPattern(std::uint64_t first, std::span<std::uint8_t> out);

// What one recording got from the capture object, as the checker saw it.
struct TRecordingCount {
  std::uint64_t forwarded = 0;   // bytes CaptureData surely passed to the encoder
  std::uint64_t undecided = 0;   // bytes of a report that met the change of Recording: in the file or not
  std::uint64_t lostFrames = 0;  // whole laps overwritten before the thread came, in frames
  std::uint32_t losses = 0;      // ...and in how many stretches
  std::uint64_t firstFrame = 0;  // stream index of the first frame that may be in the file
};

// Empty when the boxes shown for a finished recording are what its count calls for: none at all, or,
// when whole laps were lost, the one gap box giving exactly the stretches and the time they hold.
// Otherwise says what is wrong.
std::string RecordingBoxesFault(const std::vector<TDialogsRecorder::TBox>& boxes, const TRecordingCount& count);

class TCaptureChecker {
 public:
  // speed: the device's pace in times real time (its fastest, when it varies); scrambled: the device
  // makes ScrambledPattern rather than the plain counting pattern.
  void Attach(TMain& main, TVirtualCaptureDriver& driver, double speed, bool scrambled = false);

  // Called on the main thread right before the record button is clicked: losses count for the
  // recording from the device's next Start on, as the capture object counts them from its Start.
  void BeginRecording();
  // Called on the main thread between recordings: the counts start again for the next file.
  TRecordingCount NextRecording();

  void OnCapture(TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size);

  std::string Error();
  std::uint64_t CheckedBytes();
  // Overruns of the whole ring in all, recordings and the time between them alike.
  int Overruns();
  // Stream position (bytes since the buffer was made) up to which the reports have come. Any thread.
  std::uint64_t ReportedBytes() const { return reportedBytes_.load(std::memory_order_acquire); }

 private:
  void Fail(std::string message);
  void Check(TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size, bool counted);
  bool Overrun(TDirectSoundCapture* sender, std::uint32_t ahead, std::chrono::steady_clock::time_point now) const;

  TMain* main_ = nullptr;
  TVirtualCaptureDriver* driver_ = nullptr;
  double speed_ = 1;
  bool scrambled_ = false;
  // The device's Start calls before this recording's (none counts before the first); guarded by mutex_.
  int startsBefore_ = 1 << 30;
  // Notification thread only: the stream index of the next frame due. The pattern holds only the low
  // 32 bits of the index; the whole index is kept here, so a run past 2^32 frames checks on.
  bool started_ = false;
  std::uint64_t next_ = 0;
  std::chrono::steady_clock::time_point lastReport_;
  std::atomic<std::uint64_t> reportedBytes_{0};
  std::mutex mutex_;  // guards what follows
  int overruns_ = 0;
  TRecordingCount recording_;
  bool firstSeen_ = false;
  std::uint64_t checked_ = 0;
  std::string error_;
};

}  // namespace hibarune::test
