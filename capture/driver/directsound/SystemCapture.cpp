// SPDX-License-Identifier: GPL-3.0-or-later
// The one translation unit that sees the platform's dsound.h (SystemCapture.h says why).
#include "capture/driver/directsound/SystemCapture.h"

// initguid.h comes first, so that this unit defines the interface identifiers it asks for instead of
// needing dxguid's library; windows.h before the headers that build on it.
// clang-format off
#include <initguid.h>
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

namespace hibarune {

namespace {

// Releases a COM reference when it goes.
template <class T>
class TComRef {
 public:
  TComRef() = default;
  explicit TComRef(T* p) : p_(p) {}
  ~TComRef() {
    if (p_) p_->Release();
  }
  TComRef(const TComRef&) = delete;
  TComRef& operator=(const TComRef&) = delete;
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  // For COM calls that hand back a reference through a pointer. It does not release a reference
  // already held, so it is meant for a TComRef that is still empty.
  T** Out() { return &p_; }

 private:
  T* p_ = nullptr;
};

// A Win32 event handle, closed when it goes.
class THandle {
 public:
  explicit THandle(HANDLE h) : h_(h) {}
  ~THandle() {
    if (h_) CloseHandle(h_);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// Both arguments are indexes into the handles waited on, counted from WAIT_OBJECT_0. Whatever is
// neither of them nor a timeout, WAIT_FAILED included, comes out as Failed.
TSystemWake WakeOf(DWORD result, DWORD woken, DWORD notified) {
  if (result == WAIT_OBJECT_0 + woken) return TSystemWake::Woken;
  if (result == WAIT_OBJECT_0 + notified) return TSystemWake::Notified;
  if (result == WAIT_TIMEOUT) return TSystemWake::TimedOut;
  return TSystemWake::Failed;
}

class TDsBuffer final : public TSystemCaptureBuffer {
 public:
  // Takes over the caller's reference to the buffer but adds one of its own to the device, so the
  // destructor has one of each to release.
  TDsBuffer(IDirectSoundCapture8* device, IDirectSoundCaptureBuffer8* buffer, std::uint32_t size)
      : TSystemCaptureBuffer(size),
        device_(device),
        buffer_(buffer),
        notified_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        woken_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    // The ring belongs to the device: it keeps its device for as long as it exists.
    device_->AddRef();
  }

  ~TDsBuffer() override {
    // The events close only after this body, when the members go, so the platform's buffer is
    // stopped and released while the handles it signals are still open.
    buffer_->Stop();
    buffer_->Release();
    device_->Release();
  }

  bool Made() const { return notified_.Get() && woken_.Get(); }

  std::int32_t NotifyEvery(std::uint32_t step, std::int32_t* positions) override {
    TComRef<IDirectSoundNotify> notify;
    if (const HRESULT hr = buffer_->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(notify.Out()));
        FAILED(hr))
      return hr;
    // One event for every position: the driver thread wants to know that sound has come, not where.
    const std::uint32_t count = step == 0 ? 0 : Size() / step;
    // A zero step ends up here as a zero count instead of dividing by zero.
    if (count == 0 || count > DSBNOTIFICATIONS_MAX) {
      *positions = DSERR_INVALIDPARAM;
      // The interface was there, so only the positions carry the failure: the driver then paces
      // its thread by the delivery interval alone instead of reporting the interface as missing.
      return DS_OK;
    }
    // At the last byte of each step, so that the step is complete when its event comes.
    positions_.resize(count);
    // With a step of 1920 bytes in a ring of 384000 there are 200 positions, at 1919, 3839 and so
    // on up to 383999, the ring's last byte.
    for (std::uint32_t i = 0; i < count; ++i) positions_[i] = {(i + 1) * step - 1, notified_.Get()};
    *positions = notify->SetNotificationPositions(count, positions_.data());
    return DS_OK;
  }

  std::int32_t Start() override { return buffer_->Start(DSCBSTART_LOOPING); }
  std::int32_t Stop() override { return buffer_->Stop(); }

  std::int32_t Status(std::uint32_t* status) override {
    DWORD s = 0;
    const HRESULT hr = buffer_->GetStatus(&s);
    *status = s;
    return hr;
  }

  std::int32_t Position(std::uint32_t* capture, std::uint32_t* read) override {
    // DWORD is an unsigned long, a type distinct from std::uint32_t, so the results go through
    // locals; that also lets the caller pass null for a cursor it does not need.
    DWORD c = 0;
    DWORD r = 0;
    const HRESULT hr = buffer_->GetCurrentPosition(&c, &r);
    if (capture) *capture = c;
    if (read) *read = r;
    return hr;
  }

  std::int32_t Read(std::uint32_t offset, std::uint32_t bytes,
                    void (*take)(void* context, const void* piece, std::uint32_t length), void* context) override {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0;
    DWORD n2 = 0;
    // A stretch that runs past the ring's end comes back in two pieces: 3840 bytes from offset
    // 382080 of a 384000-byte ring are 1920 up to the end and 1920 from the start. They are handed
    // on in that order, which is the order of capture.
    if (const HRESULT hr = buffer_->Lock(offset, bytes, &p1, &n1, &p2, &n2, 0); FAILED(hr)) return hr;
    if (n1 > 0) take(context, p1, n1);
    if (p2 && n2 > 0) take(context, p2, n2);
    // The pieces are valid only until here, so take must have copied them before it returns. A
    // failure at this point is reported although the sound has already been handed over.
    return buffer_->Unlock(p1, n1, p2, n2);
  }

  TSystemWake WaitNotified(std::uint32_t milliseconds) override {
    // When both events are set, the wait reports the lowest index, so woken_ must stay first. Only
    // the event reported is reset; a notification passed over stays set for the next wait.
    const HANDLE handles[] = {woken_.Get(), notified_.Get()};
    return WakeOf(WaitForMultipleObjects(2, handles, FALSE, milliseconds), 0, 1);
  }

  TSystemWake WaitWoken(std::uint32_t milliseconds) override {
    // A notification that comes during this wait stays set in notified_, so the next WaitNotified
    // returns at once.
    return WakeOf(WaitForSingleObject(woken_.Get(), milliseconds), 0, 1);
  }

  // The event stays set until a wait takes it, so a Wake that comes before the thread starts to
  // wait is not lost; several in a row count as one.
  void Wake() override { SetEvent(woken_.Get()); }

 private:
  IDirectSoundCapture8* device_;
  IDirectSoundCaptureBuffer8* buffer_;
  THandle notified_;  // auto-reset: the ring passed a position
  THandle woken_;     // auto-reset: the driver asks its thread to look
  std::vector<DSBPOSITIONNOTIFY> positions_;
};

class TDsCapture final : public TSystemCapture {
 public:
  explicit TDsCapture(IDirectSoundCapture8* device) : device_(device) {}
  // Each TDsBuffer holds its own reference, so buffers may outlive this object.
  ~TDsCapture() override { device_->Release(); }

  std::int32_t CreateBuffer(const TSystemFormat& format, std::uint32_t bytes,
                            std::unique_ptr<TSystemCaptureBuffer>* out) override {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = format.Channels;
    wfx.nSamplesPerSec = format.SamplesPerSec;
    wfx.wBitsPerSample = format.BitsPerSample;
    // Two channels of 16 bits give 4 bytes a frame, and at 48000 Hz the next line makes that
    // 192000 bytes a second.
    wfx.nBlockAlign = static_cast<WORD>(format.Channels * format.BitsPerSample / 8);
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * format.SamplesPerSec;
    wfx.cbSize = 0;
    DSCBUFFERDESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = 0;
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = &wfx;
    TComRef<IDirectSoundCaptureBuffer> plain;
    if (const HRESULT hr = device_->CreateCaptureBuffer(&desc, plain.Out(), nullptr); FAILED(hr)) return hr;
    IDirectSoundCaptureBuffer8* buffer = nullptr;
    if (const HRESULT hr = plain->QueryInterface(IID_IDirectSoundCaptureBuffer8, reinterpret_cast<void**>(&buffer));
        FAILED(hr))
      return hr;
    auto made = std::make_unique<TDsBuffer>(device_, buffer, bytes);
    if (!made->Made()) return HRESULT_FROM_WIN32(GetLastError());
    *out = std::move(made);
    // Not the platform's own result: FAILED lets other success codes pass, while the driver takes
    // anything but DS_OK for a failure.
    return DS_OK;
  }

 private:
  IDirectSoundCapture8* device_;
};

// DirectSound's own results, which the system's message table does not know.
const char* DirectSoundResultName(HRESULT result) {
  switch (result) {
    case DSERR_ALLOCATED: return "DSERR_ALLOCATED";
    case DSERR_BADFORMAT: return "DSERR_BADFORMAT";
    case DSERR_BUFFERLOST: return "DSERR_BUFFERLOST";
    case DSERR_INVALIDCALL: return "DSERR_INVALIDCALL";
    case DSERR_NODRIVER: return "DSERR_NODRIVER";
    case DSERR_NOAGGREGATION: return "DSERR_NOAGGREGATION";
    case DSERR_OTHERAPPHASPRIO: return "DSERR_OTHERAPPHASPRIO";
    case DSERR_UNINITIALIZED: return "DSERR_UNINITIALIZED";
    case DSERR_UNSUPPORTED: return "DSERR_UNSUPPORTED";
    case DSERR_ACCESSDENIED: return "DSERR_ACCESSDENIED";
    case DSERR_BUFFERTOOSMALL: return "DSERR_BUFFERTOOSMALL";
    case DSERR_DS8_REQUIRED: return "DSERR_DS8_REQUIRED";
    case DSERR_SENDLOOP: return "DSERR_SENDLOOP";
    case DSERR_BADSENDBUFFERGUID: return "DSERR_BADSENDBUFFERGUID";
    case DSERR_OBJECTNOTFOUND: return "DSERR_OBJECTNOTFOUND";
    case DSERR_FXUNAVAILABLE: return "DSERR_FXUNAVAILABLE";
    // Null sends SystemResultText to the system's message table.
    default: return nullptr;
  }
}

// Converts in two passes, the first only to learn the size. The length excludes a terminator, and
// a length of 0 gives an empty string.
std::string Utf8(const wchar_t* text, int length) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? static_cast<std::size_t>(bytes) : 0, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

// The new TDsCapture takes over the device's reference; on failure out is left untouched.
std::int32_t TSystemCapture::Create(std::unique_ptr<TSystemCapture>* out) {
  IDirectSoundCapture8* device = nullptr;
  if (const HRESULT hr = DirectSoundCaptureCreate8(nullptr, &device, nullptr); FAILED(hr)) return hr;
  *out = std::make_unique<TDsCapture>(device);
  return DS_OK;
}

std::string SystemResultText(std::int32_t result) {
  char hex[16];
  // Going through std::uint32_t keeps a negative result at eight digits: -2005401480 prints as
  // 0x88780078.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(static_cast<std::uint32_t>(result)));
  std::string text;
  if (const char* name = DirectSoundResultName(result)) {
    text = name;
  } else {
    wchar_t* message = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length > 0 && message) {
      // System messages end in a line break, which would split the text from the hex value
      // appended below. A message of nothing but blanks shrinks to 0 and falls back to the bare
      // number.
      DWORD end = length;
      while (end > 0 && (message[end - 1] == L'\r' || message[end - 1] == L'\n' || message[end - 1] == L' ')) --end;
      text = Utf8(message, static_cast<int>(end));
    }
    // FORMAT_MESSAGE_ALLOCATE_BUFFER made this buffer with LocalAlloc, so it is ours to free.
    if (message) LocalFree(message);
  }
  return text.empty() ? std::string("HRESULT ") + hex : text + " (" + hex + ")";
}

}  // namespace hibarune
