// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/RingCaptureBuffer.h"

namespace hibarune {

// Implements the capture buffer's interface calls over a ring, leaving the source itself to a
// derived driver. Many calls first pass through Admit, where the driver can answer in their place;
// the rest then goes to the ring or to hooks such as StartCapture and StopCapture. The loss cause
// doubles as the lost flag: null means the device is present, and GetStatus switches to reporting
// the loss once it is set. Counters and cause are atomics, so they are read without the producer
// lock.
TRingCaptureBuffer::TRingCaptureBuffer(const WAVEFORMATEX& format, std::uint32_t bytes)
    : format_(format), ring_(bytes) {}

HRESULT TRingCaptureBuffer::QueryInterface(const IID& iid, void** out) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (iid == IID_IDirectSoundNotify) {
    // Only the notification interface is put to the driver; on a refusal the out pointer stays
    // null and no reference is taken.
    if (const HRESULT hr = Admit(TBufferCall::QueryNotify); hr != DS_OK) return hr;
    *out = static_cast<IDirectSoundNotify*>(this);
  } else if (iid == IID_IDirectSoundCaptureBuffer || iid == IID_IUnknown) {
    *out = static_cast<IDirectSoundCaptureBuffer*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return DS_OK;
}

std::uint32_t TRingCaptureBuffer::AddRef() { return ++references_; }

std::uint32_t TRingCaptureBuffer::Release() {
  // The count is kept in a local because the members are gone after the delete.
  const std::uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

bool TRingCaptureBuffer::TryAddRef() {
  std::uint32_t refs = references_.load();
  // A failed exchange reloads refs, so each retry checks again for zero and a buffer whose last
  // reference went is never revived.
  while (refs > 0 && !references_.compare_exchange_weak(refs, refs + 1)) {
  }
  return refs > 0;
}

HRESULT TRingCaptureBuffer::GetCurrentPosition(std::uint32_t* capturePosition, std::uint32_t* readPosition) {
  if (const HRESULT hr = Admit(TBufferCall::GetCurrentPosition); hr != DS_OK) return hr;
  // The cursor is read once, so both reported positions derive from the same moment even while the
  // producer moves on.
  const std::uint32_t read = ring_.ReadCursor();
  if (readPosition) *readPosition = read;
  // The sum is taken in 64 bits so that it cannot wrap before the modulo. With a ring of 1000,
  // read at 950 and a lead of 100, the capture cursor is 50.
  if (capturePosition)
    *capturePosition = static_cast<std::uint32_t>((std::uint64_t{read} + CaptureLead()) % ring_.Size());
  return DS_OK;
}

HRESULT TRingCaptureBuffer::GetStatus(std::uint32_t* status) {
  if (!status) return DSERR_INVALIDPARAM;
  // A loss takes precedence over the capturing state. The call still returns DS_OK, as the loss is
  // told by the status flags.
  if (MarkedLost()) {
    SetCaptureFailureCause(LossCause());
    *status = DSCBSTATUS_LOST | LossFlags();
    return DS_OK;
  }
  *status = Capturing() ? DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING : 0;
  return DS_OK;
}

HRESULT TRingCaptureBuffer::GetCounters(TCaptureCounters* counters) {
  if (!counters) return DSERR_INVALIDPARAM;
  counters->CapturedBytes = ring_.Written();
  counters->MissingFrames = missingFrames_.load(std::memory_order_acquire);
  counters->Gaps = gaps_.load(std::memory_order_acquire);
  // Adds to the caller's copy only; the stored totals grow through CountMissing.
  CountOngoingGap(*counters);
  return DS_OK;
}

HRESULT TRingCaptureBuffer::SetDeliveryInterval(std::uint32_t milliseconds) {
  if (milliseconds == 0 || milliseconds > MaxDeliveryInterval) return DSERR_INVALIDPARAM;
  return ApplyDeliveryInterval(milliseconds);
}

HRESULT TRingCaptureBuffer::WatchForSound(TEvent* event, std::uint32_t level) {
  // A null event cancels the watch, so its level is not checked.
  if (event != nullptr && (level == 0 || level > 32768)) return DSERR_INVALIDPARAM;
  ring_.WatchForSound(event, static_cast<std::int32_t>(level), format_.wBitsPerSample);
  return DS_OK;
}

HRESULT TRingCaptureBuffer::Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1,
                                 std::uint32_t* audioBytes1, void** audioPtr2, std::uint32_t* audioBytes2,
                                 std::uint32_t flags) {
  if (const HRESULT hr = Admit(TBufferCall::Lock); hr != DS_OK) return hr;
  if (flags != 0) return DSERR_INVALIDPARAM;
  return ring_.Lock(offset, bytes, audioPtr1, audioBytes1, audioPtr2, audioBytes2);
}

HRESULT TRingCaptureBuffer::Unlock(void*, std::uint32_t, void*, std::uint32_t) {
  // The arguments are not used: the ring needs only the release order of this call, which Produce
  // acquires before it writes.
  ring_.Unlock();
  return Admit(TBufferCall::Unlock);
}

HRESULT TRingCaptureBuffer::Start(std::uint32_t flags) {
  if (const HRESULT hr = Admit(TBufferCall::Start); hr != DS_OK) return hr;
  if (flags != DSCBSTART_LOOPING) return DSERR_INVALIDPARAM;
  return StartCapture();
}

HRESULT TRingCaptureBuffer::Stop() {
  if (const HRESULT hr = Admit(TBufferCall::Stop); hr != DS_OK) return hr;
  StopCapture();
  return DS_OK;
}

HRESULT TRingCaptureBuffer::SetNotificationPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) {
  if (const HRESULT hr = Admit(TBufferCall::SetNotificationPositions); hr != DS_OK) return hr;
  // The producer reads the positions while it produces, so they change only while it is held off,
  // and only while it has nothing to produce.
  TProducerLock lock(*this);
  // Tested under the producer lock, so capture cannot begin between this check and the storing of
  // the positions.
  if (Capturing()) return DSERR_INVALIDCALL;
  return ring_.SetPositions(count, positions);
}

void TRingCaptureBuffer::MarkLost(const char* cause) {
  // A null cause is stored as an empty text, since a null pointer would read as not lost. Only the
  // pointer is kept, so the text must outlive the buffer.
  lossCause_.store(cause ? cause : "", std::memory_order_release);
}

const char* TRingCaptureBuffer::LossCause() const {
  const char* cause = lossCause_.load(std::memory_order_acquire);
  return cause ? cause : "";
}

HRESULT TRingCaptureBuffer::LostResult(const char* cause) {
  SetCaptureFailureCause(cause ? cause : "");
  return DSERR_NODRIVER;
}

void TRingCaptureBuffer::CountMissing(std::uint64_t frames, std::uint32_t gaps) {
  missingFrames_.fetch_add(frames, std::memory_order_release);
  gaps_.fetch_add(gaps, std::memory_order_release);
}

void TRingCaptureBuffer::ResetCounters() {
  missingFrames_.store(0, std::memory_order_release);
  gaps_.store(0, std::memory_order_release);
}

}  // namespace hibarune
