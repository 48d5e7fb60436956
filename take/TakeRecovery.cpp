// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/TakeRecovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/ThreadRules.h"
#include "take/OggRepair.h"
#include "take/TakeRecord.h"

namespace hibarune {

namespace {

using TKind = TRecoveryNotice::TKind;

TRecoveryNotice NotFinished(TKind kind, const std::string& path, const std::string& cause) {
  TRecoveryNotice notice;
  notice.kind = kind;
  notice.path = path;
  notice.cause = cause;
  return notice;
}

bool SameFile(const TFileFacts& st, const TTakeFacts& facts) {
  return st.device == facts.device && st.inode == facts.inode;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Equal(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The file at the take's name is the empty placeholder that the take's stream made, just before the
// record, to hold the name; an empty file that was there before is older than that.
bool IsPlaceholder(const TTakeFacts& facts) {
  TFileFacts st;
  if (!FactsAt(facts.path, st, false) || !st.regular || st.size != 0 || !facts.targetExisted ||
      st.device != facts.targetDevice || st.inode != facts.targetInode)
    return false;
  timespec earliest = facts.created;
  earliest.tv_sec -= 2;
  return !Before(st.changed, earliest) && !Before(facts.created, st.changed);
}

// Does `act` on the file at `path` while holding the lock a recording holds, so that no recorder can
// take the file up in between. False, doing nothing, while a recorder holds it (or it cannot be opened).
// `act` is given the descriptor that holds it, which a rename over the file may have to close first.
template <typename TAct>
bool WhileNoRecorderHolds(const std::string& path, TAct act) {
  int fd = OpenHeld(path, TOpenMode::Read, true);
  const bool done = fd >= 0 && act(fd);
  if (fd >= 0) CloseFile(fd);
  return done;
}

// Gives the hidden file a visible name: the take's own when that is free (or holds only the empty
// placeholder made for this take), else a free one beside it. The chosen name, or nullopt with why.
std::optional<std::string> GiveName(const std::string& hidden, const TTakeFacts& facts, std::string& why) {
  TFileFacts st;
  if (!FactsAt(facts.path, st, false) && errno == ENOENT) {
    if (RenameWithoutReplacing(hidden, facts.path)) return facts.path;
  } else if (st.regular && st.size == 0 && facts.targetExisted && st.device == facts.targetDevice &&
             st.inode == facts.targetInode) {
    // The placeholder is free only while no recorder holds it for a take of its own.
    if (WhileNoRecorderHolds(facts.path, [&](int& held) { return RenameOverOpen(hidden, facts.path, held); }))
      return facts.path;
  }
  const std::size_t slash = facts.path.find_last_of(PathSeparators);
  const std::size_t dot = facts.path.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > slash + 1;
  const std::string stem = hasExtension ? facts.path.substr(0, dot) : facts.path;
  const std::string extension = hasExtension ? facts.path.substr(dot) : std::string();
  for (int n = 1; n < 100; ++n) {
    const std::string name = stem + "-recovered" + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
    if (RenameWithoutReplacing(hidden, name)) return name;
    if (errno != EEXIST) {
      why = std::string("rename: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  why = "no free name beside " + facts.path;
  return std::nullopt;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of(PathSeparators) + 1); }

// Device and inode, and the birth where both know it: a file made after the take's was deleted may
// get its inode (a log file, a download in the same folder).
bool IsTheFile(const std::string& path, const TTakeFacts& facts) {
  TFileFacts st;
  if (path.empty() || !FactsAt(path, st) || !st.regular || !SameFile(st, facts)) return false;
  if (facts.birth.tv_sec == 0 && facts.birth.tv_nsec == 0) return true;
  const timespec birth = BirthOfName(path);
  return (birth.tv_sec == 0 && birth.tv_nsec == 0) || Equal(birth, facts.birth);
}

// Where the file is now: under the name it had at the kill, else beside any of them under another
// name (renamed, or hard-linked before the old name went). Empty when nowhere.
std::string LookFor(const TTakeFacts& facts, bool& hidden) {
  hidden = false;
  if (!facts.hiddenPath.empty() && IsTheFile(facts.hiddenPath, facts)) {
    hidden = true;
    return facts.hiddenPath;
  }
  for (const std::string* name : {&facts.path, &facts.movedTo})
    if (IsTheFile(*name, facts)) return *name;
  std::vector<std::string> folders;
  for (const std::string* name : {&facts.movedTo, &facts.path, &facts.hiddenPath})
    if (!name->empty() && std::find(folders.begin(), folders.end(), FolderOf(*name)) == folders.end())
      folders.push_back(FolderOf(*name));
  for (const std::string& folder : folders) {
    for (const TFolderEntry& entry : FolderEntries(folder)) {
      // Where the folder tells no inodes, each entry is asked.
      if (entry.inode != 0 && entry.inode != facts.inode) continue;
      if (IsTheFile(folder + entry.name, facts)) return folder + entry.name;
    }
  }
  return {};
}

// An empty regular file made since `since`, that no recorder holds: one that a take killed while
// making its files left.
bool IsLeftEmpty(const std::string& path, const timespec& since) {
  TFileFacts st;
  return FactsAt(path, st, false) && st.regular && st.size == 0 && !Before(st.changed, since) &&
         WhileNoRecorderHolds(path, [](int&) { return true; });
}

// A take killed before its record knew its file: the hidden file and the placeholder it may have made
// beside its path are empty, and younger than the record.
void RemoveOrphans(const TTakeFacts& facts) {
  timespec since = facts.created;
  since.tv_sec -= 1;  // file systems whose clock is coarser than the real-time clock
  const std::string folder = FolderOf(facts.path);
  for (const TFolderEntry& entry : FolderEntries(folder)) {
    const std::string& name = entry.name;
    if (name.size() != 11 || name.compare(0, 5, ".hbr-") != 0) continue;
    if (IsLeftEmpty(folder + name, since) && RemoveFile(folder + name))
      LogWarning(TLogCategory::App, "removed " + folder + name + ", left empty by a take killed as it began");
  }
  if (!facts.targetExisted && IsLeftEmpty(facts.path, since) && RemoveFile(facts.path))
    LogWarning(TLogCategory::App, "removed " + facts.path + ", left empty by a take killed as it began");
}

// What the user is told of a take finished (now or by an earlier start). `beside`: it was given a name
// beside its own, which was taken.
TRecoveryNotice TellFinished(const TTakeFacts& facts, const std::string& finalName, const TOggScan& scan, bool beside) {
  const long double seconds = scan.rate == 0 ? 0.0L : static_cast<long double>(scan.granule) / scan.rate;
  LogWarning(TLogCategory::App, "finished the unfinished take " + finalName + ": " + std::to_string(scan.granule) +
                                    " samples, " + std::to_string(scan.cutBytes) + " bytes cut off");
  TRecoveryNotice notice;
  notice.kind = TKind::Finished;
  notice.path = beside ? facts.path : finalName;
  notice.name = finalName;
  notice.beside = beside;
  notice.seconds = seconds;
  return notice;
}

// One take, as its plan says; what the user is told of it, nullopt when nothing. `keep`: the record
// stays.
std::optional<TRecoveryNotice> RecoverTake(TStoredTake& stored, bool& keep) {
  const TTakeFacts& facts = stored.Facts();
  TRecoveryFacts all;
  all.record = facts;
  all.sameBoot = facts.owner.bootId == ThisBoot();
  all.bootTime = BootTime();
  int fd = -1;
  struct TCloser {
    int& fd;
    ~TCloser() {
      if (fd >= 0) CloseFile(fd);
    }
  } closer{fd};
  if (facts.Opened() && !facts.dealtWith) {
    all.file.where = LookFor(facts, all.file.hidden);
    TFileFacts atPath;
    all.file.replaced = all.file.where.empty() && FactsAt(facts.path, atPath, false);
    if (!all.file.where.empty()) {
      fd = OpenFile(all.file.where, TOpenMode::ReadWrite, true);
      TFileFacts st;
      if (fd < 0 && errno == EWOULDBLOCK) {
        // Windows: a recorder's file cannot even be opened while it records.
        all.file.held = true;
      } else if (fd < 0) {
        all.file.openFailure = all.file.where + ": " + std::strerror(errno);
      } else if (!LockFile(fd)) {
        all.file.held = true;
      } else if (!FactsOf(fd, st) || !SameFile(st, facts)) {
        // Replaced between the look and the open: not the take's file.
        all.file.where.clear();
      } else {
        all.file.size = st.size;
        all.file.modified = st.modified;
        std::int64_t damageFrom = 0;
        // A file changed since is still looked at: one that is whole needs nothing done to it.
        if (!ChangedSince(facts, all.file, all.sameBoot, all.bootTime, damageFrom).empty()) damageFrom = st.size;
        all.scan = ScanOggStream(fd, damageFrom);
      }
    }
  }
  const TRecoveryPlan plan = DecideRecovery(all);
  const std::string& name = all.file.where;
  switch (plan.action) {
    case TRecoveryAction::RemoveOrphans: RemoveOrphans(facts); return {};
    case TRecoveryAction::KeepForLater:
      LogWarning(TLogCategory::App, "unfinished take " + name + " is held by another program; kept for a later start");
      keep = true;
      return {};
    case TRecoveryAction::Forget:
      LogInfo(TLogCategory::App, "take " + facts.path + ": " + plan.why + "; nothing to do");
      return {};
    case TRecoveryAction::NotFound:
      LogWarning(TLogCategory::App, "unfinished take " + facts.path + " is no longer there: " + plan.why);
      return NotFinished(TKind::NotFound, facts.path, plan.why);
    case TRecoveryAction::CannotOpen:
      LogWarning(TLogCategory::App, "unfinished take " + facts.path + " cannot be opened: " + plan.why);
      return NotFinished(TKind::CannotOpen, facts.path, plan.why);
    case TRecoveryAction::Changed:
      LogWarning(TLogCategory::App, "unfinished take " + name + " changed since: " + plan.why + "; left alone");
      return NotFinished(TKind::Changed, facts.path, plan.why);
    case TRecoveryAction::CannotFinish:
      LogWarning(TLogCategory::App, "unfinished take " + name + " cannot be finished: " + plan.why);
      return NotFinished(TKind::CannotFinish, facts.path, plan.why);
    case TRecoveryAction::Remove: {
      // The file goes first, under its lock; the placeholder only while it is still that.
      LogWarning(TLogCategory::App, "unfinished take " + name + " holds no sound: " + plan.why + "; removed");
      RemoveFile(name);
      if (all.file.hidden) {
        // The earlier file at the take's name was never replaced; only a placeholder made for the take
        // goes, and only while no recorder started since holds it for a take of its own.
        if (IsPlaceholder(facts)) WhileNoRecorderHolds(facts.path, [&](int&) { return RemoveFile(facts.path); });
        return {};
      }
      TRecoveryNotice removed;
      removed.kind = TKind::Removed;
      removed.path = name;
      return removed;
    }
    case TRecoveryAction::Finish:
      // Said before the file changes: a start killed from here on knows what this one made.
      if (!stored.Finishing(all.scan.finishedSize))
        LogWarning(TLogCategory::App, "the record of " + name + " cannot say that it is being finished");
      if (const std::string failed = FinishOggStream(fd, all.scan); !failed.empty()) {
        LogWarning(TLogCategory::App, "unfinished take " + name + " cannot be finished: " + failed);
        return NotFinished(TKind::CannotFinish, facts.path, failed);
      }
      break;
    case TRecoveryAction::Finished: break;
  }
  std::string finalName = name;
  if (all.file.hidden) {
    std::string why;
    const std::optional<std::string> given = GiveName(name, facts, why);
    if (!given) {
      LogWarning(TLogCategory::App, "finished take " + name + " keeps its hidden name: " + why);
      TRecoveryNotice unnamed = NotFinished(TKind::CannotName, facts.path, why);
      unnamed.name = name;
      return unnamed;
    }
    finalName = *given;
  }
  // A take moved away is told by the name it has there.
  return TellFinished(facts, finalName, all.scan, all.file.hidden && finalName != facts.path);
}

}  // namespace

std::string ChangedSince(const TTakeFacts& facts, const TTakeFound& file, bool sameBoot, const timespec& bootTime,
                         std::int64_t& damageFrom) {
  const std::string sizes = "the file has " + std::to_string(file.size) + " bytes, the record ";
  if (facts.finishedSize >= 0) {
    // A start began to finish it and was killed: the file is somewhere between what the take left
    // and what the finishing makes, and its modification time is that start's.
    damageFrom = facts.finishedSize;
    if (file.size < facts.finishedSize) return sizes + "says finishing left " + std::to_string(facts.finishedSize);
    if (sameBoot && facts.progressKnown && !facts.writing && file.size > facts.size)
      return sizes + "says at most " + std::to_string(facts.size);
    return {};
  }
  if (sameBoot) {
    // The system kept running, so everything the process wrote is in the file, and the progress slot
    // is as it left it.
    if (!facts.progressKnown) return "the record's progress cannot be read";
    damageFrom = facts.size;
    if (facts.writing) {
      if (file.size < facts.size || Before(file.modified, facts.modified))
        return sizes + "says at least " + std::to_string(facts.size) + " and no older";
    } else if (file.size != facts.size || !Equal(file.modified, facts.modified)) {
      return sizes + "says " + std::to_string(facts.size) + " with an earlier modification time";
    }
    return {};
  }
  // A reboot: only what was forced to the disk is known. Whatever happened to the file after this
  // boot began was not the recorder's doing.
  damageFrom = std::max<std::int64_t>(facts.syncedSize, 0);
  if (file.size < damageFrom) return sizes + "says " + std::to_string(damageFrom) + " bytes reached the disk";
  if (Before(bootTime, file.modified)) return "the file was modified after the system started";
  return {};
}

TRecoveryPlan DecideRecovery(const TRecoveryFacts& facts) {
  using A = TRecoveryAction;
  const TTakeFacts& record = facts.record;
  const TTakeFound& file = facts.file;
  if (!record.Opened()) return {A::RemoveOrphans, "killed before its file was made"};
  if (record.dealtWith) return {A::Forget, "dealt with by an earlier start"};
  // Another file saved over the take's name (as editors save: a new file renamed over it) is the
  // user's doing; the take went with the name, unless the take had moved away before.
  if (file.where.empty() && file.replaced && record.movedTo.empty()) return {A::Forget, "replaced by another file"};
  if (file.where.empty()) {
    std::string looked = record.path;
    if (!record.movedTo.empty() && record.movedTo != record.path) looked += " or " + record.movedTo;
    return {A::NotFound, "not at " + looked + " nor beside it; moved to another folder or deleted"};
  }
  if (file.held) return {A::KeepForLater, "held by another program"};
  if (!file.openFailure.empty()) return {A::CannotOpen, file.openFailure};
  if (facts.scan.verdict == TOggScan::TVerdict::Whole) {
    // Whole, whatever happened since: there is nothing to finish. The user hears of it when the file
    // has no name yet, or when a start that finished it was killed before it could say so.
    const bool finishedBefore = record.finishedSize >= 0 && file.size == record.finishedSize;
    if (file.hidden || finishedBefore) return {A::Finished, {}};
    return {A::Forget, "already whole"};
  }
  std::int64_t damageFrom = 0;
  if (std::string changed = ChangedSince(record, file, facts.sameBoot, facts.bootTime, damageFrom); !changed.empty())
    return {A::Changed, std::move(changed)};
  switch (facts.scan.verdict) {
    case TOggScan::TVerdict::NoHeaders: return {A::Remove, facts.scan.why};
    case TOggScan::TVerdict::Repairable:
      if (!facts.scan.audio || facts.scan.granule <= 0) return {A::Remove, "only the stream's headers were written"};
      return {A::Finish, {}};
    default: return {A::CannotFinish, facts.scan.why};
  }
}

std::vector<TRecoveryNotice> RecoverTakes(const std::string& folder) {
  CheckOnMainThread("RecoverTakes");
  std::vector<TRecoveryNotice> told;
  for (const std::string& path : TakeRecordPaths(folder)) {
    TStoredTake stored(path);
    switch (stored.State()) {
      case TStoredTake::TState::Gone: continue;
      case TStoredTake::TState::InUse:
        LogInfo(TLogCategory::App, "take record " + path + " is in use: " + stored.Why());
        continue;
      case TStoredTake::TState::Unreadable:
        LogWarning(TLogCategory::App, "take record " + path + " dropped: " + stored.Why());
        stored.Drop();
        continue;
      case TStoredTake::TState::Claimed: break;
    }
    bool keep = false;
    std::optional<TRecoveryNotice> notice = RecoverTake(stored, keep);
    if (keep) continue;
    if (const std::string why = stored.Drop(); !why.empty()) {
      // Said with what was told of the take: a later start finds the record marked as dealt with, or
      // the file whole, and says nothing more.
      LogWarning(TLogCategory::App, "take record " + path + " cannot be removed: " + why);
      if (notice) {
        notice->recordPath = path;
        notice->recordFailure = why;
      }
    }
    if (notice) told.push_back(std::move(*notice));
  }
  return told;
}

}  // namespace hibarune
