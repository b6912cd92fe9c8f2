#pragma once
// The system's own message dialog: an icon, a message area that sizes itself
// to the text, a row of standard buttons with Russian captions, and for
// errors a details area folded out with ">>" and back with "<<".
#include "common/UiHooks.h"

#include <QDialog>
#include <exception>

class QLabel;
class QPushButton;
class QTextEdit;
class QPlainTextEdit;

namespace qub {

class TMsgDlg : public QDialog {
    Q_OBJECT
public:
    // An empty dialog; ShowDlg fills it through its properties and Init.
    TMsgDlg();
    ~TMsgDlg() override;

    // Builds, shows modally and frees one dialog; answers its modal result.
    static int ShowDlg(TMsgDlgType dlgType, QObject* sender, const QString& msg, const QString& info,
                       TMsgDlgButtons buttons);
    // ShowDlg of a warning, a piece of information or a question, without details.
    static int ShowWarning(QObject* sender, const QString& msg, TMsgDlgButtons buttons);
    static int ShowInformation(QObject* sender, const QString& msg, TMsgDlgButtons buttons);
    static int ShowConfirmation(QObject* sender, const QString& msg, TMsgDlgButtons buttons);
    // Shows any exception as an error dialog: a server error with its details,
    // a COM error whose text is an error document with its MESSAGE and ALTERMSG.
    static void ShowException(QObject* sender, const std::exception& e);
    // The message and details ShowException takes from an exception.
    static void ExceptionTexts(const std::exception& e, QString& message, QString& details);

    QString DlgMessage() const { return FMsg; }
    void SetDlgMessage(const QString& value) { FMsg = value; }
    TMsgDlgType DlgType() const { return FDlgType; }
    void SetDlgType(TMsgDlgType value) { FDlgType = value; }
    TMsgDlgButtons DlgBtns() const { return FBtns; }
    void SetDlgBtns(TMsgDlgButtons value) { FBtns = value; }
    QString Info() const { return FInfo; }
    void SetInfo(const QString& value) { FInfo = value; }

    // Lays the dialog out from its properties; always answers true.
    bool Init();

    // Folds the details out (">>") or in ("<<").
    void actShowInfoExecute();
    void actHideInfoExecute();
    // Puts the message and the details on the clipboard.
    void actCopyInfoExecute();
    // True while the details are folded out.
    bool InfoVisible() const;

    // The generated buttons of the row, left to right.
    QList<QPushButton*> RowButtons() const { return FRowButtons; }
    QTextEdit* memMsg = nullptr;
    QPlainTextEdit* memInfo = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnInfo = nullptr;
    QWidget* pnlTop = nullptr;
    QWidget* pnlButtons = nullptr;
    QWidget* pnlInfo = nullptr;
    QWidget* pnlInfoBtns = nullptr;
    QWidget* pnlIcon = nullptr;
    QLabel* imgIcon = nullptr;

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The client height from the visible panels.
    int ComputeClientHeight() const;
    void ApplyClientHeight();
    // Fixes the window's size limits (error dialogs can only grow).
    void SetSizeLimits();
    void ClearSizeLimits();
    void LayoutButtonRow();
    // The handler of the queued layout step that runs once the dialog is shown.
    void AfterShow();

    QString FMsg;
    QString FInfo;
    TMsgDlgType FDlgType = mtCustom;
    TMsgDlgButtons FBtns = 0;
    int FInitWidth = 0;
    int FTopHeight = 0;
    int FInfoHeight = 0;
    QList<QPushButton*> FRowButtons;
    QPushButton* FCancelButton = nullptr;
};

} // namespace qub
