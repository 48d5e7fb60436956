// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The x87 control word. Extended-precision arithmetic (long double) runs on the x87 unit, and the
// program keeps that unit in one known state: DefaultFpuControl outside codec calls, everything masked
// inside them. SSE's MXCSR is left at the C++ run time's default (every exception masked), since Qt and
// the C library expect that on the same threads.
//
// All functions act on the calling thread's FPU only. On processors without an x87 unit they do
// nothing and report the default word.
#include <cstdint>

namespace hibarune {

// Invalid operation, zero divide and overflow raise; denormal, underflow and precision are masked;
// 64-bit mantissa; round to nearest; affine infinity.
inline constexpr std::uint16_t DefaultFpuControl = 0x1332;
// Every exception masked, otherwise the same as DefaultFpuControl.
inline constexpr std::uint16_t MaskedFpuControl = 0x133F;

// The bits of the control word that mean something; bit 6 is reserved and reads as 1 on most
// processors, so compare words through this mask.
inline constexpr std::uint16_t X87ControlBits = 0x1F3F;

std::uint16_t GetX87ControlWord();
void SetX87ControlWord(std::uint16_t word);
std::uint16_t GetX87StatusWord();
// Clears the pending exception flags, so that a flag raised while masked cannot fire once unmasked.
void ClearX87Exceptions();

// Clears pending flags, then loads DefaultFpuControl: how every thread of the program starts.
void LoadDefaultFpuControl();

// Marks the upper halves of the AVX registers clean (vzeroupper) where the processor has them; does
// nothing elsewhere. Code built for plain SSE, as the codec libraries are, runs every vector
// instruction at a penalty while those halves are dirty, and nothing in that code cleans them: a
// thread inherits its creator's registers, and the C library's newer string routines use registers
// that need no cleaning, so a dirty state can outlive every call the thread makes.
void ClearUpperVectorState();

}  // namespace hibarune
