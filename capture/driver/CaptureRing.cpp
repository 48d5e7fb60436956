// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/CaptureRing.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

namespace hibarune {

// Hands out regions of a circular byte buffer and sets events as the producer's cursor moves over
// registered offsets. Lock only works out pointers and lengths and holds nothing back, so a reader
// has to finish with a region before the producer comes round to it. For each chunk, Produce moves
// the cursor, then runs WatchSound if an event is being watched for, then SignalPassed, so a woken
// reader finds the cursor already past the data. The positions are plain fields and rely on the
// producer being idle while they change.
TCaptureRing::TCaptureRing(std::uint32_t bytes) : size_(bytes), data_(new std::uint8_t[bytes]()) {}

HRESULT TCaptureRing::Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1, std::uint32_t* audioBytes1,
                           void** audioPtr2, std::uint32_t* audioBytes2) const {
  if (!audioPtr1 || !audioBytes1 || offset >= size_ || bytes > size_) return DSERR_INVALIDPARAM;
  // With a ring of 1000 bytes, offset 900 and 300 bytes, first is 100 and second is 200, taken
  // from the ring's start. Comparing against size_ - offset avoids the sum offset + bytes, which
  // could overflow.
  const std::uint32_t first = bytes < size_ - offset ? bytes : size_ - offset;
  const std::uint32_t second = bytes - first;
  if (second > 0 && (!audioPtr2 || !audioBytes2)) return DSERR_INVALIDPARAM;
  *audioPtr1 = data_.get() + offset;
  *audioBytes1 = first;
  if (audioPtr2) *audioPtr2 = second > 0 ? data_.get() : nullptr;
  if (audioBytes2) *audioBytes2 = second;
  return DS_OK;
}

HRESULT TCaptureRing::SetPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) {
  if (count > DSBNOTIFICATIONS_MAX || (count > 0 && !positions)) return DSERR_INVALIDPARAM;
  // All entries are checked before one is stored, so a bad entry cannot leave a mix of old and new
  // positions.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!positions[i].hEventNotify) return DSERR_INVALIDPARAM;
    if (positions[i].dwOffset != DSBPN_OFFSETSTOP && positions[i].dwOffset >= size_) return DSERR_INVALIDPARAM;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    positions_[i] = positions[i];
    // An index may now stand for another offset, so the time of its former signal must not
    // survive.
    signalTimes_[i].store(0, std::memory_order_relaxed);
  }
  positionCount_ = count;
  return DS_OK;
}

std::vector<DSBPOSITIONNOTIFY> TCaptureRing::Positions() const {
  return {positions_.begin(), positions_.begin() + positionCount_};
}

void TCaptureRing::SignalPosition(std::size_t index) {
  if (index < positionCount_) positions_[index].hEventNotify->Set();
}

void TCaptureRing::SignalStop() {
  for (std::uint32_t i = 0; i < positionCount_; ++i)
    if (positions_[i].dwOffset == DSBPN_OFFSETSTOP) positions_[i].hEventNotify->Set();
}

void TCaptureRing::SignalPassed(std::uint32_t start, std::uint32_t bytes) {
  for (std::uint32_t i = 0; i < positionCount_; ++i) {
    const std::uint32_t offset = positions_[i].dwOffset;
    if (offset == DSBPN_OFFSETSTOP) continue;
    // Distance from the old cursor forward to the offset; an offset right at the old cursor was passed
    // a whole ring ago, so it is due again only after size_ bytes.
    std::uint32_t distance = offset >= start ? offset - start : size_ - start + offset;
    // With a ring of 1000, start 900 and 200 bytes, offset 50 is 150 ahead and is signalled;
    // offset 900 becomes 1000 ahead and is not.
    if (distance == 0) distance = size_;
    if (distance <= bytes) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      signalTimes_[i].store(std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec, std::memory_order_relaxed);
      positions_[i].hEventNotify->Set();
    }
  }
}

void TCaptureRing::WatchForSound(TEvent* event, std::int32_t level, std::uint16_t bitsPerSample) {
  soundLevel_.store(level, std::memory_order_relaxed);
  soundBits_.store(bitsPerSample, std::memory_order_relaxed);
  // Stored last with release order, so a producer that sees the event also sees its level and
  // sample size.
  soundEvent_.store(event, std::memory_order_release);
}

void TCaptureRing::WatchSound(std::uint32_t offset, std::uint32_t bytes) {
  const std::int32_t level = soundLevel_.load(std::memory_order_relaxed);
  const std::uint8_t* const data = data_.get() + offset;
  bool loud = false;
  if (soundBits_.load(std::memory_order_relaxed) == 8) {
    // 8-bit PCM is unsigned around 128; times 256 it fits the 16-bit level, so byte 0 counts as
    // 32768 and byte 255 as 32512.
    for (std::uint32_t i = 0; i < bytes && !loud; ++i) loud = std::abs((std::int32_t{data[i]} - 128) * 256) >= level;
  } else {
    // A sample may lie across the ring's end; the rare one split there is left out.
    for (std::uint32_t i = offset % 2; i + 2 <= bytes && !loud; i += 2) {
      std::int16_t sample;
      std::memcpy(&sample, data + i, sizeof sample);
      // Widened to 32 bits, -32768 has a magnitude that can be represented.
      loud = std::abs(std::int32_t{sample}) >= level;
    }
  }
  if (!loud) return;
  // Once: a reader that woke for it watches again when it wants to.
  if (TEvent* event = soundEvent_.exchange(nullptr, std::memory_order_acq_rel)) event->Set();
}

std::int64_t TCaptureRing::SignalTime(std::size_t index) const {
  return index < signalTimes_.size() ? signalTimes_[index].load(std::memory_order_relaxed) : 0;
}

}  // namespace hibarune
