// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The capture device away and back, the same in every window: the first opening that fails, the loss
// while capture runs (and the take it ends), the return the device watch announces, and the look at
// the device a record click makes before a take. The window does the steps its toolkit decides (the
// device calls, the meters' tick, its controls, the timer of the tries) through ICaptureHost.
//
// Threads: the main thread only; the window brings the watch's announcement there itself.
#include <exception>
#include <string>
#include <string_view>

namespace hibarune {

class TCaptureWatch;
class TTakeSession;

class ICaptureHost {
 public:
  virtual ~ICaptureHost() = default;
  // Opens the default device and starts a buffer of the recording's format.
  virtual void OpenCapture() = 0;
  // The meters' tick started for a buffer that delivers at its default pace.
  virtual void StartMeters() = 0;
  // The meters' tick stopped; true when it was running.
  virtual bool StopMeters() = 0;
  // Closes the device; never fails (a lost device refuses its Stop, and destruction lets go later).
  virtual void ReleaseCapture() noexcept = 0;
  virtual bool BufferExists() = 0;
  virtual bool DeviceLost() = 0;
  virtual bool DeviceReplaced() = 0;
  // Raises what the device raises for its read position: a lost device tells so here.
  virtual void CheckReadPosition() = 0;
  // The device watch started; its announcement, on a driver thread, is brought to the main thread,
  // where the window calls TCaptureAway::Announced.
  virtual void WatchForDevice() = 0;
  virtual bool Watching() = 0;
  virtual void StopWatching() = 0;
  // The record button and the hint while capture is away (true) or back.
  virtual void ShowCaptureAway(bool away) = 0;
  // The meters dark: no device, no levels.
  virtual void DarkenMeters() = 0;
  // Calls TCaptureAway::Returned again after `milliseconds`.
  virtual void TryAgainIn(int milliseconds) = 0;
  // An error box, now.
  virtual void ErrorBox(const std::string& text) = 0;
};

class TCaptureAway {
 public:
  // `replacer` names who replaces a removed device with its new default in the log: "server's",
  // "system's".
  TCaptureAway(ICaptureHost& host, TTakeSession& session, TCaptureWatch& watch, std::string_view replacer)
      : host_(host), session_(session), watch_(watch), replacer_(replacer) {}

  // The first opening, once the window is up; a failure is told once and the watch waits for a device.
  void Open();
  // The device went away: the take is finished with what came before, the meters go dark, the user
  // is told once, and capture comes back by itself.
  void Lost(std::exception_ptr failure);
  // The watch announced a device: the tries start again with an opening now.
  void Announced();
  // Opens and starts capture again when the watch says a device may be had. True when capture runs.
  bool Returned();
  // Before a take: a device that is coming back is taken at once, a loss is told as a loss (false:
  // the click ends there), and without a device the take is refused with the no-device text.
  bool CheckBeforeTake();

 private:
  void Watch();

  ICaptureHost& host_;
  TTakeSession& session_;
  TCaptureWatch& watch_;
  std::string replacer_;
};

}  // namespace hibarune
