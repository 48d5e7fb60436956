/*
 * Plays a capture device in memory, so that code written for DirectSound capture runs without
 * sound hardware. A driver makes devices and devices make buffers, and all of them hold one shared
 * state. Sound comes from the configured generator and enters a buffer's ring from the buffer's
 * own thread in paced mode, or through Advance. Many calls first pass Check, which counts them and
 * can replace their result with a forced failure. Start, Stop and Disconnect take controlMutex
 * before produceMutex, and the state's mutex is not held while a buffer is released, since the
 * buffer's destructor takes it.
 */
#include "platform/capture/VirtualCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "platform/capture/CaptureRing.h"

namespace hibarune {

namespace {
// What a disconnected virtual device gives as the system's reason.
constexpr const char* VirtualDisconnectCause = "the virtual device was disconnected";
}  // namespace

// Writes a little-endian 32-bit counter that goes up by one every four bytes. A byte depends only
// on its absolute position, so a run may be cut into pieces anywhere: positions 1028 to 1031
// belong to counter 257 and give 01 01 00 00. The counter wraps after 2^32 steps.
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

  // Fills in the default before config becomes const; ProduceLocked calls the generator without
  // testing it for empty.
  static TVirtualCaptureConfig WithGenerator(TVirtualCaptureConfig config) {
    if (!config.Generator) config.Generator = CountingPattern;
    return config;
  }

  // Counts the call and gives the forced result, if any.
  HRESULT Check(TVirtualOp op) {
    std::lock_guard lock(mutex);
    // With times at 2, the next two calls get the forced result and the third gets DS_OK. A
    // negative count is not touched and so never runs out. Failed calls are counted too.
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

  // Const after construction, so producer threads read it without the mutex.
  const TVirtualCaptureConfig config;
  mutable std::mutex mutex;  // guards everything below
  std::array<TFailure, VirtualOpCount> failures{};
  std::array<int, VirtualOpCount> calls{};
  std::atomic<bool> disconnected{false};
  int liveDevices = 0;
  // Watches for the device's return, called by Reconnect while watchMutex is held (so a watch that
  // goes waits for its call in progress). Taken on its own, never with `mutex`.
  std::mutex watchMutex;
  // The key is the address of the watch object, by which its destructor finds the entry again.
  std::vector<std::pair<const void*, TDeviceAvailable>> watches;
  // Plain pointers without a reference: a buffer enters itself in its constructor and leaves in
  // its destructor, so an entry may have a reference count that is already zero.
  std::vector<TVirtualCaptureBuffer*> liveBuffers;
  TVirtualCaptureBuffer* lastBuffer = nullptr;  // holds one reference
  std::optional<GUID> lastGuid;
};

class TVirtualCaptureBuffer::TImpl {
 public:
  TImpl(std::shared_ptr<TVirtualCaptureState> state, const WAVEFORMATEX& format, std::uint32_t bytes)
      : state(std::move(state)), format(format), ring(bytes) {}

  // Produces one fragment of sound at the read cursor. Under produceMutex.
  void ProduceLocked(std::uint32_t bytes) {
    ring.Produce(bytes, [this](std::span<std::uint8_t> piece) {
      // The ring may ask for the fragment in several pieces, so the position moves on after each
      // one. produceMutex makes this the only writer, hence the relaxed load. Start does not reset
      // the position: the generator's stream goes on across restarts.
      const std::uint64_t at = produced.load(std::memory_order_relaxed);
      state->config.Generator(at, piece);
      produced.store(at + piece.size(), std::memory_order_release);
    });
  }

  void PacedLoop() {
    const auto& config = state->config;
    // At 44100 Hz and 10 ms this is 441 frames, or 1764 bytes in 16-bit stereo. The product is
    // taken in 64 bits so that it cannot overflow at high rates, and at least one frame keeps the
    // period from becoming zero.
    const std::uint32_t frames = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::uint64_t{format.nSamplesPerSec} * config.FragmentMilliseconds / 1000));
    const std::uint32_t bytes = std::min<std::uint32_t>(frames * format.nBlockAlign, ring.Size());
    const double speed = config.Speed > 0 ? config.Speed : 1.0;
    // Worked out from the bytes really produced, so rounding or the cap at the ring's size does
    // not change the data rate. 1764 bytes at 176400 bytes a second take 10 ms, or 5 ms at speed
    // 2.
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * bytes / format.nAvgBytesPerSec / speed));
    // A sound card never delivers faster than its clock. A producer thread that was kept off the CPU
    // for a while must not make up for it with a burst of most of a ring at once, which overruns any
    // reader and is no device's behaviour; a quarter of the ring behind, it takes up its pace again
    // from now, as if the device's clock had paused. The stream of bytes itself stays whole.
    const auto catchUpLimit = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * ring.Size() / format.nAvgBytesPerSec / speed / 4));
    auto due = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(produceMutex);
    for (;;) {
      // The wait gives up produceMutex, which lets Advance, Stop and the others in between
      // fragments. It returns true only when quit is set; on a plain timeout the predicate is
      // false and a fragment is due.
      if (wake.wait_until(lock, due, [this] { return quit; })) return;
      // A fragment is complete only once its sound time has passed, as with a real device.
      ProduceLocked(bytes);
      // Counted from the last due time, not from now, so small delays do not add up to a slower
      // rate: a late fragment is followed by a shorter wait.
      due += period;
      const auto now = std::chrono::steady_clock::now();
      if (now - due > catchUpLimit) due = now + period;
    }
  }

  // Ends the producer thread, if any. Not under produceMutex.
  void JoinProducer() {
    {
      // Set under the mutex, or the notification could fall between the loop's test of quit and
      // its wait and be lost until the next due time. The lock is dropped before the join because
      // the loop needs it to return.
      std::lock_guard lock(produceMutex);
      quit = true;
    }
    wake.notify_all();
    // Not joinable without a paced thread or after an earlier join, so calling this again does no
    // harm.
    if (producer.joinable()) producer.join();
  }

  // Halts capture; the stop events are set once per run of capture.
  void Halt() {
    bool wasCapturing;
    {
      std::lock_guard lock(produceMutex);
      // The exchange lets just one caller see true, so a second Stop, or a Disconnect after a
      // Stop, sets no further stop event.
      wasCapturing = capturing.exchange(false);
    }
    JoinProducer();
    // Comes after the join and after capturing is cleared, so no fragment follows the stop event.
    if (wasCapturing) ring.SignalStop();
  }

  std::shared_ptr<TVirtualCaptureState> state;
  WAVEFORMATEX format;
  TCaptureRing ring;
  std::atomic<std::uint32_t> references{1};
  std::atomic<std::uint64_t> produced{0};
  // Reads the member state, which is ready by then because it is declared first; keep that order.
  std::atomic<std::uint32_t> lead{state->config.CaptureLead};
  std::atomic<bool> capturing{false};
  std::atomic<bool> lost{false};  // set once, by a disconnection after the halt
  std::atomic<std::uint64_t> missingFrames{0};  // since the last Start
  std::atomic<std::uint32_t> gaps{0};
  std::atomic<std::uint32_t> deliveryInterval{0};  // the last hint, or 0 for none

  std::mutex produceMutex;  // one producer at a time; capturing changes under it
  std::condition_variable wake;
  bool quit = false;
  std::thread producer;
  // Start, Stop and Disconnect may meet (a test disconnects from its own thread while the capture
  // module stops); they take turns.
  std::mutex controlMutex;
};

TVirtualCaptureBuffer::TVirtualCaptureBuffer(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->liveBuffers.push_back(this);
}

TVirtualCaptureBuffer::~TVirtualCaptureBuffer() {
  // The producer thread works on a plain pointer to impl_, so it must have ended before anything
  // is taken apart.
  impl_->JoinProducer();
  std::lock_guard lock(impl_->state->mutex);
  auto& live = impl_->state->liveBuffers;
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

HRESULT TVirtualCaptureBuffer::QueryInterface(const IID& iid, void** out) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (iid == IID_IDirectSoundNotify) {
    if (const HRESULT hr = impl_->state->Check(TVirtualOp::QueryNotify); hr != DS_OK) return hr;
    *out = static_cast<IDirectSoundNotify*>(this);
  } else if (iid == IID_IDirectSoundCaptureBuffer || iid == IID_IUnknown) {
    *out = static_cast<IDirectSoundCaptureBuffer*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // The interface handed out carries its own reference, which the caller gives back with Release.
  AddRef();
  return DS_OK;
}

std::uint32_t TVirtualCaptureBuffer::AddRef() { return ++impl_->references; }

std::uint32_t TVirtualCaptureBuffer::Release() {
  // The count is kept in a local because the object may be gone by the return.
  const std::uint32_t left = --impl_->references;
  if (left == 0) delete this;
  return left;
}

HRESULT TVirtualCaptureBuffer::GetCurrentPosition(std::uint32_t* capturePosition, std::uint32_t* readPosition) {
  if (const HRESULT hr = impl_->state->Check(TVirtualOp::GetCurrentPosition); hr != DS_OK) return hr;
  const std::uint32_t read = impl_->ring.ReadCursor();
  if (readPosition) *readPosition = read;
  // The capture cursor runs a fixed lead ahead and wraps with the ring: read 900 and lead 200 in a
  // ring of 1000 give 100. The sum is 64 bits wide so that it cannot overflow before the remainder
  // is taken.
  if (capturePosition)
    *capturePosition = static_cast<std::uint32_t>((std::uint64_t{read} + impl_->lead) % impl_->ring.Size());
  return DS_OK;
}

HRESULT TVirtualCaptureBuffer::Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1,
                                    std::uint32_t* audioBytes1, void** audioPtr2, std::uint32_t* audioBytes2,
                                    std::uint32_t flags) {
  if (const HRESULT hr = impl_->state->Check(TVirtualOp::Lock); hr != DS_OK) return hr;
  if (flags != 0) return DSERR_INVALIDPARAM;
  return impl_->ring.Lock(offset, bytes, audioPtr1, audioBytes1, audioPtr2, audioBytes2);
}

HRESULT TVirtualCaptureBuffer::GetStatus(std::uint32_t* status) {
  if (!status) return DSERR_INVALIDPARAM;
  // Goes by lost, not by the driver's disconnected flag: the buffer reports the loss only once its
  // capture has been halted, and still does after Reconnect.
  if (impl_->lost.load(std::memory_order_acquire)) {
    SetCaptureFailureCause(VirtualDisconnectCause);
    *status = DSCBSTATUS_LOST;
  } else {
    *status = impl_->capturing ? DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING : 0;
  }
  return DS_OK;
}

HRESULT TVirtualCaptureBuffer::GetCounters(TCaptureCounters* counters) {
  if (!counters) return DSERR_INVALIDPARAM;
  counters->CapturedBytes = impl_->ring.Written();
  counters->MissingFrames = impl_->missingFrames.load(std::memory_order_acquire);
  counters->Gaps = impl_->gaps.load(std::memory_order_acquire);
  return DS_OK;
}

HRESULT TVirtualCaptureBuffer::SetDeliveryInterval(std::uint32_t milliseconds) {
  if (milliseconds == 0 || milliseconds > MaxDeliveryInterval) return DSERR_INVALIDPARAM;
  // Only kept for DeliveryInterval to read back; the paced thread goes by the configured fragment
  // length. A refused value leaves the earlier hint in place.
  impl_->deliveryInterval.store(milliseconds, std::memory_order_relaxed);
  return DS_OK;
}

std::uint32_t TVirtualCaptureBuffer::DeliveryInterval() const {
  return impl_->deliveryInterval.load(std::memory_order_relaxed);
}

void TVirtualCaptureBuffer::ReportMissing(std::uint64_t frames) {
  // Each call is one gap, however many frames it covers: calls with 480 and 20 give 500 missing
  // frames in 2 gaps. The ring and the generator's position are left alone.
  impl_->missingFrames.fetch_add(frames, std::memory_order_release);
  impl_->gaps.fetch_add(1, std::memory_order_release);
}

HRESULT TVirtualCaptureBuffer::Unlock(void*, std::uint32_t, void*, std::uint32_t) {
  // The ring is unlocked even when a failure is forced, so the caller sees the error but no lock
  // stays behind.
  impl_->ring.Unlock();
  return impl_->state->Check(TVirtualOp::Unlock);
}

HRESULT TVirtualCaptureBuffer::Start(std::uint32_t flags) {
  if (const HRESULT hr = impl_->state->Check(TVirtualOp::Start); hr != DS_OK) return hr;
  if (flags != DSCBSTART_LOOPING) return DSERR_INVALIDPARAM;
  std::lock_guard control(impl_->controlMutex);
  // Both are tested because Reconnect clears only disconnected: a buffer that was lost stays lost,
  // and capture needs a new one.
  if (impl_->lost || impl_->state->disconnected) {
    SetCaptureFailureCause(VirtualDisconnectCause);
    return DSERR_NODRIVER;
  }
  // A start of a running buffer restarts it at offset 0 without a stop.
  impl_->JoinProducer();
  // Held to the end, so Advance and the new thread find the ring, the counters and the flags fully
  // set up.
  std::lock_guard lock(impl_->produceMutex);
  impl_->ring.Restart();
  impl_->missingFrames = 0;
  impl_->gaps = 0;
  impl_->capturing = true;
  // JoinProducer has just set it, even if there was no thread; left true, it would make the new
  // loop return at once.
  impl_->quit = false;
  if (impl_->state->config.Mode == TVirtualCaptureConfig::TMode::Paced)
    impl_->producer = std::thread([impl = impl_.get()] { impl->PacedLoop(); });
  return DS_OK;
}

HRESULT TVirtualCaptureBuffer::Stop() {
  // A forced failure returns before the halt, so capture goes on running.
  if (const HRESULT hr = impl_->state->Check(TVirtualOp::Stop); hr != DS_OK) return hr;
  std::lock_guard control(impl_->controlMutex);
  impl_->Halt();
  return DS_OK;
}

HRESULT TVirtualCaptureBuffer::SetNotificationPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) {
  if (const HRESULT hr = impl_->state->Check(TVirtualOp::SetNotificationPositions); hr != DS_OK) return hr;
  std::lock_guard lock(impl_->produceMutex);
  if (impl_->capturing) return DSERR_INVALIDCALL;
  return impl_->ring.SetPositions(count, positions);
}

std::uint32_t TVirtualCaptureBuffer::Size() const { return impl_->ring.Size(); }
WAVEFORMATEX TVirtualCaptureBuffer::Format() const { return impl_->format; }

std::vector<DSBPOSITIONNOTIFY> TVirtualCaptureBuffer::Positions() const {
  std::lock_guard lock(impl_->produceMutex);
  return impl_->ring.Positions();
}

bool TVirtualCaptureBuffer::Capturing() const { return impl_->capturing; }
std::uint64_t TVirtualCaptureBuffer::Produced() const { return impl_->produced.load(std::memory_order_acquire); }

std::uint32_t TVirtualCaptureBuffer::OutstandingReferences() const {
  std::lock_guard lock(impl_->state->mutex);
  const std::uint32_t refs = impl_->references;
  // The driver's own reference in lastBuffer is taken off, so a count of 2 on the last buffer is
  // reported as 1. The mutex keeps lastBuffer from changing between the two reads.
  return impl_->state->lastBuffer == this ? refs - 1 : refs;
}

void TVirtualCaptureBuffer::Advance(std::uint32_t bytes) {
  std::lock_guard lock(impl_->produceMutex);
  // Does nothing while halted. In paced mode it takes turns with the producer thread through
  // produceMutex.
  if (impl_->capturing) impl_->ProduceLocked(bytes);
}

void TVirtualCaptureBuffer::Write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint32_t size = impl_->ring.Size();
  // Wraps at the end: four bytes at offset 998 of a ring of 1000 land on 998, 999, 0 and 1. No
  // cursor moves and no event is set here.
  for (std::size_t i = 0; i < bytes.size(); ++i) impl_->ring.Data()[(offset + i) % size] = bytes[i];
}

void TVirtualCaptureBuffer::SetCursors(std::uint32_t capturePosition, std::uint32_t readPosition) {
  const std::uint32_t size = impl_->ring.Size();
  impl_->ring.SetReadCursor(readPosition);
  // The size is added before the subtraction so that the difference cannot go below zero: capture
  // 100 and read 900 in a ring of 1000 give a lead of 200. The lead then stays as the read cursor
  // moves on.
  impl_->lead = static_cast<std::uint32_t>((std::uint64_t{capturePosition % size} + size - readPosition % size) % size);
}

void TVirtualCaptureBuffer::Signal(std::size_t positionIndex) { impl_->ring.SignalPosition(positionIndex); }
void TVirtualCaptureBuffer::SignalStop() { impl_->ring.SignalStop(); }

// The device only makes buffers; it holds nothing a buffer needs.
class TVirtualCaptureDevice : public IDirectSoundCapture8 {
 public:
  explicit TVirtualCaptureDevice(std::shared_ptr<TVirtualCaptureState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->liveDevices;
  }

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return DS_OK;
  }
  std::uint32_t AddRef() override { return ++references_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** buffer,
                              IUnknown* outer) override {
    if (const HRESULT hr = state_->Check(TVirtualOp::CreateBuffer); hr != DS_OK) return hr;
    if (!buffer || outer || !desc || !desc->lpwfxFormat) return DSERR_INVALIDPARAM;
    *buffer = nullptr;
    if (state_->disconnected) {
      SetCaptureFailureCause(VirtualDisconnectCause);
      return DSERR_NODRIVER;
    }
    const WAVEFORMATEX& f = *desc->lpwfxFormat;
    if (!CaptureBufferDescValid(*desc)) return DSERR_INVALIDPARAM;
    auto* made = new TVirtualCaptureBuffer(
        std::make_unique<TVirtualCaptureBuffer::TImpl>(state_, f, desc->dwBufferBytes));
    TVirtualCaptureBuffer* old;
    {
      std::lock_guard lock(state_->mutex);
      old = state_->lastBuffer;
      // The new buffer starts with one reference, which goes to the caller; this second one
      // belongs to lastBuffer.
      made->AddRef();
      state_->lastBuffer = made;
    }
    // Outside the lock, because the last Release runs the buffer's destructor, which takes the
    // same mutex.
    if (old) old->Release();
    *buffer = made;
    return DS_OK;
  }

 private:
  ~TVirtualCaptureDevice() override {
    std::lock_guard lock(state_->mutex);
    --state_->liveDevices;
  }

  std::shared_ptr<TVirtualCaptureState> state_;
  std::atomic<std::uint32_t> references_{1};
};

TVirtualCaptureDriver::TVirtualCaptureDriver(TVirtualCaptureConfig config)
    : state_(std::make_shared<TVirtualCaptureState>(std::move(config))) {}

TVirtualCaptureDriver::~TVirtualCaptureDriver() {
  TVirtualCaptureBuffer* last;
  {
    std::lock_guard lock(state_->mutex);
    // Buffer and state would otherwise keep each other alive: lastBuffer holds the buffer and the
    // buffer holds the state. The Release waits until the mutex is free, as the destructor needs
    // it.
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
    // Noted before the disconnection is tested, so a refused attempt is remembered too. A null
    // device is kept as nullopt.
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
  // Replaces an earlier setting for this operation, including what was left of its count.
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
  // Set before the buffers are collected, so a Start that comes later is refused, and one already
  // past its test holds controlMutex until Halt below can stop it.
  state_->disconnected = true;
  // Halt every live buffer while holding a reference, so none goes away under our hands.
  std::vector<TVirtualCaptureBuffer*> live;
  {
    std::lock_guard lock(state_->mutex);
    for (auto* b : state_->liveBuffers) {
      // A buffer whose last reference is being released right now is about to halt anyway.
      std::uint32_t refs = b->impl_->references.load();
      // A plain increment could raise a count of zero and bring back a buffer that is being
      // deleted. A failed exchange reloads refs, so the loop ends with a reference taken or with
      // zero seen. The pointer itself stays valid here, as the destructor needs the mutex to leave
      // the list.
      while (refs > 0 && !b->impl_->references.compare_exchange_weak(refs, refs + 1)) {
      }
      if (refs > 0) live.push_back(b);
    }
  }
  for (auto* b : live) {
    {
      std::lock_guard control(b->impl_->controlMutex);
      b->impl_->Halt();
      b->impl_->lost.store(true, std::memory_order_release);
    }
    // After the control lock's scope, since this may be the last reference and the mutex is
    // destroyed with the buffer.
    b->Release();
  }
}

void TVirtualCaptureDriver::Reconnect() {
  // Cleared before the callbacks, so one that opens a device at once is not refused. A callback
  // must not make or destroy a watch, as watchMutex is held around the calls.
  state_->disconnected = false;
  std::lock_guard lock(state_->watchMutex);
  for (auto& watch : state_->watches) watch.second();
}

namespace {

class TVirtualDeviceWatch final : public ICaptureDeviceWatch {
 public:
  TVirtualDeviceWatch(std::shared_ptr<TVirtualCaptureState> state, TDeviceAvailable available) : state_(std::move(state)) {
    std::lock_guard lock(state_->watchMutex);
    state_->watches.emplace_back(this, std::move(available));
  }
  ~TVirtualDeviceWatch() override {
    // Once this lock is held no callback is running, and after the erase none starts, so the owner
    // may then destroy what the callback uses.
    std::lock_guard lock(state_->watchMutex);
    auto& w = state_->watches;
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& e) { return e.first == this; }), w.end());
  }

 private:
  std::shared_ptr<TVirtualCaptureState> state_;
};

}  // namespace

std::unique_ptr<ICaptureDeviceWatch> TVirtualCaptureDriver::WatchDefaultDevice(TDeviceAvailable available) {
  // The watch shares the state, so it may outlive the driver.
  return std::make_unique<TVirtualDeviceWatch>(state_, std::move(available));
}

TVirtualCaptureBuffer* TVirtualCaptureDriver::LastBuffer() const {
  std::lock_guard lock(state_->mutex);
  // Given without a reference: unless the caller takes its own, the pointer holds only until the
  // next buffer is made or the driver goes.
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
  // Includes the last buffer made for as long as the driver holds it, even if its user has
  // released it.
  return static_cast<int>(state_->liveBuffers.size());
}

}  // namespace hibarune
