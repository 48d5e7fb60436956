// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows window's part in a take and in capture: start-up, the clicks and ticks it forwards to
// the take, the meters' tick, and the capture device away and back.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <string>

#include "app/FailureText.h"
#include "app/MeterLevel.h"
#include "app/NumberText.h"
#include "app/SoundFormat.h"
#include "app/WindowTexts.h"
#include "app/win32/CaptureCalls.h"
#include "app/win32/Win32Main.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

// How often a window whose take is being finished looks whether the finishing thread is done.
constexpr UINT FinishPoll = 20;

std::string LocaleText(LCTYPE kind, const char* fallback) {
  wchar_t text[16] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, kind, text, 16) <= 0) return fallback;
  return Utf8(text);
}

}  // namespace

// Chosen once, so that every number the window shows agrees.
const TSeparators& TWin32Main::Separators() {
  static const TSeparators separators{LocaleText(LOCALE_STHOUSAND, ","), LocaleText(LOCALE_SDECIMAL, ".")};
  return separators;
}

// ---- Start-up and shutdown ----

void TWin32Main::FormCreate() {
  session_.Create([this](TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
    CaptureData(Sender, Offset, Size);
  });
}

void TWin32Main::Idle1() {
  ApplicationHint(InitialisingHint);
  // Opening the device can take a moment; the window shows the hint before it starts.
  UpdateWindow(StatusBar);
  captureAway_.Open();
}

void TWin32Main::ApplicationHint(std::string_view hint) {
  SetStatusText(0, !hint.empty()          ? hint
                   : session_.Finishing() ? std::string_view(FinishingHint)
                   : captureWatch_.Away() ? std::string_view(CaptureAwayHint)
                                          : hint);
}

void TWin32Main::FormDestroy() {
  if (session_.Recording) Guarded([this] { EndRecordingClick(); });
  session_.WaitForTakeFinished();
  Guarded([this] { capture_calls::StopIfRunning(session_); });
  KillTimer(window_, TimerLvUpdate);
  meterTicking_ = false;
  capture_calls::Free(session_);
}

// ---- What a take asks of the window ----

void TWin32Main::TellUser(TBox kind, const std::string& text) noexcept {
  if (session_.Ending()) {
    // Nobody is left to read a box.
    LogWarning(TLogCategory::App, "at the program's end: " + text);
    return;
  }
  try {
    // A box runs a message loop of its own, under the handler that opened it: from the write tick it
    // would hold back the tick's next run. While a take runs it opens once the handler has returned.
    if (session_.Recording) {
      queuedBoxes_.emplace_back(kind, text);
      if (PostMessageW(window_, QueuedBox, 0, 0)) return;
      queuedBoxes_.pop_back();
    }
    if (kind == TBox::News)
      InfoBox(text);
    else
      ErrorBox(text);
  } catch (...) {
    // Nothing is left to tell the user with; what the box was about has been handled.
  }
}

std::optional<std::string> TWin32Main::AskWhereToSave(const std::string& lostName) {
  // The recording's own name in the nearest folder of it that still exists, so that the dialog opens
  // in a real folder and the user sees at once where the copy would go.
  std::wstring path = Wide(lostName);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  while (!folder.empty()) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
    const std::size_t up = folder.find_last_of(L"\\/");
    folder = up == std::wstring::npos ? std::wstring() : folder.substr(0, up);
  }
  std::string fileName = Utf8(folder.empty() ? name : folder + L'\\' + name);
  if (!ExecuteSaveDialog(fileName)) return std::nullopt;
  return fileName;
}

void TWin32Main::ShowFinishing() {
  EnableWindow(EndRecording, FALSE);
  ApplicationHint({});
  // The finishing thread sets an event when it is done; the window looks at it until then.
  SetTimer(window_, TimerFinish, FinishPoll, nullptr);
}

void TWin32Main::ShowSavedAt(const std::string& fileName) { ApplicationHint(Filled(SavedAtHint, {fileName})); }

void TWin32Main::ShowFileSize(std::int64_t bytes) { SetStatusText(1, ByteSizeText(bytes, true, Separators())); }

void TWin32Main::SetWriteTicks(bool running) {
  if (running)
    SetTimer(window_, TimerStateUpdate, 400, nullptr);
  else
    KillTimer(window_, TimerStateUpdate);
}

bool TWin32Main::StopMeters() {
  if (!meterTicking_) return false;
  KillTimer(window_, TimerLvUpdate);
  meterTicking_ = false;
  return true;
}

std::string TWin32Main::FixedText(long double value, int decimals) {
  return hibarune::FixedText(value, decimals, Separators());
}

// ---- Recording ----

void TWin32Main::BeginRecordingClick() {
  // A click that was on its way when the take began: the take has begun already.
  if (session_.OutputFile) return;
  LogClick("record");
  if (!captureAway_.CheckBeforeTake()) return;
  const int position = static_cast<int>(SendMessageW(EncodingQuality, TBM_GETPOS, 0, 0));
  session_.Begin(FilePath(), QualityOfPosition(position));
}

void TWin32Main::EndRecordingClick() { session_.End(); }

void TWin32Main::StateUpdateTimerTimer() { session_.WriteTick(); }

void TWin32Main::EncodingQualityChange() {
  const int position = static_cast<int>(SendMessageW(EncodingQuality, TBM_GETPOS, 0, 0));
  SetWindowTextW(EncodingQualityValue, Wide(FixedText(static_cast<long double>(position) / 1000.0L, 3)).c_str());
  SizeLabel(EncodingQualityValue, "EncodingQualityValue");
}

void TWin32Main::OggFilePathSideButtonClick() {
  std::string name = FilePath();
  if (ExecuteSaveDialog(name)) SetFilePath(name);
}

void TWin32Main::CaptureData(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
  session_.CaptureData(Sender, Offset, Size);
}

// ---- The meters ----

void TWin32Main::LvUpdateTimer() {
  std::pair<std::int32_t, std::int32_t> peaks;
  try {
    peaks = capture_calls::TickPeaks(meterFeed_, session_);
  } catch (...) {
    // A device that fails once is likely to fail at every tick: stop here, so the user is told once.
    StopMeters();
    if (capture_calls::DeviceLost(session_)) {
      CaptureLost(std::current_exception());
      return;
    }
    throw;
  }
  LevelL = NextLevel(LevelL, peaks.first);
  LevelR = NextLevel(LevelR, peaks.second);
  ShowLevels();
}

void TWin32Main::MetersSeenChanged(bool seen) {
  if (!seen) {
    if (metersHidden_) return;
    metersHidden_ = true;
    KillTimer(window_, TimerLvUpdate);
    if (!meterTicking_) return;
    try {
      capture_calls::SetDeliveryInterval(session_, HiddenDelivery);
    } catch (...) {
      // A device that fails here fails the tick that follows, which tells the user.
    }
    return;
  }
  if (!metersHidden_) return;
  metersHidden_ = false;
  if (!meterTicking_) return;
  try {
    capture_calls::SetDeliveryInterval(session_, MeterDelivery);
  } catch (...) {
  }
  // The ticks missed meanwhile would each have let the levels fall; the next tick shows the newest.
  for (auto missed = meterFeed_.TicksDue() - 1; missed > 0 && (LevelL > 0 || LevelR > 0); --missed) {
    LevelL = NextLevel(LevelL, 0);
    LevelR = NextLevel(LevelR, 0);
  }
  SetTimer(window_, TimerLvUpdate, MeterTick, nullptr);
  Guarded([this] { LvUpdateTimer(); });
}

// ---- The capture device away and back ----

void TWin32Main::CaptureLost(std::exception_ptr failure) { captureAway_.Lost(failure); }

bool TWin32Main::CaptureReturned() { return captureAway_.Returned(); }

void TWin32Main::OpenCapture() { capture_calls::Start(session_, MeterDelivery); }

void TWin32Main::StartMeters() {
  meterTicking_ = true;
  if (!metersHidden_) SetTimer(window_, TimerLvUpdate, MeterTick, nullptr);
}

void TWin32Main::ReleaseCapture() noexcept {
  meterTicking_ = false;
  KillTimer(window_, TimerLvUpdate);
  capture_calls::Release(session_);
}

bool TWin32Main::BufferExists() { return capture_calls::BufferExists(session_); }
bool TWin32Main::DeviceLost() { return capture_calls::DeviceLost(session_); }
bool TWin32Main::DeviceReplaced() { return capture_calls::DeviceReplaced(session_); }
void TWin32Main::CheckReadPosition() { capture_calls::CheckReadPosition(session_); }
bool TWin32Main::Watching() { return capture_calls::Watching(session_); }
void TWin32Main::StopWatching() { capture_calls::StopWatching(session_); }

void TWin32Main::WatchForDevice() {
  // A driver thread calls this: the window reopens capture on its own thread.
  HWND window = window_;
  capture_calls::WatchForDevice(session_, [window] { PostMessageW(window, DeviceAnnounced, 0, 0); });
}

void TWin32Main::ShowCaptureAway(bool away) {
  if (!session_.Recording) {
    // A disabled button would drop the focus; it goes where typing still means something.
    if (away && GetFocus() == BeginRecording) SetFocus(OggFilePath);
    EnableWindow(BeginRecording, away ? FALSE : TRUE);
  }
  RefreshHint();
}

void TWin32Main::DarkenMeters() {
  LevelL = 0;
  LevelR = 0;
  ShowLevels();
}

void TWin32Main::TryAgainIn(int milliseconds) {
  SetTimer(window_, TimerReopen, static_cast<UINT>(milliseconds), nullptr);
}

}  // namespace hibarune
