// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window on Windows: the recorder's controls as plain Win32 windows at the designed layout
// (WindowLayout.h), scaled for the monitor's dpi. A thin shell: a take's life is TTakeSession's, the
// same code the Linux window runs; this window forwards its clicks and ticks to it and shows what it
// is told (ITakeWindow), and runs the meters and the capture device's start, loss and return as the
// Linux window does.
//
// Threads: everything here runs on the main thread (the one that created the window and runs its
// message loop), except CaptureData, which the capture object calls on its notification thread, and
// the device watch's call, which only posts a message to the window.
//
// Failures: every handler the message loop calls runs through one guard that shows what it throws in
// the error box captioned with the application's title; no exception leaves the window procedure.
#include <windows.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/CaptureAway.h"
#include "app/CaptureWatch.h"
#include "app/KeyRepeatFilter.h"
#include "app/MeterFeed.h"
#include "app/NumberText.h"
#include "app/TakeSession.h"
#include "app/TakeWindow.h"

namespace hibarune {

class TDirectSoundCapture;

class TWin32Main : public ITakeWindow, private ICaptureHost {
 public:
  // FormCreate runs here. When it fails it has already told the user, and ShowMainForm() is false.
  explicit TWin32Main(HINSTANCE instance);
  // FormDestroy runs here.
  ~TWin32Main() override;
  TWin32Main(const TWin32Main&) = delete;
  TWin32Main& operator=(const TWin32Main&) = delete;

  bool ShowMainForm() const { return showMainForm_; }
  // What the user is told once the window is up and capture has started (empty: nothing), such as
  // takes of an earlier run that were finished at this start.
  void SetStartupNotice(std::string text) { startupNotice_ = std::move(text); }
  // The user's number separators, as every number the window shows takes them.
  static const TSeparators& Separators();
  // Shows the window and runs the message loop until the window is gone; returns the exit code.
  int Run(int show);
  HWND Handle() const { return window_; }

  // ITakeWindow: what a take asks of the window.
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
  void WakeMeters() override {}
  bool StopMeters() override;
  bool MetersHidden() const override { return metersHidden_; }
  void CaptureLost(std::exception_ptr failure) override;
  std::string FixedText(long double value, int decimals) override;

 private:
  enum TControl : int {
    IdOggFilePath = 100,
    IdOggFilePathSideButton,
    IdEncodingQuality,
    IdBeginRecording,
    IdEndRecording,
  };
  enum TTimer : UINT_PTR { TimerStateUpdate = 1, TimerLvUpdate, TimerIdle, TimerFinish, TimerReopen };
  // Posted by the device watch from a driver thread.
  static constexpr UINT DeviceAnnounced = WM_APP + 1;
  // A box asked for while a take runs, opened once the handler that asked has returned.
  static constexpr UINT QueuedBox = WM_APP + 2;

  // The handlers, on the main thread, except CaptureData.
  void FormCreate();
  void Idle1();
  void ApplicationHint(std::string_view hint);
  void FormDestroy();
  void BeginRecordingClick();
  void EndRecordingClick();
  void StateUpdateTimerTimer();
  void EncodingQualityChange();
  void OggFilePathSideButtonClick();
  void CaptureData(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size);
  void LvUpdateTimer();

  template <class Handler>
  void Guarded(Handler&& handler) noexcept;
  void InfoBox(const std::string& text);

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK MeterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK MessageFilter(int code, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateComponents();
  HWND CreateControl(const wchar_t* kind, std::string_view text, const char* name, DWORD style, int id = 0,
                     DWORD exStyle = 0);
  // A component's designed place (WindowLayout.h) in the window's client area, scaled for the dpi.
  RECT Scaled(const char* name) const;
  int Scale(int designed) const { return MulDiv(designed, dpi_, 96); }
  void SizeLabel(HWND label, const char* name);
  // Keys before the control that has the focus sees them: the accelerators, Enter on a button, Tab,
  // and the auto-repeat of a key whose first press acted. True when the key was taken.
  bool PreTranslate(MSG& message);
  void PressButton(HWND button);
  void TrackHint(const MSG& message);
  void SetStatusText(int panel, std::string_view text);
  std::string StatusText(int panel) const;
  std::string FilePath() const;
  void SetFilePath(std::string_view path);
  bool ExecuteSaveDialog(std::string& fileName);
  void Close();

  // The meters: drawn at once at each tick; a repaint the system asks for draws the same levels.
  void ShowLevels();
  void PaintMeter(HWND meter, HDC dc, float level) const;
  // Minimised, nobody sees the meters: they stop ticking and the device delivers seldom; back in
  // sight they tick at once.
  void MetersSeenChanged(bool seen);

  // The capture device away and back (CaptureAway.h): the window's steps.
  bool CaptureReturned();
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
  void ShowCaptureAway(bool away) override;
  void DarkenMeters() override;
  void TryAgainIn(int milliseconds) override;

  HINSTANCE instance_;
  HWND window_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HBRUSH litBrush_ = nullptr;
  HHOOK messageFilter_ = nullptr;
  // The controls, by their names in the layout.
  HWND GroupBox1 = nullptr;
  HWND EncodingQuality = nullptr;
  HWND StatusBar = nullptr;
  HWND LvMeterL = nullptr;
  HWND LvMeterR = nullptr;
  HWND EncodingQualityLabel = nullptr;
  HWND OggFilePath = nullptr;
  HWND OggFilePathSideButton = nullptr;
  HWND OggFilePathLabel = nullptr;
  HWND EncodingQualityValue = nullptr;
  HWND BeginRecording = nullptr;
  HWND EndRecording = nullptr;

  // Held meter levels, 0 (silence) to 1 (full scale), and the lit heights last drawn (-1: none yet).
  float LevelL = 0;
  float LevelR = 0;
  int shownBarL_ = -1;
  int shownBarR_ = -1;
  bool meterTicking_ = false;
  bool metersHidden_ = false;
  TMeterFeed meterFeed_;
  TCaptureWatch captureWatch_;
  TCaptureAway captureAway_{*this, session_, captureWatch_, "system's"};
  // The take: its capture object, encoder and file (TakeSession.h).
  TTakeSession session_{*this};

  // Boxes asked for while a take ran, in order (see TellUser).
  std::vector<std::pair<TBox, std::string>> queuedBoxes_;
  bool showMainForm_ = true;
  std::string startupNotice_;
  // The control that had the focus when the window was last deactivated.
  HWND focus_ = nullptr;
  bool hintShown_ = false;
  bool closing_ = false;
  TKeyRepeatFilter keyRepeats_;
  // The window whose key account the boxes' and the dialog's message loops consult (one per thread).
  static TWin32Main* current_;
};

template <class Handler>
void TWin32Main::Guarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    session_.ShowFailure(std::current_exception());
  }
}

}  // namespace hibarune
