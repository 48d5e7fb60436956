// The real save dialog of the program, driven from inside its own modal loop.
//
// Not run under the sanitizers: the file dialog starts Qt's file system watcher and model threads,
// whose waits on uninstrumented Qt code TSan reports as races inside Qt itself.
#include <QApplication>
#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/QtDialogs.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {
namespace {

TEST(QtDialogsTest, SaveDialogNeitherAsksBeforeOverwritingNorAddsASuffix) {
  TTempDir dir;
  TQtDialogs dialogs;
  TSaveDialog settings{QStringLiteral("OggVorbis 形式ファイル(*.ogg)"), dir.File("first.ogg")};
  bool inspected = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    inspected = true;
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_TRUE(dialog->defaultSuffix().isEmpty());
    EXPECT_EQ(dialog->nameFilters(), QStringList{"OggVorbis 形式ファイル(*.ogg)"});
    EXPECT_EQ(dialog->selectedFiles().value(0), dir.File("first.ogg"));
    dialog->selectFile(dir.File("second"));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  ASSERT_TRUE(dialogs.ExecuteSaveDialog(nullptr, settings));
  EXPECT_TRUE(inspected);
  EXPECT_EQ(settings.FileName, dir.File("second"));

  QTimer::singleShot(0, [] {
    if (QWidget* dialog = QApplication::activeModalWidget()) static_cast<QDialog*>(dialog)->reject();
  });
  EXPECT_FALSE(dialogs.ExecuteSaveDialog(nullptr, settings));
  EXPECT_EQ(settings.FileName, dir.File("second"));
}

TEST(QtDialogsTest, RetryBoxAnswersWhichButtonWasPressed) {
  TQtDialogs dialogs;
  for (QMessageBox::StandardButton pressed : {QMessageBox::Retry, QMessageBox::Cancel}) {
    SCOPED_TRACE(pressed);
    bool inspected = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      inspected = true;
      EXPECT_EQ(box->windowTitle(), "Hibarune");
      EXPECT_EQ(box->text(), "ストリームへの書き込みエラー\n\nもう一度");
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->standardButtons(), QMessageBox::Retry | QMessageBox::Cancel);
      EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Retry));
      box->button(pressed)->click();
    });
    EXPECT_EQ(dialogs.RetryBox(nullptr, QStringLiteral("Hibarune"), QStringLiteral("ストリームへの書き込みエラー\n\nもう一度")),
              pressed == QMessageBox::Retry);
    EXPECT_TRUE(inspected);
  }
}

}  // namespace
}  // namespace hibarune::test
