// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ring of a capture buffer and its notification positions, shared by the drivers: the driver
// thread produces into it, the capture module reads the cursors and locks regions of it.
//
// One producer at a time (the driver's thread, or a test stepping the virtual device) calls Produce;
// the positions are changed only while that producer is not producing (the driver ensures it: a
// buffer refuses new positions while capturing). Cursors and Lock may be read from any thread.
// The producer publishes the cursor with release order after the bytes, so a reader that obtained a
// cursor sees every byte before it.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "capture/driver/CaptureInterface.h"
#include "platform/ThreadRules.h"

namespace hibarune {

class TCaptureRing {
 public:
  explicit TCaptureRing(std::uint32_t bytes);  // 1 to DSCBSIZE_MAX; allocated once, zero-filled

  std::uint32_t Size() const { return size_; }

  // New data begins at offset 0 again. Only while the producer is idle.
  void Restart() {
    CheckRule([&] { return producing_.load(std::memory_order_relaxed) != 0; }, "TCaptureRing::Restart",
              "while the producer is producing");
    written_.store(0, std::memory_order_release);
  }

  // Produces `bytes` at the read cursor: fill(piece) writes each piece of the ring in turn (two when
  // it wraps), then the cursors move past them and every event whose offset was passed is set.
  template <class Fill>
  void Produce(std::uint32_t bytes, Fill&& fill) {
    const TBusyMark producing(producing_);
    // Readers copy a region out before the producer comes round to it again a lap later; acquiring
    // what their Unlock released makes that order known to the memory model (and to thread
    // sanitizers), which otherwise sees a write racing with an old read.
    (void)unlocked_.load(std::memory_order_acquire);
    while (bytes > 0) {
      const std::uint64_t at = written_.load(std::memory_order_relaxed);
      const std::uint32_t chunk = bytes < size_ ? bytes : size_;
      const std::uint32_t start = static_cast<std::uint32_t>(at % size_);
      const std::uint32_t first = chunk < size_ - start ? chunk : size_ - start;
      fill(std::span<std::uint8_t>(data_.get() + start, first));
      if (chunk > first) fill(std::span<std::uint8_t>(data_.get(), chunk - first));
      written_.store(at + chunk, std::memory_order_release);
      if (soundEvent_.load(std::memory_order_acquire) != nullptr) {
        WatchSound(start, first);
        if (chunk > first) WatchSound(0, chunk - first);
      }
      SignalPassed(start, chunk);
      bytes -= chunk;
    }
  }

  // Read cursor: end of the complete bytes. Capture cursor: `lead` bytes further, modulo the ring.
  std::uint32_t ReadCursor() const {
    return static_cast<std::uint32_t>(written_.load(std::memory_order_acquire) % size_);
  }
  // Bytes produced since the last restart.
  std::uint64_t Written() const { return written_.load(std::memory_order_acquire); }
  // Only for tests stepping a device by hand: puts the read cursor anywhere.
  void SetReadCursor(std::uint32_t offset) { written_.store(offset % size_, std::memory_order_release); }

  // The Lock of the interface: checks the region and points into the ring.
  HRESULT Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1, std::uint32_t* audioBytes1,
               void** audioPtr2, std::uint32_t* audioBytes2) const;
  // The reader is done with a locked region.
  void Unlock() { unlocked_.fetch_add(1, std::memory_order_release); }
  std::uint8_t* Data() { return data_.get(); }

  // Validates and stores the positions; DSERR_INVALIDPARAM leaves the old ones.
  HRESULT SetPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions);
  std::vector<DSBPOSITIONNOTIFY> Positions() const;
  void SignalPosition(std::size_t index);
  void SignalStop();
  // Sets `event` once, the first time the producer puts a sample of at least `level` in magnitude
  // (in 16-bit units; 1 to 32768) into the ring, then forgets it; null forgets it at once. The ring
  // holds PCM of `bitsPerSample` (8 or 16) bits. Any thread; the event outlives the ring's use of it.
  void WatchForSound(TEvent* event, std::int32_t level, std::uint16_t bitsPerSample);
  // When the producer last set the event of position `index` (nanoseconds of the monotonic clock),
  // 0 if never: for measuring how soon a report follows. Any thread.
  std::int64_t SignalTime(std::size_t index) const;

 private:
  // Sets the event of every offset in (start, start + bytes], offset 0 standing for the ring's end.
  void SignalPassed(std::uint32_t start, std::uint32_t bytes);

  // The sound watch's scan of bytes just produced, after the cursor has moved past them.
  void WatchSound(std::uint32_t offset, std::uint32_t bytes);

  std::uint32_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  // Bytes produced since the last restart; the read cursor is this modulo the ring.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> unlocked_{0};  // Unlock count: only its release/acquire order matters
  std::atomic<int> producing_{0};           // Produce calls under way, where thread rules are checked
  std::array<DSBPOSITIONNOTIFY, DSBNOTIFICATIONS_MAX> positions_{};
  std::uint32_t positionCount_ = 0;
  std::array<std::atomic<std::int64_t>, DSBNOTIFICATIONS_MAX> signalTimes_{};
  // The sound watch: its event (null while none is set), published after the level and sample size.
  std::atomic<TEvent*> soundEvent_{nullptr};
  std::atomic<std::int32_t> soundLevel_{0};
  std::atomic<std::uint16_t> soundBits_{16};
};

}  // namespace hibarune
