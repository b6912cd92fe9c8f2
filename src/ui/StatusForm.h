#pragma once
// The status window of a long server operation: a caption line, an
// information text, a progress bar and the buttons "Скрыть" and "Отмена".
// Lower layers reach it only through IStatusForm (common/UiHooks.h).
#include "common/UiHooks.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QEventLoop;

namespace qub {

// The window itself; it knows nothing of servers or jobs.
class TStatusForm : public QWidget {
    Q_OBJECT
public:
    // Builds the hidden window with its designed texts and an empty information line.
    TStatusForm();
    ~TStatusForm() override;

    QLabel* labCaption = nullptr;
    QLabel* labInfo = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QPushButton* btnBackground = nullptr;
    QPushButton* btnCancel = nullptr;

    // True while the bar is determinate; false turns it into a marquee.
    // Maximum and position are kept across the switch.
    bool ProgressMode() const { return FProgressMode; }
    void SetProgressMode(bool value);
    // Maximum and position of the bar (kept while it is a marquee).
    int Max() const { return FMax; }
    void SetMax(int value);
    int Position() const { return FPosition; }
    void SetPosition(int value);

    // Shows the window modally and answers 1 (hide), 2 (cancel, Esc or close
    // box) or 8 (CloseForm called). Hiding the window does not end the loop.
    int ShowModal();
    // True while ShowModal is running.
    bool InModalLoop() const { return FModalLoop != nullptr; }
    // Ends a running modal loop with 8; otherwise hides the window.
    void CloseForm();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Ends the modal loop with a result; ignored while the window is modeless.
    void SetModalResult(int result);
    void ApplyBar();

    bool FProgressMode = true;
    int FMax = 100;
    int FPosition = 0;
    int FModalResult = 0;
    QEventLoop* FModalLoop = nullptr;
    QWidget* panButtons = nullptr;
};

// The reference-counted face of one status window; the last reference closes
// and frees the window.
class TStatusFormAdapter : public IStatusForm {
public:
    // Creates the hidden window; bit 0 of flags shows "Отмена", bit 1 "Скрыть".
    explicit TStatusFormAdapter(int flags);
    ~TStatusFormAdapter() override;

    QString GetCaption() const override;
    void SetCaption(const QString& value) override;
    QString GetInfo() const override;
    void SetInfo(const QString& value) override;
    bool GetProgressMode() const override;
    void SetProgressMode(bool value) override;
    int GetMax() const override;
    void SetMax(int value) override;
    int GetPosition() const override;
    void SetPosition(int value) override;
    int ShowModal() override;
    void Show() override;
    void Hide() override;
    void Close() override;

    // The window, for tests and screenshots.
    TStatusForm* Form() const { return FForm; }

private:
    TStatusForm* FForm;
};

// Makes a status window behind its interface; the caller's reference is the only one.
IStatusFormPtr CreateStatusForm(int flags);

} // namespace qub
