// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The capture driver over the platform's own DirectSound 8 capture (SystemCapture.h): the default
// capture device, as the system's sound settings pick it. It is the default driver of the Windows build.
//
// Each of our buffers owns one looping buffer of the platform's, a ring of its own of DeviceRingTime,
// and a driver thread that moves what the platform captured into our ring (CaptureRing.h) and so
// advances the cursors and sets the notification events. The platform's ring is not handed out
// itself, because what the capture interface promises goes further than what DirectSound does: a
// Start restarts the ring at offset 0 also while it runs, one stop event per run of capture, the
// counters and the sound watch, the loss with its cause. With the shared ring those are the same code
// on every driver, and the capture module cannot tell the drivers apart.
//
// The platform's buffer tells the driver thread through IDirectSoundNotify each time another
// NotifyStep of sound has come; the thread then takes everything captured so far and lets sound gather
// again for the delivery interval (SetDeliveryInterval) before it looks once more. So the caller's
// notification positions, wherever they lie (the window's are 400 ms apart), are set at most one
// delivery interval after the platform captured past them, whatever periods the platform itself works
// in.
//
// The platform's buffer is started by the first Start and then runs until our buffer is released: a
// Stop only halts the copying. A Start soon after a Stop (a recording begins with both) takes the sound
// up where the Stop left it, so nothing is lost at the seam, and a new capture stream (which some
// systems open only after a delay) is not needed for each recording. After a longer halt what was
// captured meanwhile is stale and dropped.
//
// A platform call that fails while capture runs (the device removed: DSERR_NODRIVER and the like), a
// platform buffer that stops capturing by itself, or one whose read cursor stays put for seconds
// (StallLimit in the source), is the device's loss: capture halts with its stop event and the buffer
// is lost, with the system's text for the result, or what was seen, as its cause.
#include "capture/driver/CaptureInterface.h"

namespace hibarune {

class TDirectSoundCaptureDriver : public ICaptureDriver {
 public:
  // device: only null (the default capture device) is known; a GUID gives DSERR_NODRIVER, since
  // nothing enumerates the system's devices.
  HRESULT CreateDevice(const GUID* device, IDirectSoundCapture8** out) override;
};

}  // namespace hibarune
