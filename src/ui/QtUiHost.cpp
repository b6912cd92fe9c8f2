/*
 * Puts Qt windows behind the UiHost interface: each message box, message dialog and error dialog
 * is logged, shown and its answer logged, while the progress window is passed on to the fallback
 * host. QtMessageBox turns the style bits of flags into an icon, a button set, a default button
 * and an Esc answer, and maps the clicked button back to its platform id. InstallQtUiHost checks
 * HasDisplay and then wraps the host in force.
 */
#include "ui/QtUiHost.h"

#include "common/NativePath.h"
#include "common/Utils.h"
#include "ui/MsgDlg.h"
#include "ui/NErrorDlg.h"
#include "ui/StatusForm.h"
#include "ui/UiGeometry.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

namespace qub {

namespace {

// Button ids of the platform's message box.
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// One button of a set: the id it answers, its caption and the role QMessageBox gives it.
struct BoxButton {
    int id;
    const char16_t* caption;
    QMessageBox::ButtonRole role;
};

class QtUiHost : public UiHost {
public:
    // An empty fallback is replaced by the headless host, so CreateProgressWindow always has a
    // host to ask.
    explicit QtUiHost(std::shared_ptr<UiHost> fallback)
        : fallback_(fallback ? std::move(fallback) : CreateHeadlessUiHost()) {}

    // Every box is logged with the user's answer, as the headless host logs its
    // own, so that the log tells what happened whether or not anyone watched.
    int MessageBox(const QString& text, int flags) override {
        WriteLog(GetApplicationTitle() + QStringLiteral(": ") + text);
        // The log gets the text as passed in, while the box shows it after ShownPath.
        const int answer = QtMessageBox(ShownPath(text), flags);
        LogAnswer(answer, true);
        return answer;
    }

    int MessageDialog(TMsgDlgType type, const QString& message, const QString& info,
                      TMsgDlgButtons buttons) override {
        WriteLog(GetApplicationTitle() + QStringLiteral(": ") + message);
        if (!info.isEmpty())
            WriteLog(info);
        const int answer = TMsgDlg::ShowDlg(type, nullptr, ShownPath(message), ShownPath(info), buttons);
        LogAnswer(answer, true);
        return answer;
    }

    int ErrorDialog(const ErrorDialogData& data) override {
        WriteLog(GetApplicationTitle() + QStringLiteral(": ") + data.message);
        if (!data.exInfo.isEmpty())
            WriteLog(data.exInfo);
        // The copy keeps the caller's data untouched; the answer is logged against the original
        // canIgnore.
        ErrorDialogData shown = data;
        shown.message = ShownPath(data.message);
        shown.exInfo = ShownPath(data.exInfo);
        const int answer = TNErrorDlg::ShowDlg(shown);
        LogErrorDialogAnswer(answer, data.canIgnore, true);
        return answer;
    }

    // Status windows come from this layer, unlike progress windows, which the fallback makes.
    IStatusFormPtr CreateStatusForm(int flags) override { return qub::CreateStatusForm(flags); }

    std::unique_ptr<IProgressWindow> CreateProgressWindow() override {
        return fallback_->CreateProgressWindow();
    }

    bool IsInteractive() const override { return true; }

private:
    std::shared_ptr<UiHost> fallback_;
};

} // namespace

std::shared_ptr<UiHost> CreateQtUiHost(std::shared_ptr<UiHost> fallback) {
    return std::make_shared<QtUiHost>(std::move(fallback));
}

bool HasDisplay() {
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool InstallQtUiHost(bool evenWithoutDisplay) {
    if (!evenWithoutDisplay && !HasDisplay())
        return false;
    // The previous host keeps making the progress window.
    std::shared_ptr<UiHost> previous = SetUiHost(nullptr);
    // The Qt host wraps the previous one, which stays alive as its fallback.
    SetUiHost(CreateQtUiHost(previous));
    return true;
}

int QtMessageBox(const QString& text, int flags) {
    QMessageBox box;
    // The box has no parent, so it may be reparented under a visible stay-on-top window.
    ui::StandAboveRunWindows(&box, true);
    box.setWindowTitle(GetApplicationTitle());
    box.setText(text);
    // Bits 4–7 choose the icon; any other value there leaves the box without one.
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    const BoxButton ok{IDOK, u"ОК", QMessageBox::AcceptRole};
    const BoxButton cancel{IDCANCEL, u"Отмена", QMessageBox::RejectRole};
    const BoxButton abort{IDABORT, u"Прервать", QMessageBox::RejectRole};
    const BoxButton retry{IDRETRY, u"Повтор", QMessageBox::AcceptRole};
    const BoxButton ignore{IDIGNORE, u"Пропустить", QMessageBox::AcceptRole};
    const BoxButton yes{IDYES, u"Да", QMessageBox::YesRole};
    const BoxButton no{IDNO, u"Нет", QMessageBox::NoRole};
    QList<BoxButton> set;
    int escapeId = 0; // the button Esc and the close box answer; 0 when they do nothing
    // Bits 0–3 choose the button set, in display order; an unknown value gives just "ОК".
    switch (flags & 0x0F) {
    case 1:
        set = {ok, cancel};
        escapeId = IDCANCEL;
        break;
    case 2:
        set = {abort, retry, ignore};
        break;
    case 3:
        set = {yes, no, cancel};
        escapeId = IDCANCEL;
        break;
    case 4:
        set = {yes, no};
        break;
    case 5:
        set = {retry, cancel};
        escapeId = IDCANCEL;
        break;
    default:
        set = {ok};
        escapeId = IDOK;
        break;
    }
    // Bits 8–9 give the default button's index, clamped to the set. For example, 0x204 asks for
    // index 2 in the two-button yes/no set, so qBound(0, 2, 1) makes "Нет" the default.
    const int defaultIndex = qBound(0, (flags >> 8) & 0x3, int(set.size()) - 1);
    QList<QPushButton*> buttons;
    for (const BoxButton& b : set) {
        QPushButton* button = box.addButton(QString::fromUtf16(b.caption), b.role);
        buttons << button;
        if (b.id == escapeId)
            box.setEscapeButton(button);
    }
    box.setDefaultButton(buttons.at(defaultIndex));
    box.exec();
    // A click on none of these buttons gives index -1.
    const int index = int(buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
    if (index >= 0)
        return set.at(index).id;
    // Without a clicked button the answer is the Esc button's id, or 2 for the abort/retry/ignore
    // and yes/no sets, which have no Esc button.
    return escapeId ? escapeId : IDCANCEL;
}

} // namespace qub
