// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/pulse/PulseCapture.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/driver/CaptureDevice.h"
#include "capture/driver/CaptureRing.h"
#include "capture/driver/DefaultCaptureDriver.h"
#include "capture/driver/DeliveryPace.h"
#include "capture/driver/RingCaptureBuffer.h"
#include "capture/driver/pulse/PulseContext.h"
#include "capture/driver/pulse/PulseDeviceWatch.h"
#include "capture/driver/pulse/PulseFunctions.h"
#include "platform/Log.h"
#include "platform/ThreadRules.h"

namespace hibarune {

std::shared_ptr<ICaptureDriver> MakeDefaultCaptureDriver() { return std::make_shared<TPulseCaptureDriver>(); }

namespace {

class TPulseBuffer;

constexpr const char* NoDefaultSource = "the server has no default source";
constexpr const char* RemovedSource = "the source was removed";
// How long the server gathers sound before it hands a fragment over, unless told otherwise (ms). Every
// wake-up of the driver thread costs far more than the copy it makes, and the notification positions
// lie 400 ms apart, so smaller ones only burn CPU; the window asks for 24 ms deliveries while its
// meters are awake, and longer ones while they rest or are out of sight.
constexpr std::uint32_t DefaultDelivery = 30;
// How long after a Stop the sound queued meanwhile still joins the next Start's without a seam (ns).
constexpr std::int64_t HeldAfterStop = 500'000'000;

// The source a server offers while it has no device of its own: the monitor of the null sink that
// PulseAudio's module-always-sink and WirePlumber make when no real sink exists, and remove once one
// appears.
bool IsPlaceholderSource(const char* name) { return name != nullptr && std::strcmp(name, "auto_null.monitor") == 0; }

std::int64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// One connection to the server with its driver thread, shared by the device and every buffer made on
// it, so a buffer keeps working after the device reference is gone.
class TPulseConnection {
 public:
  explicit TPulseConnection(const TPulseFunctions& lib) : lib_(lib) {}
  TPulseConnection(const TPulseConnection&) = delete;
  TPulseConnection& operator=(const TPulseConnection&) = delete;

  ~TPulseConnection() {
    if (context_) {
      {
        TMainloopLock lock(lib_, loop_);
        DropContext(lib_, context_);
      }
    }
    if (loop_) {
      lib_.pa_threaded_mainloop_stop(loop_);
      lib_.pa_threaded_mainloop_free(loop_);
    }
  }

  // Connects and checks that the server has a default source; false when it cannot be had, with the
  // reason in Cause().
  bool Connect() {
    loop_ = lib_.pa_threaded_mainloop_new();
    if (!loop_) return Refuse("cannot make a main loop");
    lib_.pa_threaded_mainloop_set_name(loop_, "hibarune-pulse");
    context_ = NewContext(lib_, loop_);
    if (!context_) return Refuse("cannot make a context");
    lib_.pa_context_set_state_callback(context_, &TPulseConnection::ContextState, this);
    if (lib_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Refuse(lib_.pa_strerror(lib_.pa_context_errno(context_)));
    TMainloopLock lock(lib_, loop_);
    if (lib_.pa_threaded_mainloop_start(loop_) < 0) return Refuse("cannot start the main loop thread");
    // A server that takes the connection and never answers would hold the caller for good.
    struct TDeadline {
      TPulseConnection* self;
      bool passed = false;
    } deadline{this};
    const timeval at = SecondsFromNow(AnswerDeadline);
    pa_mainloop_api* api = lib_.pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = api->time_new(
        api, &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* d = static_cast<TDeadline*>(data);
          d->passed = true;
          d->self->lib_.pa_threaded_mainloop_signal(d->self->loop_, 0);
        },
        &deadline);
    for (;;) {
      const pa_context_state_t state = lib_.pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state) || deadline.passed) {
        if (timer) api->time_free(timer);
        if (deadline.passed) return Refuse("the server does not answer");
        return Refuse(lib_.pa_strerror(lib_.pa_context_errno(context_)));
      }
      lib_.pa_threaded_mainloop_wait(loop_);
    }
    if (timer) api->time_free(timer);
    // Sources that go away: a stream the server moves off a removed source has lost its device.
    lib_.pa_context_set_subscribe_callback(context_, &TPulseConnection::SourceEvent, this);
    if (pa_operation* op = lib_.pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
      lib_.pa_operation_unref(op);
    return HasDefaultSource() || Refuse(Lost() ? lib_.pa_strerror(lib_.pa_context_errno(context_)) : NoDefaultSource);
  }

  // Why Connect failed.
  const std::string& Cause() const { return cause_; }

  const TPulseFunctions& Library() const { return lib_; }
  pa_threaded_mainloop* Loop() const { return loop_; }
  pa_context* Context() const { return context_; }
  bool Lost() const { return lost_.load(std::memory_order_acquire); }
  // The server is PipeWire's Pulse server; known once connected.
  bool PipeWire() const { return pipeWire_; }
  int ThreadId() const { return threadId_.load(std::memory_order_relaxed); }

  // Under the main loop lock.
  void Register(TPulseBuffer* buffer) { buffers_.push_back(buffer); }
  void Unregister(TPulseBuffer* buffer) {
    buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), buffer), buffers_.end());
  }

 private:
  bool HasDefaultSource() {
    std::optional<TDefaultSource> answer;
    TDefaultSourceQuery query(lib_, [&](const TDefaultSource& source) {
      answer = source;
      lib_.pa_threaded_mainloop_signal(loop_, 0);
    });
    if (!query.Ask(context_)) return false;
    // A lost connection cancels the question unanswered.
    while (!answer && !Lost()) lib_.pa_threaded_mainloop_wait(loop_);
    if (!answer) return false;
    pipeWire_ = answer->PipeWire;
    return answer->Exists && !Lost();
  }

  static void ContextState(pa_context* context, void* data);
  static void SourceEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data);

  bool Refuse(const char* cause) {
    cause_ = cause ? cause : "";
    return false;
  }

  const TPulseFunctions& lib_;
  std::string cause_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> lost_{false};
  bool pipeWire_ = false;  // set by Connect, before any buffer exists
  std::atomic<int> threadId_{0};
  std::vector<TPulseBuffer*> buffers_;  // under the main loop lock
};

// A record stream and its ring. The ring, the positions and `running` change only under the main loop
// lock (the producer lock of TRingCaptureBuffer); the cursors and the ring's bytes are read without it
// (see CaptureRing.h).
class TPulseBuffer final : public TRingCaptureBuffer {
 public:
  TPulseBuffer(std::shared_ptr<TPulseConnection> connection, const WAVEFORMATEX& format, std::uint32_t bytes)
      : TRingCaptureBuffer(format, bytes),
        connection_(std::move(connection)),
        lib_(connection_->Library()),
        pace_(format.nSamplesPerSec) {}

  // Connects the record stream, corked. Main loop lock held.
  bool Connect() {
    pa_sample_spec& sampleSpec = sampleSpec_;
    const WAVEFORMATEX& format = Format();
    switch (format.wBitsPerSample) {
      case 8: sampleSpec.format = PA_SAMPLE_U8; break;
      case 16: sampleSpec.format = PA_SAMPLE_S16LE; break;
      case 24: sampleSpec.format = PA_SAMPLE_S24LE; break;
      case 32: sampleSpec.format = PA_SAMPLE_S32LE; break;
      default: return false;
    }
    sampleSpec.rate = format.nSamplesPerSec;
    sampleSpec.channels = static_cast<std::uint8_t>(format.nChannels);
    if (!lib_.pa_sample_spec_valid(&sampleSpec)) return false;
    pa_channel_map map;
    if (!lib_.pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT)) return false;
    pa_proplist* properties = IdentityProperties(lib_, true);
    if (!properties) return false;
    stream_ =
        lib_.pa_stream_new_with_proplist(connection_->Context(), "Hibarune capture", &sampleSpec, &map, properties);
    lib_.pa_proplist_free(properties);
    if (!stream_) return false;
    connection_->Register(this);
    lib_.pa_stream_set_state_callback(stream_, &TPulseBuffer::StreamState, this);
    lib_.pa_stream_set_read_callback(stream_, &TPulseBuffer::Readable, this);
    lib_.pa_stream_set_moved_callback(stream_, &TPulseBuffer::Moved, this);
    lib_.pa_stream_set_suspended_callback(stream_, &TPulseBuffer::Suspended, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(lib_.pa_usec_to_bytes(DefaultDelivery * PA_USEC_PER_MSEC, &sampleSpec));
    if (lib_.pa_stream_connect_record(
            stream_, nullptr, &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY)) < 0)
      return false;
    for (;;) {
      const pa_stream_state_t state = lib_.pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) {
        sourceIndex_ = lib_.pa_stream_get_device_index(stream_);
        onPlaceholder_ = IsPlaceholderSource(lib_.pa_stream_get_device_name(stream_));
        return true;
      }
      if (!PA_STREAM_IS_GOOD(state) || connection_->Lost()) return false;
      lib_.pa_threaded_mainloop_wait(connection_->Loop());
    }
  }

  // Why Connect failed, as the server said. Main loop lock held.
  const char* ConnectFailure() const { return lib_.pa_strerror(lib_.pa_context_errno(connection_->Context())); }

  // A new fragment size, asked of the server without waiting for its answer. PipeWire's Pulse server
  // (0.3.65) now and then loses or repeats a stretch of sound when a running stream's fragment size
  // changes, so there the hint is left aside: sound comes before the CPU.
  HRESULT ApplyDeliveryInterval(std::uint32_t milliseconds) override {
    TMainloopLock lock(lib_, connection_->Loop());
    if (Lost()) return DSERR_NODRIVER;
    if (milliseconds == deliveryInterval_ || connection_->PipeWire()) return DS_OK;
    const pa_buffer_attr* now = lib_.pa_stream_get_buffer_attr(stream_);
    if (!now) return DSERR_GENERIC;
    pa_buffer_attr attr = *now;
    attr.fragsize = static_cast<std::uint32_t>(lib_.pa_usec_to_bytes(milliseconds * PA_USEC_PER_MSEC, &sampleSpec_));
    pa_operation* op = lib_.pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr);
    if (!op) return DSERR_GENERIC;
    lib_.pa_operation_unref(op);
    deliveryInterval_ = milliseconds;
    return DS_OK;
  }

  HRESULT StartCapture() override {
    TMainloopLock lock(lib_, connection_->Loop());
    if (Lost()) return LostResult(LossCause());
    // A Start right after a Stop (a recording begins with both) takes up the sound where the Stop
    // left it: the fragments that arrived in between are still queued in the library and go first
    // into the restarted ring, so not one is lost at the seam. After a longer halt they are stale.
    if (MonotonicNanoseconds() - stoppedAt_ > HeldAfterStop) Discard();
    Ring().Restart();
    ResetCounters();
    inHole_ = false;
    pace_.Reset();
    suspendedSince_.store(!corked_ && lib_.pa_stream_is_suspended(stream_) == 1 ? MonotonicNanoseconds() : 0,
                          std::memory_order_release);
    if (corked_) {
      pa_operation* op = lib_.pa_stream_cork(stream_, 0, nullptr, nullptr);
      if (!op) {
        SetCaptureFailureCause(ConnectFailure());
        return DSERR_GENERIC;
      }
      lib_.pa_operation_unref(op);
      corked_ = false;
    }
    running_ = true;
    Readable(stream_, 0, this);
    return DS_OK;
  }

  // The stream keeps running (see the header for why it is never corked again).
  void StopCapture() override {
    TMainloopLock lock(lib_, connection_->Loop());
    if (!running_) return;
    EndSuspension();
    EndAbsence();
    stoppedAt_ = MonotonicNanoseconds();
    running_ = false;
    Ring().SignalStop();
  }

  std::int64_t SignalTime(std::size_t index) const { return Ring().SignalTime(index); }
  int ThreadId() const { return connection_->ThreadId(); }

  // The server or the source went away (driver thread, lock held): capture halts with one stop
  // event, and only then is the loss made known, so that whoever sees it finds the stop already set.
  // cause: a static text (pa_strerror's are).
  void Halt(const char* cause) {
    if (MarkedLost()) return;
    if (running_) {
      EndSuspension();
      running_ = false;
      Ring().SignalStop();
    }
    MarkLost(cause);
  }

 private:
  ~TPulseBuffer() override {
    TMainloopLock lock(lib_, connection_->Loop());
    connection_->Unregister(this);
    if (stream_) {
      // The disconnect only sends the request: until the server's answer comes, the library still
      // hands the stream's events to every callback that is set, and this buffer is gone by then.
      lib_.pa_stream_set_read_callback(stream_, nullptr, nullptr);
      lib_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
      lib_.pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      lib_.pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
      lib_.pa_stream_disconnect(stream_);
      lib_.pa_stream_unref(stream_);
    }
  }

  bool Capturing() const override { return running_.load(std::memory_order_relaxed); }
  // The server hands over whole fragments only: what has arrived is complete, so both cursors agree.
  std::uint32_t CaptureLead() const override { return 0; }
  void LockProducer() override {
    CheckRule([&] { return lib_.pa_threaded_mainloop_in_thread(connection_->Loop()) != 0; }, "LockProducer",
              LockedOnLoopThread);
    lib_.pa_threaded_mainloop_lock(connection_->Loop());
  }
  void UnlockProducer() override { lib_.pa_threaded_mainloop_unlock(connection_->Loop()); }
  std::uint32_t LossFlags() const override {
    return replaced_.load(std::memory_order_acquire) ? DSCBSTATUS_REPLACED : 0;
  }

  // A suspension still going on counts up to now.
  void CountOngoingGap(TCaptureCounters& counters) const override {
    if (const std::int64_t since = suspendedSince_.load(std::memory_order_acquire); since != 0) {
      counters.MissingFrames += FramesSince(since);
      ++counters.Gaps;
    }
  }

  bool Lost() const { return MarkedLost() || connection_->Lost(); }
  void SignalLoop() { lib_.pa_threaded_mainloop_signal(connection_->Loop(), 0); }

  // Drops every fragment the library holds. Lock held.
  void Discard() {
    const void* data;
    std::size_t bytes;
    while (lib_.pa_stream_readable_size(stream_) > 0 && lib_.pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0)
      lib_.pa_stream_drop(stream_);
  }

  std::uint64_t FramesSince(std::int64_t since) const {
    const std::int64_t elapsed = MonotonicNanoseconds() - since;
    return elapsed > 0 ? static_cast<std::uint64_t>(FramesInNanoseconds(elapsed, Format().nSamplesPerSec)) : 0;
  }

  // A suspension that was going on while capture ran ends here: its time is sound the source never
  // delivered. Lock held.
  void EndSuspension() {
    const std::int64_t since = suspendedSince_.exchange(0, std::memory_order_acq_rel);
    if (since != 0) CountMissing(FramesSince(since));
  }

  // After the fragments of one wake-up (driver thread, lock held): sound the source never delivered
  // (DeliveryPace.h). A suspension is counted by itself.
  void CheckPace(std::uint64_t frames) {
    const std::int64_t now = MonotonicNanoseconds();
    if (!running_ || suspendedSince_.load(std::memory_order_relaxed) != 0) return;
    const std::uint64_t missing = pace_.Delivered(now, frames);
    if (missing == 0) return;
    LogInfo(TLogCategory::Capture,
            "the source delivered nothing for " + std::to_string(missing * 1000 / Format().nSamplesPerSec) + " ms");
    CountMissing(missing);
  }

  // At a stop: a source that is still delivering nothing, or has not caught up since it came back, has
  // left out the time since. Lock held.
  void EndAbsence() {
    if (suspendedSince_.load(std::memory_order_relaxed) != 0) return;
    if (const std::uint64_t missing = pace_.Stop(MonotonicNanoseconds()); missing != 0) CountMissing(missing);
  }

  // Driver thread: moves every fragment that arrived into the ring. No allocation, no waiting.
  static void Readable(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<TPulseBuffer*>(data);
    const void* fragment;
    std::size_t bytes;
    const TPulseFunctions& lib = self->lib_;
    const WAVEFORMATEX& format = self->Format();
    std::uint64_t frames = 0;
    // While halted the fragments stay queued in the library (Start takes or drops them).
    while (self->running_ && lib.pa_stream_readable_size(stream) > 0) {
      if (lib.pa_stream_peek(stream, &fragment, &bytes) < 0 || bytes == 0) break;
      frames += bytes / format.nBlockAlign;
      {
        // A hole is sound the server did not have: counted once per stretch, and kept in the ring as
        // silence so that what follows stays in its place in time.
        if (!fragment) self->CountMissing(bytes / format.nBlockAlign, self->inHole_ ? 0 : 1);
        self->inHole_ = fragment == nullptr;
        self->Ring().Produce(static_cast<std::uint32_t>(bytes), [&](std::span<std::uint8_t> piece) {
          if (fragment) {
            std::memcpy(piece.data(), fragment, piece.size());
            fragment = static_cast<const std::uint8_t*>(fragment) + piece.size();
          } else {
            std::memset(piece.data(), format.wBitsPerSample == 8 ? 0x80 : 0, piece.size());
          }
        });
      }
      lib.pa_stream_drop(stream);
    }
    if (frames > 0) self->CheckPace(frames);
  }

  static void StreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<TPulseBuffer*>(data);
    const pa_stream_state_t state = self->lib_.pa_stream_get_state(stream);
    // A source that goes (its device unplugged, its module unloaded) kills the stream: "Entity killed".
    if (state == PA_STREAM_FAILED) self->Halt(self->ConnectFailure());
    if (state == PA_STREAM_TERMINATED) self->Halt("the stream was terminated");
    self->SignalLoop();
  }

  // The server moved the stream to another source. When the default source changes, the sound goes
  // on from the new one without a break in the ring, and capture simply follows. When the source was
  // removed (a device unplugged) and the server rescued the stream onto another, the device the user
  // chose is gone: that is a loss, as on a server that kills such streams, and the recording ends.
  static void Moved(pa_stream* stream, void* data) {
    auto* self = static_cast<TPulseBuffer*>(data);
    const std::uint32_t old = self->sourceIndex_;
    self->sourceIndex_ = self->lib_.pa_stream_get_device_index(stream);
    LogDebug(TLogCategory::Capture,
             "moved from source " + std::to_string(old) + " to " + std::to_string(self->sourceIndex_));
    const bool fromPlaceholder = self->onPlaceholder_;
    const char* name = self->lib_.pa_stream_get_device_name(stream);
    self->onPlaceholder_ = IsPlaceholderSource(name);
    // Off the placeholder the server offers while it has no device: that is the device the user was
    // waiting for arriving, and the sound simply goes on from it.
    if (old != PA_INVALID_INDEX && old == self->removedSource_ && !fromPlaceholder) {
      self->replaced_.store(true, std::memory_order_release);
      self->Halt(RemovedSource);
      return;
    }
    self->movedFrom_ = fromPlaceholder ? PA_INVALID_INDEX : old;
    self->movedAt_ = MonotonicNanoseconds();
    self->pace_.Reset();  // the new source keeps time by its own clock
    LogInfo(TLogCategory::Capture, std::string("capture moved to the source ") + (name ? name : "(unknown)"));
  }

 public:
  // A source of the server went away (driver thread, lock held). The server announces the removal and
  // the stream's move in either order; a move that came just before is taken as the rescue.
  void SourceRemoved(std::uint32_t index) {
    LogDebug(TLogCategory::Capture, "source " + std::to_string(index) + " removed; recording from " +
                                        std::to_string(sourceIndex_) + ", moved off " + std::to_string(movedFrom_));
    if (index == sourceIndex_) {
      if (!onPlaceholder_) removedSource_ = index;
    } else if (index == movedFrom_ && MonotonicNanoseconds() - movedAt_ < 2'000'000'000) {
      replaced_.store(true, std::memory_order_release);
      Halt(RemovedSource);
    }
  }

 private:
  // A suspended source delivers nothing; while capture runs, the time it stays so is missing sound.
  static void Suspended(pa_stream* stream, void* data) {
    auto* self = static_cast<TPulseBuffer*>(data);
    const bool suspended = self->lib_.pa_stream_is_suspended(stream) == 1;
    if (suspended && self->running_) {
      std::int64_t expected = 0;
      self->suspendedSince_.compare_exchange_strong(expected, MonotonicNanoseconds(), std::memory_order_acq_rel);
    } else if (!suspended) {
      self->EndSuspension();
    }
    // The suspension is counted by itself; the pace starts again from the sound that follows it.
    self->pace_.Reset();
  }

  std::shared_ptr<TPulseConnection> connection_;
  const TPulseFunctions& lib_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec sampleSpec_{};  // set by Connect
  // Changed under the main loop lock; read without it only by GetStatus.
  std::atomic<bool> running_{false};
  bool corked_ = true;                                // until the first Start; under the main loop lock
  std::uint32_t deliveryInterval_ = DefaultDelivery;  // ms; under the main loop lock
  bool inHole_ = false;                               // the last fragment was a hole; driver thread
  std::int64_t stoppedAt_ = 0;                        // when the last Stop came (ns); under the main loop lock
  std::atomic<bool> replaced_{false};                 // set before the loss
  // A suspension going on while capture runs: since when (ns), or 0.
  std::atomic<std::int64_t> suspendedSince_{0};
  // The pace of delivery against the clock while capture runs; under the main loop lock.
  TDeliveryPace pace_;
  // The source the stream records from, the one it was last moved off and when, and a source removed
  // while the stream was on it; driver thread.
  std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
  std::uint32_t movedFrom_ = PA_INVALID_INDEX;
  std::int64_t movedAt_ = 0;
  std::uint32_t removedSource_ = PA_INVALID_INDEX;
  // The stream records from the server's placeholder source; driver thread.
  bool onPlaceholder_ = false;
};

void TPulseConnection::SourceEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
  auto* self = static_cast<TPulseConnection*>(data);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
      (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
    return;
  for (TPulseBuffer* buffer : self->buffers_) buffer->SourceRemoved(index);
}

void TPulseConnection::ContextState(pa_context* context, void* data) {
  auto* self = static_cast<TPulseConnection*>(data);
  self->threadId_.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_relaxed);
  const pa_context_state_t state = self->lib_.pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    const char* cause = self->lib_.pa_strerror(self->lib_.pa_context_errno(context));
    for (TPulseBuffer* buffer : self->buffers_) buffer->Halt(cause);
    self->lost_.store(true, std::memory_order_release);
  }
  self->lib_.pa_threaded_mainloop_signal(self->loop_, 0);
}

class TPulseDevice final : public TCaptureDevice {
 public:
  explicit TPulseDevice(std::shared_ptr<TPulseConnection> connection) : connection_(std::move(connection)) {}

 private:
  ~TPulseDevice() override = default;

  const char* GoneCause() const override {
    return connection_->Lost() ? connection_->Library().pa_strerror(PA_ERR_CONNECTIONTERMINATED) : nullptr;
  }

  HRESULT MakeBuffer(const DSCBUFFERDESC& desc, IDirectSoundCaptureBuffer** buffer) override {
    auto* made = new TPulseBuffer(connection_, *desc.lpwfxFormat, desc.dwBufferBytes);
    bool connected;
    {
      TMainloopLock lock(connection_->Library(), connection_->Loop());
      connected = made->Connect();
      if (!connected) SetCaptureFailureCause(made->ConnectFailure());
    }
    if (!connected) {
      made->Release();
      return DSERR_GENERIC;
    }
    *buffer = made;
    return DS_OK;
  }

  std::shared_ptr<TPulseConnection> connection_;
};

}  // namespace

HRESULT TPulseCaptureDriver::CreateDevice(const GUID* device, IDirectSoundCapture8** out) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (device) return DSERR_NODRIVER;
  // The library is loaded by the first device, not at program start: the codec binding loads its
  // libraries first, and a machine without libpulse simply has no capture device.
  const TPulseFunctions* lib = LoadPulseFunctions();
  if (!lib) {
    SetCaptureFailureCause(PulseLoadFailure());
    return DSERR_NODRIVER;
  }
  auto connection = std::make_shared<TPulseConnection>(*lib);
  if (!connection->Connect()) {
    SetCaptureFailureCause(connection->Cause());
    return DSERR_NODRIVER;
  }
  *out = new TPulseDevice(std::move(connection));
  return DS_OK;
}

std::unique_ptr<ICaptureDeviceWatch> TPulseCaptureDriver::WatchDefaultDevice(TDeviceAvailable available) {
  const TPulseFunctions* lib = LoadPulseFunctions();
  if (!lib) return nullptr;
  return MakePulseDeviceWatch(*lib, std::move(available));
}

std::int64_t PulseNotificationTime(IDirectSoundCaptureBuffer* buffer, std::size_t index) {
  auto* pulse = dynamic_cast<TPulseBuffer*>(buffer);
  return pulse ? pulse->SignalTime(index) : 0;
}

int PulseDriverThreadId(IDirectSoundCaptureBuffer* buffer) {
  auto* pulse = dynamic_cast<TPulseBuffer*>(buffer);
  return pulse ? pulse->ThreadId() : 0;
}

}  // namespace hibarune
