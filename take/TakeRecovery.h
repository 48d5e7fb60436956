// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// At start-up: the takes that an earlier process left unfinished (killed, crashed, cut off by a power
// cut or a logout) are found through their records (take/TakeRecord.h) and made whole files.
//
// For each record whose process no longer runs: the file is looked for by its device and inode,
// under its hidden name, its own, the name the take last knew it by (moved while recording), and
// beside them (renamed, hard-linked); it is locked (one that another program holds keeps its record
// for a later start); it must be unchanged since (size and modification time as the record allows
// them), and an Ogg Vorbis stream; then its pages are checked, a torn end is cut off and the
// end-of-stream mark set (take/OggRepair.h). A take killed before its name was committed gets that
// name if it is free, else a free name beside it. A take that holds no sound goes, with the
// placeholder made for its name. Nothing else is touched, and every record dealt with is removed.
//
// The decision is DecideRecovery's, over plain facts; RecoverTakes gathers them and carries it out.
//
// Main thread, before any recording starts.
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "take/OggRepair.h"
#include "take/TakeRecord.h"

namespace hibarune {

// The take's file as a start found it.
struct TTakeFound {
  std::string where;        // empty: found nowhere
  bool replaced = false;    // found nowhere, and another file has its name: saved over, not lost
  bool hidden = false;      // under its hidden name: the take never had its own
  bool held = false;        // another program holds its lock
  std::string openFailure;  // why it could not be opened for finishing
  std::int64_t size = 0;
  timespec modified{};
};

struct TRecoveryFacts {
  TTakeFacts record;
  TTakeFound file;
  bool sameBoot = true;  // the record was made in this boot
  timespec bootTime{};   // when this boot began
  TOggScan scan;         // of the file, damage expected from ChangedSince's `damageFrom`
};

enum class TRecoveryAction {
  RemoveOrphans,  // killed before the record knew the file: the empty files it left beside the path go
  KeepForLater,   // held by another program: the record stays for a later start
  Forget,         // nothing to do or tell
  NotFound,       // told: moved away or deleted
  CannotOpen,     // told
  Changed,        // told: left alone
  Finish,         // the stream is finished (and named when hidden), and told
  Finished,       // whole already (an earlier start finished it, or the kill came after the last
                  // page): named when hidden, and told when the user has not heard of it yet
  Remove,         // holds no sound: the file goes (with the placeholder made for its name)
  CannotFinish,   // told: left as it is
};

struct TRecoveryPlan {
  TRecoveryAction action = TRecoveryAction::Forget;
  std::string why;  // for the log, and the box's cause line
};

// Whether the file is as its process, or a start that began to finish it, may have left it; empty when
// it is, else why not. `damageFrom`: from where a damaged end is to be expected.
std::string ChangedSince(const TTakeFacts& record, const TTakeFound& file, bool sameBoot, const timespec& bootTime,
                         std::int64_t& damageFrom);

TRecoveryPlan DecideRecovery(const TRecoveryFacts& facts);

// What the user is told of one take; the window puts it into words (app/RecoveryText.h).
struct TRecoveryNotice {
  enum class TKind {
    NotFound,      // moved away or deleted
    CannotOpen,    // the file could not be opened for finishing
    Changed,       // changed since: left alone
    CannotFinish,  // left as it is
    CannotName,    // finished, but it keeps its hidden name, `name`
    Removed,       // held no sound: removed
    Finished,      // finished, and named `name`
  };
  TKind kind = TKind::Finished;
  std::string path;         // the take's name; for Removed, the file removed
  std::string name;         // CannotName: where the take is; Finished: the name it has now
  bool beside = false;      // Finished: given a name beside its own, which was taken
  long double seconds = 0;  // Finished: its length
  std::string cause;        // why, when it was not finished: the system's or the check's words
  // The record could not be removed: where it is and the system's reason; else both empty.
  std::string recordPath;
  std::string recordFailure;
};

// Deals with the records in `folder`; returns what the user is to be told, take by take, empty when
// there is nothing to say. Everything, told or not, is logged (hibarune.app).
std::vector<TRecoveryNotice> RecoverTakes(const std::string& folder);

}  // namespace hibarune
