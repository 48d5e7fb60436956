// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/capture/ScriptedSystemCapture.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/driver/directsound/SystemCapture.h"

namespace hibarune {

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the platform's DirectSound capture by making sound from the steady clock. A
// scripted capture object makes scripted buffers, and these consult the one shared script for
// results to return, for freezing and for counting starts. Frames are written to the ring only
// when the position is asked for, so a caller asks for the position first and then reads the bytes
// behind it. One mutex per buffer guards the capture state, the ring and the wake flag, as waits
// and control calls may come from different threads.
class TScriptedBuffer final : public TSystemCaptureBuffer {
 public:
  TScriptedBuffer(const TSystemFormat& format, std::uint32_t bytes)
      : TSystemCaptureBuffer(bytes), format_(format), ring_(bytes) {}

  std::int32_t NotifyEvery(std::uint32_t, std::int32_t* positions) override {
    *positions = 0;
    return test::ScriptedSystem().NotifyQuery;
  }

  std::int32_t Start() override {
    if (const std::int32_t result = test::ScriptedSystem().Start) return result;
    std::lock_guard lock(mutex_);
    ++test::ScriptedSystem().Starts;
    // A second Start while capturing is counted but keeps the clock and the frame number, so the
    // pattern runs on; only a Start after a Stop begins again at frame 0. The ring keeps its old
    // bytes either way.
    if (!capturing_) {
      capturing_ = true;
      startedAt_ = Clock::now();
      frames_ = 0;
    }
    return 0;
  }

  std::int32_t Stop() override {
    std::lock_guard lock(mutex_);
    capturing_ = false;
    return 0;
  }

  std::int32_t Status(std::uint32_t* status) override {
    std::lock_guard lock(mutex_);
    *status = capturing_ ? StatusCapturing | 2 : 0;
    return 0;
  }

  std::int32_t Position(std::uint32_t* capture, std::uint32_t* read) override {
    if (const std::int32_t result = test::ScriptedSystem().Position) return result;
    std::lock_guard lock(mutex_);
    CaptureUpToNow();
    // The cursor is the frame count in bytes, wrapped to the ring: 441 frames of 4 bytes in a
    // 1000-byte ring give 1764 % 1000 = 764. Once stopped or frozen, it stays where the last query
    // left it.
    const std::uint32_t at = static_cast<std::uint32_t>(frames_ * Align() % Size());
    if (capture) *capture = at;
    if (read) *read = at;
    return 0;
  }

  std::int32_t Read(std::uint32_t offset, std::uint32_t bytes,
                    void (*take)(void* context, const void* piece, std::uint32_t length), void* context) override {
    std::lock_guard lock(mutex_);
    // A range that runs past the end is handed over in two pieces: with a 100-byte ring, offset 80
    // and 50 bytes, take gets 20 and then 30. The offset must lie inside the ring and the length
    // must not exceed it.
    const std::uint32_t first = bytes < Size() - offset ? bytes : Size() - offset;
    // The mutex is held during take, so the callback must not call back into this buffer.
    take(context, ring_.data() + offset, first);
    if (bytes > first) take(context, ring_.data(), bytes - first);
    return 0;
  }

  TSystemWake WaitNotified(std::uint32_t milliseconds) override {
    // The platform tells every 10 ms while it captures.
    std::unique_lock lock(mutex_);
    const auto step = std::chrono::milliseconds(capturing_ && milliseconds > 10 ? 10 : milliseconds);
    // The flag keeps a Wake that came before the wait, and several such Wakes count as one.
    if (woken_.wait_for(lock, step, [&] { return wake_; })) {
      wake_ = false;
      return TSystemWake::Woken;
    }
    // The wait lets go of the mutex, so capturing_ is read afresh here: a Stop meanwhile turns the
    // answer into TimedOut.
    return capturing_ && !test::ScriptedSystem().Frozen ? TSystemWake::Notified : TSystemWake::TimedOut;
  }

  TSystemWake WaitWoken(std::uint32_t milliseconds) override {
    std::unique_lock lock(mutex_);
    if (woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return wake_; })) {
      wake_ = false;
      return TSystemWake::Woken;
    }
    return TSystemWake::TimedOut;
  }

  void Wake() override {
    std::lock_guard lock(mutex_);
    wake_ = true;
    woken_.notify_all();
  }

 private:
  std::uint32_t Align() const { return format_.Channels * format_.BitsPerSample / 8u; }

  // Writes the frames the clock says have been captured. Lock held.
  void CaptureUpToNow() {
    if (!capturing_ || test::ScriptedSystem().Frozen) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_).count();
    // 10,000 microseconds at 44,100 frames a second make 441 frames due.
    const std::uint64_t due = static_cast<std::uint64_t>(elapsed) * format_.SamplesPerSec / 1'000'000;
    const std::uint32_t align = Align();
    for (; frames_ < due; ++frames_) {
      // The modulo keeps left within 0 to 32767, so its negative fits 16 bits too.
      const auto left = static_cast<std::int16_t>(frames_ % 32768);
      const std::int16_t frame[2] = {left, static_cast<std::int16_t>(-left)};
      // Mono 16-bit frames take only the left value. The ring size must be a multiple of the frame
      // size, or the last frame would run past the end.
      std::memcpy(ring_.data() + frames_ * align % Size(), frame, align < 4 ? align : 4);
    }
  }

  TSystemFormat format_;
  std::vector<std::uint8_t> ring_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
  bool capturing_ = false;
  Clock::time_point startedAt_;
  std::uint64_t frames_ = 0;  // captured since the platform's Start
};

class TScriptedCapture final : public TSystemCapture {
 public:
  std::int32_t CreateBuffer(const TSystemFormat& format, std::uint32_t bytes,
                            std::unique_ptr<TSystemCaptureBuffer>* out) override {
    if (const std::int32_t result = test::ScriptedSystem().CreateBuffer) return result;
    *out = std::make_unique<TScriptedBuffer>(format, bytes);
    return 0;
  }
};

}  // namespace

std::int32_t TSystemCapture::Create(std::unique_ptr<TSystemCapture>* out) {
  if (const std::int32_t result = test::ScriptedSystem().Create) return result;
  *out = std::make_unique<TScriptedCapture>();
  return 0;
}

std::string SystemResultText(std::int32_t) { return test::ScriptedResultText; }

namespace test {

// One script serves the whole process, so values set by one test last until Reset or another
// write.
TScriptedSystem& ScriptedSystem() {
  static TScriptedSystem system;
  return system;
}

}  // namespace test
}  // namespace hibarune
