// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The capture driver for a PulseAudio server (PipeWire's Pulse server included): the default source of
// the default server, as the client library finds it (PULSE_SERVER, XDG_RUNTIME_DIR). It never starts
// a server of its own. The client library is loaded when the first device is made (PulseFunctions.h);
// without it, or with a library that lacks an entry point, there is no device: DSERR_NODRIVER.
//
// Each device is one connection with a pa_threaded_mainloop, whose thread is the driver thread: the
// library calls the stream's read callback there with every fragment (30 ms unless told otherwise), and that callback
// copies the fragment into the ring, advances the cursors and sets the events it passed. The callback
// takes no lock of ours and never waits, so the capture module (whatever its handler does) cannot
// hold it up. While sound flows it allocates nothing; the one exception is the wake-up on which it
// counts a stretch the source never delivered (a lag that has stayed up for half a second, so at
// most once in half a second): that one formats a log line, which allocates, and with the capture
// category's info level on writes it to standard error. The asynchronous API is used rather than a
// blocking pa_simple read so that Stop takes effect at once instead of after the next fragment, and so
// that a server that goes away is noticed by the state callbacks even while no data flows.
//
// The record stream is made corked and uncorked by the first Start; from then on it runs until the
// buffer is released. While capture is halted the fragments stay queued in the client library: a Start
// soon after a Stop (a recording begins with both) puts them first into the restarted ring, so nothing
// is lost at the seam, and after a longer halt it drops them as stale. So Stop takes effect at once
// (no round trip to the server) and sets the stop event before it returns, and a Start restarts the
// ring at offset 0 with sound that goes on without a gap. (Corking on Stop would not do: the server
// may still send sound queued before the cork after the next uncork.)
// When the server goes away, or the source the stream records from, the driver thread halts the
// buffer, sets its stop event and marks it lost with pa_strerror's reason; the ring keeps what came
// before. A default source that changes is followed: the server moves the stream and the sound goes
// on (logged at info level). Holes in the stream and a suspended source are counted as missing sound.
#include <cstddef>
#include <cstdint>

#include "capture/driver/CaptureInterface.h"

namespace hibarune {

class TPulseCaptureDriver : public ICaptureDriver {
 public:
  // device: only null (the default source) is known; a GUID gives DSERR_NODRIVER, since nothing
  // enumerates the server's sources. No server, or a server without a default source: DSERR_NODRIVER.
  HRESULT CreateDevice(const GUID* device, IDirectSoundCapture8** out) override;
  // Follows the server's connection and change events; nullptr without the client library.
  std::unique_ptr<ICaptureDeviceWatch> WatchDefaultDevice(TDeviceAvailable available) override;
};

// For the benchmark, on a buffer of this driver (0 for any other buffer):
// when the driver thread last set the event of notification position `index` (nanoseconds of the
// monotonic clock), and the kernel's id of the driver thread.
std::int64_t PulseNotificationTime(IDirectSoundCaptureBuffer* buffer, std::size_t index);
int PulseDriverThreadId(IDirectSoundCaptureBuffer* buffer);

}  // namespace hibarune
