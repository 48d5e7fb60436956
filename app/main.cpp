#include <QApplication>

#include "app/CommandLine.h"
#include "app/Program.h"
#include "app/QtDialogs.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"

int main(int argc, char* argv[]) {
  hibarune::AnswerInformationRequest(argc, argv);
  hibarune::PrepareHeap();
  // Without the codec libraries VorbisFunctions stays empty and the window says so.
  hibarune::InitializeCodecModule();
  // After the libraries are loaded, before any window exists.
  hibarune::LoadDefaultFpuControl();
  int exitCode = 0;
  {
    QApplication application(argc, argv);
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
