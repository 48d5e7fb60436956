// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows program's entry: the same start-up as on Linux (the codec, the floating-point word, the
// takes an earlier run left unfinished), then the Win32 window and its message loop.
#include <windows.h>

#include "app/RecoveryNotice.h"
#include "app/win32/Win32Main.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"
#include "platform/win32/TextW.h"
#include "take/TakeRecord.h"
#include "take/TakeRecovery.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  // The layout is scaled by the program itself (Win32Main.h), not stretched by the system.
  SetProcessDPIAware();
  hibarune::PrepareHeap();
  // Without the codec libraries VorbisFunctions stays empty and the window says so.
  hibarune::InitializeCodecModule();
  // After the libraries are loaded, before any window exists.
  hibarune::LoadDefaultFpuControl();
  int exitCode = 0;
  {
    hibarune::TWin32Main Main(instance);
    // Takes that an earlier run left unfinished are finished before anything can be recorded; the
    // user hears of them once the window is up.
    if (Main.ShowMainForm())
      Main.SetStartupNotice(
          hibarune::RecoveryNoticeText(hibarune::RecoverTakes(hibarune::TakeStateFolder()), Main.Separators()));
    exitCode = Main.Run(show);
  }
  // The window is gone by now, so nothing calls into the libraries any more.
  hibarune::FinalizeCodecModule();
  return exitCode;
}
