// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/DirectSound8Capture.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "capture/CaptureSteps.h"
#include "platform/Log.h"
#include "platform/ThreadRules.h"

namespace hibarune {

TDirectSoundDevice& TDirectSoundDevices::Add() {
  FItems.push_back(std::make_unique<TDirectSoundDevice>());
  return *FItems.back();
}

namespace {

// The notification thread accepts one wait on at most 64 events, the stop event among them.
constexpr std::uint32_t MaxNotifyCount = DSBNOTIFICATIONS_MAX - 1;

// The fixed text for the user, with the reason the driver left for this thread (if any) as the
// exception's cause; both go to the log.
[[noreturn]] void Fail(const std::string& message) {
  std::string cause = CaptureFailureCause();
  LogWarning(TLogCategory::Capture, cause.empty() ? message : message + " (" + cause + ")");
  throw EDirectSoundCapture(message, std::move(cause));
}

// A call in the wrong state: nothing of the driver's to add.
[[noreturn]] void FailState(const char* message) {
  LogWarning(TLogCategory::Capture, message);
  throw EDirectSoundCapture(message);
}

// Before a driver call whose failure may reach the user: no reason of an earlier failure may stick.
void ForgetCause() {
  if (!CaptureFailureCause().empty()) SetCaptureFailureCause({});
}

[[noreturn]] void FailBuffer(std::int32_t SampleRate, std::int32_t BitsPerSample, std::int32_t Channels) {
  char text[160];
  std::snprintf(text, sizeof text, "%dHz %dBit %dch でのバッファの作成に失敗しました。", SampleRate, BitsPerSample,
                Channels);
  Fail(text);
}

// Whether the device behind the buffer has gone; its reason is then left in CaptureFailureCause.
bool BufferLost(IDirectSoundCaptureBuffer* buffer) {
  std::uint32_t status = 0;
  return buffer->GetStatus(&status) == DS_OK && (status & DSCBSTATUS_LOST) != 0;
}

}  // namespace

TDirectSoundCaptureNotifyThread::~TDirectSoundCaptureNotifyThread() {
  // The owner ends the thread before freeing it; this only covers an owner that failed half-way.
  Terminate();
  Wake();
  WaitFor();
}

void TDirectSoundCaptureNotifyThread::Execute() {
  struct TEnd {
    TDirectSoundCapture* Capture;
    ~TEnd() { Capture->NotifyLoopEnded(); }
  } end{Capture};
  {
    std::lock_guard lock(Capture->StopMutex);
    Capture->NotifyThreadId = std::this_thread::get_id();
  }
  if (!Pause()) return;
  Capture->NotifyLoop();
}

TDirectSoundCapture::TDirectSoundCapture() : FDevices(std::make_unique<TDirectSoundDevices>()) {}

TDirectSoundCapture::~TDirectSoundCapture() {
  if (CaptureDevice) CloseCore(true);
}

void TDirectSoundCapture::CheckNotOnNotifyThread(const char* operation) {
  std::thread::id notifier;
  {
    std::lock_guard lock(StopMutex);
    notifier = NotifyThreadId;
  }
  CheckNotOnThread(notifier, operation, "on the notification thread, which it waits for or ends");
}

void TDirectSoundCapture::Open(TDirectSoundDevice* Device) {
  CheckNotOnNotifyThread("TDirectSoundCapture::Open");
  if (CaptureDevice) Close();
  IDirectSoundCapture8* device = nullptr;
  ForgetCause();
  const GUID* guid = Device ? Device->Guid.get() : nullptr;
  if (DirectSoundCaptureCreate8(guid, &device, nullptr) != DS_OK || !device) {
    if (device) device->Release();
    Fail("IDirectSoundCapture8 の取得に失敗しました。");
  }
  CaptureDevice = device;
}

void TDirectSoundCapture::Close() { CloseCore(false); }

void TDirectSoundCapture::CloseCore(bool force) {
  CheckNotOnNotifyThread("TDirectSoundCapture::Close");
  if (!CaptureDevice) return;
  if (FCaptureBuffer) ReleaseBufferCore(force);
  CaptureDevice->Release();
  CaptureDevice = nullptr;
}

void TDirectSoundCapture::CreateBuffer(std::int32_t SampleRate, std::int32_t BitsPerSample, std::int32_t Channels,
                                       std::uint32_t BufferMilliseconds, std::uint32_t NotifyCount) {
  CheckNotOnNotifyThread("TDirectSoundCapture::CreateBuffer");
  if (!CaptureDevice) FailState("デバイスが初期化されていません。");
  if (FCaptureBuffer) FailState("バッファは既に作成されています。");

  // 32-bit arithmetic as the format's fields have it; the products are formed wide so that absurd
  // arguments wrap instead of overflowing.
  FBlockAlign = static_cast<std::int32_t>(std::int64_t{Channels} * BitsPerSample / 8);
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<std::uint16_t>(Channels);
  format.nSamplesPerSec = static_cast<std::uint32_t>(SampleRate);
  format.nAvgBytesPerSec = static_cast<std::uint32_t>(std::int64_t{FBlockAlign} * SampleRate);
  format.nBlockAlign = static_cast<std::uint16_t>(FBlockAlign);
  format.wBitsPerSample = static_cast<std::uint16_t>(BitsPerSample);
  format.cbSize = 0;

  // The length is truncated, never rounded: 333 ms of 176400 bytes a second are 58741 bytes.
  const double exactBytes = static_cast<double>(BufferMilliseconds) / 1000.0 * format.nAvgBytesPerSec;
  const std::int64_t bytes = static_cast<std::int64_t>(exactBytes);
  // A frame of no bytes, a segment count the thread cannot wait on, or a segment without a whole
  // frame would leave the thread nothing to count; such a buffer is refused like a format the device
  // cannot make, before anything is created.
  const bool countable = FBlockAlign > 0 && NotifyCount >= 1 && NotifyCount <= MaxNotifyCount;
  const std::uint32_t frames = countable ? static_cast<std::uint32_t>(bytes / FBlockAlign) : 0;
  FBufferSize = frames * static_cast<std::uint32_t>(FBlockAlign);
  if (!countable || frames / NotifyCount == 0) FailBuffer(SampleRate, BitsPerSample, Channels);

  DSCBUFFERDESC desc{};
  desc.dwSize = 28;  // the size of the structure on the platform this interface comes from
  desc.dwFlags = 0;
  desc.dwBufferBytes = FBufferSize;
  desc.dwReserved = 0;
  desc.lpwfxFormat = &format;
  desc.dwFXCount = 0;
  desc.lpDSCFXDesc = nullptr;
  IDirectSoundCaptureBuffer* buffer = nullptr;
  ForgetCause();
  if (CaptureDevice->CreateCaptureBuffer(&desc, &buffer, nullptr) != DS_OK || !buffer) {
    if (buffer) buffer->Release();
    FailBuffer(SampleRate, BitsPerSample, Channels);
  }
  FCaptureBuffer = buffer;

  // From here on a failure must not leave a buffer without its thread: Start, Stop and ReleaseBuffer
  // rely on the thread whenever the buffer exists.
  try {
    FSegmentSize = (frames / NotifyCount) * static_cast<std::uint32_t>(FBlockAlign);
    std::vector<DSBPOSITIONNOTIFY> positions(NotifyCount + 1);
    Events.reserve(NotifyCount + 1);
    for (std::uint32_t i = 0; i < NotifyCount; ++i) {
      Events.push_back(std::make_unique<TEvent>(TEvent::Kind::AutoReset));
      positions[i] = {i * FSegmentSize, Events.back().get()};
    }
    Events.push_back(std::make_unique<TEvent>(TEvent::Kind::ManualReset));
    positions[NotifyCount] = {DSBPN_OFFSETSTOP, Events.back().get()};
    for (auto& e : Events) EventList.push_back(e.get());

    IDirectSoundNotify* notify = nullptr;
    ForgetCause();
    if (FCaptureBuffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)) != DS_OK || !notify) {
      if (notify) notify->Release();
      Fail("IDirectSoundNotify の取得に失敗しました。");
    }
    // Refused positions are not an error of their own: such a buffer simply reports nothing.
    notify->SetNotificationPositions(static_cast<std::uint32_t>(positions.size()), positions.data());
    notify->Release();

    {
      std::lock_guard lock(StopMutex);
      LoopEnded = false;
      NotifyThreadId = {};
    }
    FNotifyThread = std::make_unique<TDirectSoundCaptureNotifyThread>(this);
    FNotifyThread->SetPriority(FNotifyPriority);
    FNotifyThread->Start();
  } catch (...) {
    EndThreadAndBuffer();
    throw;
  }
}

void TDirectSoundCapture::EndThreadAndBuffer() {
  // The stop event ends a wait, the wake ends a pause; either way the thread then sees the request.
  // A thread that was never woken ends at its first check.
  if (FNotifyThread) {
    FNotifyThread->Terminate();
    if (!Events.empty()) Events.back()->Set();
    FNotifyThread->Wake();
    FNotifyThread->WaitFor();
    FNotifyThread.reset();
  }
  if (FCaptureBuffer) {
    FCaptureBuffer->WatchForSound(nullptr, 0);
    FCaptureBuffer->Release();
  }
  FCaptureBuffer = nullptr;
  EventList.clear();
  Events.clear();
  FSegmentSize = 0;
}

void TDirectSoundCapture::ReleaseBuffer() { ReleaseBufferCore(false); }

void TDirectSoundCapture::ReleaseBufferCore(bool force) {
  CheckNotOnNotifyThread("TDirectSoundCapture::ReleaseBuffer");
  try {
    Stop();
  } catch (const EDirectSoundCapture&) {
    if (!force || !FCaptureBuffer) throw;
  }
  EndThreadAndBuffer();
}

void TDirectSoundCapture::WaitForStopStep() {
  if (!FNotifyThread) return;
  TEvent& stopEvent = *Events.back();
  std::unique_lock lock(StopMutex);
  CheckNotOnThread(NotifyThreadId, "TDirectSoundCapture::Start or WaitForStopReport",
                   "on the notification thread, which would wait for itself");
  // Where the rule is not checked, a handler that breaks it skips the wait rather than hanging.
  if (NotifyThreadId == std::this_thread::get_id()) return;
  StopStepDone.wait(lock, [&] { return LoopEnded || !WaitForSingle(stopEvent, 0); });
}

void TDirectSoundCapture::Start() {
  WaitForStopStep();
  std::lock_guard lock(FCaptureLock);
  if (!FCaptureBuffer) FailState("バッファが作成されていません。");
  SegmentIndex = 0;
  StreamNext = 0;
  LappedFrames = 0;
  LappedGaps = 0;
  FNotifyThread->Wake();
  ForgetCause();
  if (FCaptureBuffer->Start(DSCBSTART_LOOPING) != DS_OK) Fail("再生に失敗しました。");
}

void TDirectSoundCapture::Stop() {
  std::lock_guard lock(FCaptureLock);
  if (!FCaptureBuffer) FailState("バッファが作成されていません。");
  ForgetCause();
  if (FCaptureBuffer->Stop() != DS_OK) Fail("停止に失敗しました。");
}

std::uint32_t TDirectSoundCapture::GetReadPosition() {
  std::lock_guard lock(FCaptureLock);
  if (!FCaptureBuffer) FailState("バッファが作成されていません。");
  std::uint32_t read = 0;
  ForgetCause();
  // A lost device still answers for the sound it left in the ring (the notification thread takes the
  // last of it), but for whoever watches the newest sound it has no position any more.
  if (FCaptureBuffer->GetCurrentPosition(nullptr, &read) != DS_OK || BufferLost(FCaptureBuffer))
    Fail("位置の取得に失敗しました。");
  return read;
}

void TDirectSoundCapture::Read(void* Buffer, std::uint32_t Offset, std::uint32_t Size) {
  std::lock_guard lock(FCaptureLock);
  if (!FCaptureBuffer) FailState("バッファが作成されていません。");
  void* first = nullptr;
  void* second = nullptr;
  std::uint32_t firstBytes = 0;
  std::uint32_t secondBytes = 0;
  ForgetCause();
  if (BufferLost(FCaptureBuffer) ||
      FCaptureBuffer->Lock(Offset, Size, &first, &firstBytes, &second, &secondBytes, 0) != DS_OK)
    Fail("バッファのロックに失敗しました。");
  struct TUnlock {
    IDirectSoundCaptureBuffer* Buffer;
    void*& First;
    std::uint32_t& FirstBytes;
    void*& Second;
    std::uint32_t& SecondBytes;
    ~TUnlock() { Buffer->Unlock(First, FirstBytes, Second, SecondBytes); }
  } unlock{FCaptureBuffer, first, firstBytes, second, secondBytes};
  std::memcpy(Buffer, first, firstBytes);
  if (Size > firstBytes && second) std::memcpy(static_cast<std::uint8_t*>(Buffer) + firstBytes, second, secondBytes);
}

void TDirectSoundCapture::SetNotifyPriority(TThreadPriority priority) {
  FNotifyPriority = priority;
  if (FNotifyThread) FNotifyThread->SetPriority(priority);
}

IDirectSoundCaptureBuffer* TDirectSoundCapture::CaptureBuffer() const { return FCaptureBuffer; }
std::uint32_t TDirectSoundCapture::BufferSize() const { return FBufferSize; }

TLockedRegion::TLockedRegion(IDirectSoundCaptureBuffer* buffer, std::uint32_t offset, std::uint32_t size) {
  if (buffer == nullptr) return;
  if (buffer->Lock(offset, size, &piece1_, &length1_, &piece2_, &length2_, 0) == DS_OK) {
    buffer_ = buffer;
    return;
  }
  // A refused lock may have written to the pieces; a region not lent shows none.
  piece1_ = piece2_ = nullptr;
  length1_ = length2_ = 0;
}

TLockedRegion::~TLockedRegion() {
  if (buffer_ != nullptr) buffer_->Unlock(piece1_, length1_, piece2_, length2_);
}

TLockedRegion TDirectSoundCapture::LockRegion(std::uint32_t Offset, std::uint32_t Size) {
  return TLockedRegion(FCaptureBuffer, Offset, Size);
}

bool TDirectSoundCapture::Counters(TCaptureCounters& counters) const {
  return FCaptureBuffer != nullptr && FCaptureBuffer->GetCounters(&counters) == DS_OK;
}
const TCaptureEvent& TDirectSoundCapture::OnCapture() const { return FOnCapture; }

void TDirectSoundCapture::SetOnCapture(TCaptureEvent handler) {
  std::lock_guard lock(FCaptureLock);
  FOnCapture = std::move(handler);
}

std::recursive_mutex& TDirectSoundCapture::CaptureLock() { return FCaptureLock; }

void TDirectSoundCapture::WaitForStopReport() { WaitForStopStep(); }

bool TDirectSoundCapture::DeviceLost() {
  std::lock_guard lock(FCaptureLock);
  return FCaptureBuffer && BufferLost(FCaptureBuffer);
}

bool TDirectSoundCapture::DeviceReplaced() {
  std::lock_guard lock(FCaptureLock);
  std::uint32_t status = 0;
  return FCaptureBuffer && FCaptureBuffer->GetStatus(&status) == DS_OK && (status & DSCBSTATUS_REPLACED) != 0;
}

TCaptureGaps TDirectSoundCapture::Gaps() {
  std::lock_guard lock(FCaptureLock);
  TCaptureGaps gaps{LappedFrames, LappedGaps};
  TCaptureCounters counters;
  if (FCaptureBuffer && FCaptureBuffer->GetCounters(&counters) == DS_OK) {
    gaps.MissingFrames += counters.MissingFrames;
    gaps.Count += counters.Gaps;
  }
  return gaps;
}

void TDirectSoundCapture::SetDeliveryInterval(std::uint32_t milliseconds) {
  std::lock_guard lock(FCaptureLock);
  if (!FCaptureBuffer) return;
  if (const HRESULT hr = FCaptureBuffer->SetDeliveryInterval(milliseconds); hr != DS_OK)
    LogDebug(TLogCategory::Capture, "the device keeps its delivery interval (" + std::to_string(hr) + ")");
}

void TDirectSoundCapture::WatchForSound(std::uint32_t level) {
  std::lock_guard lock(FCaptureLock);
  if (!FCaptureBuffer) return;
  if (const HRESULT hr = FCaptureBuffer->WatchForSound(level == 0 ? nullptr : &FSoundArrived, level); hr != DS_OK)
    LogDebug(TLogCategory::Capture, "the device does not watch for sound (" + std::to_string(hr) + ")");
}

void TDirectSoundCapture::WatchForDevice(TDeviceAvailable available) {
  DeviceWatch = WatchDefaultCaptureDevice(std::move(available));
}

void TDirectSoundCapture::StopWatching() { DeviceWatch.reset(); }

std::uint64_t TDirectSoundCapture::CapturedSince(std::uint32_t read) {
  TCaptureCounters counters;
  if (FCaptureBuffer->GetCounters(&counters) != DS_OK) return 0;
  // The counter may have moved on since the cursor was read: go back to the last position that
  // matches the cursor (the producer never gets a whole ring further in between).
  const std::uint64_t captured = counters.CapturedBytes;
  const std::uint64_t behind = (captured % FBufferSize + FBufferSize - read) % FBufferSize;
  return captured >= behind ? captured - behind : 0;
}

void TDirectSoundCapture::CountLapped(const TCaptureReport& report, std::uint64_t captured) {
  // The newest place in the stream where the reported region can lie: it ends at or before what was
  // captured and less than a ring before it. Anything between the last report and its start never
  // reaches the handler: the device wrote over it before the thread came, or it was passed over.
  const std::uint64_t end = std::uint64_t{report.Offset} + report.Size;
  const std::uint64_t streamEnd = captured - (captured + FBufferSize - end % FBufferSize) % FBufferSize;
  const std::uint64_t streamStart = streamEnd >= report.Size ? streamEnd - report.Size : 0;
  if (streamStart > StreamNext && FBlockAlign > 0) {
    LappedFrames += (streamStart - StreamNext) / static_cast<std::uint32_t>(FBlockAlign);
    ++LappedGaps;
  }
  if (streamEnd > StreamNext) StreamNext = streamEnd;
}

const TThread* TDirectSoundCapture::NotifyThread() const { return FNotifyThread.get(); }

bool TDirectSoundCapture::TerminationRequested() {
  std::lock_guard lock(FCaptureLock);
  return FNotifyThread->Terminated();
}

void TDirectSoundCapture::NotifyLoop() {
  TEvent& stopEvent = *Events.back();
  for (;;) {
    bool stopped = false;
    if (TerminationRequested()) return;
    const int woken = WaitForAny(EventList);
    if (TerminationRequested()) return;
    if (woken == WaitFailed) return;
    // Which event ended the wait does not matter: the cursors tell what is complete.
    if (!WaitForSingle(stopEvent, 0)) {
      RunSegmentStep();
    } else {
      RunStopStep();
      stopped = true;
    }
    if (stopped) {
      if (TerminationRequested()) return;
      if (!FNotifyThread->Pause()) return;
    }
  }
}

void TDirectSoundCapture::RunSegmentStep() {
  std::lock_guard lock(FCaptureLock);
  std::uint32_t capture = 0;
  std::uint32_t read = 0;
  // Without both cursors there is nothing to report from; the next event tries again.
  if (FCaptureBuffer->GetCurrentPosition(&capture, &read) != DS_OK) return;
  const TCaptureStep step = SegmentStep(SegmentIndex, FSegmentSize, NotifyCount(), FBufferSize, capture, read);
  if (step.Report) {
    const std::uint64_t captured = CapturedSince(read);
    if (step.Wrapped) {
      CountLapped(*step.Report, captured - std::min<std::uint64_t>(captured, step.Wrapped->Size));
      CountLapped(*step.Wrapped, captured);
    } else {
      CountLapped(*step.Report, captured);
    }
  }
  if (FOnCapture) {
    if (step.Report) FOnCapture(this, step.Report->Offset, step.Report->Size);
    if (step.Wrapped) FOnCapture(this, step.Wrapped->Offset, step.Wrapped->Size);
  }
  SegmentIndex = step.SegmentIndex;
}

void TDirectSoundCapture::RunStopStep() {
  std::lock_guard lock(FCaptureLock);
  TEvent& stopEvent = *Events.back();
  // Whatever the report does, the stop counts as handled afterwards, so a waiting Start goes on.
  struct THandled {
    TDirectSoundCapture* Capture;
    TEvent& StopEvent;
    ~THandled() {
      StopEvent.Reset();
      std::lock_guard lock(Capture->StopMutex);
      Capture->StopStepDone.notify_all();
    }
  } handled{this, stopEvent};
  std::uint32_t capture = 0;
  std::uint32_t read = 0;
  // A read cursor that cannot be had gives no report: the bytes since the last one are lost to the
  // reports, but nothing is reported that was not captured.
  if (FCaptureBuffer->GetCurrentPosition(&capture, &read) != DS_OK) return;
  const TCaptureStep step = StopStep(SegmentIndex, FSegmentSize, NotifyCount(), FBufferSize, read);
  if (step.Report) CountLapped(*step.Report, CapturedSince(read));
  if (step.Report && FOnCapture) FOnCapture(this, step.Report->Offset, step.Report->Size);
  SegmentIndex = step.SegmentIndex;
}

void TDirectSoundCapture::NotifyLoopEnded() {
  std::lock_guard lock(StopMutex);
  LoopEnded = true;
  StopStepDone.notify_all();
}

}  // namespace hibarune
