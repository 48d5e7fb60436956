// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows program's entry.
#include <windows.h>

#include "app/win32/Win32Main.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  SetProcessDPIAware();
  hibarune::TWin32Main Main(instance);
  return Main.Run(show);
}
