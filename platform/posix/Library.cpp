// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Library.h"

#include <dlfcn.h>

#include "platform/Fpu.h"

namespace hibarune {

namespace {

// dlopen(file, RTLD_NOW | RTLD_LOCAL) with every x87 exception masked: the constructors of a library
// and of what it brings expect the C run time's word, as they had it when they ran before main, while
// the loading thread may run with the program's word, which lets some exceptions raise. Afterwards the
// thread has its own word again and no flag pending. Null when dlopen fails (dlerror() says why).
void* OpenLibraryUnderMaskedFpu(const char* file) {
  const std::uint16_t word = GetX87ControlWord();
  ClearX87Exceptions();
  SetX87ControlWord(MaskedFpuControl);
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  ClearX87Exceptions();
  SetX87ControlWord(word);
  return handle;
}

}  // namespace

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
