// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/directsound/DirectSoundDriver.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/driver/CaptureDevice.h"
#include "capture/driver/CaptureRing.h"
#include "capture/driver/DeliveryPace.h"
#include "capture/driver/RingCaptureBuffer.h"
#include "capture/driver/directsound/SystemCapture.h"

namespace hibarune {

namespace {

// The platform's ring: long enough that a driver thread a whole delivery interval late, on a loaded
// machine, still finds everything there (ms).
constexpr std::uint32_t DeviceRingTime = 2000;
static_assert(DeviceRingTime >= 2 * MaxDeliveryInterval);
// How much sound the platform gathers before it tells the driver thread (ms): short enough for the
// meters' deliveries of 24 ms.
constexpr std::uint32_t NotifyStep = 10;
// The delivery interval until told otherwise (ms); see PulseCapture.cpp for why not shorter.
constexpr std::uint32_t DefaultDelivery = 30;
// How long past the delivery interval the driver thread waits for a notification before it looks all
// the same (ms). The notifications only make it look sooner: under Wine the thread once found a
// quarter of a second waiting after a wait for one, and the sound must not wait for a notification
// that is late or lost.
constexpr std::uint32_t NotifyOverdue = 20;
// How long after a Stop the sound captured meanwhile still joins the next Start's without a seam (ns).
constexpr std::int64_t HeldAfterStop = 500'000'000;
static_assert(HeldAfterStop / 1'000'000 + MaxDeliveryInterval < DeviceRingTime);

// A capture device delivers sound all the time, silence included, so a read cursor that stays put
// this long while the platform's buffer says it captures means a device that has gone without a word:
// Wine's DirectSound, for one, goes on reporting a capturing buffer after its sound server has ended
// (ns). Well beyond the up to 2 s a new stream on an idle sound server may take to bring its first sound.
constexpr std::int64_t StallLimit = 4'000'000'000;

constexpr const char* StoppedByItself = "the capture device stopped capturing";
constexpr const char* Stalled = "the capture device has delivered no sound for 4 s";

std::int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TDirectSoundBuffer final : public TRingCaptureBuffer {
 public:
  TDirectSoundBuffer(std::unique_ptr<TSystemCaptureBuffer> system, const WAVEFORMATEX& format, std::uint32_t bytes,
                     std::int32_t notifyResult, bool notified)
      : TRingCaptureBuffer(format, bytes),
        system_(std::move(system)),
        notifyResult_(notifyResult),
        notifyCause_(notifyResult == DS_OK ? std::string() : SystemResultText(notifyResult)),
        notified_(notified),
        pace_(format.nSamplesPerSec) {
    thread_ = std::thread([this] { Run(); });
  }

 private:
  ~TDirectSoundBuffer() override {
    quit_.store(true, std::memory_order_release);
    system_->Wake();
    thread_.join();
  }

  // The platform's buffer came without IDirectSoundNotify: the capture module is told so when it asks
  // for ours.
  HRESULT Admit(TBufferCall call) override {
    if (call != TBufferCall::QueryNotify || notifyResult_ == DS_OK) return DS_OK;
    SetCaptureFailureCause(notifyCause_);
    return notifyResult_;
  }

  HRESULT StartCapture() override {
    std::lock_guard lock(producer_);
    if (MarkedLost()) return LostResult(LossCause());
    std::uint32_t status = 0;
    if (const HRESULT hr = system_->Status(&status); hr != DS_OK) return Refuse(hr);
    const bool stale = !running_ && MonotonicNanoseconds() - stoppedAt_ > HeldAfterStop;
    if ((status & TSystemCaptureBuffer::StatusCapturing) == 0) {
      if (const HRESULT hr = system_->Start(); hr != DS_OK) return Refuse(hr);
    }
    if ((status & TSystemCaptureBuffer::StatusCapturing) == 0 || stale) {
      // From now on: what the platform's ring held before is old sound, or none.
      if (const HRESULT hr = system_->Position(nullptr, &taken_); hr != DS_OK) return Refuse(hr);
    }
    Ring().Restart();
    ResetCounters();
    pace_.Reset();
    movedAt_ = MonotonicNanoseconds();
    running_.store(true, std::memory_order_relaxed);
    Pull();
    return DS_OK;
  }

  // The platform's buffer runs on (see the header); what it captured up to now still goes in.
  void StopCapture() override {
    std::lock_guard lock(producer_);
    if (!running_) return;
    Pull();
    if (!running_) return;  // the device went meanwhile, and its loss set the stop event
    if (const std::uint64_t missing = pace_.Stop(MonotonicNanoseconds()); missing != 0) CountMissing(missing);
    stoppedAt_ = MonotonicNanoseconds();
    running_.store(false, std::memory_order_relaxed);
    Ring().SignalStop();
  }

  bool Capturing() const override { return running_.load(std::memory_order_relaxed); }
  // Only complete bytes are ever taken from the platform: both cursors agree.
  std::uint32_t CaptureLead() const override { return 0; }
  void LockProducer() override { producer_.lock(); }
  void UnlockProducer() override { producer_.unlock(); }

  HRESULT ApplyDeliveryInterval(std::uint32_t milliseconds) override {
    deliveryInterval_.store(milliseconds, std::memory_order_relaxed);
    return DS_OK;
  }

  // A call the platform refused while it should have answered: the device is gone. Lock held.
  HRESULT Refuse(HRESULT result) {
    Halt(result, nullptr);
    return LostResult(LossCause());
  }

  // The device went away (lock held): capture halts with one stop event, and only then is the loss
  // made known, so that whoever sees it finds the stop already set.
  void Halt(HRESULT result, const char* cause) {
    if (MarkedLost()) return;
    lossCause_ = cause ? cause : SystemResultText(result);
    if (running_) {
      running_.store(false, std::memory_order_relaxed);
      Ring().SignalStop();
    }
    MarkLost(lossCause_.c_str());
  }

  // Moves everything the platform captured since the last time into the ring. Lock held.
  void Pull() {
    if (!running_) return;
    std::uint32_t read = 0;
    if (const HRESULT hr = system_->Position(nullptr, &read); hr != DS_OK) return Halt(hr, nullptr);
    const std::uint32_t size = system_->Size();
    const std::uint32_t align = Format().nBlockAlign;
    std::uint32_t bytes = (read + size - taken_) % size;
    bytes -= bytes % align;
    const std::int64_t now = MonotonicNanoseconds();
    if (bytes == 0) {
      if (now - movedAt_ > StallLimit) Halt(DS_OK, Stalled);
      return;
    }
    movedAt_ = now;
    const HRESULT hr = system_->Read(
        taken_, bytes,
        [](void* context, const void* piece, std::uint32_t length) {
          auto* self = static_cast<TDirectSoundBuffer*>(context);
          const auto* from = static_cast<const std::uint8_t*>(piece);
          self->Ring().Produce(length, [&](std::span<std::uint8_t> into) {
            std::memcpy(into.data(), from, into.size());
            from += into.size();
          });
        },
        this);
    if (hr != DS_OK) return Halt(hr, nullptr);
    taken_ = static_cast<std::uint32_t>((std::uint64_t{taken_} + bytes) % size);
    // A driver thread held up for longer than the platform's ring lost a lap of it: the clock tells.
    if (const std::uint64_t missing = pace_.Delivered(now, bytes / align); missing != 0) CountMissing(missing);
  }

  // The platform's buffer stopped by itself, or cannot say. Lock held.
  void CheckStillCapturing() {
    if (!running_) return;
    std::uint32_t status = 0;
    if (const HRESULT hr = system_->Status(&status); hr != DS_OK) return Halt(hr, nullptr);
    if ((status & TSystemCaptureBuffer::StatusCapturing) == 0) Halt(DS_OK, StoppedByItself);
  }

  // The driver thread: sound, then a pause of the delivery interval in which it gathers.
  void Run() {
    while (!quit_.load(std::memory_order_acquire)) {
      const std::uint32_t interval = deliveryInterval_.load(std::memory_order_relaxed);
      // Without notifications the interval alone paces the thread.
      const TSystemWake wake = system_->WaitNotified(notified_ ? interval + NotifyOverdue : interval);
      if (quit_.load(std::memory_order_acquire)) return;
      const std::int64_t began = MonotonicNanoseconds();
      {
        std::lock_guard lock(producer_);
        if (wake == TSystemWake::TimedOut || wake == TSystemWake::Failed) CheckStillCapturing();
        Pull();
      }
      if (wake == TSystemWake::Woken || !notified_ || interval <= NotifyStep) continue;
      const std::int64_t spent = (MonotonicNanoseconds() - began) / 1'000'000;
      if (spent < interval) system_->WaitWoken(static_cast<std::uint32_t>(interval - spent));
    }
  }

  std::unique_ptr<TSystemCaptureBuffer> system_;
  const HRESULT notifyResult_;
  const std::string notifyCause_;
  const bool notified_;  // the platform's notifications were taken
  std::mutex producer_;
  // Under producer_ (written), read without it by GetStatus.
  std::atomic<bool> running_{false};
  // Under producer_: where in the platform's ring the next sound to take begins, when the last Stop
  // came (ns), the pace of delivery, and the loss's cause (written once, before the loss is marked).
  std::uint32_t taken_ = 0;
  std::int64_t stoppedAt_ = 0;
  std::int64_t movedAt_ = 0;  // when the read cursor last moved while capture ran (ns)
  TDeliveryPace pace_;
  std::string lossCause_;
  std::atomic<std::uint32_t> deliveryInterval_{DefaultDelivery};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class TDirectSoundDevice final : public TCaptureDevice {
 public:
  explicit TDirectSoundDevice(std::unique_ptr<TSystemCapture> system) : system_(std::move(system)) {}

 private:
  ~TDirectSoundDevice() override = default;

  // The platform's device says itself when it has gone, at CreateCaptureBuffer.
  const char* GoneCause() const override { return nullptr; }

  HRESULT MakeBuffer(const DSCBUFFERDESC& desc, IDirectSoundCaptureBuffer** buffer) override {
    const WAVEFORMATEX& format = *desc.lpwfxFormat;
    const std::uint32_t stepFrames = format.nSamplesPerSec * NotifyStep / 1000;
    const std::uint32_t step = (stepFrames > 0 ? stepFrames : 1) * format.nBlockAlign;
    std::unique_ptr<TSystemCaptureBuffer> system;
    const TSystemFormat systemFormat{format.nChannels, format.nSamplesPerSec, format.wBitsPerSample};
    if (const HRESULT hr = system_->CreateBuffer(systemFormat, step * (DeviceRingTime / NotifyStep), &system);
        hr != DS_OK) {
      SetCaptureFailureCause(SystemResultText(hr));
      return hr;
    }
    std::int32_t positions = DS_OK;
    const HRESULT notify = system->NotifyEvery(step, &positions);
    *buffer = new TDirectSoundBuffer(std::move(system), format, desc.dwBufferBytes, notify,
                                     notify == DS_OK && positions == DS_OK);
    return DS_OK;
  }

  std::unique_ptr<TSystemCapture> system_;
};

}  // namespace

HRESULT TDirectSoundCaptureDriver::CreateDevice(const GUID* device, IDirectSoundCapture8** out) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (device) return DSERR_NODRIVER;
  std::unique_ptr<TSystemCapture> system;
  if (const HRESULT hr = TSystemCapture::Create(&system); hr != DS_OK) {
    SetCaptureFailureCause(SystemResultText(hr));
    return hr;
  }
  *out = new TDirectSoundDevice(std::move(system));
  return DS_OK;
}

}  // namespace hibarune
