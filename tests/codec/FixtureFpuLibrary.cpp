// SPDX-License-Identifier: GPL-3.0-or-later
// Library code that does what codec code does to the x87 unit, for the call-gate tests: it divides by
// zero on the x87 (long double arithmetic), reports the control word it runs under, and leaves the
// unit in a state of its own.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) double fixture_divide(double a, double b) {
  const long double q = static_cast<long double>(a) / static_cast<long double>(b);
  return static_cast<double>(q);
}

extern "C" __attribute__((visibility("default"))) int fixture_control_word() {
  std::uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

// Leaves a zero-divide flag pending and round-toward-zero, 53-bit precision loaded.
extern "C" __attribute__((visibility("default"))) void fixture_leave_mess() {
  volatile long double zero = 0.0L;
  volatile long double q = 1.0L / zero;
  (void)q;
  const std::uint16_t word = 0x0E3F;
  asm volatile("fldcw %0" : : "m"(word));
}
