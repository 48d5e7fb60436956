// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The device collection of a capture object: items that each name one capture device by its GUID.
// Nothing in the program enumerates devices, so the collection stays empty there; Open accepts an item
// to reach a device other than the default one.
#include <memory>
#include <string>
#include <vector>

#include "capture/driver/CaptureInterface.h"

namespace hibarune {

class TDirectSoundDevice {
 public:
  TDirectSoundDevice() = default;
  TDirectSoundDevice(const TDirectSoundDevice&) = delete;
  TDirectSoundDevice& operator=(const TDirectSoundDevice&) = delete;

  std::string Description;     // left empty
  std::string Module;          // left empty
  std::unique_ptr<GUID> Guid;  // the device's identifier, owned by the item
};

class TDirectSoundDevices {
 public:
  // A new empty item at the end; the collection owns it.
  TDirectSoundDevice& Add();
  int Count() const { return static_cast<int>(FItems.size()); }
  TDirectSoundDevice& Items(int Index) { return *FItems.at(static_cast<std::size_t>(Index)); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TDirectSoundDevice>> FItems;
};

}  // namespace hibarune
