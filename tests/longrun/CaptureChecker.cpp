// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/longrun/CaptureChecker.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tests/app/MainTestAccess.h"

namespace hibarune::test {

namespace {

constexpr double BytesPerSecond = 176400;

// Seconds with three decimals and the digits grouped by threes, as the window's Japanese text has them.
std::string Seconds(std::uint64_t frames) {
  const std::uint64_t millis = (frames * 1000 + 22050) / 44100;
  const std::string digits = std::to_string(millis / 1000);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(millis % 1000));
  return text + fraction;
}

// The multiplicative inverse of an odd number modulo 2^32 (Newton's iteration doubles the good bits).
constexpr std::uint32_t Inverse(std::uint32_t odd) {
  std::uint32_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr std::uint32_t MixA = 0x9E3779B1u;
constexpr std::uint32_t MixB = 0x85EBCA6Bu;
static_assert(MixA * Inverse(MixA) == 1 && MixB * Inverse(MixB) == 1);

}  // namespace

std::uint32_t ScrambleFrame(std::uint32_t index) {
  std::uint32_t x = index * MixA;
  x ^= x >> 16;
  x *= MixB;
  x ^= x >> 13;
  return x;
}

std::uint32_t UnscrambleFrame(std::uint32_t value) {
  std::uint32_t x = value ^ (value >> 13) ^ (value >> 26);
  x *= Inverse(MixB);
  x ^= x >> 16;
  return x * Inverse(MixA);
}

void ScrambledPattern(std::uint64_t first, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = first + i;
    out[i] = static_cast<std::uint8_t>(ScrambleFrame(static_cast<std::uint32_t>(at / 4)) >> (8 * (at % 4)));
  }
}

std::string RecordingBoxesFault(const std::vector<TDialogsRecorder::TBox>& boxes, const TRecordingCount& count) {
  std::string texts;
  for (const auto& box : boxes) texts += "\n  " + box.text.toStdString();
  if (count.losses == 0) return boxes.empty() ? std::string() : "boxes after a recording that lost nothing:" + texts;
  const std::string expected = "録音中に音声が " + std::to_string(count.losses) +
                               " 回途切れました。欠けた音声は合わせて " + Seconds(count.lostFrames) + " 秒です。";
  if (boxes.size() == 1 && boxes[0].text.toStdString() == expected) return {};
  return "the recording lost " + std::to_string(count.lostFrames) + " frames in " + std::to_string(count.losses) +
         " whole laps of the ring, so the one box due is\n  " + expected +
         "\nbut the boxes were:" + (boxes.empty() ? std::string(" none") : texts);
}

void TCaptureChecker::Attach(TMain& main, TVirtualCaptureDriver& driver, double speed, bool scrambled) {
  main_ = &main;
  driver_ = &driver;
  speed_ = speed;
  scrambled_ = scrambled;
}

void TCaptureChecker::BeginRecording() {
  const int starts = driver_->Calls(TVirtualOp::Start);
  std::lock_guard lock(mutex_);
  startsBefore_ = starts;
}

TRecordingCount TCaptureChecker::NextRecording() {
  std::lock_guard lock(mutex_);
  const TRecordingCount count = recording_;
  recording_ = {};
  firstSeen_ = false;
  // Until the next BeginRecording nothing is a loss of a recording.
  startsBefore_ = 1 << 30;
  return count;
}

void TCaptureChecker::OnCapture(TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
  // CaptureData forwards only while Recording holds. It is cleared under CaptureLock, which this
  // handler holds, but set without it while capture is stopped for a new recording, so the final
  // report of that stop may see it change: such a block may or may not be in the file.
  const bool before = main_->Recording.load();
  // The capture object counts what it missed from its Start on, up to the stop's final report; the
  // stop's report that comes before the Start of a new recording belongs to the time before it.
  bool sinceStart = false;
  if (before) {
    const int starts = driver_->Calls(TVirtualOp::Start);
    std::lock_guard lock(mutex_);
    sinceStart = starts > startsBefore_;
  }
  Check(sender, offset, size, before && sinceStart);
  const std::uint64_t regionFirst = next_ - size / 4;
  TMainTestAccess::CaptureData(*main_, sender, offset, size);
  const bool after = main_->Recording.load();
  std::lock_guard lock(mutex_);
  if ((before || after) && size > 0 && !firstSeen_) {
    recording_.firstFrame = regionFirst;
    firstSeen_ = true;
  }
  if (before && after) {
    recording_.forwarded += size;
  } else if (before != after) {
    recording_.undecided += size;
  }
}

std::string TCaptureChecker::Error() {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t TCaptureChecker::CheckedBytes() {
  std::lock_guard lock(mutex_);
  return checked_;
}

int TCaptureChecker::Overruns() {
  std::lock_guard lock(mutex_);
  return overruns_;
}

void TCaptureChecker::Fail(std::string message) {
  std::lock_guard lock(mutex_);
  if (error_.empty()) error_ = std::move(message);
}

void TCaptureChecker::Check(TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size, bool counted) {
  if (size == 0) return;
  if (offset % 4 != 0 || size % 4 != 0) {
    Fail("region not on frame bounds: offset " + std::to_string(offset) + " size " + std::to_string(size));
    return;
  }
  IDirectSoundCaptureBuffer* buffer = sender->CaptureBuffer();
  void* piece[2] = {nullptr, nullptr};
  std::uint32_t length[2] = {0, 0};
  const auto now = std::chrono::steady_clock::now();
  if (buffer->Lock(offset, size, &piece[0], &length[0], &piece[1], &length[1], 0) != DS_OK) {
    Fail("Lock failed on a reported region");
    return;
  }
  for (int p = 0; p < 2; ++p) {
    const auto* bytes = static_cast<const std::uint8_t*>(piece[p]);
    for (std::uint32_t at = 0; at + 4 <= length[p]; at += 4) {
      std::uint32_t frame;
      std::memcpy(&frame, bytes + at, sizeof frame);
      if (scrambled_) frame = UnscrambleFrame(frame);
      // The first frame ever seen sets where the stream stands; from then on each frame follows the
      // last one, across regions, stops and recordings alike. Compared in 32 bits, as the pattern
      // holds them: the difference is right across the pattern's wrap at 2^32 frames.
      const std::uint32_t ahead = frame - static_cast<std::uint32_t>(next_);
      if (!started_) {
        next_ = frame;
      } else if (ahead != 0 && Overrun(sender, ahead, now)) {
        next_ += ahead;
        std::lock_guard lock(mutex_);
        ++overruns_;
        if (counted) {
          recording_.lostFrames += ahead;
          ++recording_.losses;
        }
      } else if (ahead != 0) {
        // How long the thread was away tells an overrun (the ring lasts B / speed of wall time) from
        // a fault in the arithmetic.
        const double away = std::chrono::duration<double, std::milli>(now - lastReport_).count();
        const bool lost = ahead < 0x80000000u;
        char text[320];
        std::snprintf(text, sizeof text,
                      "frame %" PRIu32 " where %" PRIu32 " was due (region at %" PRIu32 ", %" PRIu32
                      " bytes, %.1f ms after the report before, %s)",
                      frame, static_cast<std::uint32_t>(next_), offset, size, away,
                      lost ? (ahead % (sender->BufferSize() / 4) == 0
                                  ? "bytes lost: whole laps of the ring overwritten before they were reported"
                                  : "bytes lost")
                           : "bytes doubled");
        Fail(text);
        next_ = lost ? next_ + ahead : next_ - (0u - ahead);
      }
      started_ = true;
      ++next_;
    }
  }
  buffer->Unlock(piece[0], length[0], piece[1], length[1]);
  lastReport_ = now;
  reportedBytes_.store(next_ * 4, std::memory_order_release);
  std::lock_guard lock(mutex_);
  checked_ += size;
}

bool TCaptureChecker::Overrun(TDirectSoundCapture* sender, std::uint32_t ahead,
                              std::chrono::steady_clock::time_point now) const {
  const std::uint32_t ringFrames = sender->BufferSize() / 4;
  const auto ringTime =
      std::chrono::duration<double>(static_cast<double>(sender->BufferSize()) / BytesPerSecond / speed_);
  return ahead < 0x80000000u && ahead % ringFrames == 0 && now - lastReport_ > ringTime;
}

}  // namespace hibarune::test
