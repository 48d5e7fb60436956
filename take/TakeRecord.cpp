// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/TakeRecord.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "take/DiskSync.h"

namespace hibarune {

namespace {

// The record's layout: fixed slots at fixed offsets, then the two names. Every slot ends with a
// checksum of its bytes, so a slot torn by a power cut reads as unknown rather than as wrong values.
constexpr char Magic[8] = {'H', 'B', 'R', 'T', 'A', 'K', 'E', '1'};

struct THeadSlot {
  char magic[8];
  std::uint64_t pid;
  std::uint64_t startTime;
  char bootId[40];
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t targetExisted;
  std::uint64_t targetDevice;
  std::uint64_t targetInode;
  std::uint64_t pathLength;
  std::uint64_t hiddenLength;
  std::int64_t createdSeconds;
  std::int64_t createdNanoseconds;
  std::uint64_t check;
};
struct TCommitSlot {
  std::uint64_t committed;
  std::uint64_t check;
};
struct TProgressSlot {
  std::uint64_t writing;
  std::int64_t size;
  std::int64_t modifiedSeconds;
  std::int64_t modifiedNanoseconds;
  std::uint64_t check;
};
struct TSyncSlot {
  std::int64_t size;
  std::uint64_t check;
};
// Written by a later start.
struct TOutcomeSlot {
  std::int64_t finishedSize;
  std::uint64_t dealtWith;
  std::uint64_t check;
};
struct TMovedSlot {
  std::uint64_t length;
  std::uint64_t nameCheck;
  std::uint64_t check;
};
// When the file written was made, where the file system keeps it: device and inode alone can name a
// file made after the take's was deleted.
struct TBirthSlot {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  std::uint64_t check;
};
constexpr std::int64_t HeadAt = 0;
constexpr std::int64_t CommitAt = 256;
constexpr std::int64_t ProgressAt = 320;
constexpr std::int64_t SyncAt = 384;
constexpr std::int64_t OutcomeAt = 416;
constexpr std::int64_t MovedAt = 448;
constexpr std::int64_t BirthAt = 480;
constexpr std::int64_t NamesAt = 512;
// After room for both names at their longest.
constexpr std::int64_t MovedNameAt = 3 * 8192;
constexpr std::size_t MovedNameRoom = 8192;
constexpr std::size_t ReadAtMost = MovedNameAt + MovedNameRoom;
static_assert(sizeof(THeadSlot) <= CommitAt && sizeof(TCommitSlot) <= ProgressAt - CommitAt &&
              sizeof(TProgressSlot) <= SyncAt - ProgressAt && sizeof(TSyncSlot) <= OutcomeAt - SyncAt &&
              sizeof(TOutcomeSlot) <= MovedAt - OutcomeAt && sizeof(TMovedSlot) <= BirthAt - MovedAt &&
              sizeof(TBirthSlot) <= NamesAt - BirthAt);

// FNV-1a over the slot up to its checksum field.
template <class Slot>
std::uint64_t CheckOf(const Slot& slot) {
  const auto* p = reinterpret_cast<const unsigned char*>(&slot);
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < offsetof(Slot, check); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::uint64_t NameCheck(const std::string& name) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

template <class Slot>
void Seal(Slot& slot) {
  slot.check = CheckOf(slot);
}

template <class Slot>
bool Sealed(const Slot& slot) {
  return slot.check == CheckOf(slot);
}

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes each missing folder on the way, mode 0700 (the state folder holds paths of the user's files).
std::string MakeFolders(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && std::strchr(PathSeparators, folder[at]) == nullptr) continue;
    const std::string part = folder.substr(0, at);
    // A drive ("C:") is no folder to make.
    if (part.size() == 2 && part[1] == ':') continue;
    if (!MakePrivateFolder(part) && errno != EEXIST) return Reason("mkdir " + part);
  }
  TFileFacts st;
  if (!FactsAt(folder, st)) return Reason("stat " + folder);
  if (!st.folder) return folder + ": not a folder";
  return {};
}

bool IsRecordName(const char* name) {
  const std::size_t length = std::strlen(name);
  return std::strncmp(name, "take-", 5) == 0 && length > 9 && std::strcmp(name + length - 4, ".rec") == 0;
}

}  // namespace

std::string TakeStateFolder() { return ProgramStateFolder(); }

// ---- This process's record ----

namespace {

void MakeStateFolder(const std::string& folder) {
  if (folder.empty()) throw Exception("no state folder", "neither XDG_STATE_HOME nor HOME names an absolute folder");
  if (std::string why = MakeFolders(folder); !why.empty()) throw Exception("no state folder", why);
}

}  // namespace

TTakeRecord::TTakeRecord(const std::string& folder, const std::string& path, const std::string& hiddenPath) {
  MakeStateFolder(folder);
  Make(folder, path, hiddenPath.empty() ? path : hiddenPath, hiddenPath);
}

TTakeRecord::TTakeRecord(const std::string& folder, const std::string& path) {
  MakeStateFolder(folder);
  Make(folder, path, std::string(), std::string());
}

bool TTakeRecord::Opened(const std::string& path, const std::string& hiddenPath) noexcept {
  // Made again whole and put in the place of the first: a start sees either record, never one half
  // rewritten, and each is locked before it has the name.
  int earlierRecordFd = recordFd_;
  recordFd_ = -1;
  try {
    Make(folder_, path, hiddenPath.empty() ? path : hiddenPath, hiddenPath, &earlierRecordFd);
  } catch (const Exception& e) {
    recordFd_ = earlierRecordFd;
    LogWarning(TLogCategory::App, std::string("cannot update the take's record: ") + e.what() + " (" + e.Cause() + ")");
    return false;
  }
  if (earlierRecordFd >= 0) CloseFile(earlierRecordFd);
  return true;
}

void TTakeRecord::Make(const std::string& folder, const std::string& path, const std::string& written,
                       const std::string& hiddenPath, int* replacing) {
  THeadSlot head{};
  std::memcpy(head.magic, Magic, sizeof Magic);
  const TProcessIdentity me = ThisProcess();
  head.pid = static_cast<std::uint64_t>(me.pid);
  head.startTime = me.startTime;
  std::strncpy(head.bootId, me.bootId.c_str(), sizeof head.bootId - 1);
  TFileFacts st;
  int fileFd = -1;
  timespec birth{};
  if (written.empty()) {
    // Before the take's file: what is at the path now was there before the take.
    head.targetExisted = FactsAt(path, st, false) ? 1 : 0;
  } else {
    fileFd = OpenFile(written, TOpenMode::Read);
    if (fileFd < 0) throw Exception("cannot open the take", Reason(written));
    FactsOf(fileFd, st);
    birth = BirthOf(fileFd);
    head.device = st.device;
    head.inode = st.inode;
    if (!hiddenPath.empty() && FactsAt(path, st)) {
      head.targetExisted = 1;
      head.targetDevice = st.device;
      head.targetInode = st.inode;
    }
  }
  head.pathLength = path.size();
  head.hiddenLength = hiddenPath.size();
  const timespec now = RealTimeNow();
  if (recordPath_.empty()) {
    head.createdSeconds = now.tv_sec;
    head.createdNanoseconds = now.tv_nsec;
  } else {
    // Made again: the take began when its first record was made.
    head.createdSeconds = created_.tv_sec;
    head.createdNanoseconds = created_.tv_nsec;
  }
  Seal(head);
  TCommitSlot commit{hiddenPath.empty() ? 1u : 0u, 0};
  Seal(commit);
  // Nothing written yet that the record vouches for: any size from 0 on is the take's.
  TProgressSlot progress{1, 0, 0, 0, 0};
  Seal(progress);
  TSyncSlot sync{0, 0};
  Seal(sync);
  TBirthSlot born{birth.tv_sec, birth.tv_nsec, 0};
  Seal(born);

  // Made under a name that no start looks at, complete, then locked and given its name: a start never
  // sees a half-made record, nor one whose owner does not hold it yet. Forcing it to the disk waits
  // for the sync thread's first round: this runs between the record click and the restart of
  // capture, and every moment spent here is sound after the click that never reaches the take. A
  // power cut before that round can leave a record cut short, which its checksums tell.
  static std::atomic<unsigned> counter{0};
  const std::string recordPath = !recordPath_.empty()
                                     ? recordPath_
                                     : folder + "/take-" + std::to_string(me.pid) + "-" + std::to_string(me.startTime) +
                                           "-" + std::to_string(counter++) + ".rec";
  const std::string makingPath = recordPath.substr(0, recordPath.size() - 4) + ".new";
  const int recordFd = CreatePrivateFile(makingPath);
  if (recordFd < 0) {
    const std::string why = Reason(makingPath);
    if (fileFd >= 0) CloseFile(fileFd);
    throw Exception("cannot make the take's record", why);
  }
  const bool made =
      WriteAll(recordFd, &head, sizeof head, HeadAt) && WriteAll(recordFd, &commit, sizeof commit, CommitAt) &&
      WriteAll(recordFd, &progress, sizeof progress, ProgressAt) && WriteAll(recordFd, &sync, sizeof sync, SyncAt) &&
      WriteAll(recordFd, &born, sizeof born, BirthAt) && WriteAll(recordFd, path.data(), path.size(), NamesAt) &&
      WriteAll(recordFd, hiddenPath.data(), hiddenPath.size(), NamesAt + static_cast<std::int64_t>(path.size())) &&
      LockFile(recordFd) &&
      (replacing != nullptr ? RenameOverOpen(makingPath, recordPath, *replacing) : RenameFile(makingPath, recordPath));
  if (!made) {
    const std::string why = Reason(recordPath);
    CloseFile(recordFd);
    RemoveFile(makingPath);
    if (fileFd >= 0) CloseFile(fileFd);
    throw Exception("cannot make the take's record", why);
  }
  if (recordPath_.empty())
    created_ = {static_cast<time_t>(head.createdSeconds), static_cast<long>(head.createdNanoseconds)};
  recordPath_ = recordPath;
  recordFd_ = recordFd;
  if (fileFd_ >= 0) CloseFile(fileFd_);
  fileFd_ = fileFd;
  folder_ = folder;
  movedTo_.clear();
}

TTakeRecord::~TTakeRecord() {
  // Removed while still locked: no start can take it for a dead take's in between.
  RemoveFile(recordPath_);
  CloseFile(recordFd_);
  if (fileFd_ >= 0) CloseFile(fileFd_);
}

void TTakeRecord::Failed() noexcept {
  if (failureLogged_) return;
  failureLogged_ = true;
  LogWarning(TLogCategory::App, Reason("cannot update the take's record " + recordPath_));
}

void TTakeRecord::Committed() noexcept {
  TCommitSlot commit{1, 0};
  Seal(commit);
  if (!WriteAll(recordFd_, &commit, sizeof commit, CommitAt)) Failed();
}

void TTakeRecord::Moved(const std::string& path) noexcept {
  if (path == movedTo_ || path.size() > MovedNameRoom) return;
  // The name first, then the slot that vouches for it: a kill in between leaves the earlier name.
  TMovedSlot moved{path.size(), NameCheck(path), 0};
  Seal(moved);
  if (WriteAll(recordFd_, path.data(), path.size(), MovedNameAt) && WriteAll(recordFd_, &moved, sizeof moved, MovedAt))
    movedTo_ = path;
  else
    Failed();
}

void TTakeRecord::Writing() noexcept { Progress(true); }

void TTakeRecord::Written() noexcept { Progress(false); }

void TTakeRecord::Progress(bool writing) noexcept {
  TFileFacts st;
  if (fileFd_ < 0 || !FactsOf(fileFd_, st)) return;
  TProgressSlot progress{writing ? 1u : 0u, st.size, st.modified.tv_sec, st.modified.tv_nsec, 0};
  Seal(progress);
  if (!WriteAll(recordFd_, &progress, sizeof progress, ProgressAt)) Failed();
}

void TTakeRecord::Synced(std::int64_t size) noexcept {
  TSyncSlot sync{size, 0};
  Seal(sync);
  // Written by this thread only, into a slot of its own; the main thread's slots are not touched.
  if (WriteAll(recordFd_, &sync, sizeof sync, SyncAt)) SyncData(recordFd_);
  // The record's name on the disk too, once, so that a power cut does not lose the record.
  if (!folderSynced_) folderSynced_ = SyncFolder(folder_);
}

// ---- Records of other processes ----

TStoredTake::TStoredTake(const std::string& recordPath) : recordPath_(recordPath) {
  fd_ = OpenFile(recordPath, TOpenMode::ReadWrite);
  // A record on a read-only file system is still dealt with, though it can be neither updated nor removed.
  if (fd_ < 0 && (errno == EROFS || errno == EACCES)) fd_ = OpenFile(recordPath, TOpenMode::Read);
  if (fd_ < 0) {
    state_ = TState::Gone;
    return;
  }
  if (!LockFile(fd_)) {
    state_ = TState::InUse;
    why_ = "its owner holds it";
    return;
  }
  TFileFacts st;
  if (!FactsOf(fd_, st) || st.links == 0) {
    // Another start dealt with it and removed it before this one had the lock.
    state_ = TState::Gone;
    return;
  }
  std::string bytes(static_cast<std::size_t>(std::min<std::int64_t>(st.size, ReadAtMost)), '\0');
  const std::size_t got = ReadAll(fd_, bytes.data(), bytes.size(), 0);
  THeadSlot head{};
  if (got >= static_cast<std::size_t>(NamesAt)) std::memcpy(&head, bytes.data() + HeadAt, sizeof head);
  if (std::memcmp(head.magic, Magic, sizeof Magic) != 0 || !Sealed(head) ||
      head.pathLength + head.hiddenLength + static_cast<std::uint64_t>(NamesAt) > got) {
    why_ = "the record is incomplete or of another kind";
    return;
  }
  facts_.owner.pid = static_cast<std::int64_t>(head.pid);
  facts_.owner.startTime = head.startTime;
  facts_.owner.bootId.assign(head.bootId, strnlen(head.bootId, sizeof head.bootId));
  facts_.path = bytes.substr(NamesAt, head.pathLength);
  facts_.hiddenPath = bytes.substr(NamesAt + head.pathLength, head.hiddenLength);
  facts_.device = head.device;
  facts_.inode = head.inode;
  facts_.targetExisted = head.targetExisted != 0;
  facts_.targetDevice = head.targetDevice;
  facts_.targetInode = head.targetInode;
  facts_.created = {static_cast<time_t>(head.createdSeconds), static_cast<long>(head.createdNanoseconds)};
  TCommitSlot commit{};
  std::memcpy(&commit, bytes.data() + CommitAt, sizeof commit);
  facts_.committed = facts_.hiddenPath.empty() || (Sealed(commit) && commit.committed != 0);
  TProgressSlot progress{};
  std::memcpy(&progress, bytes.data() + ProgressAt, sizeof progress);
  if (Sealed(progress)) {
    facts_.progressKnown = true;
    facts_.writing = progress.writing != 0;
    facts_.size = progress.size;
    facts_.modified = {static_cast<time_t>(progress.modifiedSeconds), static_cast<long>(progress.modifiedNanoseconds)};
  }
  TSyncSlot sync{};
  std::memcpy(&sync, bytes.data() + SyncAt, sizeof sync);
  if (Sealed(sync)) facts_.syncedSize = sync.size;
  TBirthSlot born{};
  std::memcpy(&born, bytes.data() + BirthAt, sizeof born);
  if (Sealed(born)) facts_.birth = {static_cast<time_t>(born.seconds), static_cast<long>(born.nanoseconds)};
  TOutcomeSlot outcome{};
  std::memcpy(&outcome, bytes.data() + OutcomeAt, sizeof outcome);
  if (Sealed(outcome)) {
    facts_.finishedSize = outcome.finishedSize;
    facts_.dealtWith = outcome.dealtWith != 0;
  }
  TMovedSlot moved{};
  std::memcpy(&moved, bytes.data() + MovedAt, sizeof moved);
  if (Sealed(moved) && moved.length <= MovedNameRoom && MovedNameAt + moved.length <= got) {
    std::string name = bytes.substr(MovedNameAt, moved.length);
    if (NameCheck(name) == moved.nameCheck) facts_.movedTo = std::move(name);
  }
  // The lock was free, so its owner is gone: only a process that let go of it without ending (it
  // cannot, short of a bug) would still run. Its take is left alone then.
  if (StillRuns(facts_.owner)) {
    state_ = TState::InUse;
    why_ = "its process still runs";
    return;
  }
  state_ = TState::Claimed;
}

TStoredTake::~TStoredTake() {
  if (fd_ >= 0) CloseFile(fd_);
}

bool TStoredTake::Finishing(std::int64_t size) noexcept {
  if (state_ != TState::Claimed) return false;
  TOutcomeSlot outcome{size, 0, 0};
  Seal(outcome);
  return WriteAll(fd_, &outcome, sizeof outcome, OutcomeAt) && SyncData(fd_);
}

std::string TStoredTake::Drop() noexcept {
  if (state_ == TState::InUse || state_ == TState::Gone) return {};
  if (!RemoveFile(recordPath_) && errno != ENOENT) {
    const std::string why = Reason("unlink " + recordPath_);
    TOutcomeSlot outcome{facts_.finishedSize, 1, 0};
    Seal(outcome);
    if (state_ == TState::Claimed) WriteAll(fd_, &outcome, sizeof outcome, OutcomeAt);
    return why;
  }
  state_ = TState::Gone;
  return {};
}

std::vector<std::string> TakeRecordPaths(const std::string& folder) {
  std::vector<std::string> paths;
  if (folder.empty()) return paths;
  for (const TFolderEntry& entry : FolderEntries(folder))
    if (IsRecordName(entry.name.c_str())) paths.push_back(folder + "/" + entry.name);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace hibarune
