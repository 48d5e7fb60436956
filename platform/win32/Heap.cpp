// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Heap.h"

namespace hibarune {

// The C run time's heap is the process heap, which Windows serves from its low-fragmentation heap:
// blocks of one size freed and taken again stay with the process, so there is nothing to set.
void PrepareHeap() {}

}  // namespace hibarune
