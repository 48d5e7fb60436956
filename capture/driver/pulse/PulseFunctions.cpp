// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/pulse/PulseFunctions.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "platform/Fpu.h"
#include "platform/Log.h"

namespace hibarune {

namespace {

// Written once, by the first load, before LoadPulseFunctions hands out its answer.
std::string loadFailure;

const TPulseFunctions* Load() {
  // libpulse brings libsndfile and the codecs, whose constructors run inside this call.
  void* handle = OpenLibraryUnderMaskedFpu(PulseLibraryFile);
  if (!handle) {
    const char* why = dlerror();
    loadFailure = why ? why : std::string(PulseLibraryFile) + ": cannot be loaded";
    LogWarning(TLogCategory::Capture, "cannot load the PulseAudio client library: " + loadFailure);
    return nullptr;
  }

  static TPulseFunctions functions;
  TPulseFunctions found;
  bool complete = true;
#define HIBARUNE_RESOLVE(name)                                                                          \
  found.name = reinterpret_cast<decltype(found.name)>(dlsym(handle, #name));                            \
  if (!found.name && complete) loadFailure = std::string(PulseLibraryFile) + ": no entry point " #name; \
  complete = complete && found.name != nullptr;
  HIBARUNE_PULSE_ENTRY_POINTS(HIBARUNE_RESOLVE)
#undef HIBARUNE_RESOLVE
  if (!complete) {
    // Nothing of the library has run but its constructors, so it can still be unloaded.
    LogWarning(TLogCategory::Capture, "cannot use the PulseAudio client library: " + loadFailure);
    dlclose(handle);
    return nullptr;
  }
  functions = found;
  return &functions;
}

}  // namespace

const TPulseFunctions* LoadPulseFunctions() {
  // A function-local static is initialised once, by the first caller, while later callers wait.
  static const TPulseFunctions* const loaded = Load();
  return loaded;
}

const char* PulseLoadFailure() {
  (void)LoadPulseFunctions();
  return loadFailure.c_str();
}

}  // namespace hibarune
