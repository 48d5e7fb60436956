// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Library.h"

#include <dlfcn.h>

#include "platform/Fpu.h"

namespace hibarune {

void* OpenLibrary(const std::string& file, std::string& failure) {
  void* handle = OpenLibraryUnderMaskedFpu(file.c_str());
  if (!handle && failure.empty()) {
    const char* why = dlerror();
    failure = why ? why : file + ": cannot be loaded";
  }
  return handle;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

}  // namespace hibarune
