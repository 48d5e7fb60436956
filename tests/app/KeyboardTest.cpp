// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard as a user meets it: which Alt+letter acts in which state, that none of them ever
// types into the path, and where the focus goes when a button press disables the focused button.
// Keys go through Qt's real path (shortcut override, shortcut map, then the focus widget).
#include <gtest/gtest.h>
#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "app/MainWindow.h"
#include "app/QtDialogs.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main.OggFilePath->setText(path);
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    ASSERT_TRUE(ProcessEventsUntil([&] { return main.LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
    ASSERT_TRUE(dialogs.boxes.empty());
    main.OggFilePath->setFocus();
    ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() == main.OggFilePath; }, 10s));
  }
  void TearDown() override { EXPECT_TRUE(dialogs.boxes.empty()); }

  // A key as the keyboard gives it: to whatever has the focus, or to the window when nothing has.
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target != nullptr ? target : &main, key, modifiers);
  }
  // A button's accelerator clicks it after a short animation; wait for what that click changes, and
  // after a stop for its take to be finished, which gives the controls back.
  void Settle() {
    ProcessEventsFor(300ms);
    if (!main.Recording) ProcessEventsUntil([&] { return !main.OutputFile; }, 10s);
  }

  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TTempDir dir;
  const QString path = dir.File("keys.ogg");
  TMain main{dialogs};
};

struct TAltCase {
  bool recording;  // the state the key is pressed in
  Qt::Key key;
  bool recordingAfter;
  const char* focusAfter;  // object name of the focus widget afterwards
};

TEST_F(KeyboardTest, AltLettersActOnlyThroughEnabledControlsAndNeverTypeIntoThePath) {
  // The labels' letters take the focus to their controls; a button's letter presses it when it is
  // enabled and does nothing otherwise; any other letter does nothing. Rows run in order: each
  // starts where the one before left off.
  const TAltCase cases[] = {
      {false, Qt::Key_D, false, "OggFilePath"},   {false, Qt::Key_S, false, "OggFilePath"},
      {false, Qt::Key_X, false, "OggFilePath"},   {false, Qt::Key_Q, false, "EncodingQuality"},
      {false, Qt::Key_D, false, "OggFilePath"},   {false, Qt::Key_R, true, "EndRecording"},
      {true, Qt::Key_R, true, "EndRecording"},    {true, Qt::Key_D, true, "EndRecording"},
      {true, Qt::Key_Q, true, "EndRecording"},    {true, Qt::Key_X, true, "EndRecording"},
      {true, Qt::Key_S, false, "BeginRecording"}, {false, Qt::Key_S, false, "BeginRecording"},
      {false, Qt::Key_D, false, "OggFilePath"},
  };
  int row = 0;
  for (const TAltCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << row++ << ": Alt+" << QKeySequence(c.key).toString().toStdString());
    ASSERT_EQ(main.Recording.load(), c.recording);
    Press(c.key, Qt::AltModifier);
    Settle();
    // A stop gives the focus back only once the take is finished, which a busy machine can hold
    // past the settling time.
    ProcessEventsUntil(
        [&] {
          QWidget* focus = QApplication::focusWidget();
          return main.Recording.load() == c.recordingAfter && focus != nullptr &&
                 focus->objectName() == QLatin1String(c.focusAfter);
        },
        10s);
    EXPECT_EQ(main.Recording.load(), c.recordingAfter);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QLatin1String(c.focusAfter));
    EXPECT_EQ(main.OggFilePath->text(), path);
  }
}

TEST_F(KeyboardTest, AltRThenAltSAtOnceTypesNothing) {
  // Alt+S comes while Alt+R's click is still pending, the stop button still disabled and the focus
  // still in the path.
  Press(Qt::Key_R, Qt::AltModifier);
  Press(Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(main.OggFilePath->text(), path);
  Settle();
  EXPECT_TRUE(main.Recording);
  EXPECT_EQ(main.OggFilePath->text(), path);
  Press(Qt::Key_S, Qt::AltModifier);
  Settle();
  EXPECT_FALSE(main.Recording);
  EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(KeyboardTest, PlainLettersStillTypeIntoThePath) {
  main.OggFilePath->setText(QString());
  QTest::keyClicks(main.OggFilePath, "ab.ogg");
  EXPECT_EQ(main.OggFilePath->text(), "ab.ogg");
}

enum class TPress { Click, Space, Enter, Accelerator };

struct TFocusCase {
  TPress press;
  const char* name;
};

TEST_F(KeyboardTest, AfterEachButtonPressTheFocusIsOnTheButtonThatNowActs) {
  const TFocusCase cases[] = {{TPress::Click, "mouse click"},
                              {TPress::Space, "Space"},
                              {TPress::Enter, "Enter"},
                              {TPress::Accelerator, "Alt+letter"}};
  for (const TFocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool start : {true, false}) {
      QPushButton* button = start ? main.BeginRecording : main.EndRecording;
      QPushButton* next = start ? main.EndRecording : main.BeginRecording;
      // The press comes from the button itself, as when the user tabbed to it; an accelerator comes
      // from the path field at the start (where the focus is after start-up) and from where the
      // focus is at the stop.
      if (c.press != TPress::Accelerator || !start) button->setFocus();
      ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() != nullptr; }, 10s));
      switch (c.press) {
        case TPress::Click: QTest::mouseClick(button, Qt::LeftButton); break;
        case TPress::Space: Press(Qt::Key_Space); break;
        case TPress::Enter: Press(Qt::Key_Return); break;
        case TPress::Accelerator: Press(start ? Qt::Key_R : Qt::Key_S, Qt::AltModifier); break;
      }
      Settle();
      // After a stop the focus comes back with the finished take (see the Alt rows above).
      ProcessEventsUntil([&] { return main.Recording.load() == start && QApplication::focusWidget() == next; }, 10s);
      EXPECT_EQ(main.Recording.load(), start);
      EXPECT_EQ(QApplication::focusWidget(), next)
          << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    }
    main.OggFilePath->setFocus();
  }
  EXPECT_EQ(main.OggFilePath->text(), path);
}

struct TTwiceCase {
  const char* name;
  bool recording;  // the state both presses come in
  bool mouse;      // the second press: a mouse click, else Enter on the focused button
};

TEST_F(KeyboardTest, AnAcceleratorAndAnotherPressOfItsButtonAtOnceActOnce) {
  // An accelerator clicks its button only when its short animation ends, even when the button was
  // pressed another way meanwhile and has gone grey: the second click must find nothing to do.
  const TTwiceCase cases[] = {{"Alt+R then Enter", false, false},
                              {"Alt+S then Enter", true, false},
                              {"Alt+R then a click", false, true},
                              {"Alt+S then a click", true, true}};
  for (const TTwiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(main.Recording.load(), c.recording);
    QPushButton* button = c.recording ? main.EndRecording : main.BeginRecording;
    button->setFocus();
    ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() == button; }, 10s));
    Press(c.recording ? Qt::Key_S : Qt::Key_R, Qt::AltModifier);
    if (c.mouse) {
      QTest::mouseClick(button, Qt::LeftButton);
    } else {
      Press(Qt::Key_Return);
    }
    Settle();
    EXPECT_EQ(main.Recording.load(), !c.recording);
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxes.front().text.toStdString();
    dialogs.boxes.clear();
  }
  EXPECT_TRUE(QFileInfo::exists(path));
}

struct TRepeatCase {
  const char* name;
  bool recording;  // the state the key is held down in
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  const char* focus;  // object name of the control that has the focus when the key goes down
};

// How the window system hands over a held key's repeats: marked as repeats (a release and a press
// each), or unmarked, as X11 often gives them to Qt: only further presses, or a release and a press
// at the same time.
enum class TRepeatStyle { Marked, PressesOnly, PairsAtOneTime };

TEST_F(KeyboardTest, AKeyHeldDownActsOnceWhateverItPressesAndWhereverTheFocusGoes) {
  // A held key repeats about 25 times a second. The first press of Enter (or the first release of
  // Space, or an accelerator) acts and moves the focus to the other button; the repeats that follow
  // must press nothing there.
  const TRepeatCase cases[] = {
      {"Space on record", false, Qt::Key_Space, Qt::NoModifier, "BeginRecording"},
      {"Return on record", false, Qt::Key_Return, Qt::NoModifier, "BeginRecording"},
      {"Enter on record", false, Qt::Key_Enter, Qt::KeypadModifier, "BeginRecording"},
      {"Alt+R from the path", false, Qt::Key_R, Qt::AltModifier, "OggFilePath"},
      {"Alt+R on record", false, Qt::Key_R, Qt::AltModifier, "BeginRecording"},
      {"Space on stop", true, Qt::Key_Space, Qt::NoModifier, "EndRecording"},
      {"Return on stop", true, Qt::Key_Return, Qt::NoModifier, "EndRecording"},
      {"Enter on stop", true, Qt::Key_Enter, Qt::KeypadModifier, "EndRecording"},
      {"Alt+S on stop", true, Qt::Key_S, Qt::AltModifier, "EndRecording"},
  };
  int clicks = 0;
  QObject::connect(main.BeginRecording, &QPushButton::clicked, [&] { ++clicks; });
  QObject::connect(main.EndRecording, &QPushButton::clicked, [&] { ++clicks; });
  ulong time = 1000;
  for (const TRepeatStyle style : {TRepeatStyle::Marked, TRepeatStyle::PressesOnly, TRepeatStyle::PairsAtOneTime}) {
    for (const TRepeatCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", repeat style " << static_cast<int>(style));
      if (main.Recording != c.recording) {
        (c.recording ? main.BeginRecording : main.EndRecording)->click();
        Settle();
      }
      ASSERT_EQ(main.Recording.load(), c.recording);
      QWidget* focus = main.findChild<QWidget*>(QLatin1String(c.focus));
      ASSERT_NE(focus, nullptr);
      focus->setFocus();
      ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() == focus; }, 10s));
      clicks = 0;
      const QString text = c.modifiers & Qt::AltModifier ? QString()
                           : c.key == Qt::Key_Space      ? QStringLiteral(" ")
                                                         : QStringLiteral("\r");
      // Each key event goes to whatever has the focus at that moment, as the keyboard's would; Qt
      // first offers a press as the override event that decides on accelerators.
      auto send = [&](QEvent::Type type, bool marked, ulong at) {
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) target = &main;
        QKeyEvent key(type, c.key, c.modifiers, text, marked);
        key.setTimestamp(at);
        QApplication::sendEvent(target, &key);
      };
      send(QEvent::KeyPress, false, time += 100);
      ProcessEventsFor(40ms);
      // Over half a second of repeats: longer than an accelerator's click animation.
      for (int i = 0; i < 15; ++i) {
        time += 40;
        switch (style) {
          case TRepeatStyle::Marked:
            send(QEvent::KeyRelease, true, time);
            send(QEvent::KeyPress, true, time);
            break;
          case TRepeatStyle::PressesOnly: send(QEvent::KeyPress, false, time); break;
          case TRepeatStyle::PairsAtOneTime:
            send(QEvent::KeyRelease, false, time);
            send(QEvent::KeyPress, false, time);
            break;
        }
        ProcessEventsFor(40ms);
      }
      send(QEvent::KeyRelease, false, time += 40);
      Settle();
      EXPECT_EQ(clicks, 1);
      EXPECT_EQ(main.Recording.load(), !c.recording);
      EXPECT_EQ(main.OggFilePath->text(), path);
    }
  }
  if (main.Recording) {
    EXPECT_TRUE(ClickStop(main));
  }
}

// The path's button opens the save dialog on Enter, as on Space and as the window's other buttons do.
TEST_F(KeyboardTest, EveryKeyThatPressesAButtonOpensTheSaveDialogFromItsButton) {
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Space, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
  for (const auto& [key, modifiers] : keys) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    dialogs.saveRequests.clear();
    main.OggFilePathSideButton->setFocus();
    ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() == main.OggFilePathSideButton; }, 10s));
    Press(key, modifiers);
    ProcessEventsFor(50ms);
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_EQ(dialogs.saveRequests[0].fileName, path);
    EXPECT_EQ(main.OggFilePath->text(), path);
  }
}

// A box opened by a key press comes up while the key is still down: the key's repeats must leave it
// up, so that the user can read why nothing records; a fresh press closes it.
TEST_F(KeyboardTest, AHeldKeyThatOpenedABoxLeavesItUpUntilAFreshPress) {
  const QString unwritable = dir.File("no such folder/keys.ogg");
  main.OggFilePath->setText(unwritable);
  TQtDialogs real;
  dialogs.whileBoxShown = [&] { real.ErrorBox(&main, dialogs.boxes.back().caption, dialogs.boxes.back().text); };
  ulong time = 1000;
  for (const TRepeatStyle style : {TRepeatStyle::Marked, TRepeatStyle::PressesOnly, TRepeatStyle::PairsAtOneTime}) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      SCOPED_TRACE(testing::Message() << QKeySequence(key).toString().toStdString() << ", repeat style "
                                      << static_cast<int>(style));
      dialogs.boxes.clear();
      main.activateWindow();
      main.BeginRecording->setFocus();
      ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() == main.BeginRecording; }, 10s));
      const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
      // Sent to whatever has the focus at each moment, from timers: the first press opens the box,
      // whose own event loop runs the rest.
      auto send = [&, modifiers, key](QEvent::Type type, bool marked, ulong at) {
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) target = &main;
        QKeyEvent event(type, key, modifiers, QStringLiteral("\r"), marked);
        event.setTimestamp(at);
        QApplication::sendEvent(target, &event);
      };
      const ulong start = time += 1000;
      int at = 0;
      QTimer::singleShot(at, [=] { send(QEvent::KeyPress, false, start); });
      at += 40;
      // Over half a second of repeats.
      for (int i = 1; i <= 15; ++i, at += 40) {
        const ulong when = start + 40 * i;
        QTimer::singleShot(at, [=] {
          switch (style) {
            case TRepeatStyle::Marked:
              send(QEvent::KeyRelease, true, when);
              send(QEvent::KeyPress, true, when);
              break;
            case TRepeatStyle::PressesOnly: send(QEvent::KeyPress, false, when); break;
            case TRepeatStyle::PairsAtOneTime:
              send(QEvent::KeyRelease, false, when);
              send(QEvent::KeyPress, false, when);
              break;
          }
        });
      }
      bool upAfterRepeats = false;
      bool upAfterFreshPress = true;
      QTimer::singleShot(at, [&, at, start] {
        upAfterRepeats = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        send(QEvent::KeyRelease, false, start + at);
      });
      // The fresh press closes the box; its release goes nowhere the window sees, as on X11 when the
      // box is gone. The next press on the button, a moment later, is the user's own again.
      QTimer::singleShot(at + 100, [=] { send(QEvent::KeyPress, false, start + at + 100); });
      bool secondBoxUp = false;
      QTimer::singleShot(at + 200, [&] {
        upAfterFreshPress = QApplication::activeModalWidget() != nullptr;
        main.activateWindow();
        main.BeginRecording->setFocus();
      });
      QTimer::singleShot(at + 400, [&] {
        secondBoxUp = QApplication::activeModalWidget() != nullptr;
        if (secondBoxUp) static_cast<QDialog*>(QApplication::activeModalWidget())->accept();
      });
      QTimer::singleShot(at + 300, [=] {
        send(QEvent::KeyPress, false, start + at + 300);
        send(QEvent::KeyRelease, false, start + at + 350);
      });
      ProcessEventsFor(std::chrono::milliseconds(at + 600));
      time = start + at + 600;
      EXPECT_TRUE(upAfterRepeats) << "the key's repeats closed the box";
      EXPECT_FALSE(upAfterFreshPress) << "a fresh press left the box up";
      EXPECT_TRUE(secondBoxUp) << "the next press on the button, after the box, did nothing";
      ASSERT_EQ(dialogs.boxes.size(), 2u);
      EXPECT_TRUE(dialogs.boxes[0].text.startsWith(QStringLiteral("ファイル %1 を作成できません").arg(unwritable)))
          << dialogs.boxes[0].text.toStdString();
      EXPECT_FALSE(main.Recording);
    }
  }
  dialogs.whileBoxShown = nullptr;
  dialogs.boxes.clear();
}

TEST_F(KeyboardTest, QuickFreshPressesEachAct) {
  // Two presses of Enter in quick succession, released in between, are the user's own: each acts.
  main.BeginRecording->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::focusWidget() == main.BeginRecording; }, 10s));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ProcessEventsFor(50ms);
  EXPECT_TRUE(main.Recording);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ProcessEventsFor(50ms);
  EXPECT_FALSE(main.Recording);
}

}  // namespace
}  // namespace hibarune::test
