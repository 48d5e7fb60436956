// SPDX-License-Identifier: GPL-3.0-or-later
// Files by name on Windows. A recorder's file is open without sharing, so "held by a recorder" shows
// as a sharing violation when another handle asks for it; records are held with LockFileEx over the
// whole file, which other handles respect as flock is respected on Linux.
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/win32/ErrorNumber.h"
#include "platform/win32/OpenStreams.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

timespec TimeOf(const FILETIME& t) {
  // 100 ns steps since 1601, to the Unix epoch.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks == 0) return {};
  const std::int64_t since1970 = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  return {static_cast<time_t>(since1970 / 10000000), static_cast<long>((since1970 % 10000000) * 100)};
}

timespec TimeOf(const LARGE_INTEGER& t) {
  FILETIME f{static_cast<DWORD>(t.QuadPart & 0xFFFFFFFF),
             static_cast<DWORD>(static_cast<std::uint64_t>(t.QuadPart) >> 32)};
  return TimeOf(f);
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

void Fail() { errno = ErrorNumberOf(GetLastError()); }

bool FactsOfHandle(HANDLE h, TFileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    Fail();
    return false;
  }
  // The file index alone: Wine reports the volume's serial number for some handles and 0 for others
  // on the same volume, which would make one file two. Each take's files lie in one folder.
  facts.device = 0;
  facts.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  facts.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular =
      !facts.folder && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && GetFileType(h) == FILE_TYPE_DISK;
  facts.links = info.nNumberOfLinks;
  facts.modified = TimeOf(info.ftLastWriteTime);
  facts.changed = facts.modified;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0)
    facts.changed = TimeOf(basic.ChangeTime);
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending)
    facts.links = 0;
  return true;
}

// A handle that only reads what the system keeps about the file: it never conflicts with how anyone
// else has the file open.
HANDLE OpenAttributes(const std::string& path, bool followLinks) {
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail();
  return h;
}

int Descriptor(HANDLE h) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

HANDLE OpenShared(const std::string& path, TOpenMode mode, bool noFollow) {
  const DWORD access = mode == TOpenMode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE h = CreateFileW(Wide(path).c_str(), access, ShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h != INVALID_HANDLE_VALUE) return h;
  const DWORD error = GetLastError();
  errno = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : ErrorNumberOf(error);
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

const char* const PathSeparators = "\\/";

bool FactsOf(int fd, TFileFacts& facts) { return FactsOfHandle(HandleOf(fd), facts); }

bool FactsAt(const std::string& path, TFileFacts& facts, bool followLinks) {
  HANDLE h = OpenAttributes(path, followLinks);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool known = FactsOfHandle(h, facts);
  CloseHandle(h);
  return known;
}

// Nothing: Wine gives one file different creation times through different handles (the real one
// through some, its last change through others), which would make a file seem another. The file index
// alone then tells a take's file, as on Linux file systems that keep no birth time.
timespec BirthOf(int) { return {}; }

timespec BirthOfName(const std::string&) { return {}; }

int OpenFile(const std::string& path, TOpenMode mode, bool noFollow) {
  HANDLE h = OpenShared(path, mode, noFollow);
  // The file this process records into is open without sharing: its own reader (the sync, the
  // record's look at the file's size) gets another handle of that very file instead.
  if (h == INVALID_HANDLE_VALUE && mode == TOpenMode::Read && GetLastError() == ERROR_SHARING_VIOLATION) {
    h = DuplicateOpenStream(path);
    if (h == INVALID_HANDLE_VALUE) errno = EWOULDBLOCK;
  }
  return h == INVALID_HANDLE_VALUE ? -1 : Descriptor(h);
}

int OpenHeld(const std::string& path, TOpenMode mode, bool noFollow) {
  HANDLE h = OpenShared(path, mode, noFollow);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = Descriptor(h);
  if (fd < 0 || LockFile(fd)) return fd;
  _close(fd);
  errno = EWOULDBLOCK;
  return -1;
}

int CreatePrivateFile(const std::string& path) {
  // Others may look (and a later start may try the lock), but only while this handle allows it.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, ShareAll, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Fail();
    return -1;
  }
  return Descriptor(h);
}

int DuplicateFile(int fd) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(fd), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    Fail();
    return -1;
  }
  return Descriptor(copy);
}

void CloseFile(int fd) { _close(fd); }

bool LockFile(int fd) {
  OVERLAPPED whole{};
  if (LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return true;
  const DWORD error = GetLastError();
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : ErrorNumberOf(error);
  return false;
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  Fail();
  return false;
}

bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  Fail();
  return false;
}

bool RenameOverOpen(const std::string& from, const std::string& to, int& openTo) {
  if (RenameFile(from, to)) return true;
  if (openTo < 0 || errno != EACCES) return false;
  // A file open anywhere cannot be replaced, even with the sharing of a delete allowed.
  _close(openTo);
  openTo = -1;
  return RenameFile(from, to);
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(Wide(path).c_str())) return true;
  Fail();
  return false;
}

bool MakePrivateFolder(const std::string& path) {
  // The folder inherits the rights of the one it is made in: under %LOCALAPPDATA%, this user's alone.
  if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return true;
  Fail();
  return false;
}

// NTFS writes its folders' entries through its journal: a name given before a sync of the file is on
// the disk with it, with nothing the program can force.
bool SyncFolder(const std::string&) noexcept { return true; }

std::vector<TFolderEntry> FolderEntries(const std::string& folder) {
  std::vector<TFolderEntry> entries;
  std::string pattern = folder;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(Wide(pattern + "*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::string name = Utf8(found.cFileName);
    if (name != "." && name != "..") entries.push_back({name, 0});
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return entries;
}

std::string ResolvedPath(const std::string& path) {
  HANDLE h = OpenAttributes(path, true);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), VOLUME_NAME_DOS);
  if (n >= resolved.size()) {
    resolved.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= resolved.size()) return {};
  resolved.resize(n);
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    resolved = L"\\\\" + resolved.substr(8);
  } else if (resolved.rfind(L"\\\\?\\", 0) == 0) {
    resolved = resolved.substr(4);
  }
  return Utf8(resolved);
}

std::string ProgramStateFolder() {
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n == 0) return {};
  std::wstring folder(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), n);
  if (got == 0 || got >= n) return {};
  folder.resize(got);
  const bool drive = folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
  const bool share = folder.rfind(L"\\\\", 0) == 0;
  if (!drive && !share) return {};
  return Utf8(folder) + "\\Hibarune";
}

timespec RealTimeNow() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return TimeOf(now);
}

}  // namespace hibarune
