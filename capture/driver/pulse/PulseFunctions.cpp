// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/pulse/PulseFunctions.h"

#include <cstdint>
#include <string>

#include "platform/Library.h"
#include "platform/Log.h"

namespace hibarune {

namespace {

// Written once, by the first load, before LoadPulseFunctions hands out its answer.
std::string loadFailure;

const TPulseFunctions* Load() {
  // libpulse brings libsndfile and the codecs, whose constructors run inside this call.
  void* handle = OpenLibrary(PulseLibraryFile, loadFailure);
  if (!handle) {
    LogWarning(TLogCategory::Capture, "cannot load the PulseAudio client library: " + loadFailure);
    return nullptr;
  }

  static TPulseFunctions functions;
  TPulseFunctions found;
  bool complete = true;
#define HIBARUNE_RESOLVE(name)                                               \
  if (!FindEntryPoint(handle, #name, found.name) && complete)                \
    loadFailure = std::string(PulseLibraryFile) + ": no entry point " #name; \
  complete = complete && found.name != nullptr;
  HIBARUNE_PULSE_ENTRY_POINTS(HIBARUNE_RESOLVE)
#undef HIBARUNE_RESOLVE
  if (!complete) {
    // Nothing of the library has run but its constructors, so it can still be unloaded.
    LogWarning(TLogCategory::Capture, "cannot use the PulseAudio client library: " + loadFailure);
    CloseLibrary(handle);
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
