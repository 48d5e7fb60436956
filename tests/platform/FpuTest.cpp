// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Fpu.h"

#include <gtest/gtest.h>

namespace hibarune::test {
namespace {

#if defined(__i386__) || defined(__x86_64__)
TEST(Fpu, LoadDefaultClearsFlagsAndLoadsTheWord) {
  SetX87ControlWord(MaskedFpuControl);
  // Volatile keeps the division at run time, where it sets the flag.
  volatile long double zero = 0.0L;
  volatile long double r = 1.0L / zero;  // masked: sets the zero-divide flag, raises nothing
  (void)r;
  EXPECT_NE(GetX87StatusWord() & 0x04, 0);
  LoadDefaultFpuControl();
  EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);
  EXPECT_EQ(GetX87StatusWord() & 0x3F, 0);
}
#endif

}  // namespace
}  // namespace hibarune::test
