// SPDX-License-Identifier: GPL-3.0-or-later
// Poses as one of the codec library files: it defines the entry point names of one library (as empty
// functions that are never called) and reports its loading and unloading to the test program, which
// counts them. Built once per library, and once with an entry point renamed away.
//
// Its constructor also leaves the x87 unit as some libraries' start-up code does: another control word
// loaded and a zero-divide flag pending. The binding must hand the thread back as it was.
#include "codec/VorbisEntryPoints.h"

extern "C" __attribute__((weak)) void hibarune_fixture_event(const char* library, int loaded);

namespace {

__attribute__((constructor)) void Loaded() {
  if (hibarune_fixture_event) hibarune_fixture_event(FIXTURE_TAG, 1);
#if defined(__i386__) || defined(__x86_64__)
  const unsigned short masked = 0x0E3F;  // everything masked, 53-bit precision, round toward zero
  asm volatile("fldcw %0" : : "m"(masked));
  volatile long double zero = 0.0L;
  volatile long double q = 1.0L / zero;
  (void)q;
#endif
}

__attribute__((destructor)) void Unloaded() {
  if (hibarune_fixture_event) hibarune_fixture_event(FIXTURE_TAG, 0);
}

}  // namespace

#define HIBARUNE_FIXTURE_ENTRY(library, name) \
  extern "C" __attribute__((visibility("default"))) void name() {}

#if defined(FIXTURE_OGG)
HIBARUNE_OGG_ENTRY_POINTS(HIBARUNE_FIXTURE_ENTRY)
#elif defined(FIXTURE_VORBIS)
HIBARUNE_VORBIS_ENTRY_POINTS(HIBARUNE_FIXTURE_ENTRY)
#elif defined(FIXTURE_VORBISENC)
HIBARUNE_VORBISENC_ENTRY_POINTS(HIBARUNE_FIXTURE_ENTRY)
#endif
