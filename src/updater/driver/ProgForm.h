#pragma once
// The small stay-on-top window that shows what the updater is waiting for or
// copying: a picture, the status line, the line of bytes moved and a progress bar.
#include "common/UiHooks.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qub {

// The waiting and progress window, laid out at 96 dpi and scaled to the screen's dpi.
class TProgForm : public QDialog, public IProgressWindow {
    Q_OBJECT
public:
    explicit TProgForm(QWidget* parent = nullptr);
    ~TProgForm() override;

    // Advances the bar by one step (back to the minimum past the maximum), shows the
    // text in the status line and processes pending window events. Bar and line
    // are repainted at most every 50 ms; the last state is always shown.
    void SetStatus(const QString& value) override;

    // The window caption, the status line, the bar's range and position, showing and hiding,
    // as the lower layers reach them through IProgressWindow.
    void SetCaption(const QString& caption) override;
    void SetStatusText(const QString& text) override;
    int GetMax() const override;
    void SetMax(int value) override;
    int GetPosition() const override;
    void SetPosition(int value) override;
    void Show() override;
    void Hide() override;
    // The second line, and from then on the bar shows permille (when not -1)
    // in place of counting files. Repainted at most every 50 ms like the status.
    void SetTransfer(const QString& line, int permille) override;

    // "Прервать" is disabled; a stop asked for from now on is only logged.
    void CommitBegins() override;

    // The window has no close box; Escape is "Прервать".
    void reject() override;

    // "Прервать": after the user confirms, asks the run to stop at its next
    // safe point (RequestUserStop). Asked once; the button is then disabled.
    // Once the commit began nothing is asked: the run finishes, and the log says
    // that the stop came too late.
    void AskStop();

    // The 40 x 40 picture at the left.
    QLabel* Image1 = nullptr;
    // The status line.
    QLabel* StatusLabel = nullptr;
    // The line of bytes moved, rate and time left; empty until bytes move.
    QLabel* TransferLabel = nullptr;
    // The progress bar: step 1, range 0..100 unless set otherwise.
    QProgressBar* ProgressBar = nullptr;
    // "Прервать".
    QPushButton* StopButton = nullptr;

private:
    // Puts the position and texts of the last SetStatus and SetTransfer on the bar and the lines.
    void applyStatus();
    // applyStatus now, or at the end of the repaint interval.
    void scheduleApply();

    double scale_ = 1.0;
    bool stopAsked_ = false;
    bool commitBegun_ = false;
    // The state SetStatus asked for, shown at the next repaint.
    int position_ = 0;
    QString pendingText_;
    bool pending_ = false;
    // The bar counts thousandths of the bytes once SetTransfer gave a share.
    bool bytesBar_ = false;
    QString transferText_;
    bool transferPending_ = false;
    QElapsedTimer lastApplied_;
    QTimer applyTimer_;
};

// Installs a host over the current one whose CreateProgressWindow gives a TProgForm;
// every other window is left to the host that was in force.
void InstallProgressWindowHost();

} // namespace qub
