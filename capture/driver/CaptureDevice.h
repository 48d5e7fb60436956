// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every driver's device object does the same way: reference counting, QueryInterface, and the
// front of CreateCaptureBuffer. The arguments are checked before the device's state, so that a wrong
// description is DSERR_INVALIDPARAM whether or not the device is still there: it would be wrong on
// any device, and a caller told that the device has gone would wait for one in vain. A driver derives
// from it and keeps only making its buffers and knowing whether its device went away.
#include <atomic>
#include <cstdint>

#include "capture/driver/CaptureInterface.h"

namespace hibarune {

class TCaptureDevice : public IDirectSoundCapture8 {
 public:
  TCaptureDevice() = default;
  TCaptureDevice(const TCaptureDevice&) = delete;
  TCaptureDevice& operator=(const TCaptureDevice&) = delete;

  // IUnknown, IDirectSoundCapture8: as declared in CaptureInterface.h.
  HRESULT QueryInterface(const IID& iid, void** out) final;
  std::uint32_t AddRef() final;
  std::uint32_t Release() final;
  HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** buffer, IUnknown* outer) final;

 protected:
  ~TCaptureDevice() override = default;

  // The result the driver gives CreateCaptureBuffer instead of making a buffer, or DS_OK to let it go
  // on; asked before anything else.
  virtual HRESULT AdmitCreate() { return DS_OK; }
  // Why the device is gone (a static text), or nullptr while it is there.
  virtual const char* GoneCause() const = 0;
  // Makes a buffer for a description already found valid, on a device that was there a moment ago.
  virtual HRESULT MakeBuffer(const DSCBUFFERDESC& desc, IDirectSoundCaptureBuffer** buffer) = 0;

 private:
  std::atomic<std::uint32_t> references_{1};
};

}  // namespace hibarune
