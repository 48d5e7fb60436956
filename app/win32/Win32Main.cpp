// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/win32/Win32Main.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "app/MeterLevel.h"
#include "app/WindowLayout.h"
#include "app/WindowTexts.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

constexpr const wchar_t* MainClass = L"HibaruneMain";
constexpr const wchar_t* MeterClass = L"HibaruneMeter";
constexpr const char* Caption = "Hibarune";
// The designed face; Wine serves a Japanese face of the system for it through the character set.
constexpr const wchar_t* FaceName = L"ＭＳ Ｐゴシック";
constexpr int FaceHeight = -12;
// Status panel 0's width; panel 1 takes the rest of the bar.
constexpr int HintPanelWidth = 300;
// Long enough for any path the dialog can return.
constexpr DWORD PathCapacity = 32768;

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

bool IsButton(HWND window) {
  wchar_t kind[16] = {};
  GetClassNameW(window, kind, 16);
  if (lstrcmpiW(kind, L"Button") != 0) return false;
  const LONG_PTR type = GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

}  // namespace

TWin32Main* TWin32Main::current_ = nullptr;

TWin32Main::TWin32Main(HINSTANCE instance) : instance_(instance) {
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW main{};
  main.cbSize = sizeof(main);
  main.lpfnWndProc = &TWin32Main::WindowProc;
  main.hInstance = instance_;
  main.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  main.lpszClassName = MainClass;
  RegisterClassExW(&main);
  WNDCLASSEXW meter{};
  meter.cbSize = sizeof(meter);
  meter.lpfnWndProc = &TWin32Main::MeterProc;
  meter.hInstance = instance_;
  meter.hCursor = main.hCursor;
  meter.lpszClassName = MeterClass;
  RegisterClassExW(&meter);
  litBrush_ = CreateSolidBrush(RGB(0, 255, 0));

  // The window's size is known only once the monitor's dpi is: the window is made first, then sized.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  window_ = CreateWindowExW(0, MainClass, Wide(Caption).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, instance_, this);
  if (window_ == nullptr) throw std::runtime_error("CreateWindowExW failed");
  if (const HDC screen = GetDC(window_)) {
    dpi_ = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(window_, screen);
  }
  if (dpi_ <= 0) dpi_ = 96;
  RECT frame{0, 0, Scale(DesignedWidth), Scale(DesignedHeight)};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  font_ = CreateFontW(Scale(FaceHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, FaceName);
  CreateComponents();
  current_ = this;
  try {
    FormCreate();
  } catch (const std::exception& failure) {
    // Without an encoder or a capture object the window has nothing to offer: say why and end.
    std::string text = failure.what();
    std::string cause;
    if (const auto* known = dynamic_cast<const Exception*>(&failure)) cause = known->Cause();
    if (!cause.empty()) text += '\n' + cause;
    LogWarning(TLogCategory::Codec, std::string(failure.what()) + (cause.empty() ? "" : " (" + cause + ")"));
    text += QuitText;
    // No caption of its own: the system's title for such boxes.
    MessageBoxW(nullptr, Wide(text).c_str(), nullptr, MB_OK | MB_ICONERROR);
    showMainForm_ = false;
  }
  // Sees the keys of the boxes and the save dialog, which run message loops of their own.
  messageFilter_ = SetWindowsHookExW(WH_MSGFILTER, &TWin32Main::MessageFilter, nullptr, GetCurrentThreadId());
}

TWin32Main::~TWin32Main() {
  FormDestroy();
  if (messageFilter_ != nullptr) UnhookWindowsHookEx(messageFilter_);
  current_ = nullptr;
  if (window_ != nullptr) DestroyWindow(window_);
  if (font_ != nullptr) DeleteObject(font_);
  if (litBrush_ != nullptr) DeleteObject(litBrush_);
}

RECT TWin32Main::Scaled(const char* name) const {
  const TLayoutEntry& entry = LayoutOf(name);
  int left = entry.Rect.Left;
  int top = entry.Rect.Top;
  // The group box's controls are the window's own, so that their notices come to it: placed from the
  // group box's corner.
  if (std::string_view(entry.Parent) != "Main") {
    const TLayoutEntry& parent = LayoutOf(entry.Parent);
    left += parent.Rect.Left;
    top += parent.Rect.Top;
  }
  // Edges, not sizes, are scaled, so that controls that touch in the design still touch.
  return RECT{Scale(left), Scale(top), Scale(left + entry.Rect.Width), Scale(top + entry.Rect.Height)};
}

HWND TWin32Main::CreateControl(const wchar_t* kind, std::string_view text, const char* name, DWORD style, int id,
                               DWORD exStyle) {
  const RECT at = Scaled(name);
  HWND control = CreateWindowExW(exStyle, kind, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, at.left, at.top,
                                 at.right - at.left, at.bottom - at.top, window_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, this);
  if (control == nullptr) throw std::runtime_error(std::string("CreateWindowExW failed for ") + name);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return control;
}

void TWin32Main::CreateComponents() {
  // Created in the tab order, which Windows takes from the order of creation; the group box comes
  // first so that its frame lies below the controls it holds.
  GroupBox1 = CreateControl(WC_BUTTONW, SettingsCaption, "GroupBox1", BS_GROUPBOX);
  OggFilePathLabel = CreateControl(WC_STATICW, OggFilePathCaption, "OggFilePathLabel", SS_LEFT);
  OggFilePath = CreateControl(WC_EDITW, FirstOggFilePath, "OggFilePath", WS_TABSTOP | ES_AUTOHSCROLL, IdOggFilePath,
                              WS_EX_CLIENTEDGE);
  OggFilePathSideButton = CreateControl(WC_BUTTONW, SideButtonCaption, "OggFilePathSideButton",
                                        WS_TABSTOP | BS_PUSHBUTTON, IdOggFilePathSideButton);
  EncodingQualityLabel = CreateControl(WC_STATICW, EncodingQualityCaption, "EncodingQualityLabel", SS_LEFT);
  EncodingQuality =
      CreateControl(TRACKBAR_CLASSW, "", "EncodingQuality",
                    WS_TABSTOP | TBS_HORZ | TBS_BOTTOM | TBS_AUTOTICKS | TBS_FIXEDLENGTH, IdEncodingQuality);
  SendMessageW(EncodingQuality, TBM_SETRANGEMIN, FALSE, -100);
  SendMessageW(EncodingQuality, TBM_SETRANGEMAX, FALSE, 1000);
  SendMessageW(EncodingQuality, TBM_SETTICFREQ, 100, 0);
  SendMessageW(EncodingQuality, TBM_SETPAGESIZE, 0, 1);
  SendMessageW(EncodingQuality, TBM_SETLINESIZE, 0, 1);
  SendMessageW(EncodingQuality, TBM_SETTHUMBLENGTH, static_cast<WPARAM>(Scale(16)), 0);
  SendMessageW(EncodingQuality, TBM_SETPOS, TRUE, 500);
  EncodingQualityValue = CreateControl(WC_STATICW, "0.500", "EncodingQualityValue", SS_LEFT | SS_NOPREFIX);
  for (auto [label, name] :
       {std::pair{OggFilePathLabel, "OggFilePathLabel"}, std::pair{EncodingQualityLabel, "EncodingQualityLabel"},
        std::pair{EncodingQualityValue, "EncodingQualityValue"}})
    SizeLabel(label, name);

  BeginRecording =
      CreateControl(WC_BUTTONW, BeginRecordingCaption, "BeginRecording", WS_TABSTOP | BS_PUSHBUTTON, IdBeginRecording);
  EndRecording =
      CreateControl(WC_BUTTONW, EndRecordingCaption, "EndRecording", WS_TABSTOP | BS_PUSHBUTTON, IdEndRecording);
  EnableWindow(EndRecording, FALSE);

  // A meter's panel is its window with a lowered edge one pixel wide; the box it paints is the client
  // area inside that edge.
  LvMeterL = CreateControl(MeterClass, "", "LvMeterPanelL", 0, 0, WS_EX_STATICEDGE);
  LvMeterR = CreateControl(MeterClass, "", "LvMeterPanelR", 0, 0, WS_EX_STATICEDGE);

  StatusBar = CreateControl(STATUSCLASSNAMEW, "", "StatusBar", CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER);
  const int edges[2] = {Scale(HintPanelWidth), -1};
  SendMessageW(StatusBar, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(edges));
  SetFocus(OggFilePath);
  focus_ = OggFilePath;
}

void TWin32Main::SizeLabel(HWND label, const char* name) {
  // As laid out, then as large as its text, as a label that sizes itself is.
  const RECT at = Scaled(name);
  const std::wstring text = WindowText(label);
  const HDC dc = GetDC(label);
  const HGDIOBJ old = SelectObject(dc, font_);
  RECT extent{0, 0, 0, 0};
  const UINT prefix = (GetWindowLongPtrW(label, GWL_STYLE) & SS_NOPREFIX) ? DT_NOPREFIX : 0;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent, DT_CALCRECT | DT_SINGLELINE | prefix);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  SetWindowPos(label, nullptr, at.left, at.top, extent.right, extent.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
}

int TWin32Main::Run(int show) {
  if (!showMainForm_) return 0;
  ShowWindow(window_, show);
  UpdateWindow(window_);
  // The first moment the loop has nothing else to do after the window appeared.
  SetTimer(window_, TimerIdle, 0, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (PreTranslate(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

bool TWin32Main::PreTranslate(MSG& message) {
  const bool ours = message.hwnd == window_ || IsChild(window_, message.hwnd);
  if (!ours) return false;
  TrackHint(message);
  const UINT kind = message.message;
  if (kind != WM_KEYDOWN && kind != WM_SYSKEYDOWN && kind != WM_KEYUP && kind != WM_SYSKEYUP && kind != WM_SYSCHAR)
    return false;
  if (kind == WM_SYSCHAR) {
    // The accelerators act at their key press; their characters would only beep.
    const wchar_t c = static_cast<wchar_t>(message.wParam);
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
  }
  const bool release = kind == WM_KEYUP || kind == WM_SYSKEYUP;
  const TKeyEvent key{release ? TKeyEvent::TType::KeyRelease : TKeyEvent::TType::KeyPress,
                      static_cast<int>(message.wParam), !release && (message.lParam & (1L << 30)) != 0,
                      static_cast<std::uint64_t>(message.time)};
  const bool repeat = keyRepeats_.Here(key);
  if (release) return false;
  const bool alt = kind == WM_SYSKEYDOWN && (message.lParam & (1L << 29)) != 0;
  if (alt) {
    HWND target = nullptr;
    switch (message.wParam) {
      case 'R': target = BeginRecording; break;
      case 'S': target = EndRecording; break;
      case 'D': target = IsWindowEnabled(OggFilePathLabel) ? OggFilePath : nullptr; break;
      case 'Q': target = IsWindowEnabled(EncodingQualityLabel) ? EncodingQuality : nullptr; break;
      default: return false;  // Alt+F4 and the system menu stay the system's
    }
    if (target == nullptr || repeat) return true;
    if (target == BeginRecording || target == EndRecording)
      PressButton(target);
    else
      SetFocus(target);
    return true;
  }
  switch (message.wParam) {
    case VK_RETURN:
      // Enter presses the focused button, as Space does.
      if (!IsButton(message.hwnd)) return false;
      if (!repeat) PressButton(message.hwnd);
      return true;
    case VK_SPACE:
      // A held Space would press again at each repeat's release; only its first press counts.
      return repeat && IsButton(message.hwnd);
    case VK_TAB:
      if (HWND next = GetNextDlgTabItem(window_, GetFocus(), (GetKeyState(VK_SHIFT) & 0x8000) != 0)) SetFocus(next);
      return true;
    default: return false;
  }
}

void TWin32Main::PressButton(HWND button) {
  if (!IsWindowEnabled(button) || !IsWindowEnabled(window_)) return;
  SendMessageW(button, BM_CLICK, 0, 0);
}

LRESULT CALLBACK TWin32Main::MessageFilter(int code, WPARAM wParam, LPARAM lParam) {
  // A key held down in the window when a box opened must not answer the box with its repeats.
  if (code >= 0 && current_ != nullptr) {
    const MSG& message = *reinterpret_cast<const MSG*>(lParam);
    const UINT kind = message.message;
    const bool press = kind == WM_KEYDOWN || kind == WM_SYSKEYDOWN;
    const bool release = kind == WM_KEYUP || kind == WM_SYSKEYUP;
    if (press || release) {
      const TKeyEvent key{release ? TKeyEvent::TType::KeyRelease : TKeyEvent::TType::KeyPress,
                          static_cast<int>(message.wParam), press && (message.lParam & (1L << 30)) != 0,
                          static_cast<std::uint64_t>(message.time)};
      if (current_->keyRepeats_.Elsewhere(key, true)) return 1;
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void TWin32Main::TrackHint(const MSG& message) {
  // Only the quality slider has a hint: panel 0 shows it while the pointer rests there.
  if (message.message == WM_MOUSEMOVE) {
    const bool over = message.hwnd == EncodingQuality;
    if (over == hintShown_) return;
    if (over) {
      TRACKMOUSEEVENT leave{sizeof(TRACKMOUSEEVENT), TME_LEAVE, EncodingQuality, 0};
      TrackMouseEvent(&leave);
    }
    hintShown_ = over;
    ApplicationHint(over ? QualityHint : "");
  } else if (message.message == WM_MOUSELEAVE && message.hwnd == EncodingQuality && hintShown_) {
    hintShown_ = false;
    ApplicationHint({});
  }
}

void TWin32Main::RefreshHint() {
  POINT at{};
  GetCursorPos(&at);
  hintShown_ = WindowFromPoint(at) == EncodingQuality;
  ApplicationHint(hintShown_ ? QualityHint : "");
}

LRESULT CALLBACK TWin32Main::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TWin32Main*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = window;
  }
  auto* self = reinterpret_cast<TWin32Main*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

LRESULT TWin32Main::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
          case IdBeginRecording: Guarded([this] { BeginRecordingClick(); }); return 0;
          case IdEndRecording: Guarded([this] { EndRecordingClick(); }); return 0;
          case IdOggFilePathSideButton: Guarded([this] { OggFilePathSideButtonClick(); }); return 0;
          default: break;
        }
      }
      break;
    case WM_HSCROLL:
      if (reinterpret_cast<HWND>(lParam) == EncodingQuality) Guarded([this] { EncodingQualityChange(); });
      return 0;
    case WM_TIMER:
      switch (wParam) {
        case TimerStateUpdate: Guarded([this] { StateUpdateTimerTimer(); }); return 0;
        case TimerLvUpdate: Guarded([this] { LvUpdateTimer(); }); return 0;
        case TimerIdle:
          KillTimer(window_, TimerIdle);
          Guarded([this] { Idle1(); });
          if (!startupNotice_.empty()) InfoBox(startupNotice_);
          RefreshHint();
          return 0;
        case TimerFinish:
          if (!session_.Finishing()) KillTimer(window_, TimerFinish);
          session_.PollFinished();
          return 0;
        case TimerReopen:
          KillTimer(window_, TimerReopen);
          Guarded([this] { CaptureReturned(); });
          return 0;
        default: break;
      }
      break;
    case DeviceAnnounced: Guarded([this] { captureAway_.Announced(); }); return 0;
    case QueuedBox:
      if (!queuedBoxes_.empty()) {
        const auto [kind, text] = queuedBoxes_.front();
        queuedBoxes_.erase(queuedBoxes_.begin());
        // A box queued during a take that the program's end overtook.
        if (session_.Ending()) return 0;
        Guarded([&, kind = kind, text = text] {
          if (kind == TBox::News)
            InfoBox(text);
          else
            ErrorBox(text);
        });
      }
      return 0;
    case WM_SIZE:
      if (wParam == SIZE_MINIMIZED)
        MetersSeenChanged(false);
      else if (wParam == SIZE_RESTORED)
        MetersSeenChanged(true);
      break;
    case WM_ACTIVATE:
      // A box or the dialog took the focus away; it comes back to the control that had it.
      if (LOWORD(wParam) == WA_INACTIVE) {
        if (HWND focus = GetFocus(); focus != nullptr && IsChild(window_, focus)) focus_ = focus;
      } else if (focus_ != nullptr && IsWindowEnabled(focus_)) {
        SetFocus(focus_);
        return 0;
      }
      break;
    case WM_CLOSE: Close(); return 0;
    case WM_QUERYENDSESSION:
      // The session may end the process soon after it asked, so the take is finished now, as a
      // request to end the program finishes it on Linux.
      Guarded([this] { session_.FinishRecording(); });
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        if (!session_.Ending()) LogInfo(TLogCategory::App, "the Windows session is ending");
        session_.ProgramEnding();
        Guarded([this] { session_.FinishRecording(); });
      }
      return 0;
    case WM_DESTROY:
      KillTimer(window_, TimerStateUpdate);
      KillTimer(window_, TimerLvUpdate);
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

void TWin32Main::Close() {
  // A running take is finished before the window goes, as the stop button would; a box it opens runs
  // the loop, which may deliver another close meanwhile.
  if (closing_) return;
  closing_ = true;
  Guarded([this] { session_.FinishRecording(); });
  DestroyWindow(window_);
}

LRESULT CALLBACK TWin32Main::MeterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TWin32Main*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TWin32Main*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr && message == WM_PAINT) {
    // A repaint the system asks for draws the levels as they are.
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    self->PaintMeter(window, dc, window == self->LvMeterL ? self->LevelL : self->LevelR);
    EndPaint(window, &paint);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;  // the paint covers the whole box
  return DefWindowProcW(window, message, wParam, lParam);
}

void TWin32Main::PaintMeter(HWND meter, HDC dc, float level) const {
  RECT box{};
  GetClientRect(meter, &box);
  const int bar = LitHeight(box.bottom, level);
  const RECT unlit{0, 0, box.right, box.bottom - bar};
  const RECT lit{0, box.bottom - bar, box.right, box.bottom};
  FillRect(dc, &unlit, GetSysColorBrush(COLOR_BTNFACE));
  FillRect(dc, &lit, litBrush_);
}

void TWin32Main::ShowLevels() {
  // Drawn at once, so that each tick shows its own level; only a meter whose lit height changed, so
  // that in silence nothing is drawn.
  for (auto [meter, level, shown] :
       {std::tuple{LvMeterL, LevelL, &shownBarL_}, std::tuple{LvMeterR, LevelR, &shownBarR_}}) {
    RECT box{};
    GetClientRect(meter, &box);
    const int bar = LitHeight(box.bottom, level);
    if (bar == *shown) continue;
    *shown = bar;
    const HDC dc = GetDC(meter);
    PaintMeter(meter, dc, level);
    ReleaseDC(meter, dc);
  }
}

void TWin32Main::SetRecordingControls(bool recording) {
  HWND const settings[] = {GroupBox1,       OggFilePath,          OggFilePathLabel,
                           EncodingQuality, EncodingQualityLabel, EncodingQualityValue,
                           BeginRecording};
  // A control disabled while it has the focus would keep it, and Space and Enter would reach nothing:
  // the focus goes instead to the one button that acts in the new state.
  HWND const focused = GetFocus();
  const bool focusLost = focused == nullptr || focused == EndRecording || focused == OggFilePathSideButton ||
                         std::find(std::begin(settings), std::end(settings), focused) != std::end(settings);
  for (HWND control : settings) EnableWindow(control, recording ? FALSE : TRUE);
  // The side button sits in the disabled group box while recording: it cannot be used either.
  EnableWindow(OggFilePathSideButton, recording ? FALSE : TRUE);
  // Without a device the record button rests until capture is back (ShowCaptureAway).
  if (captureWatch_.Away()) EnableWindow(BeginRecording, FALSE);
  EnableWindow(EndRecording, recording ? TRUE : FALSE);
  if (focusLost) SetFocus(recording ? EndRecording : captureWatch_.Away() ? OggFilePath : BeginRecording);
  if (!recording) {
    KillTimer(window_, TimerFinish);
    ApplicationHint(hintShown_ ? QualityHint : "");
  }
}

void TWin32Main::SetStatusText(int panel, std::string_view text) {
  // Panel 1 is right-aligned: a status bar aligns what follows a second tab to the right.
  const std::wstring shown = (panel == 1 ? L"\t\t" : L"") + Wide(text);
  SendMessageW(StatusBar, SB_SETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(shown.c_str()));
}

std::string TWin32Main::StatusText(int panel) const {
  const LRESULT length = SendMessageW(StatusBar, SB_GETTEXTLENGTHW, static_cast<WPARAM>(panel), 0);
  std::wstring text(static_cast<std::size_t>(LOWORD(length)) + 1, L'\0');
  SendMessageW(StatusBar, SB_GETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(LOWORD(length)));
  if (text.rfind(L"\t\t", 0) == 0) text.erase(0, 2);
  return Utf8(text);
}

std::string TWin32Main::FilePath() const { return Utf8(WindowText(OggFilePath)); }

void TWin32Main::SetFilePath(std::string_view path) { SetWindowTextW(OggFilePath, Wide(path).c_str()); }

void TWin32Main::ErrorBox(const std::string& text) {
  MessageBoxW(window_, Wide(text).c_str(), Wide(Caption).c_str(), MB_OK | MB_ICONERROR);
}

void TWin32Main::InfoBox(const std::string& text) {
  MessageBoxW(window_, Wide(text).c_str(), Wide(Caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

bool TWin32Main::RetryBox(const std::string& text) {
  return MessageBoxW(window_, Wide(text).c_str(), Wide(Caption).c_str(), MB_RETRYCANCEL | MB_ICONWARNING) == IDRETRY;
}

bool TWin32Main::ExecuteSaveDialog(std::string& fileName) {
  // One filter entry, its description then its pattern, the list ended by an empty entry.
  const std::wstring filter = Wide(OggFilterName) + L'\0' + L"*.ogg" + L'\0' + L'\0';
  std::vector<wchar_t> name(PathCapacity, L'\0');
  const std::wstring start = Wide(fileName);
  if (start.size() >= name.size()) return false;
  std::copy(start.begin(), start.end(), name.begin());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = window_;
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = PathCapacity;
  // No prompt before replacing a file and no extension added, as the recording replaces without a
  // question; the process's folder stays where it was, so a relative name still means the same file.
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) return false;
  fileName = Utf8(name.data());
  return true;
}

}  // namespace hibarune
