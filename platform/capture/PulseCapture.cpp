#include "platform/capture/PulseCapture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureRing.h"
#include "platform/capture/DefaultCaptureDriver.h"
#include "platform/capture/PulseFunctions.h"

namespace hibarune {

std::shared_ptr<ICaptureDriver> MakeDefaultCaptureDriver() { return std::make_shared<TPulseCaptureDriver>(); }

namespace {

class TPulseBuffer;

// Holds the main loop lock for a scope. Never taken on the driver thread itself: its callbacks run
// with the lock already held.
class TMainloopLock {
 public:
  TMainloopLock(const TPulseFunctions& lib, pa_threaded_mainloop* loop) : lib_(lib), loop_(loop) {
    lib_.pa_threaded_mainloop_lock(loop_);
  }
  ~TMainloopLock() { lib_.pa_threaded_mainloop_unlock(loop_); }
  TMainloopLock(const TMainloopLock&) = delete;
  TMainloopLock& operator=(const TMainloopLock&) = delete;

 private:
  const TPulseFunctions& lib_;
  pa_threaded_mainloop* loop_;
};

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
        lib_.pa_context_set_state_callback(context_, nullptr, nullptr);
        lib_.pa_context_disconnect(context_);
        lib_.pa_context_unref(context_);
      }
    }
    if (loop_) {
      lib_.pa_threaded_mainloop_stop(loop_);
      lib_.pa_threaded_mainloop_free(loop_);
    }
  }

  // Connects and checks that the server has a default source; false when it cannot be had.
  bool Connect() {
    loop_ = lib_.pa_threaded_mainloop_new();
    if (!loop_) return false;
    lib_.pa_threaded_mainloop_set_name(loop_, "hibarune-pulse");
    context_ = lib_.pa_context_new(lib_.pa_threaded_mainloop_get_api(loop_), "Hibarune");
    if (!context_) return false;
    lib_.pa_context_set_state_callback(context_, &TPulseConnection::ContextState, this);
    if (lib_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    TMainloopLock lock(lib_, loop_);
    if (lib_.pa_threaded_mainloop_start(loop_) < 0) return false;
    for (;;) {
      const pa_context_state_t state = lib_.pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      lib_.pa_threaded_mainloop_wait(loop_);
    }
    return HasDefaultSource();
  }

  const TPulseFunctions& Library() const { return lib_; }
  pa_threaded_mainloop* Loop() const { return loop_; }
  pa_context* Context() const { return context_; }
  bool Lost() const { return lost_.load(std::memory_order_acquire); }
  int ThreadId() const { return threadId_.load(std::memory_order_relaxed); }

  // Waits, with the main loop lock held, until the operation has ended or the server is gone.
  void Await(pa_operation* op) {
    if (!op) return;
    while (lib_.pa_operation_get_state(op) == PA_OPERATION_RUNNING && !Lost()) lib_.pa_threaded_mainloop_wait(loop_);
    lib_.pa_operation_unref(op);
  }

  // Under the main loop lock.
  void Register(TPulseBuffer* buffer) { buffers_.push_back(buffer); }
  void Unregister(TPulseBuffer* buffer) { buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), buffer), buffers_.end()); }

 private:
  bool HasDefaultSource() {
    struct TQuery {
      TPulseConnection* self;
      std::string name;
      bool found = false;
    } query{this, {}};
    Await(lib_.pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<TQuery*>(data);
          if (info && info->default_source_name) q->name = info->default_source_name;
          q->self->lib_.pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &query));
    if (query.name.empty()) return false;
    Await(lib_.pa_context_get_source_info_by_name(
        context_, query.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* q = static_cast<TQuery*>(data);
          if (info && eol == 0) q->found = true;
          q->self->lib_.pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &query));
    return query.found && !Lost();
  }

  static void ContextState(pa_context* context, void* data);

  const TPulseFunctions& lib_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> lost_{false};
  std::atomic<int> threadId_{0};
  std::vector<TPulseBuffer*> buffers_;  // under the main loop lock
};

// A record stream and its ring. The ring, the positions and `running` change only under the main loop
// lock; the cursors and the ring's bytes are read without it (see CaptureRing.h).
class TPulseBuffer final : public IDirectSoundCaptureBuffer, public IDirectSoundNotify {
 public:
  TPulseBuffer(std::shared_ptr<TPulseConnection> connection, const WAVEFORMATEX& format, std::uint32_t bytes)
      : connection_(std::move(connection)), lib_(connection_->Library()), format_(format), ring_(bytes) {}

  // Connects the record stream, corked. Main loop lock held.
  bool Connect() {
    pa_sample_spec sampleSpec{};
    switch (format_.wBitsPerSample) {
      case 8: sampleSpec.format = PA_SAMPLE_U8; break;
      case 16: sampleSpec.format = PA_SAMPLE_S16LE; break;
      case 24: sampleSpec.format = PA_SAMPLE_S24LE; break;
      case 32: sampleSpec.format = PA_SAMPLE_S32LE; break;
      default: return false;
    }
    sampleSpec.rate = format_.nSamplesPerSec;
    sampleSpec.channels = static_cast<std::uint8_t>(format_.nChannels);
    if (!lib_.pa_sample_spec_valid(&sampleSpec)) return false;
    pa_channel_map map;
    if (!lib_.pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT)) return false;
    stream_ = lib_.pa_stream_new(connection_->Context(), "Hibarune capture", &sampleSpec, &map);
    if (!stream_) return false;
    connection_->Register(this);
    lib_.pa_stream_set_state_callback(stream_, &TPulseBuffer::StreamState, this);
    lib_.pa_stream_set_read_callback(stream_, &TPulseBuffer::Readable, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // 30 ms fragments: every wake-up of the driver thread costs far more than the copy it makes, and
    // the notification positions lie 400 ms apart; what sets the size is the window's 32 ms meter
    // tick, which should find at least one new fragment each time. Smaller ones only burn CPU.
    attr.fragsize = static_cast<std::uint32_t>(lib_.pa_usec_to_bytes(30 * PA_USEC_PER_MSEC, &sampleSpec));
    if (lib_.pa_stream_connect_record(stream_, nullptr, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY)) < 0)
      return false;
    for (;;) {
      const pa_stream_state_t state = lib_.pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(state) || connection_->Lost()) return false;
      lib_.pa_threaded_mainloop_wait(connection_->Loop());
    }
  }

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (iid == IID_IDirectSoundNotify)
      *out = static_cast<IDirectSoundNotify*>(this);
    else if (iid == IID_IDirectSoundCaptureBuffer || iid == IID_IUnknown)
      *out = static_cast<IDirectSoundCaptureBuffer*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return DS_OK;
  }
  std::uint32_t AddRef() override { return ++references_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetCurrentPosition(std::uint32_t* capturePosition, std::uint32_t* readPosition) override {
    if (Lost()) return DSERR_NODRIVER;
    // The server hands over whole fragments only: what has arrived is complete, so both cursors agree.
    const std::uint32_t read = ring_.ReadCursor();
    if (capturePosition) *capturePosition = read;
    if (readPosition) *readPosition = read;
    return DS_OK;
  }

  HRESULT Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1, std::uint32_t* audioBytes1,
               void** audioPtr2, std::uint32_t* audioBytes2, std::uint32_t flags) override {
    if (Lost()) return DSERR_NODRIVER;
    if (flags != 0) return DSERR_INVALIDPARAM;
    return ring_.Lock(offset, bytes, audioPtr1, audioBytes1, audioPtr2, audioBytes2);
  }

  HRESULT Unlock(void*, std::uint32_t, void*, std::uint32_t) override {
    ring_.Unlock();
    return DS_OK;
  }

  HRESULT Start(std::uint32_t flags) override {
    if (flags != DSCBSTART_LOOPING) return DSERR_INVALIDPARAM;
    TMainloopLock lock(lib_, connection_->Loop());
    if (Lost()) return DSERR_NODRIVER;
    // Whatever arrived while halted is older than this start.
    Discard();
    ring_.Restart();
    if (corked_) {
      pa_operation* op = lib_.pa_stream_cork(stream_, 0, nullptr, nullptr);
      if (!op) return DSERR_GENERIC;
      lib_.pa_operation_unref(op);
      corked_ = false;
    }
    running_ = true;
    return DS_OK;
  }

  // Only the first Start uncorks the stream; Stop leaves it running and drops what comes. A corked
  // stream would still deliver sound the server had queued before the cork, after the next Start,
  // at offset 0; a stream that never stops delivers, after a Start, only sound that goes on without
  // a gap. Stop so takes effect at once, without a round trip to the server.
  HRESULT Stop() override {
    TMainloopLock lock(lib_, connection_->Loop());
    if (!running_) return DS_OK;
    running_ = false;
    ring_.SignalStop();
    return DS_OK;
  }

  HRESULT SetNotificationPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) override {
    TMainloopLock lock(lib_, connection_->Loop());
    if (running_) return DSERR_INVALIDCALL;
    return ring_.SetPositions(count, positions);
  }

  std::int64_t SignalTime(std::size_t index) const { return ring_.SignalTime(index); }
  int ThreadId() const { return connection_->ThreadId(); }

  // The server went away (driver thread, lock held): capture halts with one stop event.
  void Halt() {
    streamLost_.store(true, std::memory_order_release);
    if (running_) {
      running_ = false;
      ring_.SignalStop();
    }
  }

 private:
  ~TPulseBuffer() override {
    TMainloopLock lock(lib_, connection_->Loop());
    connection_->Unregister(this);
    if (stream_) {
      lib_.pa_stream_set_read_callback(stream_, nullptr, nullptr);
      lib_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
      lib_.pa_stream_disconnect(stream_);
      lib_.pa_stream_unref(stream_);
    }
  }

  bool Lost() const { return streamLost_.load(std::memory_order_acquire) || connection_->Lost(); }
  void SignalLoop() { lib_.pa_threaded_mainloop_signal(connection_->Loop(), 0); }

  // Drops every fragment the library holds. Lock held.
  void Discard() {
    const void* data;
    std::size_t bytes;
    while (lib_.pa_stream_readable_size(stream_) > 0 && lib_.pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0)
      lib_.pa_stream_drop(stream_);
  }

  // Driver thread: moves every fragment that arrived into the ring. No allocation, no waiting.
  static void Readable(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<TPulseBuffer*>(data);
    const void* fragment;
    std::size_t bytes;
    const TPulseFunctions& lib = self->lib_;
    while (lib.pa_stream_readable_size(stream) > 0) {
      if (lib.pa_stream_peek(stream, &fragment, &bytes) < 0 || bytes == 0) break;
      if (self->running_) {
        // A hole in the stream (no data for it) is silence.
        self->ring_.Produce(static_cast<std::uint32_t>(bytes), [&](std::span<std::uint8_t> piece) {
          if (fragment) {
            std::memcpy(piece.data(), fragment, piece.size());
            fragment = static_cast<const std::uint8_t*>(fragment) + piece.size();
          } else {
            std::memset(piece.data(), self->format_.wBitsPerSample == 8 ? 0x80 : 0, piece.size());
          }
        });
      }
      lib.pa_stream_drop(stream);
    }
  }

  static void StreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<TPulseBuffer*>(data);
    const pa_stream_state_t state = self->lib_.pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->Halt();
    self->SignalLoop();
  }

  std::shared_ptr<TPulseConnection> connection_;
  const TPulseFunctions& lib_;
  WAVEFORMATEX format_;
  TCaptureRing ring_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;  // under the main loop lock
  bool corked_ = true;    // until the first Start; under the main loop lock
  std::atomic<bool> streamLost_{false};
  std::atomic<std::uint32_t> references_{1};
};

void TPulseConnection::ContextState(pa_context* context, void* data) {
  auto* self = static_cast<TPulseConnection*>(data);
  self->threadId_.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_relaxed);
  const pa_context_state_t state = self->lib_.pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    self->lost_.store(true, std::memory_order_release);
    for (TPulseBuffer* buffer : self->buffers_) buffer->Halt();
  }
  self->lib_.pa_threaded_mainloop_signal(self->loop_, 0);
}

class TPulseDevice final : public IDirectSoundCapture8 {
 public:
  explicit TPulseDevice(std::shared_ptr<TPulseConnection> connection) : connection_(std::move(connection)) {}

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
    if (!buffer || outer || !desc || !desc->lpwfxFormat) return DSERR_INVALIDPARAM;
    *buffer = nullptr;
    const WAVEFORMATEX& f = *desc->lpwfxFormat;
    if (!CaptureBufferDescValid(*desc)) return DSERR_INVALIDPARAM;
    if (connection_->Lost()) return DSERR_NODRIVER;
    auto* made = new TPulseBuffer(connection_, f, desc->dwBufferBytes);
    bool connected;
    {
      TMainloopLock lock(connection_->Library(), connection_->Loop());
      connected = made->Connect();
    }
    if (!connected) {
      made->Release();
      return DSERR_GENERIC;
    }
    *buffer = made;
    return DS_OK;
  }

 private:
  ~TPulseDevice() override = default;

  std::shared_ptr<TPulseConnection> connection_;
  std::atomic<std::uint32_t> references_{1};
};

}  // namespace

HRESULT TPulseCaptureDriver::CreateDevice(const GUID* device, IDirectSoundCapture8** out) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (device) return DSERR_NODRIVER;
  // The library is loaded by the first device, not at program start: the codec binding loads its
  // libraries first, and a machine without libpulse simply has no capture device.
  const TPulseFunctions* lib = LoadPulseFunctions();
  if (!lib) return DSERR_NODRIVER;
  auto connection = std::make_shared<TPulseConnection>(*lib);
  if (!connection->Connect()) return DSERR_NODRIVER;
  *out = new TPulseDevice(std::move(connection));
  return DS_OK;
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
