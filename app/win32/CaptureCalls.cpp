// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/win32/CaptureCalls.h"

#include "app/MeterFeed.h"
#include "app/SoundFormat.h"
#include "app/TakeSession.h"
#include "capture/DirectSound8Capture.h"
#include "encoder/OggVorbisEncoder.h"

namespace hibarune::capture_calls {

// Passes the window's requests on to the session's capture object and keeps no state of its own.
// Start creates the buffer only after the device is open, and sets the delivery interval once
// capture runs; it undoes nothing itself when a step throws. Apart from StopIfRunning and Free,
// the functions dereference Capture unchecked, so it must exist.
void Start(TTakeSession& session, std::uint32_t delivery) {
  TDirectSoundCapture& capture = *session.Capture;
  capture.Open();
  capture.CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                       RingMilliseconds, RingSegments);
  capture.Start();
  capture.SetDeliveryInterval(delivery);
}

void Release(TTakeSession& session) noexcept {
  try {
    session.Capture->Close();
  } catch (...) {
  }
}

void StopIfRunning(TTakeSession& session) {
  // Capture is null once Free has run, and an existing capture object may still have no buffer to
  // stop.
  if (session.Capture && session.Capture->CaptureBuffer() != nullptr) session.Capture->Stop();
}

bool BufferExists(const TTakeSession& session) { return session.Capture->CaptureBuffer() != nullptr; }

bool DeviceLost(TTakeSession& session) { return session.Capture->DeviceLost(); }

bool DeviceReplaced(TTakeSession& session) { return session.Capture->DeviceReplaced(); }

// The position is discarded; the call matters only for what it raises.
void CheckReadPosition(TTakeSession& session) { session.Capture->GetReadPosition(); }

void SetDeliveryInterval(TTakeSession& session, std::uint32_t milliseconds) {
  session.Capture->SetDeliveryInterval(milliseconds);
}

void WatchForDevice(TTakeSession& session, std::function<void()> available) {
  session.Capture->WatchForDevice(std::move(available));
}

bool Watching(const TTakeSession& session) { return session.Capture->Watching(); }

void StopWatching(TTakeSession& session) { session.Capture->StopWatching(); }

std::pair<std::int32_t, std::int32_t> TickPeaks(TMeterFeed& feed, TTakeSession& session) {
  return feed.TickPeaks(*session.Capture);
}

void Free(TTakeSession& session) {
  // Both pointers are null afterwards, so a second call does nothing.
  session.Encoder.reset();
  session.Capture.reset();
}

}  // namespace hibarune::capture_calls
