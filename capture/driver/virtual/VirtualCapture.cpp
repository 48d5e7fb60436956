// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/virtual/VirtualCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "capture/driver/CaptureDevice.h"
#include "capture/driver/CaptureRing.h"

namespace hibarune {

namespace {
// What a disconnected virtual device gives as the system's reason.
constexpr const char* VirtualDisconnectCause = "the virtual device was disconnected";
}  // namespace

void CountingPattern(std::uint64_t first, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = first + i;
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(at / 4) >> (8 * (at % 4)));
  }
}

// Everything a driver, its devices and its buffers share: the forced failures, the call counts, the
// disconnection, and the registry of live buffers that a disconnection has to halt.
class TVirtualCaptureState {
 public:
  explicit TVirtualCaptureState(TVirtualCaptureConfig config) : config(WithGenerator(std::move(config))) {}

  static TVirtualCaptureConfig WithGenerator(TVirtualCaptureConfig config) {
    if (!config.Generator) config.Generator = CountingPattern;
    return config;
  }

  // Counts the call and gives the forced result, if any.
  HRESULT Check(TVirtualOp op) {
    std::lock_guard lock(mutex);
    auto& f = failures[static_cast<std::size_t>(op)];
    ++calls[static_cast<std::size_t>(op)];
    if (f.times == 0) return DS_OK;
    if (f.times > 0) --f.times;
    return f.result;
  }

  struct TFailure {
    HRESULT result = DS_OK;
    int times = 0;  // negative: always
  };

  const TVirtualCaptureConfig config;
  mutable std::mutex mutex;  // guards everything below
  std::array<TFailure, VirtualOpCount> failures{};
  std::array<int, VirtualOpCount> calls{};
  std::atomic<bool> disconnected{false};
  int liveDevices = 0;
  // Watches for the device's return, called by Reconnect while watchMutex is held (so a watch that
  // goes waits for its call in progress). Taken on its own, never with `mutex`.
  std::mutex watchMutex;
  std::vector<std::pair<const void*, TDeviceAvailable>> watches;
  std::vector<TVirtualCaptureBuffer*> liveBuffers;
  TVirtualCaptureBuffer* lastBuffer = nullptr;  // holds one reference
  std::optional<GUID> lastGuid;
};

class TVirtualCaptureBuffer::TImpl {
 public:
  TImpl(std::shared_ptr<TVirtualCaptureState> state, TCaptureRing& ring, const WAVEFORMATEX& format)
      : state(std::move(state)), ring(ring), format(format) {}

  // Produces one fragment of sound at the read cursor. Under produceMutex.
  void ProduceLocked(std::uint32_t bytes) {
    ring.Produce(bytes, [this](std::span<std::uint8_t> piece) {
      const std::uint64_t at = produced.load(std::memory_order_relaxed);
      state->config.Generator(at, piece);
      produced.store(at + piece.size(), std::memory_order_release);
    });
  }

  void PacedLoop() {
    const auto& config = state->config;
    const std::uint32_t frames = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::uint64_t{format.nSamplesPerSec} * config.FragmentMilliseconds / 1000));
    const std::uint32_t bytes = std::min<std::uint32_t>(frames * format.nBlockAlign, ring.Size());
    const double speed = config.Speed > 0 ? config.Speed : 1.0;
    const auto period =
        std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * bytes / format.nAvgBytesPerSec / speed));
    // A sound card never delivers faster than its clock. A producer thread that was kept off the CPU
    // for a while must not make up for it with a burst of most of a ring at once, which overruns any
    // reader and is no device's behaviour; a quarter of the ring behind, it takes up its pace again
    // from now, as if the device's clock had paused. The stream of bytes itself stays whole.
    const auto catchUpLimit =
        std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * ring.Size() / format.nAvgBytesPerSec / speed / 4));
    auto due = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(produceMutex);
    for (;;) {
      if (wake.wait_until(lock, due, [this] { return quit; })) return;
      // A fragment is complete only once its sound time has passed, as with a real device.
      ProduceLocked(bytes);
      due += period;
      const auto now = std::chrono::steady_clock::now();
      if (now - due > catchUpLimit) due = now + period;
    }
  }

  // Ends the producer thread, if any. Not under produceMutex.
  void JoinProducer() {
    {
      std::lock_guard lock(produceMutex);
      quit = true;
    }
    wake.notify_all();
    if (producer.joinable()) producer.join();
  }

  // Halts capture; the stop events are set once per run of capture.
  void Halt() {
    bool wasCapturing;
    {
      std::lock_guard lock(produceMutex);
      wasCapturing = capturing.exchange(false);
    }
    JoinProducer();
    if (wasCapturing) ring.SignalStop();
  }

  std::shared_ptr<TVirtualCaptureState> state;
  TCaptureRing& ring;          // the buffer's, which outlives this
  const WAVEFORMATEX& format;  // likewise
  std::atomic<std::uint64_t> produced{0};
  std::atomic<std::uint32_t> lead{state->config.CaptureLead};
  std::atomic<bool> capturing{false};
  std::atomic<std::uint32_t> deliveryInterval{0};  // the last hint, or 0 for none

  std::mutex produceMutex;  // one producer at a time; capturing changes under it
  std::condition_variable wake;
  bool quit = false;
  std::thread producer;
  // Start, Stop and Disconnect may meet (a test disconnects from its own thread while the capture
  // module stops); they take turns.
  std::mutex controlMutex;
};

TVirtualCaptureBuffer::TVirtualCaptureBuffer(std::shared_ptr<TVirtualCaptureState> state, const WAVEFORMATEX& format,
                                             std::uint32_t bytes)
    : TRingCaptureBuffer(format, bytes), impl_(std::make_unique<TImpl>(std::move(state), Ring(), Format())) {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->liveBuffers.push_back(this);
}

TVirtualCaptureBuffer::~TVirtualCaptureBuffer() {
  impl_->JoinProducer();
  std::lock_guard lock(impl_->state->mutex);
  auto& live = impl_->state->liveBuffers;
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

HRESULT TVirtualCaptureBuffer::Admit(TBufferCall call) {
  switch (call) {
    case TBufferCall::QueryNotify: return impl_->state->Check(TVirtualOp::QueryNotify);
    case TBufferCall::SetNotificationPositions: return impl_->state->Check(TVirtualOp::SetNotificationPositions);
    case TBufferCall::Start: return impl_->state->Check(TVirtualOp::Start);
    case TBufferCall::Stop: return impl_->state->Check(TVirtualOp::Stop);
    case TBufferCall::GetCurrentPosition: return impl_->state->Check(TVirtualOp::GetCurrentPosition);
    case TBufferCall::Lock: return impl_->state->Check(TVirtualOp::Lock);
    case TBufferCall::Unlock: return impl_->state->Check(TVirtualOp::Unlock);
  }
  return DS_OK;
}

std::uint32_t TVirtualCaptureBuffer::CaptureLead() const { return impl_->lead; }

HRESULT TVirtualCaptureBuffer::ApplyDeliveryInterval(std::uint32_t milliseconds) {
  impl_->deliveryInterval.store(milliseconds, std::memory_order_relaxed);
  return DS_OK;
}

std::uint32_t TVirtualCaptureBuffer::DeliveryInterval() const {
  return impl_->deliveryInterval.load(std::memory_order_relaxed);
}

void TVirtualCaptureBuffer::ReportMissing(std::uint64_t frames) { CountMissing(frames); }

HRESULT TVirtualCaptureBuffer::StartCapture() {
  std::lock_guard control(impl_->controlMutex);
  if (MarkedLost() || impl_->state->disconnected) return LostResult(VirtualDisconnectCause);
  // A start of a running buffer restarts it at offset 0 without a stop.
  impl_->JoinProducer();
  std::lock_guard lock(impl_->produceMutex);
  Ring().Restart();
  ResetCounters();
  impl_->capturing = true;
  impl_->quit = false;
  if (impl_->state->config.Mode == TVirtualCaptureConfig::TMode::Paced)
    impl_->producer = std::thread([impl = impl_.get()] { impl->PacedLoop(); });
  return DS_OK;
}

void TVirtualCaptureBuffer::StopCapture() {
  std::lock_guard control(impl_->controlMutex);
  impl_->Halt();
}

void TVirtualCaptureBuffer::Lose() {
  std::lock_guard control(impl_->controlMutex);
  impl_->Halt();
  MarkLost(VirtualDisconnectCause);
}

void TVirtualCaptureBuffer::LockProducer() { impl_->produceMutex.lock(); }
void TVirtualCaptureBuffer::UnlockProducer() { impl_->produceMutex.unlock(); }

std::vector<DSBPOSITIONNOTIFY> TVirtualCaptureBuffer::Positions() const {
  std::lock_guard lock(impl_->produceMutex);
  return Ring().Positions();
}

bool TVirtualCaptureBuffer::Capturing() const { return impl_->capturing; }
std::uint64_t TVirtualCaptureBuffer::Produced() const { return impl_->produced.load(std::memory_order_acquire); }

std::uint32_t TVirtualCaptureBuffer::OutstandingReferences() const {
  std::lock_guard lock(impl_->state->mutex);
  const std::uint32_t refs = References();
  return impl_->state->lastBuffer == this ? refs - 1 : refs;
}

void TVirtualCaptureBuffer::Advance(std::uint32_t bytes) {
  std::lock_guard lock(impl_->produceMutex);
  if (impl_->capturing) impl_->ProduceLocked(bytes);
}

void TVirtualCaptureBuffer::Write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint32_t size = Ring().Size();
  for (std::size_t i = 0; i < bytes.size(); ++i) Ring().Data()[(offset + i) % size] = bytes[i];
}

void TVirtualCaptureBuffer::SetCursors(std::uint32_t capturePosition, std::uint32_t readPosition) {
  const std::uint32_t size = Ring().Size();
  Ring().SetReadCursor(readPosition);
  impl_->lead = static_cast<std::uint32_t>((std::uint64_t{capturePosition % size} + size - readPosition % size) % size);
}

void TVirtualCaptureBuffer::Signal(std::size_t positionIndex) { Ring().SignalPosition(positionIndex); }
void TVirtualCaptureBuffer::SignalStop() { Ring().SignalStop(); }

// The device only makes buffers; it holds nothing a buffer needs.
class TVirtualCaptureDevice final : public TCaptureDevice {
 public:
  explicit TVirtualCaptureDevice(std::shared_ptr<TVirtualCaptureState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->liveDevices;
  }

 private:
  ~TVirtualCaptureDevice() override {
    std::lock_guard lock(state_->mutex);
    --state_->liveDevices;
  }

  HRESULT AdmitCreate() override { return state_->Check(TVirtualOp::CreateBuffer); }
  const char* GoneCause() const override { return state_->disconnected ? VirtualDisconnectCause : nullptr; }

  HRESULT MakeBuffer(const DSCBUFFERDESC& desc, IDirectSoundCaptureBuffer** buffer) override {
    auto* made = new TVirtualCaptureBuffer(state_, *desc.lpwfxFormat, desc.dwBufferBytes);
    TVirtualCaptureBuffer* old;
    {
      std::lock_guard lock(state_->mutex);
      old = state_->lastBuffer;
      made->AddRef();
      state_->lastBuffer = made;
    }
    if (old) old->Release();
    *buffer = made;
    return DS_OK;
  }

  std::shared_ptr<TVirtualCaptureState> state_;
};

TVirtualCaptureDriver::TVirtualCaptureDriver(TVirtualCaptureConfig config)
    : state_(std::make_shared<TVirtualCaptureState>(std::move(config))) {}

TVirtualCaptureDriver::~TVirtualCaptureDriver() {
  TVirtualCaptureBuffer* last;
  {
    std::lock_guard lock(state_->mutex);
    last = std::exchange(state_->lastBuffer, nullptr);
  }
  if (last) last->Release();
}

HRESULT TVirtualCaptureDriver::CreateDevice(const GUID* device, IDirectSoundCapture8** out) {
  if (const HRESULT hr = state_->Check(TVirtualOp::CreateDevice); hr != DS_OK) return hr;
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    state_->lastGuid = device ? std::optional<GUID>(*device) : std::nullopt;
  }
  if (state_->disconnected) {
    SetCaptureFailureCause(VirtualDisconnectCause);
    return DSERR_NODRIVER;
  }
  *out = new TVirtualCaptureDevice(state_);
  return DS_OK;
}

void TVirtualCaptureDriver::Fail(TVirtualOp op, HRESULT result, int times) {
  std::lock_guard lock(state_->mutex);
  state_->failures[static_cast<std::size_t>(op)] = {result, times < 0 ? -1 : times};
}

void TVirtualCaptureDriver::Heal(TVirtualOp op) { Fail(op, DS_OK, 0); }

void TVirtualCaptureDriver::HealAll() {
  std::lock_guard lock(state_->mutex);
  state_->failures.fill({});
}

int TVirtualCaptureDriver::Calls(TVirtualOp op) const {
  std::lock_guard lock(state_->mutex);
  return state_->calls[static_cast<std::size_t>(op)];
}

void TVirtualCaptureDriver::Disconnect() {
  state_->disconnected = true;
  // Halt every live buffer while holding a reference, so none goes away under our hands.
  std::vector<TVirtualCaptureBuffer*> live;
  {
    std::lock_guard lock(state_->mutex);
    // A buffer whose last reference is being released right now is about to halt anyway.
    for (auto* b : state_->liveBuffers)
      if (b->TryAddRef()) live.push_back(b);
  }
  for (auto* b : live) {
    b->Lose();
    b->Release();
  }
}

void TVirtualCaptureDriver::Reconnect() {
  state_->disconnected = false;
  std::lock_guard lock(state_->watchMutex);
  for (auto& watch : state_->watches) watch.second();
}

namespace {

class TVirtualDeviceWatch final : public ICaptureDeviceWatch {
 public:
  TVirtualDeviceWatch(std::shared_ptr<TVirtualCaptureState> state, TDeviceAvailable available)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->watchMutex);
    state_->watches.emplace_back(this, std::move(available));
  }
  ~TVirtualDeviceWatch() override {
    std::lock_guard lock(state_->watchMutex);
    auto& w = state_->watches;
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& e) { return e.first == this; }), w.end());
  }

 private:
  std::shared_ptr<TVirtualCaptureState> state_;
};

}  // namespace

std::unique_ptr<ICaptureDeviceWatch> TVirtualCaptureDriver::WatchDefaultDevice(TDeviceAvailable available) {
  return std::make_unique<TVirtualDeviceWatch>(state_, std::move(available));
}

TVirtualCaptureBuffer* TVirtualCaptureDriver::LastBuffer() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastBuffer;
}

std::optional<GUID> TVirtualCaptureDriver::LastDeviceGuid() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastGuid;
}

int TVirtualCaptureDriver::LiveDevices() const {
  std::lock_guard lock(state_->mutex);
  return state_->liveDevices;
}

int TVirtualCaptureDriver::LiveBuffers() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->liveBuffers.size());
}

}  // namespace hibarune
