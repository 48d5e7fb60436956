// SPDX-License-Identifier: GPL-3.0-or-later
// The window as laid out, its hint, its quality text and its dialogs.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>

#include "app/MainWindow.h"
#include "app/QtDialogs.h"
#include "app/WindowLayout.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainTestAccess.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

// Checks the main window as its constructor leaves it. Each test gets a fresh window on a stepped
// virtual driver, with a recorder standing in for the real dialogs, and nothing here calls show(),
// so the tests see the state before capture begins. They find widgets by object name or by the
// window's own members, then act by sending events, setting values or clicking, and read the
// effect straight back from labels, status panels and recorded requests. The error box test at the
// end uses no fixture and opens a real message box.
class MainWindowTest : public ::testing::Test {
 protected:
  // Declaration order matters: the driver and the recorder must exist before the window is built
  // on them, and must outlive it when the members are destroyed in reverse.
  TSelectedVirtualDriver driver{Stepped()};
  TDialogsRecorder dialogs;
  TMain main{dialogs};
};

QRect RectOf(const TDesignedRect& r) { return QRect(r.Left, r.Top, r.Width, r.Height); }

// Every component of the designed layout sits where it says, in the parent it names; and the layout
// itself keeps each component inside its parent, so no control is cut off.
TEST_F(MainWindowTest, EveryComponentSitsWhereTheLayoutPutsIt) {
  for (const TLayoutEntry& c : WindowLayout) {
    SCOPED_TRACE(c.Name);
    auto* widget = main.findChild<QWidget*>(QLatin1String(c.Name));
    ASSERT_NE(widget, nullptr);
    ASSERT_NE(widget->parentWidget(), nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName(), QLatin1String(c.Parent));
    const QRect parent = QLatin1String(c.Parent) == QLatin1String("Main")
                             ? QRect(0, 0, DesignedWidth, DesignedHeight)
                             : QRect(QPoint(0, 0), RectOf(LayoutOf(c.Parent).Rect).size());
    EXPECT_TRUE(parent.contains(RectOf(c.Rect))) << "outside its parent";
    if (c.AutoSize) {
      EXPECT_EQ(widget->pos(), RectOf(c.Rect).topLeft());
      EXPECT_EQ(widget->size(), widget->sizeHint());
    } else {
      EXPECT_EQ(widget->geometry(), RectOf(c.Rect));
    }
  }
  // Every component that has a place is in the table.
  for (const QWidget* widget : main.findChildren<QWidget*>()) {
    const QString name = widget->objectName();
    if (name.startsWith(QLatin1String("StatusPanel")) || name.isEmpty() || name.startsWith(QLatin1String("qt_")))
      continue;
    EXPECT_NO_THROW(LayoutOf(name.toStdString())) << name.toStdString();
  }
  for (const char* timer : {"StateUpdateTimer", "LvUpdate"}) EXPECT_NE(main.findChild<QTimer*>(timer), nullptr);
}

TEST_F(MainWindowTest, WindowIsFixedSizeWithMinimiseButNoMaximise) {
  EXPECT_EQ(main.objectName(), "Main");
  EXPECT_EQ(main.windowTitle(), "Hibarune");
  // Equal minimum and maximum sizes are what stop resizing. The height agrees with the layout
  // table: the status bar starts at 143 and is 19 high, which makes 162.
  EXPECT_EQ(main.minimumSize(), QSize(420, 162));
  EXPECT_EQ(main.maximumSize(), QSize(420, 162));
  const Qt::WindowFlags flags = main.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(main.font().pixelSize(), 12);
  ASSERT_FALSE(main.font().families().isEmpty());
  // This is the list of faces asked for, not the one Qt settled on, so it holds on a machine
  // without that face.
  EXPECT_EQ(main.font().families().first(), "ＭＳ Ｐゴシック");
  // Where the designed face is missing, a Japanese face that this machine has takes its place.
  const QStringList installed = QFontDatabase::families();
  bool reachable = false;
  for (const QString& family : main.font().families()) reachable = reachable || installed.contains(family);
  EXPECT_TRUE(reachable) << "none of the window's font families is installed";
}

TEST_F(MainWindowTest, TextsAndSettingsAtStart) {
  EXPECT_EQ(main.GroupBox1->title(), "設定");
  EXPECT_EQ(main.OggFilePath->text(), "test.ogg");
  EXPECT_EQ(main.OggFilePathSideButton->text(), "...");
  EXPECT_EQ(main.BeginRecording->text(), "録音開始(&R)");
  EXPECT_EQ(main.EndRecording->text(), "停止(&S)");
  EXPECT_EQ(main.EncodingQualityValue->text(), "0.500");
  // The labels' accelerators take the focus to the controls they name.
  EXPECT_EQ(main.EncodingQualityLabel->text(), "クオリティ(&Q): 高圧縮　－　最適　－　高音質");
  EXPECT_EQ(main.OggFilePathLabel->text(), "出力先(&D):");
  EXPECT_EQ(main.EncodingQualityLabel->buddy(), main.EncodingQuality);
  EXPECT_EQ(main.OggFilePathLabel->buddy(), main.OggFilePath);

  QSlider* slider = main.EncodingQuality;
  EXPECT_EQ(slider->orientation(), Qt::Horizontal);
  // Positions are thousandths of the quality: -100 stands for -0.100, 1000 for 1.000, and the
  // starting 500 gives the "0.500" checked above.
  EXPECT_EQ(slider->minimum(), -100);
  EXPECT_EQ(slider->maximum(), 1000);
  EXPECT_EQ(slider->value(), 500);
  EXPECT_EQ(slider->tickInterval(), 100);
  EXPECT_EQ(slider->tickPosition(), QSlider::TicksBelow);
  EXPECT_EQ(slider->pageStep(), 1);

  EXPECT_EQ(main.StateUpdateTimer->interval(), 400);
  EXPECT_EQ(main.LvUpdate->interval(), 32);
  EXPECT_FALSE(main.StateUpdateTimer->isActive());
  EXPECT_FALSE(main.LvUpdate->isActive());

  // Panel 1 is sized to the widest size text in the window's font (app_text_test checks that it
  // holds them); panel 0 gives up what it takes.
  EXPECT_GE(main.StatusPanels[1]->width(), 50);
  // The two widths share a fixed total: if panel 1 needs 80 pixels, panel 0 must shrink to 270.
  EXPECT_EQ(main.StatusPanels[0]->width() + main.StatusPanels[1]->width(), 350);
  EXPECT_TRUE(main.StatusPanels[0]->alignment() & Qt::AlignLeft);
  EXPECT_TRUE(main.StatusPanels[1]->alignment() & Qt::AlignRight);
  EXPECT_TRUE(main.StatusPanels[0]->text().isEmpty());
  EXPECT_TRUE(main.StatusPanels[1]->text().isEmpty());

  EXPECT_EQ(main.SaveDialog.Filter, "OggVorbis 形式ファイル(*.ogg)");
  EXPECT_FALSE(main.Recording);
  EXPECT_EQ(main.LevelL, 0.0f);
  EXPECT_EQ(main.LevelR, 0.0f);
}

TEST_F(MainWindowTest, OnlyTheStopButtonStartsDisabledAndNothingPopsUpHints) {
  for (QWidget* w : main.findChildren<QWidget*>()) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_TRUE(w->toolTip().isEmpty());
    if (w != main.EncodingQuality) {
      EXPECT_TRUE(w->statusTip().isEmpty());
    }
    // isEnabled() is also false under a disabled parent, so this covers the containers as well as
    // the controls.
    EXPECT_EQ(w->isEnabled(), w != main.EndRecording);
  }
  EXPECT_EQ(main.EncodingQuality->statusTip(), "エンコーディング品質を指定します");
}

TEST_F(MainWindowTest, TabOrderRunsThroughPathButtonSliderAndTheTwoButtons) {
  main.EndRecording->setEnabled(true);  // a disabled button is passed over; the chain is what counts
  const std::vector<QWidget*> expected = {main.OggFilePath, main.OggFilePathSideButton, main.EncodingQuality,
                                          main.BeginRecording, main.EndRecording};
  std::vector<QWidget*> chain;
  QWidget* w = main.OggFilePath;
  do {
    // The focus chain is a ring through all the window's widgets, labels and panels included, so
    // those that Tab does not stop at are left out. StrongFocus contains the TabFocus bit and
    // passes.
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
    w = w->nextInFocusChain();
  } while (w != main.OggFilePath && chain.size() < 20);
  EXPECT_EQ(chain, expected);
}

TEST_F(MainWindowTest, ButtonAcceleratorsAreAltRAndAltS) {
  EXPECT_EQ(QKeySequence::mnemonic(main.BeginRecording->text()), QKeySequence(Qt::ALT | Qt::Key_R));
  EXPECT_EQ(QKeySequence::mnemonic(main.EndRecording->text()), QKeySequence(Qt::ALT | Qt::Key_S));
}

TEST_F(MainWindowTest, SliderHintShowsInPanelZeroWhileThePointerIsOverIt) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // sendEvent delivers before it returns, so the panel can be read on the next line without
  // running the event loop.
  QCoreApplication::sendEvent(main.EncodingQuality, &enter);
  EXPECT_EQ(main.StatusPanels[0]->text(), "エンコーディング品質を指定します");
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(main.EncodingQuality, &leave);
  EXPECT_EQ(main.StatusPanels[0]->text(), "");
  // The path field has no status tip, so entering it must leave the panel empty.
  QCoreApplication::sendEvent(main.OggFilePath, &enter);
  EXPECT_EQ(main.StatusPanels[0]->text(), "");
}

TEST_F(MainWindowTest, HintShowsTheLongPartAfterTheBar) {
  // Only the first bar separates the short part from the long one; later bars belong to the text.
  // A hint without a bar is shown whole.
  TMainTestAccess::ApplicationHint(main, "short|long part|more");
  EXPECT_EQ(main.StatusPanels[0]->text(), "long part|more");
  TMainTestAccess::ApplicationHint(main, "whole");
  EXPECT_EQ(main.StatusPanels[0]->text(), "whole");
}

struct TQualityCase {
  int position;
  const char* label;
  float quality;
};

TEST_F(MainWindowTest, QualityLabelAndTheQualityAPositionStandsFor) {
  const TQualityCase cases[] = {
      {-100, "-0.100", -0.1f}, {0, "0.000", 0.0f}, {1, "0.001", 0.001f}, {500, "0.500", 0.5f}, {1000, "1.000", 1.0f},
  };
  for (const TQualityCase& c : cases) {
    SCOPED_TRACE(c.position);
    // Every row differs from the value before it, beginning with -100 after the initial 500, so
    // each call really emits the change that updates the label.
    main.EncodingQuality->setValue(c.position);
    EXPECT_EQ(main.EncodingQualityValue->text(), QString::fromUtf8(c.label));
    // The text changes width, as from "-0.100" to "0.000", so the label has to be resized along
    // with it.
    EXPECT_EQ(main.EncodingQualityValue->size(), main.EncodingQualityValue->sizeHint());
    // The comparison is exact: position 1 must give the very float that 0.001f is, not one close
    // to it.
    EXPECT_EQ(QualityOfPosition(c.position), c.quality);
  }
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(MainWindowTest, SaveDialogStartsFromThePathAndOnlyAConfirmedNameReplacesIt) {
  main.OggFilePath->setText("mine.ogg");
  // An empty answer plays a cancelled dialog: the request is still recorded, but the path must
  // stay "mine.ogg".
  dialogs.saveAnswer.reset();
  main.OggFilePathSideButton->click();
  ASSERT_EQ(dialogs.saveRequests.size(), 1u);
  EXPECT_EQ(dialogs.saveRequests[0].fileName, "mine.ogg");
  EXPECT_EQ(dialogs.saveRequests[0].filter, "OggVorbis 形式ファイル(*.ogg)");
  EXPECT_EQ(main.OggFilePath->text(), "mine.ogg");

  dialogs.saveAnswer = "/somewhere/else/recording";
  main.OggFilePathSideButton->click();
  // The confirmed name is taken as it is, with no .ogg added.
  EXPECT_EQ(main.OggFilePath->text(), "/somewhere/else/recording");
}

// The real error box, driven from inside its own modal loop.
TEST(QtDialogsTest, ErrorBoxHasTheErrorIconOkAndTheCaptionGiven) {
  TQtDialogs dialogs;
  bool inspected = false;
  // This has to be set up before ErrorBox is called, since that call does not return while the box
  // is open.
  InspectModal<QMessageBox>(inspected, [&](QMessageBox* box) {
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "Hibarune");
    EXPECT_EQ(box->text(), "再生に失敗しました。");
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    // Accepting the box ends its modal loop and lets ErrorBox return.
    box->accept();
  });
  dialogs.ErrorBox(nullptr, QStringLiteral("Hibarune"), QStringLiteral("再生に失敗しました。"));
  // Without this the test would pass even if the checks inside the callback had never run.
  EXPECT_TRUE(inspected);
}

}  // namespace
}  // namespace hibarune::test
