// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MeterFeed.h"

#include <algorithm>
#include <span>

#include "app/LevelPeaks.h"
#include "capture/DirectSound8Capture.h"

namespace hibarune {

namespace {

// How long the capture ring lasts: a resting tick later than that has lost track of it.
constexpr auto RingDuration = std::chrono::milliseconds(RingMilliseconds);

}  // namespace

std::pair<std::int32_t, std::int32_t> TMeterFeed::TickPeaks(TDirectSoundCapture& capture) {
  return resting_ ? RestingPeaks(capture) : NewestPeaks(capture);
}

TMeterFeed::TRestChange TMeterFeed::AfterTick(bool dark, bool recording) {
  if (!dark || recording) {
    darkTicks_ = 0;
    return resting_ ? TRestChange::Wake : TRestChange::None;
  }
  if (!resting_ && ++darkTicks_ >= DarkTicksBeforeRest) return TRestChange::Rest;
  return TRestChange::None;
}

std::int64_t TMeterFeed::TicksDue() const { return (clock_() - lastTick_) / std::chrono::milliseconds(MeterTick); }

std::pair<std::int32_t, std::int32_t> TMeterFeed::NewestPeaks(TDirectSoundCapture& capture) {
  // Only the newest window, whatever the timer's actual rate: a tick that finds no new sound since
  // the last one sees the same window again, and its level falls.
  const std::uint32_t position = capture.GetReadPosition();
  std::int32_t start = static_cast<std::int32_t>(position) - static_cast<std::int32_t>(WindowBytes);
  if (start < 0) start += static_cast<std::int32_t>(capture.BufferSize());
  capture.Read(window_.data(), static_cast<std::uint32_t>(start), WindowBytes);
  RememberTick(position);
  return StereoPeaks(RecordingFormat, window_);
}

std::pair<std::int32_t, std::int32_t> TMeterFeed::RestingPeaks(TDirectSoundCapture& capture) {
  // A resting tick comes every 500 ms, much longer than the window lasts: scanning only the window would
  // leave out the sound between, and a click of 10 or 20 ms could fall there whole. So everything
  // captured since the previous tick is scanned (never less than the window), in window-sized pieces
  // through the one buffer. The cursor cannot count its laps: after a lapse as long as the ring (the
  // main thread held up, the machine asleep) the whole ring is what there is to see.
  const std::uint32_t position = capture.GetReadPosition();
  const std::uint32_t ring = capture.BufferSize();
  std::uint32_t span = std::max(WindowBytes, (position + ring - lastPosition_) % ring);
  if (clock_() - lastTick_ >= RingDuration) span = ring;
  span = std::min(span, ring);
  const std::uint32_t start = (position + ring - span) % ring;
  std::pair<std::int32_t, std::int32_t> peaks{0, 0};
  for (std::uint32_t done = 0; done < span;) {
    const std::uint32_t piece = std::min(WindowBytes, span - done);
    capture.Read(window_.data(), (start + done) % ring, piece);
    const auto [left, right] = StereoPeaks(RecordingFormat, std::span(window_.data(), piece));
    peaks = {std::max(peaks.first, left), std::max(peaks.second, right)};
    done += piece;
  }
  RememberTick(position);
  return peaks;
}

void TMeterFeed::RememberTick(std::uint32_t position) {
  lastPosition_ = position;
  lastTick_ = clock_();
}

}  // namespace hibarune
