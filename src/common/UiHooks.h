#pragma once
// The windows that layers below the user interface need, reached through one
// small host object. The Qt windows of src/ui install their host at start-up;
// until then (and in programs without a display) the headless host answers:
// every box and dialog is written to the log and answered with its default
// button, status and progress windows only keep their values.
#include <QString>
#include <QtGlobal>
#include <memory>

namespace qub {

// Message-box style bits and button ids of the platform's message box.
enum MessageBoxFlags : int {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON2 = 0x100, // the second button is the default (answered without a display)
    MB_TASKMODAL = 0x2000,
};
enum ModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrClose = 8,
    mrAll = 12,
    mrNoToAll = 13,
    mrYesToAll = 14,
};

// Kinds and buttons of the system's message dialog.
enum TMsgDlgType : int { mtWarning = 0, mtError = 1, mtInformation = 2, mtConfirmation = 3, mtCustom = 4 };
enum TMsgDlgBtn : int {
    mbYes = 0,
    mbNo = 1,
    mbOK = 2,
    mbCancel = 3,
    mbAbort = 4,
    mbRetry = 5,
    mbIgnore = 6,
    mbAll = 7,
    mbNoToAll = 8,
    mbYesToAll = 9,
    mbHelp = 10,
    mbClose = 11,
};
// A set of TMsgDlgBtn members, bit n for member n.
using TMsgDlgButtons = quint16;
constexpr TMsgDlgButtons msgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    TMsgDlgButtons set = 0;
    for (TMsgDlgBtn b : buttons)
        set |= TMsgDlgButtons(1u << b);
    return set;
}

// What the server error dialog shows: the error's raw answer, message and
// details, and whether the user may ignore it (for this occurrence, or for all).
struct ErrorDialogData {
    QString responseData;
    QString message;
    QString exInfo;
    bool canIgnore = false;
    bool canIgnoreAll = false;
};

// The status window of a long server operation, reference counted through
// shared_ptr. The last reference closes the window and frees it.
class IStatusForm {
public:
    virtual ~IStatusForm() = default;
    virtual QString GetCaption() const = 0;
    virtual void SetCaption(const QString& value) = 0;
    virtual QString GetInfo() const = 0;
    virtual void SetInfo(const QString& value) = 0;
    // True while the bar is determinate, false while it is a marquee.
    virtual bool GetProgressMode() const = 0;
    virtual void SetProgressMode(bool value) = 0;
    virtual int GetMax() const = 0;
    virtual void SetMax(int value) = 0;
    virtual int GetPosition() const = 0;
    virtual void SetPosition(int value) = 0;
    // Runs a modal loop; answers 1 (hide), 2 (cancel or close box) or 8 (Close called).
    virtual int ShowModal() = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    // Ends a running modal loop with 8; otherwise hides the window.
    virtual void Close() = 0;
};
using IStatusFormPtr = std::shared_ptr<IStatusForm>;

// The small waiting and progress window: caption, one status line and a bar.
class IProgressWindow {
public:
    virtual ~IProgressWindow() = default;
    virtual void SetCaption(const QString& caption) = 0;
    virtual void SetStatusText(const QString& text) = 0;
    virtual int GetMax() const = 0;
    virtual void SetMax(int value) = 0;
    virtual int GetPosition() const = 0;
    virtual void SetPosition(int value) = 0;
    // Advances the bar by one step, shows the text and processes pending events.
    virtual void SetStatus(const QString& value) = 0;
    // The second line: what the run has moved of what it has to move, the rate
    // and the time left (as the update's meter words them). permille is the
    // share done in thousandths, which the bar then shows in place of counting
    // files; -1 while the run cannot tell. Windows without the line ignore it.
    virtual void SetTransfer(const QString& line, int permille) {
        Q_UNUSED(line);
        Q_UNUSED(permille);
    }
    // The run's commit begins: from here on it finishes whatever the user asks,
    // so the window offers no stop any more.
    virtual void CommitBegins() {}
    virtual void Show() = 0;
    virtual void Hide() = 0;
};

// The set of windows the lower layers may open. Every call is made on the main thread.
class UiHost {
public:
    virtual ~UiHost() = default;
    // The platform's message box with the application title as caption;
    // answers the id of the pressed button (ModalResult values).
    virtual int MessageBox(const QString& text, int flags) = 0;
    // The system's message dialog (TMsgDlg.ShowDlg); answers its modal result.
    virtual int MessageDialog(TMsgDlgType type, const QString& message, const QString& info,
                              TMsgDlgButtons buttons) = 0;
    // The server error dialog (TNErrorDlg.ShowDlg); answers 6, 14 or 2.
    virtual int ErrorDialog(const ErrorDialogData& data) = 0;
    // The status window of a server job (CreateStatusForm); flags bit 0 "Отмена", bit 1 "Скрыть".
    virtual IStatusFormPtr CreateStatusForm(int flags) = 0;
    // The waiting and progress window (TProgForm), created hidden.
    virtual std::unique_ptr<IProgressWindow> CreateProgressWindow() = 0;
    // True when windows can really be shown to a user.
    virtual bool IsInteractive() const = 0;
};

// The caption of the button that gave a modal result, as the log names the
// user's answer ("Да", "Нет", "Отмена", ...).
QString ModalResultCaption(int result);
// Writes the answer to a box or dialog to the log: who answered (the user, or
// the default without a display) and with which button.
void LogAnswer(int result, bool byUser);
// The same for the server error dialog, whose buttons are "Да" (ignore),
// "Да для всех" and "Нет" (or "OK" when the error cannot be ignored).
void LogErrorDialogAnswer(int result, bool canIgnore, bool byUser);

// The host in force; the headless host until another is installed.
UiHost& GetUiHost();
// Installs a host (nullptr puts the headless one back). Returns the previous one.
std::shared_ptr<UiHost> SetUiHost(std::shared_ptr<UiHost> host);
// A new headless host, also useful as a base for hosts that replace only some windows.
std::shared_ptr<UiHost> CreateHeadlessUiHost();

// The application title used as caption of message boxes and dialogs.
QString GetApplicationTitle();
void SetApplicationTitle(const QString& title);

} // namespace qub
