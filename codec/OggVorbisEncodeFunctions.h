// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The binding to libogg, libvorbis and libvorbisenc, loaded at run time. The program is never linked
// against them: the window must be able to start (and say what is missing) on a machine without them.
//
// Every codec call is made through a call-gate method of the one process-wide VorbisFunctions. The gate
// runs the call with every x87 exception masked and loads DefaultFpuControl again afterwards: the
// libraries divide by zero and overflow as a matter of course, which the program's default word would
// turn into SIGFPE.
//
// Threads: VorbisFunctions is built before any other thread of the program exists and is only read
// afterwards. The gate methods take no lock; the encoder keeps calls that share a codec state from
// overlapping. The control word belongs to the calling thread, so a gate changes only the caller's FPU.
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <functional>
#include <string>
#include <type_traits>

#include "codec/VorbisEntryPoints.h"

namespace hibarune {

// The first gate step: clear pending flags, then load MaskedFpuControl; and leave the AVX registers'
// upper halves clean (ClearUpperVectorState).
void MaskFpuExceptions();
// The last gate step: clear what the library left pending, then load DefaultFpuControl. The clearing
// comes first, so that a flag raised while masked cannot fire once the default unmasks it.
void RestoreFpuControl();

// The file names the binding loads, in loading order; each system's are chosen in codec/CMakeLists.txt.
inline constexpr const char* OggLibraryFile = HIBARUNE_LIBRARY_FILE_OGG;
inline constexpr const char* VorbisLibraryFile = HIBARUNE_LIBRARY_FILE_VORBIS;
inline constexpr const char* VorbisEncLibraryFile = HIBARUNE_LIBRARY_FILE_VORBISENC;

class TOggVorbisEncodeFunctions {
 public:
  // Loads the three files through the system's library search (never the current directory).
  // Throws Exception("DLL の読み込みに失敗しました。") when a file cannot be loaded or lacks an entry
  // point; whatever was loaded is released first.
  TOggVorbisEncodeFunctions();
  // Tests that the three files are present in libraryDirectory (an entry that exists and is not a
  // directory) and loads them from there by full path. Throws Exception("DLL が足りません。") at the
  // first file that is missing, before anything is loaded, and otherwise fails as above.
  explicit TOggVorbisEncodeFunctions(const std::string& libraryDirectory);
  // Releases each library once, ogg, vorbis, vorbisenc.
  ~TOggVorbisEncodeFunctions();

  TOggVorbisEncodeFunctions(const TOggVorbisEncodeFunctions&) = delete;
  TOggVorbisEncodeFunctions& operator=(const TOggVorbisEncodeFunctions&) = delete;

  // The gate around one call: any entry point, its arguments unchanged, its result unchanged. No
  // handler surrounds the call; the library code called here does not throw.
  template <typename Function, typename... Args>
  static decltype(auto) CallGated(Function* entryPoint, Args... args) {
    MaskFpuExceptions();
    if constexpr (std::is_void_v<std::invoke_result_t<Function*, Args...>>) {
      entryPoint(args...);
      RestoreFpuControl();
    } else {
      auto result = entryPoint(args...);
      RestoreFpuControl();
      return result;
    }
  }

  // One call-gate method per entry point, named after it, taking its arguments and giving its result.
#define HIBARUNE_DECLARE_GATE(library, name)               \
  template <typename... Args>                              \
  requires std::is_invocable_v<decltype(&::name), Args...> \
  decltype(auto) name(Args... args) const { return CallGated(name##_, args...); }
  HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(HIBARUNE_DECLARE_GATE)
#undef HIBARUNE_DECLARE_GATE

 private:
  void Load(const std::string& directory);
  void LoadAndResolve(const std::string& directory);
  void Release();

  void* OggHandle_ = nullptr;
  void* VorbisHandle_ = nullptr;
  void* VorbisEncHandle_ = nullptr;

  // Typed from the libraries' own prototypes; never empty once construction has succeeded.
#define HIBARUNE_DECLARE_POINTER(library, name) decltype(&::name) name##_ = nullptr;
  HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(HIBARUNE_DECLARE_POINTER)
#undef HIBARUNE_DECLARE_POINTER
};

// The process-wide binding, or nullptr when the libraries could not be loaded.
extern TOggVorbisEncodeFunctions* VorbisFunctions;

// Module start and end, called explicitly by main() (first and last), so that tests control them.
// Initialisation swallows every failure, of whatever kind (memory exhausted included), leaves
// VorbisFunctions nullptr and logs the failure with its cause (hibarune.codec); nothing is shown.
void InitializeCodecModule();
void InitializeCodecModule(const std::string& libraryDirectory);
// What both do, with the binding built by `make`.
void InitializeCodecModuleWith(const std::function<TOggVorbisEncodeFunctions*()>& make) noexcept;
// Why the last initialisation left VorbisFunctions empty (dlerror(), a file or an entry point that
// is missing, or the what() of any other failure); empty after a good one. Read on the initialising thread, or after
// it.
const std::string& CodecLoadFailure();
// Destroys VorbisFunctions (releasing each library once) and sets it nullptr.
void FinalizeCodecModule();

}  // namespace hibarune
