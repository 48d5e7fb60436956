// The window's tests run in one QApplication on Qt's offscreen platform, with the codec libraries
// loaded and the x87 default loaded as the program does it.
#include <QApplication>
#include <QLocale>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"

int main(int argc, char* argv[]) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Disk-full tests lower the file size limit; a write beyond it must fail, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  hibarune::InitializeCodecModule();
  hibarune::LoadDefaultFpuControl();
  QApplication application(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Hibarune"));
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  hibarune::FinalizeCodecModule();
  return result;
}
