// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Intrusive doubly linked first-in, first-out lists (module uChainList). An entry carries its own links
// and its list, so taking it out needs no search, allocates nothing and takes constant time, and an
// entry destroyed while linked takes itself out first. A list owns what is linked into it.
//
// Nothing here locks: the owner of a list serialises every operation on it and on its linked entries
// (including destroying a linked entry, which changes the list) under a lock of its own.
#include <cstdint>

namespace hibarune {

class TChainList;

class TChainEntry {
 public:
  TChainEntry() = default;
  // A linked entry first leaves its list (through Remove, so the list's Removing hook runs).
  virtual ~TChainEntry();
  TChainEntry(const TChainEntry&) = delete;
  TChainEntry& operator=(const TChainEntry&) = delete;

  // Takes the entry out of its list, if it is in one; it then belongs to the caller.
  void Detach();

  // The list the entry is linked into, or nullptr.
  TChainList* Owner() const { return FOwner; }
  // Neighbours toward the Last and the First end. Meaningful only while Owner is set; an entry taken
  // out keeps its last values until it is added again.
  TChainEntry* Next() const { return FNext; }
  TChainEntry* Prev() const { return FPrev; }

 private:
  friend class TChainList;
  TChainList* FOwner = nullptr;
  TChainEntry* FNext = nullptr;
  TChainEntry* FPrev = nullptr;
};

class TChainList {
 public:
  TChainList() = default;
  // Destroys every linked entry, oldest first, as Clear does.
  virtual ~TChainList();
  TChainList(const TChainList&) = delete;
  TChainList& operator=(const TChainList&) = delete;

  // Links an entry that is in no list at the Last end; the list then owns it. Adding a linked entry
  // would corrupt both lists: callers Detach first.
  void Add(TChainEntry* entry);
  // Links an entry that is in no list at the First end, so that it is the next one taken. Used to put
  // back an entry that was taken out and could not be dealt with.
  void AddFirst(TChainEntry* entry);
  // Unlinks an entry of this list; an entry that is unlinked or in another list is left alone and no
  // hook runs.
  void Remove(TChainEntry* entry);
  // Destroys entries, oldest first, until the list is empty.
  void Clear();

  std::int32_t Count() const { return FCount; }
  TChainEntry* First() const { return FFirst; }
  TChainEntry* Last() const { return FLast; }

 protected:
  // After an entry has been linked and counted.
  virtual void Added(TChainEntry* entry);
  // Before an entry of this list is unlinked, while it is still linked and counted. During an entry's
  // destruction the derived part of the entry is already gone: only its TChainEntry part may be used.
  virtual void Removing(TChainEntry* entry);

 private:
  // Links an unlinked entry between two neighbours (either may be empty: an end of the list).
  void Link(TChainEntry* entry, TChainEntry* prev, TChainEntry* next);

  std::int32_t FCount = 0;
  TChainEntry* FFirst = nullptr;
  TChainEntry* FLast = nullptr;
};

}  // namespace hibarune
