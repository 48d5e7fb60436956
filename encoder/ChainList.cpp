// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/ChainList.h"

namespace hibarune {

TChainEntry::~TChainEntry() {
  if (FOwner) FOwner->Remove(this);
}

void TChainEntry::Detach() {
  if (FOwner) FOwner->Remove(this);
}

// A derived list's part is already destroyed here, so Removing reaches the empty base version; a
// list that needs its own hook to run must call Clear in its own destructor.
TChainList::~TChainList() { Clear(); }

void TChainList::Add(TChainEntry* entry) { Link(entry, FLast, nullptr); }

void TChainList::AddFirst(TChainEntry* entry) { Link(entry, nullptr, FFirst); }

void TChainList::Link(TChainEntry* entry, TChainEntry* prev, TChainEntry* next) {
  entry->FPrev = prev;
  entry->FNext = next;
  if (prev)
    prev->FNext = entry;
  else
    FFirst = entry;
  if (next)
    next->FPrev = entry;
  else
    FLast = entry;
  entry->FOwner = this;
  ++FCount;
  Added(entry);
}

void TChainList::Remove(TChainEntry* entry) {
  if (entry->FOwner != this) return;
  Removing(entry);
  // With the owner checked above, no neighbours means this is the sole entry.
  if (!entry->FPrev && !entry->FNext) {
    FFirst = FLast = nullptr;
  } else {
    // Taking A out of A, B, C makes B First and empties B's FPrev; Last stays C.
    if (entry == FFirst) FFirst = entry->FNext;
    if (entry == FLast) FLast = entry->FPrev;
    if (entry->FNext) entry->FNext->FPrev = entry->FPrev;
    if (entry->FPrev) entry->FPrev->FNext = entry->FNext;
  }
  // Makes a later Remove, such as the destructor's after Detach, return at once.
  entry->FOwner = nullptr;
  --FCount;
}

void TChainList::Clear() {
  // Each entry's destructor removes it, which makes its successor First.
  while (FFirst) delete FFirst;
}

void TChainList::Added(TChainEntry*) {}

void TChainList::Removing(TChainEntry*) {}

}  // namespace hibarune
