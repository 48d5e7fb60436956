// SPDX-License-Identifier: GPL-3.0-or-later
// The file stream on Windows. Files are opened without sharing (share mode 0): no other program, and no
// other recording, can write the file while this stream holds it, which is what the lock does on
// Linux. The hidden file of ReplaceOnCommit lets others only rename or delete it (FILE_SHARE_DELETE),
// since the commit renames it (MoveFileExW) while it stays open for writing.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/Stream.h"
#include "platform/win32/ErrorNumber.h"
#include "platform/win32/OpenStreams.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

const char* const HeldByAnotherRecording = "このファイルは別の録音で使用中です。";
const char* const NoFileName = "ファイル名を指定してください。";

HANDLE HandleOf(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The C run time's descriptor over `handle`, which then belongs to the descriptor; -1 (the handle
// closed) when the run time has none left.
int DescriptorOf(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

HANDLE Open(const std::string& name, DWORD disposition, DWORD share, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, nullptr, disposition, attributes,
                     nullptr);
}

// A new hidden file beside `target`. Its name is short and fixed in length: the target's own name may
// already be as long as the file system allows, so nothing is added to it.
HANDLE CreateBeside(const std::string& target, std::string& name) {
  static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  const std::string folder = FolderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Distinct enough; CREATE_NEW settles any collision.
    std::uint64_t random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
                           (counter++ * 0x9E3779B97F4A7C15ull);
    random *= 0xD6E8FEB86659FD93ull;
    name = folder + ".hbr-";
    for (int i = 0; i < 6; ++i, random /= 62) name += Letters[random % 62];
    HANDLE h = Open(name, CREATE_NEW, FILE_SHARE_DELETE, FILE_ATTRIBUTE_HIDDEN);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

bool IsDisk(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

bool SizeOf(HANDLE h, std::int64_t& size) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(h, &s)) return false;
  size = s.QuadPart;
  return true;
}

bool Truncate(HANDLE h, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// The volume and the file's index: the same pair means the same file.
bool IdentityOf(HANDLE h, std::uint64_t& volume, std::uint64_t& index, DWORD* links = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (links != nullptr) *links = info.nNumberOfLinks;
  return true;
}

// Wine gives some handles no volume serial (0) where others on the same volume have one: a number only
// one side knows cannot tell two files apart, and the index still does.
bool SameFile(std::uint64_t volume, std::uint64_t index, std::uint64_t otherVolume, std::uint64_t otherIndex) {
  return index == otherIndex && (volume == otherVolume || volume == 0 || otherVolume == 0);
}

bool IdentityOfName(const std::string& name, std::uint64_t& volume, std::uint64_t& index) {
  // Attributes only, and every kind of sharing allowed: this look must not stand in anyone's way.
  HANDLE h =
      CreateFileW(Wide(name).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOf(h, volume, index);
  CloseHandle(h);
  return known;
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, TCreation creation)
    : fileName_(fileName), absoluteName_(Absolute(fileName)), targetName_(fileName) {
  if (fileName.empty()) throw EFCreateError(fileName_, NoFileName);
  if (creation == TCreation::ReplaceOnCommit) {
    OpenReplacing();
    return;
  }
  committed_ = true;
  HANDLE h = Open(fileName_, OPEN_ALWAYS, 0);
  if (h == INVALID_HANDLE_VALUE) Refuse(static_cast<int>(GetLastError()), "CreateFileW");
  regular_ = IsDisk(h);
  fd_ = DescriptorOf(h);
  if (fd_ < 0) Refuse(ERROR_TOO_MANY_OPEN_FILES, "_open_osfhandle");
  // Opened without sharing before it is emptied, so a file that another recorder holds keeps its content.
  if (regular_ && !Truncate(h, 0)) Refuse(static_cast<int>(GetLastError()), "SetEndOfFile");
  NoteOpenStream(fd_, fileName_);
}

void TFileStream::Refuse(int error, const std::string& call) {
  std::string where = call + " " + WrittenName();
  std::string cause = SystemMessage(static_cast<DWORD>(error));
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    where += ": " + cause;
    cause = HeldByAnotherRecording;
  }
  Release();
  throw EFCreateError(fileName_, cause, where);
}

std::string TFileStream::WriteCause(int error) const { return "ファイル " + fileName_ + ": " + std::strerror(error); }

void TFileStream::OpenReplacing() {
  // The named file is opened (made, if it is not there) to hold the name without sharing, which is how
  // other recorders see that it is taken.
  HANDLE target = Open(targetName_, OPEN_EXISTING, 0);
  if (target == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    target = Open(targetName_, CREATE_NEW, 0);
    createdTarget_ = target != INVALID_HANDLE_VALUE;
  }
  if (target == INVALID_HANDLE_VALUE) Refuse(static_cast<int>(GetLastError()), "CreateFileW");
  regular_ = IsDisk(target);
  targetFd_ = DescriptorOf(target);
  if (targetFd_ < 0) Refuse(ERROR_TOO_MANY_OPEN_FILES, "_open_osfhandle");
  if (regular_) {
    HANDLE written = CreateBeside(targetName_, tempName_);
    if (written == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A folder that takes no new file while the file itself is writable: the file is written where
      // it is, as it was before files were replaced whole.
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) && !createdTarget_) {
        tempName_.clear();
      } else {
        // The name tried last may be another's file (it existed each time): it is not ours to remove.
        const std::string call = "CreateFileW " + tempName_;
        tempName_.clear();
        Release();
        throw EFCreateError(fileName_, SystemMessage(error), call);
      }
    } else {
      fd_ = DescriptorOf(written);
      if (fd_ < 0) Refuse(ERROR_TOO_MANY_OPEN_FILES, "_open_osfhandle");
    }
  }
  if (fd_ < 0) {
    fd_ = targetFd_;
    targetFd_ = -1;
    held_ = true;
  } else {
    NoteOpenStream(targetFd_, targetName_);
  }
  NoteOpenStream(fd_, WrittenName());
}

TFileStream::~TFileStream() { Release(); }

void TFileStream::Release() noexcept {
  // The names go once the handles are closed: a file open without sharing cannot be deleted by name.
  if (targetFd_ >= 0) {
    ForgetOpenStream(targetFd_);
    _close(targetFd_);
  }
  if (fd_ >= 0) {
    ForgetOpenStream(fd_);
    _close(fd_);
  }
  // Not committed: nothing of this stream may stay behind, and a file that was there stays as it was.
  if (!tempName_.empty()) DeleteFileW(Wide(tempName_).c_str());
  if (createdTarget_ && !committed_ && (targetFd_ >= 0 || held_)) DeleteFileW(Wide(targetName_).c_str());
  tempName_.clear();
  targetFd_ = fd_ = -1;
}

void TFileStream::Commit() {
  if (committed_) return;
  if (held_) {
    if (fd_ < 0) throw EFCreateError(fileName_, std::strerror(EBADF), "commit after close " + targetName_);
    // Only now, when the recording is sure to begin, does the earlier content go.
    if (regular_ && !Truncate(HandleOf(fd_), 0))
      throw EFCreateError(fileName_, SystemMessage(GetLastError()), "SetEndOfFile " + targetName_);
    WriteOut(pending_.data(), pending_.size(), 0);
    held_ = false;
    pending_ = {};
  } else {
    // A file open without sharing cannot be replaced: the named file's handle goes first. Another
    // program that opens the name in between keeps it, and the commit then fails here.
    ForgetOpenStream(targetFd_);
    _close(targetFd_);
    targetFd_ = -1;
    if (!MoveFileExW(Wide(tempName_).c_str(), Wide(targetName_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD error = GetLastError();
      // The empty placeholder made for the name goes with the hidden file (Release), as it would while
      // held; one that someone else has opened since refuses to go, and stays theirs.
      if (createdTarget_) DeleteFileW(Wide(targetName_).c_str());
      throw EFCreateError(fileName_, SystemMessage(error), "MoveFileExW " + tempName_ + " to " + targetName_);
    }
    // The file keeps the hidden mark it was made with; it has its name now.
    SetFileAttributesW(Wide(targetName_).c_str(), FILE_ATTRIBUTE_NORMAL);
    tempName_.clear();
    NoteOpenStream(fd_, targetName_);
  }
  committed_ = true;
}

bool TFileStream::AtItsName() const {
  if (fd_ < 0 || !committed_ || !regular_) return true;
  std::uint64_t volume = 0, index = 0, namedVolume = 0, namedIndex = 0;
  if (!IdentityOf(HandleOf(fd_), volume, index)) return true;
  return IdentityOfName(targetName_, namedVolume, namedIndex) && SameFile(volume, index, namedVolume, namedIndex);
}

bool TFileStream::Linked() const {
  if (fd_ < 0 || !regular_) return true;
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(HandleOf(fd_), FileStandardInfo, &info, sizeof info)) return true;
  return !info.DeletePending && info.NumberOfLinks > 0;
}

std::string TFileStream::CurrentName() const {
  if (AtItsName()) return targetName_;
  if (!Linked()) return {};
  // The system knows the name the open file has now, wherever it was moved on its volume.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(HandleOf(fd_), path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    path = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0) {
    path = path.substr(4);
  }
  // Wine keeps the name the file was opened under: only a name that leads to this very file counts.
  std::uint64_t volume = 0, index = 0, foundVolume = 0, foundIndex = 0;
  const std::string found = Utf8(path);
  if (!IdentityOf(HandleOf(fd_), volume, index) || !IdentityOfName(found, foundVolume, foundIndex) ||
      !SameFile(volume, index, foundVolume, foundIndex))
    return {};
  return found;
}

void TFileStream::Close() {
  if (fd_ < 0) return;
  // What the system still held for the file is written out now; a refusal is a failed write.
  const int fd = fd_;
  fd_ = -1;
  ForgetOpenStream(fd);
  if (_close(fd) != 0) throw EWriteError(WriteCause(errno), "close " + WrittenName());
}

void TFileStream::Sync() {
  if (fd_ < 0 || !regular_ || held_) return;
  if (!FlushFileBuffers(HandleOf(fd_)))
    throw EWriteError(WriteCause(ErrorNumberOf(GetLastError())), "FlushFileBuffers " + WrittenName());
}

void TFileStream::WriteOut(const std::uint8_t* p, std::size_t size, std::int64_t at) {
  if (fd_ < 0) throw EWriteError(WriteCause(EBADF), "write after close " + WrittenName());
  if (!regular_) {
    // A device or a pipe takes bytes in order and cannot give them back: no position, nothing undone.
    if (!WriteAll(fd_, p, size, InOrder)) throw EWriteError(WriteCause(errno), "WriteFile " + targetName_);
    return;
  }
  std::int64_t sizeBefore = 0;
  if (!SizeOf(HandleOf(fd_), sizeBefore))
    throw EWriteError(WriteCause(ErrorNumberOf(GetLastError())), "GetFileSizeEx " + WrittenName());
  std::size_t done = 0;
  if (!WriteAll(fd_, p, size, at, &done)) {
    const int error = errno;
    // Take back what did get written, so that the caller can write the same bytes again later without
    // leaving a torn record in the file. (Appending is the only use; bytes overwritten inside the file
    // are not restored.)
    if (at + static_cast<std::int64_t>(done) > sizeBefore) Truncate(HandleOf(fd_), sizeBefore);
    throw EWriteError(WriteCause(error), "WriteFile " + WrittenName());
  }
}

std::int64_t TFileStream::Size() const {
  if (held_) return static_cast<std::int64_t>(pending_.size());
  if (!regular_) return position_;
  std::int64_t size = 0;
  return SizeOf(HandleOf(fd_), size) ? size : 0;
}

}  // namespace hibarune
