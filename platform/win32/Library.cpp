// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Library.h"

#include <windows.h>

#include "platform/Fpu.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

// The folder of the program's own file, with its trailing separator.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Always a full path: a bare name is the program's own folder's file, so that the system's search,
// which includes the current folder, is never asked. The current folder is often the one the user
// records into, where anyone may have left a file of that name.
std::wstring FullPathOf(const std::string& file) {
  std::wstring path = Wide(file);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  if (path.find(L'\\') == std::wstring::npos) path = ProgramFolder() + path;
  return path;
}

// LoadLibraryEx with every x87 exception masked (the library's start-up code expects the C run
// time's word, not the program's) and without the system's box for a missing or unreadable file.
// What the library imports is looked for beside it and in the system's folder, not the current one.
HMODULE LoadUnderMaskedFpu(const std::wstring& path, DWORD& error) {
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  const std::uint16_t word = GetX87ControlWord();
  ClearX87Exceptions();
  SetX87ControlWord(MaskedFpuControl);
  HMODULE module =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  error = module == nullptr ? GetLastError() : 0;
  // A system without those search flags refuses them outright; the full path then still decides
  // where the library itself comes from, and its imports are looked for beside it first.
  if (module == nullptr && error == ERROR_INVALID_PARAMETER) {
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    error = module == nullptr ? GetLastError() : 0;
  }
  ClearX87Exceptions();
  SetX87ControlWord(word);
  SetThreadErrorMode(oldMode, nullptr);
  return module;
}

}  // namespace

void* OpenLibrary(const std::string& file, std::string& failure) {
  const std::wstring path = FullPathOf(file);
  DWORD error = 0;
  HMODULE module = LoadUnderMaskedFpu(path, error);
  if (module == nullptr && failure.empty()) failure = Utf8(path) + ": " + SystemMessage(error);
  return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace hibarune
