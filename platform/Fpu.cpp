// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Fpu.h"

namespace hibarune {

#if defined(__i386__) || defined(__x86_64__)

// Wraps single x87 and AVX instructions as functions on x86, with substitutes elsewhere that hold
// no state.
std::uint16_t GetX87ControlWord() {
  std::uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void SetX87ControlWord(std::uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }

std::uint16_t GetX87StatusWord() {
  std::uint16_t word;
  asm volatile("fnstsw %0" : "=m"(word));
  return word;
}

// The no-wait form does not check for pending exceptions first, so clearing an unmasked one cannot
// itself trap.
void ClearX87Exceptions() { asm volatile("fnclex"); }

void ClearUpperVectorState() {
#if defined(__x86_64__)
  // Also true only when the system saves the AVX registers, so the instruction cannot fault.
  static const bool hasAvx = __builtin_cpu_supports("avx");
  if (hasAvx) asm volatile("vzeroupper" ::: "memory");
#endif
}

#else

// A word set here is not kept: after SetX87ControlWord(MaskedFpuControl) this still returns
// 0x1332.
std::uint16_t GetX87ControlWord() { return DefaultFpuControl; }
void SetX87ControlWord(std::uint16_t) {}
std::uint16_t GetX87StatusWord() { return 0; }
void ClearX87Exceptions() {}
void ClearUpperVectorState() {}

#endif

void LoadDefaultFpuControl() {
  // Must come first: 0x1332 unmasks zero divide, and a flag still pending would then raise at a
  // later x87 instruction.
  ClearX87Exceptions();
  SetX87ControlWord(DefaultFpuControl);
}

}  // namespace hibarune
