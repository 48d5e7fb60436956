// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's part in the capture device away and back (CaptureAway.h): its device calls, its
// meters' tick, its controls and its timer of the tries.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/MainWindow.h"
#include "app/SoundFormat.h"
#include "capture/DirectSound8Capture.h"
#include "platform/ThreadRules.h"

namespace hibarune {

void TMain::CaptureLost(std::exception_ptr failure) {
  CheckOnMainThread("TMain::CaptureLost");
  captureAway_.Lost(failure);
}

bool TMain::CaptureReturned() {
  CheckOnMainThread("TMain::CaptureReturned");
  return captureAway_.Returned();
}

void TMain::OpenCapture() {
  Capture->Open();
  Capture->CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                        RingMilliseconds, RingSegments);
  Capture->Start();
}

void TMain::StartMeters() {
  RestMeters(false);  // a new buffer delivers at its default pace
  LvUpdate->start();
}

void TMain::ReleaseCapture() noexcept {
  try {
    Capture->Close();
  } catch (...) {
    // Close only fails at a Stop that a lost device refuses; destruction still lets go of it later.
  }
}

bool TMain::BufferExists() { return Capture->CaptureBuffer() != nullptr; }
bool TMain::DeviceLost() { return Capture->DeviceLost(); }
bool TMain::DeviceReplaced() { return Capture->DeviceReplaced(); }
void TMain::CheckReadPosition() { Capture->GetReadPosition(); }
bool TMain::Watching() { return Capture->Watching(); }
void TMain::StopWatching() { Capture->StopWatching(); }

void TMain::WatchForDevice() {
  CheckOnMainThread("TMain::WatchForDevice");
  Capture->WatchForDevice([this] {
    // A driver thread: the window reopens capture on its own thread.
    QMetaObject::invokeMethod(
        this, [this] { Guarded([this] { captureAway_.Announced(); }); }, Qt::QueuedConnection);
  });
}

void TMain::ShowCaptureAway(bool away) {
  if (!Recording) {
    // A disabled button would drop the focus; it goes where typing still means something.
    if (away && BeginRecording->hasFocus()) OggFilePath->setFocus(Qt::OtherFocusReason);
    BeginRecording->setEnabled(!away);
  }
  // The hint shows while the pointer rests on nothing that has one of its own (ApplicationHint).
  RefreshHint();
}

void TMain::DarkenMeters() {
  LevelL = 0;
  LevelR = 0;
  ShowLevels();
}

void TMain::TryAgainIn(int milliseconds) {
  QTimer::singleShot(milliseconds, this, [this] { Guarded([this] { CaptureReturned(); }); });
}
}  // namespace hibarune
