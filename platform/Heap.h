// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace hibarune {

// Sets the C heap up for the recorder's traffic: every 400 ms a block of sound of the same size is
// allocated on the capture thread and freed on the worker. Left alone, glibc hands the freed top of
// the heap back to the kernel at each free and takes page faults to get it back at the next block; the
// program keeps that memory instead, a few megabytes at most. Call once, before any thread starts.
void PrepareHeap();

}  // namespace hibarune
