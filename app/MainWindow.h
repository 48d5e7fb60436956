// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: the recorder's only user interface. The take it records (TakeSession.h) owns the
// encoder, the capture object and the output file; the window shows what the take tells it
// (ITakeWindow) and feeds the meters from the capture object.
//
// Threads: everything here runs on the main thread except CaptureData, which the capture object
// calls on its notification thread while it holds CaptureLock, and forwards to the take.
//
// Failures: every handler that Qt calls runs through one guard that shows what it throws in an error
// box captioned with the application title; no exception reaches Qt's event loop.
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/CaptureAway.h"
#include "app/CaptureWatch.h"
#include "app/Dialogs.h"
#include "app/DisplayText.h"
#include "app/KeyRepeatFilter.h"
#include "app/MeterFeed.h"
#include "app/TakeSession.h"
#include "app/TakeWindow.h"

class QFrame;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSocketNotifier;
class QStatusBar;
class QTimer;

namespace hibarune {

class TCanvas;
class TDirectSoundCapture;
class TFileStream;
class TOggVorbisEncoder;
class TPaintBox;

class TMain : public QWidget, private ITakeWindow, private ICaptureHost {
  Q_OBJECT

  // The take goes before the window's names for its pieces below, which refer to it.
  TTakeSession session_;

 public:
  // FormCreate runs here. When it fails it has already told the user; ShowMainForm() is then false
  // and a quit is queued for the event loop.
  explicit TMain(TDialogs& Dialogs, QWidget* parent = nullptr);
  // FormDestroy runs here.
  ~TMain() override;

  bool ShowMainForm() const { return showMainForm_; }
  // Ends a running recording as the stop button does, and waits until its file is finished; nothing
  // otherwise. For the session manager's way out, which may end the process soon after.
  void FinishRecording();
  // The program is being ended from outside (a signal): no box asks the user anything any more, one
  // that is open closes as if cancelled, and a take that cannot write its last pages is finished with
  // what is on the disk. What would have been told in a box is logged.
  void ProgramEnding();
  // What the user is told once the window is up and capture has started (empty: nothing), such as
  // takes of an earlier run that were finished at this start.
  void SetStartupNotice(const QString& text) { startupNotice_ = text; }

  // Components, in the order of the layout. Qt owns the widgets and timers through their parents.
  QTimer* StateUpdateTimer;
  QGroupBox* GroupBox1;
  QSlider* EncodingQuality;
  QStatusBar* StatusBar;
  QFrame* LvMeterPanelL;
  QFrame* LvMeterPanelR;
  TPaintBox* LvMeterL;
  TPaintBox* LvMeterR;
  QTimer* LvUpdate;
  QLabel* EncodingQualityLabel;
  QLineEdit* OggFilePath;
  QPushButton* OggFilePathSideButton;
  QLabel* OggFilePathLabel;
  QLabel* EncodingQualityValue;
  TSaveDialog SaveDialog;
  QPushButton* BeginRecording;
  QPushButton* EndRecording;
  // The status bar's panels: 0 the hint, 1 the size of the file being recorded.
  std::array<QLabel*, 2> StatusPanels{};

  // Held meter levels, 0 (silence) to 1 (full scale).
  float LevelL = 0;
  float LevelR = 0;
  // The take's pieces (TakeSession.h), by the window's names.
  std::unique_ptr<TDirectSoundCapture>& Capture;
  std::unique_ptr<TOggVorbisEncoder>& Encoder;
  std::unique_ptr<TFileStream>& OutputFile;
  std::atomic<bool>& Recording;
  TTakeSession& Session() { return session_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  friend struct TMainTestAccess;  // tests play the timers and the notification thread

  // The handlers: Qt's signals and events call them on the main thread, except CaptureData, which
  // the capture object calls on its notification thread.
  void FormCreate();
  void Idle1();
  void ApplicationHint(const QString& Hint);
  void FormDestroy();
  void BeginRecordingClick();
  void EndRecordingClick();
  void StateUpdateTimerTimer();
  void EncodingQualityChange();
  void OggFilePathSideButtonClick();
  void CaptureData(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size);
  void LvUpdateTimer();
  void LvMeterLPaint(TCanvas& Canvas);
  void LvMeterRPaint(TCanvas& Canvas);

  // The one place where a handler's failure becomes the error box.
  template <class Handler>
  void Guarded(Handler&& handler) noexcept {
    try {
      handler();
    } catch (...) {
      ShowFailure(std::current_exception());
    }
  }
  void ShowFailure(std::exception_ptr failure) noexcept;

  // What the take asks of the window (TakeWindow.h).
  void TellUser(TBox kind, const std::string& text) noexcept override;
  void ErrorBox(const std::string& text) override;
  bool RetryBox(const std::string& text) override;
  std::optional<std::string> AskWhereToSave(const std::string& lostName) override;
  void SetRecordingControls(bool recording) override;
  void ShowFinishing() override;
  void RefreshHint() override;
  void ShowSavedAt(const std::string& fileName) override;
  void ShowFileSize(std::int64_t bytes) override;
  void SetWriteTicks(bool running) override;
  void WakeMeters() override;
  bool StopMeters() override;
  bool MetersHidden() const override;
  // The device or its server went away: the take is finished with what came before, the meters go
  // dark, the user is told once, and capture comes back by itself (CaptureAway.h).
  void CaptureLost(std::exception_ptr failure) override;
  std::string FixedText(long double value, int decimals) override;

  void CreateComponents();
  // A rectangle of the designed layout as the window places it (see scale_).
  QRect Scaled(const QRect& designed) const;
  // Sets a component's geometry to its designed place (WindowLayout.h), scaled; by its object name.
  void Place(QWidget* component) const;
  // Key events bound for another window (a box, the save dialog): true for a repeat of a key pressed
  // in this window, which the other window must not see. Every object's events pass through here.
  bool OtherWindowKeyRepeats(QObject* watched, QEvent* event);
  class TOtherWindowKeys;
  // Main thread, when the watch says a device may be had: opens and starts capture again. True when
  // capture runs.
  bool CaptureReturned();
  // The capture device away and back (CaptureAway.h): the window's steps.
  void OpenCapture() override;
  void StartMeters() override;
  void ReleaseCapture() noexcept override;
  bool BufferExists() override;
  bool DeviceLost() override;
  bool DeviceReplaced() override;
  void CheckReadPosition() override;
  void WatchForDevice() override;
  bool Watching() override;
  void StopWatching() override;
  // While capture is away the record button rests disabled and the status bar says why.
  void ShowCaptureAway(bool away) override;
  void DarkenMeters() override;
  void TryAgainIn(int milliseconds) override;
  // Whether anyone can see the meters: the window shown, not minimised, and exposed on screen.
  bool MetersSeen() const;
  // Out of sight the meters stop ticking and the device delivers seldom; capture and recording go on.
  // Back in sight they tick at once, from the level the ticks they missed would have left, so they
  // show the level of the moment, not the one they left.
  void MetersSeenChanged();
  // Whether a tick is due now, the levels having fallen as the ticks missed before it would have let them.
  bool DecayMissedTicks();
  // Draws at once the meters whose lit height no longer matches LevelL and LevelR.
  void ShowLevels();
  // Meters that have shown nothing for a while, with nothing being recorded, rest: a slower tick, and
  // the device asked to deliver less often, so a window left open in silence lets the machine sleep.
  // The first tick that has something to show wakes them. Sound that would light them while they
  // rest wakes them at once (SoundArrived), not at their next tick.
  void RestMeters(bool rest);
  void WatchForSoundThatLights();
  void SoundArrived();
  // Sizes status panel 1 to the widest size text in the window's font; panel 0 takes the rest.
  void SizeStatusPanels();

  // The factor the designed layout (WindowLayout.h) and face are drawn at: 1, or less on a screen too
  // small for the design.
  double scale_ = 1;
  TDialogs& dialogs_;
  bool showMainForm_ = true;
  bool idleQueued_ = false;
  // Watches the take's event for the end of its finishing thread (TTakeSession::FinishEnded).
  std::unique_ptr<QSocketNotifier> finishNotifier_;
  // The peaks each tick shows, the meters' rest and the ticks they missed (MeterFeed.h).
  TMeterFeed meterFeed_;
  // The lit heights last drawn; a tick that would draw the same heights draws nothing. -1: not drawn yet.
  int shownBarL_ = -1;
  int shownBarR_ = -1;
  // Watches the capture's sound event for resting meters; goes before the capture object does.
  std::unique_ptr<QSocketNotifier> soundArrived_;
  QString startupNotice_;
  // The meter timer was stopped because nobody could see the meters (see MetersSeenChanged).
  bool metersHidden_ = false;
  // Capture away and back, and the opening tries after the watch announced a device (CaptureWatch.h).
  TCaptureWatch captureWatch_;
  TCaptureAway captureAway_{*this, session_, captureWatch_, "server's"};
  // The keyboard's auto-repeat told from the user's presses, in this window and in the boxes it opens.
  TKeyRepeatFilter keyRepeats_;
  // Watches the application's events for OtherWindowKeyRepeats; declared last, so that it is destroyed
  // first and sees no event of a window half taken down.
  std::unique_ptr<QObject> otherWindowKeys_;
};

}  // namespace hibarune
