// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TakeRecovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <optional>

#include "app/DisplayText.h"
#include "encoder/OggRepair.h"
#include "platform/Log.h"
#include "platform/TakeRecord.h"
#include "platform/ThreadRules.h"

namespace hibarune {

namespace {

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

QString NotFinished(const std::string& path, const QString& what, const std::string& cause) {
  return QStringLiteral("前回の録音 %1 は最後まで書き終わっていませんでしたが、%2\n").arg(Shown(path), what) +
         QString::fromStdString(cause);
}

bool SameFile(const struct stat& st, const TTakeFacts& facts) {
  return static_cast<std::uint64_t>(st.st_dev) == facts.device && static_cast<std::uint64_t>(st.st_ino) == facts.inode;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Equal(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the file is as its process may have left it; empty when it is, else why not. `damageFrom`:
// from where a damaged end is to be expected.
std::string ChangedSince(const struct stat& st, const TTakeFacts& facts, std::int64_t& damageFrom) {
  const std::string sizes = "the file has " + std::to_string(st.st_size) + " bytes, the record ";
  if (facts.owner.bootId == ThisBoot()) {
    // The system kept running, so everything the process wrote is in the file, and the progress slot
    // is as it left it.
    if (!facts.progressKnown) return "the record's progress cannot be read";
    damageFrom = facts.size;
    if (facts.writing) {
      if (st.st_size < facts.size || Before(st.st_mtim, facts.modified))
        return sizes + "says at least " + std::to_string(facts.size) + " and no older";
    } else if (st.st_size != facts.size || !Equal(st.st_mtim, facts.modified)) {
      return sizes + "says " + std::to_string(facts.size) + " with an earlier modification time";
    }
    return {};
  }
  // A reboot: only what was forced to the disk is known. Whatever happened to the file after this
  // boot began was not the recorder's doing.
  damageFrom = std::max<std::int64_t>(facts.syncedSize, 0);
  if (st.st_size < damageFrom) return sizes + "says " + std::to_string(damageFrom) + " bytes reached the disk";
  if (Before(BootTime(), st.st_mtim)) return "the file was modified after the system started";
  return {};
}

// The file at the take's name is the empty placeholder that the take's stream made, just before the
// record, to hold the name; an empty file that was there before is older than that.
bool IsPlaceholder(const TTakeFacts& facts) {
  struct stat st;
  if (lstat(facts.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || !facts.targetExisted ||
      static_cast<std::uint64_t>(st.st_dev) != facts.targetDevice ||
      static_cast<std::uint64_t>(st.st_ino) != facts.targetInode)
    return false;
  timespec earliest = facts.created;
  earliest.tv_sec -= 2;
  return !Before(st.st_ctim, earliest) && !Before(facts.created, st.st_ctim);
}

// Does `act` on the file at `path` while holding the lock a recording holds, so that no recorder can
// take the file up in between. False, doing nothing, while a recorder holds it (or it cannot be opened).
template <typename TAct>
bool WhileNoRecorderHolds(const std::string& path, TAct act) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool done = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && act();
  if (fd >= 0) close(fd);
  return done;
}

// Gives the hidden file a visible name: the take's own when that is free (or holds only the empty
// placeholder made for this take), else a free one beside it. The chosen name, or nullopt with why.
std::optional<std::string> GiveName(const std::string& hidden, const TTakeFacts& facts, std::string& why) {
  struct stat st {};
  if (lstat(facts.path.c_str(), &st) != 0 && errno == ENOENT) {
    if (renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, facts.path.c_str(), RENAME_NOREPLACE) == 0) return facts.path;
  } else if (S_ISREG(st.st_mode) && st.st_size == 0 && facts.targetExisted &&
             static_cast<std::uint64_t>(st.st_dev) == facts.targetDevice &&
             static_cast<std::uint64_t>(st.st_ino) == facts.targetInode) {
    // The placeholder is free only while no recorder holds it for a take of its own.
    if (WhileNoRecorderHolds(facts.path, [&] { return rename(hidden.c_str(), facts.path.c_str()) == 0; }))
      return facts.path;
  }
  const std::size_t slash = facts.path.rfind('/');
  const std::size_t dot = facts.path.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > slash + 1;
  const std::string stem = hasExtension ? facts.path.substr(0, dot) : facts.path;
  const std::string extension = hasExtension ? facts.path.substr(dot) : std::string();
  for (int n = 1; n < 100; ++n) {
    const std::string name = stem + "-recovered" + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
    if (renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) {
      why = std::string("rename: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  why = "no free name beside " + facts.path;
  return std::nullopt;
}

// One take; what the box says of it, empty when nothing.
QString RecoverTake(const TTakeFacts& facts) {
  // Which name the file has now: the hidden one until the commit, the take's own after it, whatever
  // the record says: a process killed between the rename and the record's update left the file under
  // its own name, and a power cut may have kept the record's update but not the rename.
  std::string name;
  bool committed = true;
  struct stat st;
  if (!facts.hiddenPath.empty() && stat(facts.hiddenPath.c_str(), &st) == 0 && SameFile(st, facts)) {
    name = facts.hiddenPath;
    committed = false;
  } else if (stat(facts.path.c_str(), &st) == 0 && SameFile(st, facts)) {
    name = facts.path;
  } else {
    LogWarning(TLogCategory::App, "unfinished take " + facts.path + " is no longer there; nothing to do");
    return {};
  }
  const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return NotFinished(facts.path, QStringLiteral("修復できませんでした。"), name + ": " + std::strerror(errno));
  struct TCloser {
    int fd;
    ~TCloser() { close(fd); }
  } closer{fd};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    LogWarning(TLogCategory::App, "unfinished take " + name + " is held by another program; left alone");
    return {};
  }
  if (fstat(fd, &st) != 0 || !SameFile(st, facts)) {
    LogWarning(TLogCategory::App, "unfinished take " + name + " was replaced meanwhile; left alone");
    return {};
  }
  std::int64_t damageFrom = 0;
  if (const std::string changed = ChangedSince(st, facts, damageFrom); !changed.empty()) {
    LogWarning(TLogCategory::App, "unfinished take " + name + " changed since: " + changed + "; left alone");
    return NotFinished(facts.path, QStringLiteral("その後に変更されているため、そのままにしました。"), changed);
  }
  const TOggScan scan = ScanOggStream(fd, damageFrom);
  switch (scan.verdict) {
    case TOggScan::TVerdict::Whole:
    case TOggScan::TVerdict::Repairable: break;
    case TOggScan::TVerdict::NoHeaders:
      if (!committed) {
        // Killed while the header was being written: the hidden file holds nothing to keep, and the
        // empty placeholder that the take made to hold its name, if it is still that, goes too.
        LogWarning(TLogCategory::App, "unfinished take " + name + " holds no complete header; removed");
        unlink(name.c_str());
        // Unless a recorder started since holds that very file for a take of its own.
        if (IsPlaceholder(facts)) WhileNoRecorderHolds(facts.path, [&] { return unlink(facts.path.c_str()) == 0; });
        return {};
      }
      [[fallthrough]];
    default:
      LogWarning(TLogCategory::App, "unfinished take " + name + " cannot be finished: " + scan.why);
      return NotFinished(facts.path, QStringLiteral("修復できませんでした。"), scan.why);
  }
  if (scan.verdict == TOggScan::TVerdict::Whole && committed) {
    // Killed after its last page, before the record went: there is nothing to finish or tell.
    LogInfo(TLogCategory::App, "take " + name + " was already whole; nothing to do");
    return {};
  }
  if (scan.verdict == TOggScan::TVerdict::Repairable) {
    if (const std::string failed = FinishOggStream(fd, scan); !failed.empty()) {
      LogWarning(TLogCategory::App, "unfinished take " + name + " cannot be finished: " + failed);
      return NotFinished(facts.path, QStringLiteral("修復できませんでした。"), failed);
    }
  }
  std::string finalName = name;
  if (!committed) {
    std::string why;
    const std::optional<std::string> given = GiveName(name, facts, why);
    if (!given) {
      LogWarning(TLogCategory::App, "finished take " + name + " keeps its hidden name: " + why);
      return NotFinished(facts.path,
                         QStringLiteral("名前を付けられませんでした。録音は %1 にあります。").arg(Shown(name)), why);
    }
    finalName = *given;
  }
  const long double seconds = scan.rate == 0 ? 0.0L : static_cast<long double>(scan.granule) / scan.rate;
  LogWarning(TLogCategory::App, "finished the unfinished take " + finalName + ": " + std::to_string(scan.granule) +
                                    " samples, " + std::to_string(scan.cutBytes) + " bytes cut off");
  QString text =
      QStringLiteral("前回の録音 %1 は最後まで書き終わっていませんでした。長さ %2 秒の録音として修復しました。")
          .arg(Shown(finalName != facts.path ? facts.path : finalName), FormatFixed(seconds, 1));
  if (finalName != facts.path)
    text += QStringLiteral("\n同じ名前のファイルがすでにあるため、%1 という名前で保存しました。").arg(Shown(finalName));
  return text;
}

}  // namespace

QString RecoverTakes(const std::string& folder) {
  CheckOnMainThread("RecoverTakes");
  QStringList told;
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
    const QString text = RecoverTake(stored.Facts());
    if (!text.isEmpty()) told << text;
    stored.Drop();
  }
  return told.join(QStringLiteral("\n\n"));
}

}  // namespace hibarune
