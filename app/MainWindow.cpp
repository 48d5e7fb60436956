// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MainWindow.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSlider>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "app/Accessibility.h"
#include "app/CaptureWatch.h"
#include "app/DisplayText.h"
#include "app/FixedWindow.h"
#include "app/KeyRepeatFilter.h"
#include "app/LevelMeter.h"
#include "app/MeterFeed.h"
#include "app/PaintBox.h"
#include "app/SoundFormat.h"
#include "app/WindowLayout.h"
#include "app/WindowTexts.h"
#include "capture/DirectSound8Capture.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/Stream.h"
#include "platform/Thread.h"
#include "platform/ThreadRules.h"
#include "take/OggRepair.h"
#include "take/TakeGuard.h"

namespace hibarune {

namespace {

// When the window acted on a click, for measuring a recording's edges against it (off unless
// QT_LOGGING_RULES switches hibarune.app's info on).
void LogClick(const char* button) {
  LogInfo(TLogCategory::App,
          std::string(button) + " clicked at " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + " ms");
}

}  // namespace

// A box or dialog opened by a key press (Enter on a button, an accelerator) takes the keyboard while
// the key is still down: its repeats would press the box's default button and close it before the
// user could read it. Every event of the application passes this filter, so it costs one test of the
// event's type for all but key events.
class TMain::TOtherWindowKeys : public QObject {
 public:
  explicit TOtherWindowKeys(TMain& main) : main_(main) {}
  bool eventFilter(QObject* watched, QEvent* event) override { return main_.OtherWindowKeyRepeats(watched, event); }

 private:
  TMain& main_;
};

TMain::TMain(TDialogs& Dialogs, QWidget* parent) : QWidget(parent), dialogs_(Dialogs) {
  CreateComponents();
  try {
    FormCreate();
  } catch (const std::exception& failure) {
    // Without an encoder or a capture object the window has nothing to offer: say why and end.
    QString text = QString::fromUtf8(failure.what());
    std::string cause;
    if (const auto* known = dynamic_cast<const Exception*>(&failure)) cause = known->Cause();
    if (!cause.empty()) text += u'\n' + QString::fromUtf8(cause);
    LogWarning(TLogCategory::Codec, std::string(failure.what()) + (cause.empty() ? "" : " (" + cause + ")"));
    text += QString::fromUtf8(QuitText);
    dialogs_.ErrorBox(nullptr, QString(), text);
    showMainForm_ = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
  }
}

TMain::~TMain() { FormDestroy(); }

void TMain::CreateComponents() {
  setObjectName(QStringLiteral("Main"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  new TFixedWindow(*this);
  // The designed layout, shrunk as a whole where it would not fit on the screen (a small screen, or a
  // large QT_SCALE_FACTOR): the stop button must stay within reach. The frame the window system adds
  // is not known before the window is shown, so room is left for a usual one: a border a few pixels
  // wide and a title bar.
  constexpr int FrameWidth = 8;
  constexpr int FrameHeight = 32;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize room = screen->availableGeometry().size() - QSize(FrameWidth, FrameHeight);
    if (room.width() < DesignedWidth || room.height() < DesignedHeight)
      scale_ =
          std::max(0.25, std::min({1.0, room.width() / double(DesignedWidth), room.height() / double(DesignedHeight)}));
  }
  setFixedSize(Scaled(QRect(0, 0, DesignedWidth, DesignedHeight)).size());
  QFont font = WindowFont();
  if (scale_ < 1) font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * scale_))));
  setFont(font);

  StateUpdateTimer = new QTimer(this);
  StateUpdateTimer->setObjectName(QStringLiteral("StateUpdateTimer"));
  StateUpdateTimer->setInterval(400);

  GroupBox1 = new QGroupBox(QStringLiteral("設定"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  Place(GroupBox1);

  EncodingQuality = new QSlider(Qt::Horizontal, GroupBox1);
  EncodingQuality->setObjectName(QStringLiteral("EncodingQuality"));
  Place(EncodingQuality);
  EncodingQuality->setStatusTip(QStringLiteral("エンコーディング品質を指定します"));
  EncodingQuality->setRange(-100, 1000);
  EncodingQuality->setValue(500);
  EncodingQuality->setTickInterval(100);
  EncodingQuality->setTickPosition(QSlider::TicksBelow);
  EncodingQuality->setSingleStep(1);
  EncodingQuality->setPageStep(1);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  Place(StatusBar);
  StatusBar->setSizeGripEnabled(false);
  for (int i = 0; i < 2; ++i) {
    QLabel* panel = new QLabel(StatusBar);
    panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    panel->setAlignment((i == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    StatusBar->addWidget(panel);
    StatusPanels[static_cast<std::size_t>(i)] = panel;
  }
  SizeStatusPanels();

  auto makeMeter = [this](const char* panelName, const char* boxName, TPaintBox*& box) {
    QFrame* panel = new QFrame(this);
    panel->setObjectName(QLatin1String(panelName));
    Place(panel);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setLineWidth(1);
    box = new TPaintBox(panel);
    box->setObjectName(QLatin1String(boxName));
    Place(box);
    return panel;
  };
  LvMeterPanelL = makeMeter("LvMeterPanelL", "LvMeterL", LvMeterL);
  LvMeterPanelR = makeMeter("LvMeterPanelR", "LvMeterR", LvMeterR);

  LvUpdate = new QTimer(this);
  LvUpdate->setObjectName(QStringLiteral("LvUpdate"));
  LvUpdate->setInterval(MeterTick);
  LvUpdate->setTimerType(Qt::PreciseTimer);

  // The labels' underlined letters take the focus to the control each label names, as a dialog's
  // labels do; while recording the labels are disabled and their letters do nothing.
  EncodingQualityLabel = new QLabel(QStringLiteral("クオリティ(&Q): 高圧縮　－　最適　－　高音質"), GroupBox1);
  EncodingQualityLabel->setObjectName(QStringLiteral("EncodingQualityLabel"));
  EncodingQualityLabel->setTextFormat(Qt::PlainText);
  Place(EncodingQualityLabel);

  OggFilePath = new QLineEdit(QStringLiteral("test.ogg"), GroupBox1);
  OggFilePath->setObjectName(QStringLiteral("OggFilePath"));
  Place(OggFilePath);

  OggFilePathSideButton = new QPushButton(QStringLiteral("..."), GroupBox1);
  OggFilePathSideButton->setObjectName(QStringLiteral("OggFilePathSideButton"));
  Place(OggFilePathSideButton);

  OggFilePathLabel = new QLabel(QStringLiteral("出力先(&D):"), GroupBox1);
  OggFilePathLabel->setObjectName(QStringLiteral("OggFilePathLabel"));
  OggFilePathLabel->setTextFormat(Qt::PlainText);
  Place(OggFilePathLabel);
  OggFilePathLabel->setBuddy(OggFilePath);
  EncodingQualityLabel->setBuddy(EncodingQuality);
  // A line edit types the letter of an Alt+letter that no enabled control claims; here such a key
  // means an accelerator, never text.
  OggFilePath->installEventFilter(this);

  // The caption of the slider's starting position (500), written as the locale writes numbers.
  EncodingQualityValue = new QLabel(FormatFixed(0.5L, 3), GroupBox1);
  EncodingQualityValue->setObjectName(QStringLiteral("EncodingQualityValue"));
  Place(EncodingQualityValue);
  // Labels size themselves to their text, as the VCL's do: the laid-out sizes fit the designed face,
  // and a fallback face with taller glyphs would otherwise be cut off.
  for (QLabel* label : {EncodingQualityLabel, OggFilePathLabel, EncodingQualityValue}) label->resize(label->sizeHint());

  SaveDialog.Filter = QStringLiteral("OggVorbis 形式ファイル(*.ogg)");

  BeginRecording = new QPushButton(QStringLiteral("録音開始(&R)"), this);
  BeginRecording->setObjectName(QStringLiteral("BeginRecording"));
  Place(BeginRecording);

  EndRecording = new QPushButton(QStringLiteral("停止(&S)"), this);
  EndRecording->setObjectName(QStringLiteral("EndRecording"));
  Place(EndRecording);
  EndRecording->setEnabled(false);
  // Enter presses the focused button, as Space does; a plain window's buttons would ignore it.
  BeginRecording->setAutoDefault(true);
  EndRecording->setAutoDefault(true);
  OggFilePathSideButton->setAutoDefault(true);

  // Tab order: the path, its button, the slider, then the two buttons of the window.
  setTabOrder(OggFilePath, OggFilePathSideButton);
  setTabOrder(OggFilePathSideButton, EncodingQuality);
  setTabOrder(EncodingQuality, BeginRecording);
  setTabOrder(BeginRecording, EndRecording);

  connect(StateUpdateTimer, &QTimer::timeout, this, [this] { Guarded([this] { StateUpdateTimerTimer(); }); });
  connect(EncodingQuality, &QSlider::valueChanged, this, [this] { Guarded([this] { EncodingQualityChange(); }); });
  connect(LvUpdate, &QTimer::timeout, this, [this] { Guarded([this] { LvUpdateTimer(); }); });
  connect(OggFilePathSideButton, &QPushButton::clicked, this,
          [this] { Guarded([this] { OggFilePathSideButtonClick(); }); });
  connect(BeginRecording, &QPushButton::clicked, this, [this] { Guarded([this] { BeginRecordingClick(); }); });
  connect(EndRecording, &QPushButton::clicked, this, [this] { Guarded([this] { EndRecordingClick(); }); });
  // The filter keeps account of the keys held down in the window, so it sees every control's keys;
  // a press reaches the focused control first as an override event, before any accelerator acts.
  for (QWidget* control : findChildren<QWidget*>()) control->installEventFilter(this);
  otherWindowKeys_ = std::make_unique<TOtherWindowKeys>(*this);
  QCoreApplication::instance()->installEventFilter(otherWindowKeys_.get());
  LvMeterL->OnPaint = [this](TCanvas& canvas) { LvMeterLPaint(canvas); };
  LvMeterR->OnPaint = [this](TCanvas& canvas) { LvMeterRPaint(canvas); };
  DescribeForAssistiveTechnology(*this);
}

void TMain::Place(QWidget* component) const {
  const TDesignedRect& at = LayoutOf(component->objectName().toStdString()).Rect;
  component->setGeometry(Scaled(QRect(at.Left, at.Top, at.Width, at.Height)));
}

QRect TMain::Scaled(const QRect& designed) const {
  if (scale_ == 1) return designed;
  // Edges, not sizes, are rounded, so that controls that touch in the design still touch.
  auto at = [this](int v) { return static_cast<int>(std::lround(v * scale_)); };
  return QRect(QPoint(at(designed.left()), at(designed.top())),
               QPoint(at(designed.left() + designed.width()) - 1, at(designed.top() + designed.height()) - 1));
}

void TMain::SizeStatusPanels() {
  // The designed 50 pixels fit "976.56 KB" in the designed face only; the face the window really gets
  // decides. Panel 0 gives up what panel 1 needs, so the window keeps its width. A couple of pixels
  // keep the text off the panel's frame.
  const int BothPanels = Scaled(QRect(0, 0, 350, 1)).width();
  QLabel* const size = StatusPanels[1];
  const int sizeWidth = std::max(Scaled(QRect(0, 0, 50, 1)).width(),
                                 WidestByteSizeText(size->fontMetrics()) + size->contentsMargins().left() +
                                     size->contentsMargins().right() + 2 * size->margin() + 2);
  StatusPanels[0]->setFixedWidth(BothPanels - sizeWidth);
  size->setFixedWidth(sizeWidth);
  // A label of fixed size asks no new layout of the status bar when its text changes, which the size
  // does every few hundred milliseconds while recording. Its text is digits and a unit in the face
  // itself, whose height this is; the hints' panel may need a fallback face's and keeps the layout's.
  size->setFixedHeight(size->fontMetrics().height() + size->contentsMargins().top() + size->contentsMargins().bottom() +
                       2 * size->margin());
}

namespace {

TKeyEvent KeyEventOf(const QKeyEvent& key) {
  const TKeyEvent::TType type = key.type() == QEvent::ShortcutOverride ? TKeyEvent::TType::ShortcutOverride
                                : key.type() == QEvent::KeyRelease     ? TKeyEvent::TType::KeyRelease
                                                                       : TKeyEvent::TType::KeyPress;
  return {type, key.key(), key.isAutoRepeat(), static_cast<std::uint64_t>(key.timestamp())};
}

}  // namespace

bool TMain::OtherWindowKeyRepeats(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  if (!watched->isWidgetType()) return false;
  const QWidget* const widget = static_cast<QWidget*>(watched);
  if (widget->window() == this) return false;
  return keyRepeats_.Elsewhere(KeyEventOf(*static_cast<QKeyEvent*>(event)), widget == QApplication::focusWidget());
}

bool TMain::eventFilter(QObject* watched, QEvent* event) {
  // The window system may take the window off the screen with no change of state (unmapped, on
  // another desktop, or covered where a compositor says so): shown, but no longer exposed.
  if (event->type() == QEvent::Expose && watched == windowHandle()) MetersSeenChanged();
  // A key held down repeats about 25 times a second. The buttons act on a fresh press only, as on
  // Windows: otherwise the press that starts a recording moves the focus to the stop button, the
  // repeats press that, and a key held a moment too long ends the take it began.
  const bool button = watched == BeginRecording || watched == EndRecording || watched == OggFilePathSideButton;
  // A key press that the focused control leaves goes on to its parents, which this filter also
  // watches: it is judged once, where it arrives first.
  const bool firstReceiver = watched == QApplication::focusWidget();
  switch (event->type()) {
    case QEvent::ShortcutOverride: {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (firstReceiver) keyRepeats_.Here(KeyEventOf(*key));
      break;
    }
    case QEvent::Shortcut:
      // Alt+R and Alt+S: the shortcut event carries no repeat flag of its own.
      if (button && keyRepeats_.AutoRepeat()) return true;
      break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* key = static_cast<QKeyEvent*>(event);
      // A release counts wherever it goes: the focus may have moved since its press.
      if (firstReceiver || event->type() == QEvent::KeyRelease) keyRepeats_.Here(KeyEventOf(*key));
      if (button && keyRepeats_.AutoRepeat()) {
        switch (key->key()) {
          case Qt::Key_Space:
          case Qt::Key_Select:
          case Qt::Key_Return:
          case Qt::Key_Enter: return true;
          default: break;
        }
      }
      break;
    }
    default: break;
  }
  if (watched == OggFilePath && event->type() == QEvent::KeyPress) {
    // Accelerators have had their turn before the key reaches the edit (as a shortcut), so what
    // arrives here with Alt held belongs to no enabled control.
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & Qt::AltModifier) && !key->text().isEmpty()) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TMain::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The window's own font is set before the panels exist.
  if (event->type() == QEvent::FontChange && StatusPanels[1] != nullptr) SizeStatusPanels();
  if (event->type() == QEvent::WindowStateChange) MetersSeenChanged();
}

void TMain::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  MetersSeenChanged();
}

template <class Handler>
void TMain::Guarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    ShowFailure(std::current_exception());
  }
}

namespace {

// What a box says of a failure: the fixed text first; the system's reason, where it gave one, on a
// line of its own.
QString FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    QString text = QString::fromUtf8(e.what());
    if (!e.Cause().empty()) text += u'\n' + QString::fromUtf8(e.Cause());
    return text;
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QString::fromUtf8(UnknownFailureText);
  }
}

// A file's failure is logged where the user is told of it, with the call and the file the box leaves
// out.
void LogFileFailure(const EStreamError& e) {
  LogWarning(TLogCategory::App,
             std::string(e.what()) + " (" + (e.Call().empty() ? "" : e.Call() + ": ") + e.Cause() + ")");
}

// The system's reason carried by a failure, empty when it gave none.
std::string FailureCause(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.Cause();
  } catch (...) {
    return {};
  }
}

}  // namespace

void TMain::ShowFailure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const EStreamError& e) {
    LogFileFailure(e);
  } catch (...) {
  }
  TellUser(TBox::Error, FailureText(failure));
}

void TMain::TellUser(TBox kind, const QString& text) noexcept {
  if (ending_) {
    // Nobody is left to read a box.
    LogWarning(TLogCategory::App, "at the program's end: " + text.toStdString());
    return;
  }
  auto show = [this, kind, text] {
    // A box queued during a take that the program's end overtook.
    if (ending_) return;
    try {
      if (kind == TBox::News)
        dialogs_.InfoBox(this, QGuiApplication::applicationDisplayName(), text);
      else
        dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), text);
    } catch (...) {
      // Nothing is left to tell the user with; what the box was about has been handled.
    }
  };
  // A box runs an event loop of its own, but Qt fires no timer again while that timer's handler is
  // still running: a box opened from the write tick would keep every page off the disk for as long as
  // it is up. While a take runs the box opens instead once the handler has returned, and the write
  // tick, the meters and a stop go on under it.
  if (Recording) {
    try {
      QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
      return;
    } catch (...) {
    }
  }
  show();
}

void TMain::FinishRecording() {
  Guarded([this] {
    if (Recording) EndRecordingClick();
  });
  WaitForTakeFinished();
}

void TMain::ProgramEnding() {
  CheckOnMainThread("TMain::ProgramEnding");
  if (!ending_) LogInfo(TLogCategory::App, "the program is being ended from outside");
  ending_ = true;
  // Every box is modal and runs its own event loop under the code that opened it: closed, it returns
  // as if cancelled, and that code goes on to its end.
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) dialog->reject();
}

// ---- Start-up and shutdown ----

void TMain::FormCreate() {
  CheckOnMainThread("TMain::FormCreate");
  Encoder = std::make_unique<TOggVorbisEncoder>();
  Capture = std::make_unique<TDirectSoundCapture>();
  Capture->SetNotifyPriority(TThreadPriority::Higher);
  soundArrived_ = std::make_unique<QSocketNotifier>(Capture->SoundArrived().Fd(), QSocketNotifier::Read);
  connect(soundArrived_.get(), &QSocketNotifier::activated, this, [this] { Guarded([this] { SoundArrived(); }); });
  Capture->SetOnCapture([this](TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
    CaptureData(Sender, Offset, Size);
  });
  setWindowTitle(QGuiApplication::applicationDisplayName());
  // The idle handler is queued when the window is first shown (showEvent); hints arrive as status
  // tip events (event).
  Recording = false;
}

void TMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (QWindow* window = windowHandle()) window->installEventFilter(this);  // again only moves it to the front
  MetersSeenChanged();
  if (idleQueued_ || event->spontaneous()) return;
  idleQueued_ = true;
  // The first moment the event loop has nothing else to do after the window appeared.
  QTimer::singleShot(0, this, [this] {
    Guarded([this] { Idle1(); });
    if (!startupNotice_.isEmpty()) dialogs_.InfoBox(this, QGuiApplication::applicationDisplayName(), startupNotice_);
    // Once the loop is idle again, the hint goes back to what the pointer rests on.
    QTimer::singleShot(0, this, [this] { RefreshHint(); });
  });
}

void TMain::Idle1() {
  CheckOnMainThread("TMain::Idle1");
  try {
    InitCapture();
  } catch (...) {
    // No device yet (no server, no source): the user is told once, and capture starts by itself
    // when one appears.
    const std::exception_ptr failure = std::current_exception();
    captureWatch_.SetCause(FailureCause(failure));
    ReleaseCapture();
    WatchForCapture();
    dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), FailureText(failure) + LossNotes(false, 0));
  }
}

void TMain::InitCapture() {
  CheckOnMainThread("TMain::InitCapture");
  ApplicationHint(QString::fromUtf8(InitialisingHint));
  // Opening the device can take a moment; let the window show the hint before it starts.
  QCoreApplication::processEvents();
  Capture->Open();
  Capture->CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                        RingMilliseconds, RingSegments);
  Capture->Start();
  RestMeters(false);  // a new buffer delivers at its default pace
  LvUpdate->start();
}

void TMain::ApplicationHint(const QString& Hint) {
  CheckOnMainThread("TMain::ApplicationHint");
  const qsizetype bar = Hint.indexOf(u'|');
  const QString text = bar < 0 ? Hint : Hint.mid(bar + 1);
  StatusPanels[0]->setText(!text.isEmpty()        ? text
                           : finish_              ? QString::fromUtf8(FinishingHint)
                           : captureWatch_.Away() ? QString::fromUtf8(CaptureAwayHint)
                                                  : text);
}

bool TMain::event(QEvent* event) {
  if (event->type() == QEvent::StatusTip) {
    ApplicationHint(static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  return QWidget::event(event);
}

void TMain::RefreshHint() {
  QString hint;
  for (QWidget* w = QApplication::widgetAt(QCursor::pos()); w != nullptr && w->window() == this;
       w = w->parentWidget()) {
    if (!w->statusTip().isEmpty()) {
      hint = w->statusTip();
      break;
    }
  }
  ApplicationHint(hint);
}

void TMain::FormDestroy() {
  CheckOnMainThread("TMain::FormDestroy");
  if (Recording) Guarded([this] { EndRecordingClick(); });
  WaitForTakeFinished();
  if (Capture && Capture->CaptureBuffer() != nullptr) Guarded([this] { Capture->Stop(); });
  LvUpdate->stop();
  Encoder.reset();
  soundArrived_.reset();
  Capture.reset();
}

// ---- Recording ----

void TMain::SetRecordingControls(bool recording) {
  QWidget* const settings[] = {GroupBox1,       OggFilePath,          OggFilePathLabel,
                               EncodingQuality, EncodingQualityLabel, EncodingQualityValue,
                               BeginRecording};
  // A control that is disabled while it has the focus hands it on along the tab chain, or drops it;
  // either way Space and Enter would then reach nothing useful. The focus goes instead to the one
  // button that acts in the new state.
  QWidget* const focused = focusWidget();
  const bool focusLost = focused == nullptr || focused == EndRecording ||
                         std::any_of(std::begin(settings), std::end(settings), [focused](QWidget* control) {
                           return control == focused || control->isAncestorOf(focused);
                         });
  for (QWidget* control : settings) control->setEnabled(!recording);
  // Without a device the record button rests until capture is back (ShowCaptureAway).
  if (captureWatch_.Away()) BeginRecording->setEnabled(false);
  EndRecording->setEnabled(recording);
  if (focusLost)
    (recording              ? EndRecording
     : captureWatch_.Away() ? static_cast<QWidget*>(OggFilePath)
                            : BeginRecording)
        ->setFocus(Qt::OtherFocusReason);
}

void TMain::ClearRecording() {
  // Taking CaptureLock waits for a CaptureData that has already seen Recording true, so once the
  // lock is released no further block can reach the encoder.
  std::lock_guard<std::recursive_mutex> lock(Capture->CaptureLock());
  Recording = false;
}

void TMain::DiscardPages() noexcept {
  // Pages left from an encoding that will not be written; the next BeginEncode expects an empty
  // page queue, or it would take them for header pages.
  try {
    TMemoryStream discard;
    Encoder->WritePages(discard);
  } catch (...) {
  }
}

void TMain::BeginRecordingClick() {
  CheckOnMainThread("TMain::BeginRecordingClick");
  // A click that was on its way when the take began (an accelerator clicks only when its short
  // animation ends, grey button or not): the take has begun already.
  if (OutputFile) return;
  LogClick("record");
  // A click that got past the resting button (a key press queued before it went grey, a loss not yet
  // noticed): a device that is coming back is taken at once; a loss is told as a loss; otherwise the
  // box says that there is no buffer and that a device is awaited, before any file is touched.
  if (Capture->CaptureBuffer() != nullptr && Capture->DeviceLost()) {
    try {
      Capture->GetReadPosition();
    } catch (...) {
      LvUpdate->stop();
      CaptureLost(std::current_exception());
      return;
    }
  }
  if (captureWatch_.Away() ? !CaptureReturned() : Capture->CaptureBuffer() == nullptr) {
    LogWarning(TLogCategory::App,
               "record refused: no capture device" +
                   (captureWatch_.Cause().empty() ? std::string() : " (" + captureWatch_.Cause() + ")"));
    throw Exception(NoCaptureDeviceText, captureWatch_.Cause());
  }
  // The new file goes beside the old one and takes its name only once every step has succeeded: a
  // recording that is refused leaves an earlier recording at that path as it was. Where nothing can
  // be made beside it (a folder closed to new files, a device, a pipe), the file is written where it
  // is, and emptied only by the commit, the last step.
  const std::string fileName = QFile::encodeName(OggFilePath->text()).toStdString();
  // The take's record comes first: a kill while the file is being made leaves nothing unknown behind.
  auto takeGuard = std::make_unique<TTakeGuard>(fileName);
  OutputFile = std::make_unique<TFileStream>(fileName, TFileStream::TCreation::ReplaceOnCommit);
  takeGuard->Opened(*OutputFile);
  takeGuard_ = std::move(takeGuard);
  bool captureStopped = false;
  bool captureRestarted = false;
  try {
    Encoder->BeginEncode(RecordingFormat.Channels, RecordingFormat.SampleRate, RecordingFormat.BitsPerSample,
                         QualityOfPosition(EncodingQuality->value()));
    Encoder->WriteHeader(*OutputFile);
    {
      std::lock_guard<std::recursive_mutex> lock(Capture->CaptureLock());
      captureFailure_ = nullptr;
      captureFailed_ = false;
    }
    if (meterFeed_.Resting()) RestMeters(false);
    Capture->Stop();
    captureStopped = true;
    // The stop's final report holds sound from before the click: it must find Recording still clear.
    Capture->WaitForStopReport();
    Recording = true;
    Capture->Start();
    captureRestarted = true;
    OutputFile->Commit();
    takeGuard_->Committed();
  } catch (...) {
    takeGuard_.reset();
    UndoBeginRecording(captureStopped && !captureRestarted);
    throw;
  }
  writeFailureShown_ = false;
  fileGoneShown_ = false;
  StateUpdateTimer->start();
  SetRecordingControls(true);
  // Without its record a take killed midway stays unfinished for good; the user hears it once a run,
  // at the first take it concerns, not only the log.
  if (!recordFailureShown_ && !takeGuard_->RecordFailure().empty()) {
    recordFailureShown_ = true;
    TellUser(TBox::Error, QString::fromUtf8(NoRecordText) + QString::fromStdString(takeGuard_->RecordFailure()));
  }
}

void TMain::UndoBeginRecording(bool restartCapture) noexcept {
  // A recording that never began leaves nothing behind: no open encoding, no new file (the stream
  // removes what it made and leaves an earlier file alone), capture running as before.
  try {
    ClearRecording();
  } catch (...) {
    Recording = false;
  }
  try {
    if (Encoder->Encoding()) Encoder->EndEncode();
  } catch (...) {
  }
  DiscardPages();
  OutputFile.reset();
  if (restartCapture) {
    try {
      Capture->Start();
    } catch (...) {
      // The first failure is the one the user is told about.
    }
  }
}

std::exception_ptr TMain::TakeRecordingFailure() noexcept {
  try {
    Encoder->ThrowWorkerFailure();
  } catch (...) {
    return std::current_exception();
  }
  if (!captureFailed_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(Capture->CaptureLock());
  std::exception_ptr failure = captureFailure_;
  captureFailure_ = nullptr;
  return failure;
}

void TMain::EndRecordingClick() {
  CheckOnMainThread("TMain::EndRecordingClick");
  // Likewise a stop on its way when the take ended, or one that comes while this stop waits in its
  // retry box or while the file is being finished: the take is ended, or being ended, once.
  if (!OutputFile || stopping_ || finish_) return;
  stopping_ = true;
  struct TStopped {
    bool& stopping;
    ~TStopped() { stopping = false; }
  } stopped{stopping_};
  LogClick("stop");
  StateUpdateTimer->stop();
  // The last pages follow: the record no longer vouches for the file's exact size.
  if (takeGuard_) takeGuard_->Writing();
  std::exception_ptr captureFailure;
  // The sound since the last segment boundary reaches the encoder only with the stop's final report,
  // so Recording stays set until that report has been handled; then capture starts again for the
  // meters, and nothing of it reaches this file. After a loss of the device capture has halted by
  // itself, and the final report is of what came before the loss: it belongs in the file too.
  const bool lost = Capture->DeviceLost();
  try {
    if (!lost) Capture->Stop();
    Capture->WaitForStopReport();
  } catch (...) {
    captureFailure = std::current_exception();
  }
  // Counted before capture starts again. After a loss of the device the loss's box says this too.
  const QString gaps = lost ? QString() : GapReport();
  ClearRecording();
  if (!lost && !captureFailure) {
    try {
      Capture->Start();
    } catch (...) {
      captureFailure = std::current_exception();
    }
  }
  std::exception_ptr failure = TakeRecordingFailure();
  try {
    Encoder->EndEncode();
  } catch (...) {
    // A worker that failed: its pages are still written below.
    if (!failure) failure = std::current_exception();
  }
  const bool whole = WriteLastPages();
  FinishTake(whole, failure, captureFailure, gaps);
}

namespace {

// Runs the disk's part of a stop, then tells the window.
class TFinishThread : public TThread {
 public:
  TFinishThread(std::function<void()> work, std::function<void()> done)
      : TThread("hibarune-finish"), work_(std::move(work)), done_(std::move(done)) {}
  ~TFinishThread() override { WaitFor(); }

 protected:
  void Execute() override {
    work_();
    done_();
  }

 private:
  std::function<void()> work_;
  std::function<void()> done_;
};

}  // namespace

struct TMain::TTakeFinish {
  // What the stop has to tell once the file is finished, in this order.
  std::exception_ptr failure;
  std::exception_ptr captureFailure;
  QString gaps;
  // Written by the thread, read once it has ended.
  std::string endFailure;  // why the stream could not be ended on the disk; empty when it was
  std::exception_ptr syncFailure;
  std::unique_ptr<TFinishThread> thread;
  // Set by the thread as its last step, before it sets finishEnded_. The window is woken by that
  // event rather than sent a call through Qt's queue: the locks that order what the queue hands from
  // one thread to another are out of the thread checker's sight, while this flag orders everything the
  // thread wrote before it.
  std::atomic<bool> done{false};
};

void TMain::FinishTake(bool whole, std::exception_ptr failure, std::exception_ptr captureFailure, const QString& gaps) {
  if (!finishEnded_) {
    finishEnded_ = std::make_unique<TEvent>(TEvent::Kind::ManualReset);
    finishNotifier_ = std::make_unique<QSocketNotifier>(finishEnded_->Fd(), QSocketNotifier::Read);
    connect(finishNotifier_.get(), &QSocketNotifier::activated, this, [this] {
      if (finish_ && finish_->done.load(std::memory_order_acquire)) TakeFinished();
    });
  }
  finish_ = std::make_unique<TTakeFinish>();
  finish_->failure = std::move(failure);
  finish_->captureFailure = std::move(captureFailure);
  finish_->gaps = gaps;
  // The settings stay grey and the stop goes grey too, until the file is done: a new take would
  // otherwise wait for this one's disk, and a second stop has nothing left to stop.
  EndRecording->setEnabled(false);
  ApplicationHint(QString());
  if (takeGuard_) takeGuard_->Finish();
  TFileStream* const file = OutputFile.get();
  TTakeGuard* const guard = takeGuard_.get();
  TTakeFinish* const finish = finish_.get();
  finish_->thread = std::make_unique<TFinishThread>(
      [file, guard, finish, whole] {
        // Pages given up leave the stream without its end: the last page on the disk takes the mark,
        // in place, so that a full disk can still have it.
        if (!whole && file->Regular()) finish->endFailure = EndStreamOnDisk(file->Handle());
        // The sync thread only logs a flush the disk refused (a stick pulled out, a share that ran out
        // of room), and close() does not report it on most file systems: the file then lacks what the
        // kernel could not write back, so the user is told.
        try {
          file->Sync();
        } catch (...) {
          finish->syncFailure = std::current_exception();
        }
        if (guard) guard->WaitForSyncEnd();
      },
      [finish, ended = finishEnded_.get()] {
        finish->done.store(true, std::memory_order_release);
        ended->Set();
      });
  finish_->thread->Start();
}

void TMain::WaitForTakeFinished() noexcept {
  if (!finish_) return;
  finish_->thread->WaitFor();
  TakeFinished();
}

void TMain::TakeFinished() noexcept {
  CheckOnMainThread("TMain::TakeFinished");
  if (!finish_) return;
  finishEnded_->Reset();
  finish_->thread->WaitFor();
  const std::unique_ptr<TTakeFinish> done = std::move(finish_);
  // When the record button is usable again, for the tests that drive the window by its keys.
  LogInfo(TLogCategory::App, "take finished at " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + " ms");
  std::exception_ptr failure = done->failure;
  if (!done->endFailure.empty()) {
    LogWarning(TLogCategory::App, "the recording could not be ended on the disk: " + done->endFailure);
    if (!failure) failure = std::make_exception_ptr(Exception(StreamNotEndedText, done->endFailure));
  }
  if (!failure) failure = done->syncFailure;
  RefreshHint();
  if (!OutputFile->AtItsName()) SaveMovedRecording();
  // No longer a take to recover: it ends here.
  takeGuard_.reset();
  try {
    OutputFile->Close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  OutputFile.reset();
  SetRecordingControls(false);
  if (failure) ShowFailure(failure);
  // A capture device that fails here has usually failed the meters already, and the user has been
  // told then (the meters stopped); only news is worth a box.
  if (done->captureFailure && LvUpdate->isActive()) {
    LvUpdate->stop();
    ShowFailure(done->captureFailure);
  }
  if (done->gaps.isEmpty()) return;
  if (ending_)
    LogWarning(TLogCategory::App, "at the program's end: " + done->gaps.toStdString());
  else
    dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), done->gaps);
}

bool TMain::WriteLastPages() noexcept {
  for (;;) {
    try {
      Encoder->WritePages(*OutputFile);
      return true;
    } catch (const EWriteError& e) {
      // The last pages wait in memory; the file is valid up to the last page written. The user may
      // make room and try again, or close the file as it is, knowing what that loses.
      LogFileFailure(e);
      const QString text = FailureText(std::current_exception()) + QString::fromUtf8(LastPagesRetryText);
      // A program being ended has nobody left to make room: the file ends with what is on the disk.
      bool retry = false;
      try {
        retry = !ending_ && dialogs_.RetryBox(this, QGuiApplication::applicationDisplayName(), text);
      } catch (...) {
      }
      if (!retry) break;
    } catch (...) {
      ShowFailure(std::current_exception());
      break;
    }
  }
  DiscardPages();
  return false;
}

namespace {

// The recording's own name in the folder nearest to where it was that still exists: the user sees at
// once where the copy would go, and the dialog opens in a real folder.
QString NameInNearestFolder(const std::string& absoluteName) {
  const QFileInfo old(QDir::cleanPath(QFile::decodeName(absoluteName.c_str())));
  QString folder = old.path();
  while (!QFileInfo(folder).isDir() && folder != QStringLiteral("/")) folder = QFileInfo(folder).path();
  return QDir(folder).filePath(old.fileName());
}

}  // namespace

void TMain::SaveMovedRecording() noexcept {
  // Renamed or moved within its file system, the file still holds the whole recording under its new
  // name; the user moved it and needs no warning, at most where it is now.
  try {
    if (OutputFile->Linked()) {
      const std::string now = OutputFile->CurrentName();
      LogInfo(TLogCategory::App, "the recording was moved while recording and is now at " +
                                     (now.empty() ? std::string("an unknown place") : now));
      if (!now.empty()) {
        // The panel is narrow: the folder's path gives way from its middle, the file's name stays whole.
        const QString line = QString::fromUtf8(SavedAtHint);
        const QString where = QFile::decodeName(now.c_str());
        const qsizetype slash = where.lastIndexOf(u'/') + 1;
        const QFontMetrics metrics = StatusPanels[0]->fontMetrics();
        const int room =
            StatusPanels[0]->contentsRect().width() - metrics.horizontalAdvance(line.arg(where.mid(slash)));
        ApplicationHint(
            line.arg(metrics.elidedText(where.left(slash), Qt::ElideMiddle, std::max(room, 0)) + where.mid(slash)));
      }
      return;
    }
  } catch (...) {
    return;
  }
  // The file was deleted (or moved to another file system, which deletes it here) while recording, but
  // the open file still holds every byte of it: it is copied to where the user says, until that works
  // or the user lets it go.
  for (;;) {
    // Nobody is left to choose a place.
    if (ending_) {
      LogWarning(TLogCategory::App, "the deleted recording is lost: the program is being ended");
      return;
    }
    try {
      TSaveDialog dialog = SaveDialog;
      dialog.FileName = NameInNearestFolder(OutputFile->AbsoluteName());
      if (dialogs_.ExecuteSaveDialog(this, dialog)) {
        try {
          OutputFile->SaveCopyAs(QFile::encodeName(dialog.FileName).toStdString());
          return;
        } catch (...) {
          ShowFailure(std::current_exception());
          continue;
        }
      }
      if (ending_) continue;
      if (!dialogs_.RetryBox(this, QGuiApplication::applicationDisplayName(), QString::fromUtf8(NotSavedText))) return;
    } catch (...) {
      return;
    }
  }
}

void TMain::StateUpdateTimerTimer() {
  CheckOnMainThread("TMain::StateUpdateTimerTimer");
  if (!Recording) return;
  if (std::exception_ptr failure = TakeRecordingFailure()) {
    // Nothing more reaches the file: it is finished with what was encoded, then the user hears why.
    EndRecordingClick();
    std::rethrow_exception(failure);
  }
  // The meters' tick is what notices a lost device, and out of sight they do not tick: a take would
  // go on recording nothing until the window was seen again. While recording this timer looks instead.
  if (metersHidden_ && Capture->DeviceLost()) {
    try {
      Capture->GetReadPosition();
    } catch (...) {
      CaptureLost(std::current_exception());
      return;
    }
  }
  if (takeGuard_) takeGuard_->Writing();
  try {
    Encoder->WritePages(*OutputFile);
  } catch (...) {
    // The page that failed stays queued and is written again at the next tick, so the recording goes
    // on while the disk is full; the user hears of it once, not at every tick.
    StatusPanels[1]->setText(FormatByteSize(OutputFile->Size(), true));
    if (writeFailureShown_) return;
    writeFailureShown_ = true;
    try {
      throw;
    } catch (const EWriteError& e) {
      LogFileFailure(e);
      TellUser(TBox::Error, FailureText(std::current_exception()) + u'\n' + QString::fromUtf8(WriteHeldText));
      return;
    }
  }
  writeFailureShown_ = false;
  if (takeGuard_) takeGuard_->Written();
  StatusPanels[1]->setText(FormatByteSize(OutputFile->Size(), true));
  if (!fileGoneShown_ && !OutputFile->AtItsName()) {
    // Once per recording, in a box that lets this tick go on under it (TellUser). A file that still
    // has a name was moved, not deleted, and goes on taking the recording where it is now.
    fileGoneShown_ = true;
    QString text;
    const bool lost = !OutputFile->Linked();
    if (lost) {
      text = QString::fromUtf8(FileGoneText).arg(OggFilePath->text());
    } else if (const std::string now = OutputFile->CurrentName(); !now.empty()) {
      text = QString::fromUtf8(FileMovedToText).arg(OggFilePath->text(), QFile::decodeName(now.c_str()));
    } else {
      text = QString::fromUtf8(FileMovedText).arg(OggFilePath->text());
    }
    TellUser(lost ? TBox::Error : TBox::News, text);
  }
}

void TMain::EncodingQualityChange() {
  CheckOnMainThread("TMain::EncodingQualityChange");
  EncodingQualityValue->setText(FormatFixed(static_cast<long double>(EncodingQuality->value()) / 1000.0L, 3));
  EncodingQualityValue->resize(EncodingQualityValue->sizeHint());
}

void TMain::OggFilePathSideButtonClick() {
  CheckOnMainThread("TMain::OggFilePathSideButtonClick");
  SaveDialog.FileName = OggFilePath->text();
  if (dialogs_.ExecuteSaveDialog(this, SaveDialog)) OggFilePath->setText(SaveDialog.FileName);
}

void TMain::CaptureData(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
  CheckRule([Sender] { return !Sender->NotifyThread() || !Sender->NotifyThread()->IsCurrent(); }, "TMain::CaptureData",
            "off the notification thread");
  if (!Recording || captureFailed_.load(std::memory_order_relaxed)) return;
  // An empty block would tell the encoder that the sound has ended.
  if (Size == 0) return;
  const TLockedRegion region = Sender->LockRegion(Offset, Size);
  if (!region.Lent()) return;
  try {
    Encoder->AddDataPair(region.Piece1(), region.Length1(), region.Piece2(), region.Length2());
  } catch (...) {
    // An exception would end the notification thread without a word. Kept for the next tick instead,
    // which finishes the file and tells the user; nothing more is forwarded until then.
    captureFailure_ = std::current_exception();
    captureFailed_.store(true, std::memory_order_release);
  }
}

// ---- Device loss, recovery and gaps ----

QString TMain::GapReport() {
  const TCaptureGaps gaps = Capture->Gaps();
  if (gaps.Count == 0) return {};
  LogWarning(TLogCategory::App, "sound missing from the recording: " + std::to_string(gaps.MissingFrames) +
                                    " frames in " + std::to_string(gaps.Count) + " gaps");
  const long double seconds = RecordingFormat.Seconds(gaps.MissingFrames);
  return QString::fromUtf8(GapsText).arg(gaps.Count).arg(FormatFixed(seconds, 3));
}

void TMain::CaptureLost(std::exception_ptr failure) {
  CheckOnMainThread("TMain::CaptureLost");
  QString gaps;
  // A device removed while no recording runs, which the server has already replaced with another
  // (PipeWire and PulseAudio with stream rescue do that): nothing was lost, so nothing is said, and
  // the meters go on with the new device as soon as it is open.
  const bool quiet = !Recording && Capture->DeviceReplaced();
  const bool recorded = Recording;
  std::uint64_t frames = 0;
  if (Recording) {
    // The file keeps everything captured up to the loss, its last partial segment included: all that
    // capture delivered since the recording's Start.
    Capture->WaitForStopReport();
    gaps = GapReport();
    TCaptureCounters counters;
    if (Capture->Counters(counters) && Capture->BlockAlign() > 0)
      frames = counters.CapturedBytes / static_cast<std::uint32_t>(Capture->BlockAlign());
    EndRecordingClick();
  }
  LevelL = 0;
  LevelR = 0;
  ShowLevels();
  captureWatch_.SetCause(FailureCause(failure));
  ReleaseCapture();
  WatchForCapture();
  if (quiet) {
    LogInfo(TLogCategory::App, "the capture device was replaced by the server's new default");
    return;
  }
  QString message = FailureText(failure);
  if (!gaps.isEmpty()) message += u'\n' + gaps;
  message += LossNotes(recorded, frames);
  LogWarning(TLogCategory::App,
             "capture lost" + std::string(recorded ? ", recording ended after " + std::to_string(frames) + " frames"
                                                   : std::string()));
  dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), message);
}

QString TMain::LossNotes(bool recorded, std::uint64_t frames) {
  QString notes;
  if (recorded) notes += QString::fromUtf8(LossEndedTakeText).arg(FormatFixed(RecordingFormat.Seconds(frames), 1));
  notes += QString::fromUtf8(CaptureReturnsText);
  return notes;
}

void TMain::ShowCaptureAway(bool away) {
  captureWatch_.SetAway(away);
  if (!Recording) {
    // A disabled button would drop the focus; it goes where typing still means something.
    if (away && BeginRecording->hasFocus()) OggFilePath->setFocus(Qt::OtherFocusReason);
    BeginRecording->setEnabled(!away);
  }
  // The hint shows while the pointer rests on nothing that has one of its own (ApplicationHint).
  RefreshHint();
}

void TMain::ReleaseCapture() noexcept {
  try {
    Capture->Close();
  } catch (...) {
    // Close only fails at a Stop that a lost device refuses; destruction still lets go of it later.
  }
}

void TMain::WatchForCapture() {
  CheckOnMainThread("TMain::WatchForCapture");
  LogInfo(TLogCategory::App, "waiting for a capture device");
  ShowCaptureAway(true);
  Capture->WatchForDevice([this] {
    // A driver thread: the window reopens capture on its own thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
          captureWatch_.Announced();
          Guarded([this] { CaptureReturned(); });
        },
        Qt::QueuedConnection);
  });
}

bool TMain::CaptureReturned() {
  CheckOnMainThread("TMain::CaptureReturned");
  if (!Capture->Watching()) return !captureWatch_.Away();  // an older call, or capture already back
  try {
    Capture->Open();
    Capture->CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                          RingMilliseconds, RingSegments);
    Capture->Start();
  } catch (const std::exception& e) {
    // The server may be half-way up: it announced the source a moment before it takes streams for
    // it. Tries follow (see CaptureWatch.h), and the next change it announces starts them again. The
    // user was told.
    captureWatch_.SetCause(FailureCause(std::current_exception()));
    const std::string& cause = captureWatch_.Cause();
    LogInfo(TLogCategory::App,
            std::string("capture is not back yet: ") + e.what() + (cause.empty() ? "" : " (" + cause + ")"));
    ReleaseCapture();
    if (const std::optional<int> wait = captureWatch_.NextTry())
      QTimer::singleShot(*wait, this, [this] { Guarded([this] { CaptureReturned(); }); });
    return false;
  }
  Capture->StopWatching();
  captureWatch_.Returned();
  LogInfo(TLogCategory::App, "capture is back at " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + " ms");
  RestMeters(false);  // a new buffer delivers at its default pace
  LvUpdate->start();
  ShowCaptureAway(false);
  return true;
}

// ---- Level meters ----

void TMain::LvUpdateTimer() {
  CheckOnMainThread("TMain::LvUpdateTimer");
  // Capture may start, or come back, while the window is out of sight.
  if (!MetersSeen()) {
    MetersSeenChanged();
    return;
  }
  std::pair<std::int32_t, std::int32_t> peaks;
  try {
    peaks = meterFeed_.TickPeaks(*Capture);
  } catch (...) {
    // A device that fails once is likely to fail at every tick: stop here, so the user is told once.
    LvUpdate->stop();
    if (Capture->DeviceLost()) {
      CaptureLost(std::current_exception());
      return;
    }
    throw;
  }
  const auto [peakL, peakR] = peaks;
  LevelL = NextLevel(LevelL, peakL);
  LevelR = NextLevel(LevelR, peakR);
  ShowLevels();
  const bool dark = MeterBar(*LvMeterL, LevelL) == 0 && MeterBar(*LvMeterR, LevelR) == 0;
  switch (meterFeed_.AfterTick(dark, Recording)) {
    case TMeterFeed::TRestChange::Rest: RestMeters(true); break;
    case TMeterFeed::TRestChange::Wake: RestMeters(false); break;
    case TMeterFeed::TRestChange::None: break;
  }
}

void TMain::RestMeters(bool rest) {
  meterFeed_.SetResting(rest);
  LvUpdate->setInterval(rest ? RestingMeterTick : MeterTick);
  Capture->SetDeliveryInterval(rest ? RestingDelivery : MeterDelivery);
  if (rest)
    WatchForSoundThatLights();
  else
    Capture->WatchForSound(0);
}

void TMain::WatchForSoundThatLights() {
  Capture->WatchForSound(static_cast<std::uint32_t>(std::min(QuietestLitPeak(*LvMeterL), QuietestLitPeak(*LvMeterR))));
}

void TMain::SoundArrived() {
  CheckOnMainThread("TMain::SoundArrived");
  WaitForSingle(Capture->SoundArrived(), 0);
  // A resting tick comes seldom: sound that starts just after one would wait for the next. The tick
  // runs now instead; it scans everything since the last, and what it lights wakes the meters.
  if (!meterFeed_.Resting() || !LvUpdate->isActive()) return;
  LvUpdateTimer();
  // The watch fires once: meters the tick did not wake watch again, at their own pace still.
  if (meterFeed_.Resting()) WatchForSoundThatLights();
}

bool TMain::MetersSeen() const {
  const QWindow* window = windowHandle();
  return isVisible() && !isMinimized() && window != nullptr && window->isExposed();
}

void TMain::MetersSeenChanged() {
  if (!MetersSeen()) {
    if (!LvUpdate->isActive()) return;
    LvUpdate->stop();
    metersHidden_ = true;
    meterFeed_.SetResting(false);
    try {
      Capture->WatchForSound(0);
      Capture->SetDeliveryInterval(HiddenDelivery);
    } catch (...) {
      // A device that fails here fails the tick that follows re-exposure, which tells the user.
    }
    return;
  }
  // Meters that were stopped for another reason (a failure, a lost device) stay as they are.
  if (!metersHidden_) return;
  metersHidden_ = false;
  if (!Capture || Capture->CaptureBuffer() == nullptr) return;
  try {
    RestMeters(false);
  } catch (...) {
    // The tick below meets the same failure, and tells of it as any tick does.
  }
  const bool tickDue = DecayMissedTicks();
  LvUpdate->start();
  // Back within a tick of the last one (a window system that unmaps and maps again at once): no tick
  // was missed, and one now would fall early.
  if (tickDue) Guarded([this] { LvUpdateTimer(); });
}

bool TMain::DecayMissedTicks() {
  // Every tick that would have run since the last one, but the one about to run, would have fallen by
  // 5 % at least; what sound came meanwhile is past, and the tick that follows shows the newest. Once
  // both meters are dark no further fall can light a pixel, so a long absence costs no more than that.
  const auto due = meterFeed_.TicksDue();
  for (auto missed = due - 1; missed > 0 && (MeterBar(*LvMeterL, LevelL) > 0 || MeterBar(*LvMeterR, LevelR) > 0);
       --missed) {
    LevelL = NextLevel(LevelL, 0);
    LevelR = NextLevel(LevelR, 0);
  }
  return due > 0;
}

void TMain::ShowLevels() {
  // Draw now rather than when Qt gets round to it, so each tick shows its own level; but only the
  // meters whose lit height changed, so in silence nothing is drawn.
  std::array<TPaintBox*, 2> changed{};
  std::size_t count = 0;
  for (auto [box, level, shown] : {std::tuple{LvMeterL, LevelL, shownBarL_}, std::tuple{LvMeterR, LevelR, shownBarR_}})
    if (MeterBar(*box, level) != shown) changed[count++] = box;
  TPaintBox::DrawNow(std::span(changed.data(), count));
}

// Each paint remembers the lit height it drew, so that ShowLevels draws only on a change.
void TMain::LvMeterLPaint(TCanvas& Canvas) { shownBarL_ = PaintMeter(Canvas, *LvMeterL, LevelL); }

void TMain::LvMeterRPaint(TCanvas& Canvas) { shownBarR_ = PaintMeter(Canvas, *LvMeterR, LevelR); }

}  // namespace hibarune
