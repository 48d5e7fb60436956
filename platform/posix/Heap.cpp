// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Heap.h"

#include <malloc.h>

namespace hibarune {

void PrepareHeap() {
#if defined(__GLIBC__)
  // Fixed thresholds also stop glibc's own adjusting of them, so blocks and pages (70 KB and 4 KB
  // each) always come from the heap and stay there.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace hibarune
