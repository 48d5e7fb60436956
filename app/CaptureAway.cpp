// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CaptureAway.h"

#include <chrono>
#include <optional>

#include "app/CaptureWatch.h"
#include "app/FailureText.h"
#include "app/TakeSession.h"
#include "app/WindowTexts.h"
#include "platform/Exception.h"
#include "platform/Log.h"

namespace hibarune {

void TCaptureAway::Open() {
  try {
    host_.OpenCapture();
    host_.StartMeters();
  } catch (...) {
    // No device yet (no server, no source): the user is told once, and capture starts by itself
    // when one appears.
    const std::exception_ptr failure = std::current_exception();
    watch_.SetCause(FailureCause(failure));
    host_.ReleaseCapture();
    Watch();
    host_.ErrorBox(FailureText(failure) + session_.LossNotes(false, 0));
  }
}

void TCaptureAway::Lost(std::exception_ptr failure) {
  // A device removed while no recording runs, which the server has already replaced with another
  // (PipeWire and PulseAudio with stream rescue do that): nothing was lost, so nothing is said, and
  // the meters go on with the new device as soon as it is open.
  const bool quiet = !session_.Recording && host_.DeviceReplaced();
  const TTakeSession::TLoss loss = session_.EndForLoss();
  host_.DarkenMeters();
  watch_.SetCause(FailureCause(failure));
  host_.ReleaseCapture();
  Watch();
  if (quiet) {
    LogInfo(TLogCategory::App, "the capture device was replaced by the " + replacer_ + " new default");
    return;
  }
  std::string message = FailureText(failure);
  if (!loss.gaps.empty()) message += '\n' + loss.gaps;
  message += session_.LossNotes(loss.recorded, loss.frames);
  LogWarning(TLogCategory::App, "capture lost" + std::string(loss.recorded ? ", recording ended after " +
                                                                                 std::to_string(loss.frames) + " frames"
                                                                           : std::string()));
  host_.ErrorBox(message);
}

void TCaptureAway::Watch() {
  LogInfo(TLogCategory::App, "waiting for a capture device");
  watch_.SetAway(true);
  host_.ShowCaptureAway(true);
  host_.WatchForDevice();
}

void TCaptureAway::Announced() {
  watch_.Announced();
  Returned();
}

bool TCaptureAway::Returned() {
  if (!host_.Watching()) return !watch_.Away();  // an older call, or capture already back
  try {
    host_.OpenCapture();
  } catch (const std::exception& e) {
    // The server may be half-way up: it announced the source a moment before it takes streams for
    // it. Tries follow (see CaptureWatch.h), and the next change it announces starts them again. The
    // user was told.
    watch_.SetCause(FailureCause(std::current_exception()));
    const std::string& cause = watch_.Cause();
    LogInfo(TLogCategory::App,
            std::string("capture is not back yet: ") + e.what() + (cause.empty() ? "" : " (" + cause + ")"));
    host_.ReleaseCapture();
    if (const std::optional<int> wait = watch_.NextTry()) host_.TryAgainIn(*wait);
    return false;
  }
  host_.StopWatching();
  watch_.Returned();
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  LogInfo(TLogCategory::App, "capture is back at " + std::to_string(now.count()) + " ms");
  host_.StartMeters();
  watch_.SetAway(false);
  host_.ShowCaptureAway(false);
  return true;
}

bool TCaptureAway::CheckBeforeTake() {
  // A click that got past the resting button (a key press queued before it went grey, a loss not yet
  // noticed): a device that is coming back is taken at once; a loss is told as a loss; otherwise the
  // box says that there is no buffer and that a device is awaited, before any file is touched.
  if (host_.BufferExists() && host_.DeviceLost()) {
    try {
      host_.CheckReadPosition();
    } catch (...) {
      host_.StopMeters();
      Lost(std::current_exception());
      return false;
    }
  }
  if (watch_.Away() ? !Returned() : !host_.BufferExists()) {
    LogWarning(TLogCategory::App, "record refused: no capture device" +
                                      (watch_.Cause().empty() ? std::string() : " (" + watch_.Cause() + ")"));
    throw Exception(NoCaptureDeviceText, watch_.Cause());
  }
  return true;
}

}  // namespace hibarune
