// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>
#include <mutex>

#include "capture/driver/CaptureInterface.h"
#include "capture/driver/DefaultCaptureDriver.h"

namespace hibarune {

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// The identifiers of DirectSound, so that the interfaces keep the names their users know.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDirectSoundCaptureBuffer = {
    0xb0210782, 0x89cd, 0x11d0, {0xaf, 0x08, 0x00, 0xa0, 0xc9, 0x25, 0xcd, 0x16}};
const IID IID_IDirectSoundNotify = {0xb0210783, 0x89cd, 0x11d0, {0xaf, 0x08, 0x00, 0xa0, 0xc9, 0x25, 0xcd, 0x16}};

namespace {

std::mutex selectedMutex;
std::shared_ptr<ICaptureDriver> selected;  // null: the default driver

}  // namespace

void SelectCaptureDriver(std::shared_ptr<ICaptureDriver> driver) {
  std::lock_guard lock(selectedMutex);
  // Dropping the previous driver's last reference here destroys it with selectedMutex held, so a
  // driver's destructor must not call back into this function or the two below that take the lock.
  selected = std::move(driver);
}

HRESULT DirectSoundCaptureCreate8(const GUID* device, IDirectSoundCapture8** out, IUnknown* outer) {
  if (!out || outer) return DSERR_INVALIDPARAM;
  *out = nullptr;
  // The copy holds its own reference, so the driver stays alive through CreateDevice even when
  // another thread selects a different one meanwhile, and the lock need not be held during that
  // call.
  std::shared_ptr<ICaptureDriver> driver;
  {
    std::lock_guard lock(selectedMutex);
    driver = selected;
  }
  if (!driver) driver = MakeDefaultCaptureDriver();
  if (!driver) return DSERR_NODRIVER;
  return driver->CreateDevice(device, out);
}

std::unique_ptr<ICaptureDeviceWatch> WatchDefaultCaptureDevice(TDeviceAvailable available) {
  std::shared_ptr<ICaptureDriver> driver;
  {
    std::lock_guard lock(selectedMutex);
    driver = selected;
  }
  if (!driver) driver = MakeDefaultCaptureDriver();
  // A null result therefore means either that there is no driver or that the driver cannot watch.
  if (!driver) return nullptr;
  return driver->WatchDefaultDevice(std::move(available));
}

namespace {
// One text per thread, so a failure on one thread cannot overwrite the cause another is about to
// read.
thread_local std::string failureCause;
}  // namespace

std::string CaptureFailureCause() { return failureCause; }
void SetCaptureFailureCause(std::string_view cause) { failureCause.assign(cause); }

}  // namespace hibarune
