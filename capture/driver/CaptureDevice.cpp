// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/CaptureDevice.h"

namespace hibarune {

namespace {

// A buffer every driver can make: whole PCM frames of 8 to 32 bits, fields that agree with each other,
// and a ring of whole frames no longer than DSCBSIZE_MAX.
bool CaptureBufferDescValid(const DSCBUFFERDESC& desc) {
  if (!desc.lpwfxFormat) return false;
  const WAVEFORMATEX& f = *desc.lpwfxFormat;
  // For 16-bit stereo at 44100 Hz, nBlockAlign must be 2 * 16 / 8 = 4 and nAvgBytesPerSec 4 *
  // 44100 = 176400. The product is taken in 64 bits, so one too large for the 32-bit field fails
  // the comparison instead of wrapping round to a match.
  const bool pcm = f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels > 0 && f.nSamplesPerSec > 0 && f.wBitsPerSample > 0 &&
                   f.wBitsPerSample % 8 == 0 && f.wBitsPerSample <= 32 &&
                   f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
                   f.nAvgBytesPerSec == std::uint64_t{f.nBlockAlign} * f.nSamplesPerSec;
  // Testing pcm first keeps the remainder below from dividing by zero: a format that passed has an
  // nBlockAlign of at least 1.
  return pcm && desc.dwBufferBytes != 0 && desc.dwBufferBytes <= DSCBSIZE_MAX &&
         desc.dwBufferBytes % f.nBlockAlign == 0;
}

}  // namespace

HRESULT TCaptureDevice::QueryInterface(const IID& iid, void** out) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
  *out = static_cast<IUnknown*>(this);
  AddRef();
  return DS_OK;
}

std::uint32_t TCaptureDevice::AddRef() { return ++references_; }

std::uint32_t TCaptureDevice::Release() {
  // The count is kept in a local because the object, references_ included, is gone after the
  // delete.
  const std::uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT TCaptureDevice::CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** buffer,
                                            IUnknown* outer) {
  if (const HRESULT hr = AdmitCreate(); hr != DS_OK) return hr;
  if (!buffer || outer || !desc || !desc->lpwfxFormat) return DSERR_INVALIDPARAM;
  *buffer = nullptr;
  if (!CaptureBufferDescValid(*desc)) return DSERR_INVALIDPARAM;
  // Leaves the reason for the calling thread before the failure is returned, as
  // CaptureFailureCause expects.
  if (const char* cause = GoneCause()) {
    SetCaptureFailureCause(cause);
    return DSERR_NODRIVER;
  }
  return MakeBuffer(*desc, buffer);
}

}  // namespace hibarune
