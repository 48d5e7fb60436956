// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's capture device away and back: the loss, the watch for a device, and reopening it.
#include <QApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <optional>
#include <string>

#include "app/FailureText.h"
#include "app/MainWindow.h"
#include "app/SoundFormat.h"
#include "capture/DirectSound8Capture.h"
#include "platform/Log.h"
#include "platform/ThreadRules.h"

namespace hibarune {

void TMain::CaptureLost(std::exception_ptr failure) {
  CheckOnMainThread("TMain::CaptureLost");
  // A device removed while no recording runs, which the server has already replaced with another
  // (PipeWire and PulseAudio with stream rescue do that): nothing was lost, so nothing is said, and
  // the meters go on with the new device as soon as it is open.
  const bool quiet = !Recording && Capture->DeviceReplaced();
  const TTakeSession::TLoss loss = session_.EndForLoss();
  LevelL = 0;
  LevelR = 0;
  ShowLevels();
  captureWatch_.SetCause(FailureCause(failure));
  ReleaseCapture();
  WatchForCapture();
  if (quiet) {
    LogInfo(TLogCategory::App, "the capture device was replaced by the server's new default");
    return;
  }
  std::string message = FailureText(failure);
  if (!loss.gaps.empty()) message += '\n' + loss.gaps;
  message += session_.LossNotes(loss.recorded, loss.frames);
  LogWarning(TLogCategory::App, "capture lost" + std::string(loss.recorded ? ", recording ended after " +
                                                                                 std::to_string(loss.frames) + " frames"
                                                                           : std::string()));
  dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), QString::fromStdString(message));
}

void TMain::ShowCaptureAway(bool away) {
  captureWatch_.SetAway(away);
  if (!Recording) {
    // A disabled button would drop the focus; it goes where typing still means something.
    if (away && BeginRecording->hasFocus()) OggFilePath->setFocus(Qt::OtherFocusReason);
    BeginRecording->setEnabled(!away);
  }
  // The hint shows while the pointer rests on nothing that has one of its own (ApplicationHint).
  RefreshHint();
}

void TMain::ReleaseCapture() noexcept {
  try {
    Capture->Close();
  } catch (...) {
    // Close only fails at a Stop that a lost device refuses; destruction still lets go of it later.
  }
}

void TMain::WatchForCapture() {
  CheckOnMainThread("TMain::WatchForCapture");
  LogInfo(TLogCategory::App, "waiting for a capture device");
  ShowCaptureAway(true);
  Capture->WatchForDevice([this] {
    // A driver thread: the window reopens capture on its own thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
          captureWatch_.Announced();
          Guarded([this] { CaptureReturned(); });
        },
        Qt::QueuedConnection);
  });
}

bool TMain::CaptureReturned() {
  CheckOnMainThread("TMain::CaptureReturned");
  if (!Capture->Watching()) return !captureWatch_.Away();  // an older call, or capture already back
  try {
    Capture->Open();
    Capture->CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                          RingMilliseconds, RingSegments);
    Capture->Start();
  } catch (const std::exception& e) {
    // The server may be half-way up: it announced the source a moment before it takes streams for
    // it. Tries follow (see CaptureWatch.h), and the next change it announces starts them again. The
    // user was told.
    captureWatch_.SetCause(FailureCause(std::current_exception()));
    const std::string& cause = captureWatch_.Cause();
    LogInfo(TLogCategory::App,
            std::string("capture is not back yet: ") + e.what() + (cause.empty() ? "" : " (" + cause + ")"));
    ReleaseCapture();
    if (const std::optional<int> wait = captureWatch_.NextTry())
      QTimer::singleShot(*wait, this, [this] { Guarded([this] { CaptureReturned(); }); });
    return false;
  }
  Capture->StopWatching();
  captureWatch_.Returned();
  LogInfo(TLogCategory::App, "capture is back at " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + " ms");
  RestMeters(false);  // a new buffer delivers at its default pace
  LvUpdate->start();
  ShowCaptureAway(false);
  return true;
}
}  // namespace hibarune
