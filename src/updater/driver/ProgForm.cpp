/*
 * Builds a stay-on-top progress dialog laid out in 96-dpi units and scaled by the primary screen's
 * logical dpi, and a UiHost wrapper that hands it out while passing every other window to the host
 * installed before. SetStatus and SetTransfer only record what to show, then scheduleApply paints
 * at once or arms a single-shot timer, and applyStatus puts the recorded state on the labels and
 * bar. Both calls process events, so the stop button and the timer are served while the caller
 * works.
 */
#include "updater/driver/ProgForm.h"

#include "common/EndOfSession.h"
#include "common/NativePath.h"
#include "common/Utils.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

namespace qub {

namespace {

// Design-time geometry at 96 dpi.
constexpr int kClientWidth = 584;
constexpr int kClientHeight = 80;
// The bar's range while it shows the bytes moved.
constexpr int kBarThousandths = 1000;
constexpr int kFontPixels = 14;
// A person sees no more than this; repainting per file cost more than copying it.
constexpr int kRepaintMs = 50;

// Rounds a design size to device pixels: 40 at 144 dpi (scale 1.5) gives 60.
int scaled(int value, double scale) {
    return qRound(value * scale);
}

// Lays a UiHost over another one and replaces only the progress window.
class ProgressWindowHost : public UiHost {
public:
    explicit ProgressWindowHost(std::shared_ptr<UiHost> inner) : inner_(std::move(inner)) {}

    int MessageBox(const QString& text, int flags) override { return inner().MessageBox(text, flags); }
    int MessageDialog(TMsgDlgType type, const QString& message, const QString& info,
                      TMsgDlgButtons buttons) override {
        return inner().MessageDialog(type, message, info, buttons);
    }
    int ErrorDialog(const ErrorDialogData& data) override { return inner().ErrorDialog(data); }
    IStatusFormPtr CreateStatusForm(int flags) override { return inner().CreateStatusForm(flags); }
    // The one call not forwarded: each call makes a new TProgForm, owned by the caller.
    std::unique_ptr<IProgressWindow> CreateProgressWindow() override { return std::make_unique<TProgForm>(); }
    bool IsInteractive() const override { return inner_->IsInteractive(); }

private:
    UiHost& inner() { return *inner_; }
    std::shared_ptr<UiHost> inner_;
};

} // namespace

TProgForm::TProgForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen)
        scale_ = screen->logicalDotsPerInch() / 96.0;
    if (scale_ <= 0)
        scale_ = 1.0;

    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(scaled(kFontPixels, scale_));
    setFont(font);

    Image1 = new QLabel(this);
    Image1->setGeometry(scaled(10, scale_), scaled(20, scale_), scaled(40, scale_), scaled(40, scale_));
    const QIcon icon = style()->standardIcon(QStyle::SP_MessageBoxInformation);
    Image1->setPixmap(icon.pixmap(scaled(40, scale_), scaled(40, scale_)));
    Image1->setAlignment(Qt::AlignCenter);

    StatusLabel = new QLabel(this);
    StatusLabel->setGeometry(scaled(60, scale_), scaled(6, scale_), scaled(516, scale_), scaled(20, scale_));
    StatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    TransferLabel = new QLabel(this);
    TransferLabel->setGeometry(scaled(60, scale_), scaled(28, scale_), scaled(516, scale_), scaled(20, scale_));
    TransferLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(scaled(59, scale_), scaled(55, scale_), scaled(425, scale_), scaled(16, scale_));
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    StopButton = new QPushButton(QStringLiteral("Прервать"), this);
    StopButton->setGeometry(scaled(494, scale_), scaled(51, scale_), scaled(82, scale_), scaled(24, scale_));
    StopButton->setAutoDefault(false);
    connect(StopButton, &QPushButton::clicked, this, [this] { AskStop(); });

    applyTimer_.setSingleShot(true);
    connect(&applyTimer_, &QTimer::timeout, this, [this] { applyStatus(); });

    setFixedSize(scaled(kClientWidth, scale_), scaled(kClientHeight, scale_));
    if (screen) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

TProgForm::~TProgForm() = default;

void TProgForm::SetStatus(const QString& value) {
    // While the bar shows the bytes moved, a file only changes the line.
    if (!bytesBar_) {
        // In counting mode each status is one step, and past the maximum the bar wraps to the
        // minimum: at 100 of 0..100 the next step is 0, so a long wait keeps moving.
        int next = position_ + 1;
        if (next > ProgressBar->maximum())
            next = ProgressBar->minimum();
        position_ = next;
    }
    pendingText_ = ShownPath(value);
    pending_ = true;
    scheduleApply();
    QCoreApplication::processEvents();
}

void TProgForm::SetTransfer(const QString& line, int permille) {
    // A negative permille changes only the second line; a value above 1000 is clamped to a full
    // bar.
    if (permille >= 0) {
        // The first share switches the bar to 0..1000 until SetMax. A status still waiting is
        // painted first, so it shows on the old range.
        if (!bytesBar_) {
            applyStatus();
            bytesBar_ = true;
            ProgressBar->setRange(0, kBarThousandths);
        }
        position_ = qBound(0, permille, kBarThousandths);
    }
    transferText_ = line;
    transferPending_ = true;
    scheduleApply();
    QCoreApplication::processEvents();
}

void TProgForm::scheduleApply() {
    // Paints at once on the first call or after 50 ms. Otherwise the timer runs for the rest of
    // the interval: 30 ms after a paint it fires in 20 ms, and calls meanwhile only update the
    // recorded state.
    if (!lastApplied_.isValid() || lastApplied_.elapsed() >= kRepaintMs)
        applyStatus();
    else if (!applyTimer_.isActive())
        applyTimer_.start(int(kRepaintMs - lastApplied_.elapsed()));
}

void TProgForm::applyStatus() {
    // Any paint, direct or timed, restarts the interval and cancels a waiting timer.
    applyTimer_.stop();
    lastApplied_.start();
    if (transferPending_) {
        transferPending_ = false;
        TransferLabel->setText(transferText_);
        // The bar is set here too, because in byte mode SetTransfer, not SetStatus, moves the
        // position.
        ProgressBar->setValue(position_);
    }
    if (!pending_)
        return;
    pending_ = false;
    ProgressBar->setValue(position_);
    StatusLabel->setText(pendingText_);
}

void TProgForm::reject() {
    AskStop();
}

void TProgForm::CommitBegins() {
    commitBegun_ = true;
    StopButton->setEnabled(false);
    // The commit processes no events; the button is shown disabled before it starts.
    StopButton->repaint();
}

void TProgForm::AskStop() {
    if (commitBegun_) {
        // A press queued while the commit ran reaches the window only now.
        if (!stopAsked_)
            WriteLog(QStringLiteral("Обновление не прервано: изменения уже применяются, обновление будет завершено"));
        stopAsked_ = true;
        return;
    }
    // Ignored while the question is already open or the session is ending. stopAsked_ is set
    // before the modal question, so a second press or Escape during it does nothing.
    if (stopAsked_ || EndOfSessionRequested())
        return;
    stopAsked_ = true;
    const int answer = ShowMessageBox(
        QStringLiteral("Прервать обновление?\r\rИзменения будут отменены, файлы программы останутся "
                       "прежними; уже загруженные файлы сохранятся для следующего обновления. Если "
                       "изменения уже применяются, обновление будет завершено."),
        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (answer != mrYes) {
        stopAsked_ = false;
        return;
    }
    RequestUserStop();
    StopButton->setEnabled(false);
    SetStatusText(QStringLiteral("Обновление прерывается..."));
}

void TProgForm::SetCaption(const QString& caption) {
    setWindowTitle(caption);
}
void TProgForm::SetStatusText(const QString& text) {
    // Drops a status waiting for the repaint, so the timer cannot put an older text over this one.
    pending_ = false;
    StatusLabel->setText(ShownPath(text));
}
int TProgForm::GetMax() const {
    return ProgressBar->maximum();
}
void TProgForm::SetMax(int value) {
    // Pending state is painted against the old range first. The position is then read back from
    // the bar, so it follows whatever the bar made of its value under the new range.
    applyStatus();
    // Counting files again.
    bytesBar_ = false;
    ProgressBar->setMaximum(value);
    position_ = ProgressBar->value();
}
int TProgForm::GetPosition() const {
    return position_;
}
void TProgForm::SetPosition(int value) {
    applyStatus();
    ProgressBar->setValue(value);
    // QProgressBar ignores a value outside its range, so position_ is read back to stay equal to
    // what the bar shows.
    position_ = ProgressBar->value();
}

void TProgForm::Show() {
    show();
    // The offscreen platform has no stacking order to change.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        raise();
    QCoreApplication::processEvents();
}

void TProgForm::Hide() {
    applyStatus();
    hide();
}

void InstallProgressWindowHost() {
    // SetUiHost hands back the host that was in force; it answers every other window.
    std::shared_ptr<UiHost> previous = SetUiHost(nullptr);
    if (!previous)
        previous = CreateHeadlessUiHost();
    SetUiHost(std::make_shared<ProgressWindowHost>(std::move(previous)));
}

} // namespace qub
