// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every driver's capture buffer does the same way, over the ring it captures into: reference
// counting and QueryInterface, the argument checks (always before anything that depends on the
// device's state, so that a wrong call is refused alike whether or not the device is still there),
// Lock and Unlock into the ring, the cursors, the notification positions (refused while capturing),
// the loss and the counters of missing sound. A driver derives from it and keeps only what talks to
// its source: starting and halting capture, producing into the ring and noticing that the device went.
//
// Threads: as CaptureRing.h says for the ring. The driver's producer lock (LockProducer) is what
// keeps the producer idle and the capturing state still while the positions change.
#include <atomic>
#include <cstdint>

#include "capture/driver/CaptureInterface.h"
#include "capture/driver/CaptureRing.h"

namespace hibarune {

// The calls of a buffer a driver may answer itself before the shared work is done (Admit).
enum class TBufferCall {
  QueryNotify,
  SetNotificationPositions,
  Start,
  Stop,
  GetCurrentPosition,
  Lock,
  Unlock,
};

class TRingCaptureBuffer : public IDirectSoundCaptureBuffer, public IDirectSoundNotify {
 public:
  TRingCaptureBuffer(const WAVEFORMATEX& format, std::uint32_t bytes);
  TRingCaptureBuffer(const TRingCaptureBuffer&) = delete;
  TRingCaptureBuffer& operator=(const TRingCaptureBuffer&) = delete;

  // IUnknown, IDirectSoundCaptureBuffer, IDirectSoundNotify: as declared in CaptureInterface.h.
  HRESULT QueryInterface(const IID& iid, void** out) final;
  std::uint32_t AddRef() final;
  std::uint32_t Release() final;
  HRESULT GetCurrentPosition(std::uint32_t* capturePosition, std::uint32_t* readPosition) final;
  HRESULT GetStatus(std::uint32_t* status) final;
  HRESULT GetCounters(TCaptureCounters* counters) final;
  HRESULT SetDeliveryInterval(std::uint32_t milliseconds) final;
  HRESULT WatchForSound(TEvent* event, std::uint32_t level) final;
  HRESULT Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1, std::uint32_t* audioBytes1,
               void** audioPtr2, std::uint32_t* audioBytes2, std::uint32_t flags) final;
  HRESULT Unlock(void* audioPtr1, std::uint32_t audioBytes1, void* audioPtr2, std::uint32_t audioBytes2) final;
  HRESULT Start(std::uint32_t flags) final;
  HRESULT Stop() final;
  HRESULT SetNotificationPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) final;

  // What the buffer was made with.
  const WAVEFORMATEX& Format() const { return format_; }
  std::uint32_t Size() const { return ring_.Size(); }

 protected:
  ~TRingCaptureBuffer() override = default;

  // The result the driver gives a call instead of doing it, or DS_OK to let it go on. Asked after the
  // out-pointer checks of QueryInterface and before any other work; Unlock asks after the region is
  // let go, since a caller must always be able to let go.
  virtual HRESULT Admit(TBufferCall) { return DS_OK; }
  // Starts capture at offset 0 of the ring, also when it runs; the flags have been checked. A device
  // that has gone gives DSERR_NODRIVER with its cause (LostResult).
  virtual HRESULT StartCapture() = 0;
  // Halts capture and sets the stop events when it ran; halting a halted buffer does nothing.
  virtual void StopCapture() = 0;
  virtual bool Capturing() const = 0;
  // Holds the producer off (and the capturing state still) until UnlockProducer.
  virtual void LockProducer() = 0;
  virtual void UnlockProducer() = 0;
  // Takes a delivery interval already checked against its bounds.
  virtual HRESULT ApplyDeliveryInterval(std::uint32_t milliseconds) = 0;
  // Bytes the capture cursor stands ahead of the read cursor.
  virtual std::uint32_t CaptureLead() const = 0;
  // Adds missing sound that is still going on (and so not counted yet) to counters.
  virtual void CountOngoingGap(TCaptureCounters&) const {}
  // Status flags that go with DSCBSTATUS_LOST.
  virtual std::uint32_t LossFlags() const { return 0; }

  TCaptureRing& Ring() { return ring_; }
  const TCaptureRing& Ring() const { return ring_; }
  // The device went away: from now on GetStatus reports the loss with its cause, a static text. The
  // driver marks the loss after the stop events, so that whoever sees it finds them already set.
  void MarkLost(const char* cause);
  bool MarkedLost() const { return lossCause_.load(std::memory_order_acquire) != nullptr; }
  // The cause the loss was marked with, empty before.
  const char* LossCause() const;
  // Leaves cause for the calling thread and gives the answer to a call the lost device cannot serve.
  static HRESULT LostResult(const char* cause);
  // Sound the device could not deliver since the last Start: `frames` more, in `gaps` more stretches.
  void CountMissing(std::uint64_t frames, std::uint32_t gaps = 1);
  void ResetCounters();
  // Another reference, unless the last one is being released right now (then false, and nothing
  // changes): for a driver that reaches its buffers through a list of its own.
  bool TryAddRef();
  std::uint32_t References() const { return references_.load(); }

 private:
  // Holds the producer for a scope.
  class TProducerLock {
   public:
    explicit TProducerLock(TRingCaptureBuffer& buffer) : buffer_(buffer) { buffer_.LockProducer(); }
    ~TProducerLock() { buffer_.UnlockProducer(); }
    TProducerLock(const TProducerLock&) = delete;
    TProducerLock& operator=(const TProducerLock&) = delete;

   private:
    TRingCaptureBuffer& buffer_;
  };

  WAVEFORMATEX format_;
  TCaptureRing ring_;
  std::atomic<std::uint32_t> references_{1};
  std::atomic<const char*> lossCause_{nullptr};  // null until the loss
  std::atomic<std::uint64_t> missingFrames_{0};
  std::atomic<std::uint32_t> gaps_{0};
};

}  // namespace hibarune
