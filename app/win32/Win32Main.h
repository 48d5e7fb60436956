// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window on Windows: the recorder's controls as plain Win32 windows at the designed layout
// (WindowLayout.h), scaled for the monitor's dpi. A shell only: what a click, a tick or a key means
// is the recording logic's, which the Linux window runs too.
//
// Threads: the main thread only (the one that created the window and runs its message loop).
#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/KeyRepeatFilter.h"
#include "app/WindowLayout.h"

namespace hibarune {

class TWin32Main {
 public:
  // What the window's controls and timers ask of the recording logic. Each is called on the main
  // thread from the message loop; a failure it throws is shown in the error box and the loop goes on.
  struct THandlers {
    std::function<void()> BeginRecordingClick;
    std::function<void()> EndRecordingClick;
    std::function<void()> StateUpdateTimerTimer;
    std::function<void()> LvUpdateTimer;
    std::function<void(int position)> EncodingQualityChange;
    // The first idle moment after the window appeared.
    std::function<void()> Idle1;
    // The window is being closed, or the Windows session ends: finish a running take.
    std::function<void()> FinishRecording;
    // The session ends now: nothing may ask the user anything any more.
    std::function<void()> ProgramEnding;
  };

  explicit TWin32Main(HINSTANCE instance);
  ~TWin32Main();
  TWin32Main(const TWin32Main&) = delete;
  TWin32Main& operator=(const TWin32Main&) = delete;

  void SetHandlers(THandlers handlers) { handlers_ = std::move(handlers); }
  // Shows the window and runs the message loop until the window is gone; returns the exit code.
  int Run(int show);
  HWND Handle() const { return window_; }

  // The controls as the recording logic sets them.
  void SetRecordingControls(bool recording);
  void SetRecordEnabled(bool enabled);
  // Status panel 0 (the hint) or 1 (the file's size).
  void SetStatusText(int panel, std::string_view text);
  std::string StatusText(int panel) const;
  // A hint set by the program stays until the pointer's next move shows the hint of what it rests on.
  void RefreshHint();
  void SetQualityText(std::string_view text);
  int QualityPosition() const;
  std::string FilePath() const;
  void SetFilePath(std::string_view path);
  void SetMeterTimer(bool on, int interval);
  void SetWriteTimer(bool on);
  // Draws both meters at once at these levels (0 to 1), as a tick does.
  void ShowLevels(float left, float right);
  // Paints whatever is waiting to be painted, so that a text set just before a long step shows.
  void ProcessPendingPaints();

  // The boxes, owned by the window and captioned "Hibarune"; they return once closed.
  void ErrorBox(std::string_view text);
  void InfoBox(std::string_view text);
  bool RetryBox(std::string_view text);
  // The save dialog, opened at `fileName`: true with the chosen full path when confirmed.
  bool ExecuteSaveDialog(std::string& fileName);

  // Runs a handler of the logic, showing what it throws in the error box.
  void Guarded(const std::function<void()>& handler) noexcept;

 private:
  enum TControl : int {
    IdOggFilePath = 100,
    IdOggFilePathSideButton,
    IdEncodingQuality,
    IdBeginRecording,
    IdEndRecording,
  };
  enum TTimer : UINT_PTR { TimerStateUpdate = 1, TimerLvUpdate, TimerIdle };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK MeterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK MessageFilter(int code, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateComponents();
  HWND CreateControl(const wchar_t* kind, std::string_view text, const char* name, DWORD style, int id = 0,
                     DWORD exStyle = 0);
  RECT Scaled(const char* name) const;
  int Scale(int designed) const { return MulDiv(designed, dpi_, 96); }
  void SizeLabel(HWND label, const char* name);
  // Keys before the control that has the focus sees them: the accelerators, Enter on a button, Tab,
  // and every auto-repeat of a key whose first press acted. True when the key was taken.
  bool PreTranslate(MSG& message);
  void PressButton(HWND button);
  void PaintMeter(HWND meter, HDC dc, float level) const;
  void TrackHint(const MSG& message);
  void FocusNextIfDisabled();
  void Close();

  HINSTANCE instance_;
  HWND window_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HBRUSH litBrush_ = nullptr;
  HHOOK messageFilter_ = nullptr;
  THandlers handlers_;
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
  float levelL_ = 0;
  float levelR_ = 0;
  // The control that had the focus when the window was last deactivated.
  HWND focus_ = nullptr;
  bool hintShown_ = false;
  bool closing_ = false;
  // Set while the record button should be usable at all (a capture device exists).
  bool recordEnabled_ = true;
  bool recording_ = false;
  TKeyRepeatFilter keyRepeats_;
  // The one window whose boxes the message filter watches for repeats (a thread has one window).
  static TWin32Main* current_;
};

}  // namespace hibarune
