// SPDX-License-Identifier: GPL-3.0-or-later
// The real save dialog of the program, driven from inside its own modal loop.
//
// Not run under the sanitizers: the file dialog starts Qt's file system watcher and model threads,
// whose waits on uninstrumented Qt code TSan reports as races inside Qt itself.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/QtDialogs.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {
namespace {

TEST(QtDialogsTest, SaveDialogNeitherAsksBeforeOverwritingNorAddsASuffix) {
  TTempDir dir;
  TQtDialogs dialogs;
  TSaveDialog settings{QStringLiteral("OggVorbis 形式ファイル(*.ogg)"), dir.File("first.ogg")};
  bool inspected = false;
  InspectModal<QFileDialog>(inspected, [&](QFileDialog* dialog) {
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

// Qt's own texts come from its Japanese catalogue, loaded as the program loads it, whatever the
// locale this process runs in.
TEST(QtDialogsTest, QtsOwnTextsAreJapanese) {
  TTempDir dir;
  TQtDialogs dialogs;
  TSaveDialog settings{QStringLiteral("OggVorbis 形式ファイル(*.ogg)"), dir.File("first.ogg")};
  bool inspected = false;
  InspectModal<QFileDialog>(inspected, [&](QFileDialog* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "名前を付けて保存");
    QStringList labels;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("ファイル名(&N):")) << labels.join(u'|').toStdString();
    QStringList buttons;
    for (const QAbstractButton* button : dialog->findChildren<QPushButton*>())
      if (button->isVisible()) buttons << button->text();
    EXPECT_TRUE(buttons.contains("保存(&S)")) << buttons.join(u'|').toStdString();
    EXPECT_TRUE(buttons.contains("キャンセル")) << buttons.join(u'|').toStdString();
    dialog->reject();
  });
  EXPECT_FALSE(dialogs.ExecuteSaveDialog(nullptr, settings));
  EXPECT_TRUE(inspected);

  // The error box's one button: Qt's Japanese catalogue keeps "OK" as it is, so the box's button is
  // checked against the catalogue, and a box button that the catalogue does translate against its
  // Japanese text.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "キャンセル");
  inspected = false;
  InspectModal<QMessageBox>(inspected, [&](QMessageBox* box) {
    ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QCoreApplication::translate("QPlatformTheme", "OK"));
    box->accept();
  });
  dialogs.ErrorBox(nullptr, QStringLiteral("Hibarune"), QStringLiteral("再生に失敗しました。"));
  EXPECT_TRUE(inspected);
  QMessageBox question(QMessageBox::Question, QStringLiteral("Hibarune"), QStringLiteral("?"),
                       QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(question.button(QMessageBox::Cancel)->text(), "キャンセル");
}

// Errors and news look different: a take finished after a crash is told with the information icon,
// a failure with the error icon.
TEST(QtDialogsTest, ErrorAndNewsBoxesCarryTheirIcons) {
  TQtDialogs dialogs;
  const struct {
    void (TQtDialogs::*show)(QWidget*, const QString&, const QString&);
    QMessageBox::Icon icon;
  } cases[] = {{&TQtDialogs::ErrorBox, QMessageBox::Critical}, {&TQtDialogs::InfoBox, QMessageBox::Information}};
  for (const auto& c : cases) {
    bool inspected = false;
    InspectModal<QMessageBox>(inspected, [&](QMessageBox* box) {
      EXPECT_EQ(box->icon(), c.icon);
      EXPECT_EQ(box->windowTitle(), "Hibarune");
      EXPECT_EQ(box->text(), "本文");
      box->accept();
    });
    (dialogs.*c.show)(nullptr, QStringLiteral("Hibarune"), QStringLiteral("本文"));
    EXPECT_TRUE(inspected);
  }
}

// A name as long as a file system allows is one word of 255 letters: the box wraps it and stays on
// the screen, every letter of it shown, the fixed text first.
TEST(QtDialogsTest, ABoxWithAVeryLongNameStaysOnTheScreen) {
  TQtDialogs dialogs;
  const QString name = QStringLiteral("/tmp/takes/") + QString(251, u'n') + QStringLiteral(".ogg");
  const QString text = QStringLiteral("ファイル %1 を作成できません\nFile name too long").arg(name);
  for (auto show : {&TQtDialogs::ErrorBox, &TQtDialogs::InfoBox}) {
    bool inspected = false;
    InspectModal<QMessageBox>(inspected, [&](QMessageBox* box) {
      const QRect screen = box->screen()->availableGeometry();
      // Its text fits in its label: no word is wider than the label, which would cut it off.
      const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      ASSERT_NE(label, nullptr);
      EXPECT_LE(label->minimumSizeHint().width(), label->width()) << "the name was not wrapped";
      EXPECT_LE(label->heightForWidth(label->width()), label->height());
      EXPECT_TRUE(screen.contains(box->frameGeometry()))
          << box->frameGeometry().x() << "," << box->frameGeometry().y() << " " << box->frameGeometry().width() << "x"
          << box->frameGeometry().height();
      QString shown = box->text();
      shown.remove(QChar(0x200B));
      EXPECT_EQ(shown, text);
      box->accept();
    });
    (dialogs.*show)(nullptr, QStringLiteral("Hibarune"), text);
    EXPECT_TRUE(inspected);
  }
}

TEST(QtDialogsTest, RetryBoxAnswersWhichButtonWasPressed) {
  TQtDialogs dialogs;
  for (QMessageBox::StandardButton pressed : {QMessageBox::Retry, QMessageBox::Cancel}) {
    SCOPED_TRACE(pressed);
    bool inspected = false;
    InspectModal<QMessageBox>(inspected, [&](QMessageBox* box) {
      EXPECT_EQ(box->windowTitle(), "Hibarune");
      EXPECT_EQ(box->text(), "ストリームへの書き込みエラー\n\nもう一度");
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->standardButtons(), QMessageBox::Retry | QMessageBox::Cancel);
      EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Retry));
      box->button(pressed)->click();
    });
    EXPECT_EQ(dialogs.RetryBox(nullptr, QStringLiteral("Hibarune"),
                               QStringLiteral("ストリームへの書き込みエラー\n\nもう一度")),
              pressed == QMessageBox::Retry);
    EXPECT_TRUE(inspected);
  }
}

}  // namespace
}  // namespace hibarune::test
