// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MainWindow.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHideEvent>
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
#include <cmath>
#include <string>

#include "app/Accessibility.h"
#include "app/DisplayText.h"
#include "app/FailureText.h"
#include "app/FixedWindow.h"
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
#include "platform/ThreadRules.h"

namespace hibarune {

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

TMain::TMain(TDialogs& Dialogs, QWidget* parent)
    : QWidget(parent),
      session_(*this),
      Capture(session_.Capture),
      Encoder(session_.Encoder),
      OutputFile(session_.OutputFile),
      Recording(session_.Recording),
      dialogs_(Dialogs) {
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

  GroupBox1 = new QGroupBox(QString::fromUtf8(SettingsCaption), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  Place(GroupBox1);

  EncodingQuality = new QSlider(Qt::Horizontal, GroupBox1);
  EncodingQuality->setObjectName(QStringLiteral("EncodingQuality"));
  Place(EncodingQuality);
  EncodingQuality->setStatusTip(QString::fromUtf8(QualityHint));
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
  EncodingQualityLabel = new QLabel(QString::fromUtf8(EncodingQualityCaption), GroupBox1);
  EncodingQualityLabel->setObjectName(QStringLiteral("EncodingQualityLabel"));
  EncodingQualityLabel->setTextFormat(Qt::PlainText);
  Place(EncodingQualityLabel);

  OggFilePath = new QLineEdit(QString::fromUtf8(FirstOggFilePath), GroupBox1);
  OggFilePath->setObjectName(QStringLiteral("OggFilePath"));
  Place(OggFilePath);

  OggFilePathSideButton = new QPushButton(QString::fromUtf8(SideButtonCaption), GroupBox1);
  OggFilePathSideButton->setObjectName(QStringLiteral("OggFilePathSideButton"));
  Place(OggFilePathSideButton);

  OggFilePathLabel = new QLabel(QString::fromUtf8(OggFilePathCaption), GroupBox1);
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

  SaveDialog.Filter = QString::fromUtf8(OggFilterName);

  BeginRecording = new QPushButton(QString::fromUtf8(BeginRecordingCaption), this);
  BeginRecording->setObjectName(QStringLiteral("BeginRecording"));
  Place(BeginRecording);

  EndRecording = new QPushButton(QString::fromUtf8(EndRecordingCaption), this);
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

void TMain::ShowFailure(std::exception_ptr failure) noexcept { session_.ShowFailure(failure); }

void TMain::FinishRecording() { session_.FinishRecording(); }

void TMain::ProgramEnding() {
  CheckOnMainThread("TMain::ProgramEnding");
  if (!session_.Ending()) LogInfo(TLogCategory::App, "the program is being ended from outside");
  session_.ProgramEnding();
  // Every box is modal and runs its own event loop under the code that opened it: closed, it returns
  // as if cancelled, and that code goes on to its end.
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) dialog->reject();
}

// ---- Start-up and shutdown ----

void TMain::FormCreate() {
  CheckOnMainThread("TMain::FormCreate");
  session_.Create([this](TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
    CaptureData(Sender, Offset, Size);
  });
  soundArrived_ = std::make_unique<QSocketNotifier>(Capture->SoundArrived().Fd(), QSocketNotifier::Read);
  connect(soundArrived_.get(), &QSocketNotifier::activated, this, [this] { Guarded([this] { SoundArrived(); }); });
  // The finishing thread wakes the window through this event, not through Qt's queue (TakeSession.h).
  finishNotifier_ = std::make_unique<QSocketNotifier>(session_.FinishEnded().Fd(), QSocketNotifier::Read);
  connect(finishNotifier_.get(), &QSocketNotifier::activated, this, [this] { session_.PollFinished(); });
  setWindowTitle(QGuiApplication::applicationDisplayName());
  // The idle handler is queued when the window is first shown (showEvent); hints arrive as status
  // tip events (event).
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
  ApplicationHint(QString::fromUtf8(InitialisingHint));
  // Opening the device can take a moment; let the window show the hint before it starts.
  QCoreApplication::processEvents();
  captureAway_.Open();
}

void TMain::ApplicationHint(const QString& Hint) {
  CheckOnMainThread("TMain::ApplicationHint");
  const qsizetype bar = Hint.indexOf(u'|');
  const QString text = bar < 0 ? Hint : Hint.mid(bar + 1);
  StatusPanels[0]->setText(!text.isEmpty()        ? text
                           : session_.Finishing() ? QString::fromUtf8(FinishingHint)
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
  session_.WaitForTakeFinished();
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

void TMain::BeginRecordingClick() {
  CheckOnMainThread("TMain::BeginRecordingClick");
  // A click that was on its way when the take began (an accelerator clicks only when its short
  // animation ends, grey button or not): the take has begun already.
  if (OutputFile) return;
  LogClick("record");
  if (!captureAway_.CheckBeforeTake()) return;
  session_.Begin(QFile::encodeName(OggFilePath->text()).toStdString(), QualityOfPosition(EncodingQuality->value()));
}

void TMain::EndRecordingClick() { session_.End(); }

void TMain::StateUpdateTimerTimer() { session_.WriteTick(); }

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
  session_.CaptureData(Sender, Offset, Size);
}

}  // namespace hibarune
