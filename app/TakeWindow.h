// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a take (TakeSession.h) asks of the window it runs in: its boxes, its save dialog, its controls,
// its status bar, its write tick and its meters. The take decides what happens and what is said; the
// window only shows it, in whatever toolkit it is built with. Texts are UTF-8, file names too (the
// window turns them into what its file system takes).
//
// Threads: the session calls every function on the main thread, the one the window runs on.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace hibarune {

class ITakeWindow {
 public:
  virtual ~ITakeWindow() = default;

  // A box captioned with the application's title: an error box or a news box (information icon).
  enum class TBox { Error, News };
  // While a take runs the box opens only once the handler that asked for it has returned: a box runs
  // an event loop of its own, and a timer whose handler is still running fires no more, so a box
  // opened from the write tick would keep every page off the disk while it is up. Once the program is
  // being ended (TTakeSession::Ending) the text is logged instead. Never fails.
  virtual void TellUser(TBox kind, const std::string& text) noexcept = 0;
  // An error box, now; returns once it is closed.
  virtual void ErrorBox(const std::string& text) = 0;
  // A warning box with Retry and Cancel; true when the user chose Retry.
  virtual bool RetryBox(const std::string& text) = 0;
  // The save dialog for a recording deleted while it was recorded, opened on its own name in the
  // nearest folder of `lostName` that still exists. The chosen file, or nothing when the user cancelled.
  virtual std::optional<std::string> AskWhereToSave(const std::string& lostName) = 0;

  // The settings and the record button grey and the stop button usable while a take runs (true), the
  // other way round once it is finished; the focus goes to the button that acts next.
  virtual void SetRecordingControls(bool recording) = 0;
  // The stop button grey too and the hint saying that the file is being finished
  // (TTakeSession::Finishing), until SetRecordingControls(false).
  virtual void ShowFinishing() = 0;
  // The hint back to what the pointer rests on, or to the state of the take or the device.
  virtual void RefreshHint() = 0;
  // The hint saying where a recording moved while recording now is.
  virtual void ShowSavedAt(const std::string& fileName) = 0;
  // The size of the file being recorded, in the status bar.
  virtual void ShowFileSize(std::int64_t bytes) = 0;
  // The write tick (TTakeSession::WriteTick), started with a take and stopped at its stop.
  virtual void SetWriteTicks(bool running) = 0;

  // Resting meters woken: a take's start needs the device's quick delivery back.
  virtual void WakeMeters() = 0;
  // The meters' tick stopped; true when it was running (a device that failed has stopped it already).
  virtual bool StopMeters() = 0;
  // Whether the meters are out of sight: they do not tick then, and the write tick looks for a lost
  // device in their place.
  virtual bool MetersHidden() const = 0;
  // The device went away: the window ends the take (TTakeSession::EndForLoss), darkens the meters,
  // waits for the device's return and tells the user.
  virtual void CaptureLost(std::exception_ptr failure) = 0;

  // A number as the user's locale writes it, with `decimals` digits after the point.
  virtual std::string FixedText(long double value, int decimals) = 0;
};

}  // namespace hibarune
