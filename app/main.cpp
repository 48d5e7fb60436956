// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>

#include "app/CommandLine.h"
#include "app/Program.h"
#include "app/QtDialogs.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"

int main(int argc, char* argv[]) {
  hibarune::AnswerInformationRequest(argc, argv);
  // Without a display Qt would abort with advice about reinstalling; one line and status 1 instead.
  if (!hibarune::DisplayReachable()) return 1;
  hibarune::PrepareHeap();
  // Without the codec libraries VorbisFunctions stays empty and the window says so.
  hibarune::InitializeCodecModule();
  // After the libraries are loaded, before any window exists.
  hibarune::LoadDefaultFpuControl();
  hibarune::PreferSocketImages();
  int exitCode = 0;
  {
    hibarune::TDisplayFailureGuard displayGuard;
    QApplication application(argc, argv);
    displayGuard.Release();
    if (hibarune::AcceptRemainingArguments()) {
      hibarune::TQtDialogs dialogs;
      exitCode = hibarune::RunApplication(dialogs);
    } else {
      exitCode = 1;
    }
  }
  // The window is gone by now, so nothing calls into the libraries any more.
  hibarune::FinalizeCodecModule();
  return exitCode;
}
