/*
 * Implements the headless host, which answers every box and dialog from its flags and logs both
 * the question and the answer, along with status and progress windows that only keep their values.
 * It also holds the process-wide host and title. GetUiHost creates the headless host lazily,
 * SetUiHost swaps hosts, and both share one mutex with the application title.
 */
#include "common/UiHooks.h"

#include "common/Utils.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

namespace qub {

namespace {

// The buttons of each message-box type, left to right.
QList<int> messageBoxButtons(int flags) {
    // The low four bits pick the button set; an unknown type has only OK.
    switch (flags & 0xF) {
    case 1:
        return {mrOk, mrCancel};
    case 2:
        return {mrAbort, mrRetry, mrIgnore};
    case 3:
        return {mrYes, mrNo, mrCancel};
    case 4:
        return {mrYes, mrNo};
    case 5:
        return {mrRetry, mrCancel};
    case 6:
        return {mrCancel, 10, 11}; // cancel, try again, continue
    default:
        return {mrOk};
    }
}

// The modal result of each dialog button, in the order the dialog builds them.
int dialogButtonResult(int button) {
    switch (button) {
    case mbYes:
        return mrYes;
    case mbNo:
        return mrCancel;
    case mbOK:
        return mrOk;
    case mbCancel:
        return mrCancel;
    case mbAbort:
        return mrAbort;
    case mbRetry:
        return mrRetry;
    case mbIgnore:
        return mrIgnore;
    case mbAll:
        return mrAll;
    case mbNoToAll:
        return mrNoToAll;
    case mbYesToAll:
        return mrYesToAll;
    case mbClose:
        return mrClose;
    default:
        return mrNone;
    }
}

QString captionLine(const QString& text) {
    return GetApplicationTitle() + QStringLiteral(": ") + text;
}

class HeadlessStatusForm : public IStatusForm {
public:
    QString GetCaption() const override { return caption_; }
    void SetCaption(const QString& value) override { caption_ = value; }
    QString GetInfo() const override { return info_; }
    void SetInfo(const QString& value) override { info_ = value; }
    bool GetProgressMode() const override { return progressMode_; }
    void SetProgressMode(bool value) override { progressMode_ = value; }
    int GetMax() const override { return max_; }
    void SetMax(int value) override { max_ = value; }
    int GetPosition() const override { return position_; }
    void SetPosition(int value) override { position_ = value; }

    int ShowModal() override {
        // Nobody can press a button here: only Close ends the loop. A Close that
        // came before the loop started (the work was already done) ends it at once.
        if (closedBeforeModal_) {
            // The flag is used up here, so the next ShowModal waits again.
            closedBeforeModal_ = false;
            return mrClose;
        }
        QEventLoop loop;
        // loop_ lets Close end this loop; it is cleared before returning, so a later Close marks
        // the window as closed before modal instead.
        loop_ = &loop;
        const int result = loop.exec();
        loop_ = nullptr;
        visible_ = false;
        return result;
    }
    void Show() override {
        visible_ = true;
        // Showing the window again forgets an earlier Close, so a new ShowModal waits.
        closedBeforeModal_ = false;
    }
    void Hide() override { visible_ = false; }
    void Close() override {
        if (loop_) {
            loop_->exit(mrClose);
            return;
        }
        visible_ = false;
        closedBeforeModal_ = true;
    }

private:
    QString caption_;
    QString info_;
    bool progressMode_ = false;
    int max_ = 100;
    int position_ = 0;
    bool visible_ = false;
    bool closedBeforeModal_ = false;
    // Points at the running modal loop only while ShowModal runs.
    QPointer<QEventLoop> loop_;
};

class HeadlessProgressWindow : public IProgressWindow {
public:
    void SetCaption(const QString& caption) override { caption_ = caption; }
    void SetStatusText(const QString& text) override { text_ = text; }
    int GetMax() const override { return max_; }
    void SetMax(int value) override { max_ = value; }
    int GetPosition() const override { return position_; }
    void SetPosition(int value) override { position_ = value; }
    void SetStatus(const QString& value) override {
        text_ = value;
        // Each status advances the bar one step, but never past max_.
        if (position_ < max_)
            ++position_;
        // Events are only processed when an application object exists.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
    }
    void Show() override {}
    void Hide() override {}

private:
    QString caption_;
    QString text_;
    int max_ = 100;
    int position_ = 0;
};

class HeadlessUiHost : public UiHost {
public:
    int MessageBox(const QString& text, int flags) override {
        WriteLog(captionLine(text));
        const QList<int> buttons = messageBoxButtons(flags);
        // Bits 8 to 11 give the default button's index: MB_YESNO | MB_DEFBUTTON2 = 0x104 gives
        // {mrYes, mrNo} and index 1, so mrNo; an index past the set falls back to the first
        // button.
        const int defaultIndex = (flags >> 8) & 0xF;
        const int answer = buttons.value(defaultIndex, buttons.first());
        // A box of one button asks nothing, so only real choices are logged as answered.
        if (buttons.size() > 1)
            LogAnswer(answer, false);
        return answer;
    }

    int MessageDialog(TMsgDlgType, const QString& message, const QString& info,
                      TMsgDlgButtons buttons) override {
        WriteLog(captionLine(message));
        if (!info.isEmpty())
            WriteLog(info);
        const int answer = [&] {
            // Yes is preferred over OK, and either over any other button; otherwise the
            // lowest-numbered button with a result wins, skipping mbHelp, which maps to mrNone.
            if (buttons & msgButtons({mbYes}))
                return int(mrYes);
            if (buttons & msgButtons({mbOK}))
                return int(mrOk);
            for (int b = mbYes; b <= mbClose; ++b)
                if (buttons & (1u << b) && dialogButtonResult(b) != mrNone)
                    return dialogButtonResult(b);
            return int(mrNone);
        }();
        // A dialog of one button asks nothing.
        if ((buttons & (buttons - 1)) != 0)
            LogAnswer(answer, false);
        return answer;
    }

    int ErrorDialog(const ErrorDialogData& data) override {
        WriteLog(captionLine(data.message));
        if (!data.exInfo.isEmpty())
            WriteLog(data.exInfo);
        // Headless, the error is never ignored: the answer is always mrCancel, logged as "Нет" or
        // "OK" according to canIgnore.
        LogErrorDialogAnswer(mrCancel, data.canIgnore, false);
        return mrCancel;
    }

    // The flags are not used headless.
    IStatusFormPtr CreateStatusForm(int) override { return std::make_shared<HeadlessStatusForm>(); }

    std::unique_ptr<IProgressWindow> CreateProgressWindow() override {
        return std::make_unique<HeadlessProgressWindow>();
    }

    bool IsInteractive() const override { return false; }
};

// One mutex guards both the host pointer and the title.
QMutex& hostMutex() {
    static QMutex m;
    return m;
}
// Function-local statics are built on first use, so they exist even when called during the static
// initialization of other files.
std::shared_ptr<UiHost>& currentHost() {
    static std::shared_ptr<UiHost> host;
    return host;
}
QString& titleValue() {
    static QString title;
    return title;
}

} // namespace

QString ModalResultCaption(int result) {
    switch (result) {
    case mrOk:
        return QStringLiteral("ОК");
    case mrCancel:
        return QStringLiteral("Отмена");
    case mrAbort:
        return QStringLiteral("Прервать");
    case mrRetry:
        return QStringLiteral("Повтор");
    case mrIgnore:
        return QStringLiteral("Пропустить");
    case mrYes:
        return QStringLiteral("Да");
    case mrNo:
        return QStringLiteral("Нет");
    case mrClose:
        return QStringLiteral("Закрыть");
    case mrAll:
        return QStringLiteral("Все");
    case mrNoToAll:
        return QStringLiteral("Нет для всех");
    case mrYesToAll:
        return QStringLiteral("Да для всех");
    default:
        // Any unlisted value, mrNone included, is logged as a window closed without an answer.
        return QStringLiteral("окно закрыто без ответа");
    }
}

void LogAnswer(int result, bool byUser) {
    WriteLog((byUser ? QStringLiteral("Ответ пользователя: ")
                     : QStringLiteral("Ответ по умолчанию (нет дисплея): ")) +
             ModalResultCaption(result));
}

void LogErrorDialogAnswer(int result, bool canIgnore, bool byUser) {
    QString caption;
    // Any result other than mrYes and mrYesToAll counts as the refusing button, whose caption
    // depends on canIgnore.
    if (result == mrYes)
        caption = QStringLiteral("Да (ошибка пропущена)");
    else if (result == mrYesToAll)
        caption = QStringLiteral("Да для всех (такие ошибки пропускаются)");
    else
        caption = canIgnore ? QStringLiteral("Нет") : QStringLiteral("OK");
    WriteLog((byUser ? QStringLiteral("Ответ пользователя: ")
                     : QStringLiteral("Ответ по умолчанию (нет дисплея): ")) +
             caption);
}

UiHost& GetUiHost() {
    QMutexLocker lock(&hostMutex());
    // The headless host is created on first use under the lock, so concurrent first calls create
    // only one.
    if (!currentHost())
        currentHost() = CreateHeadlessUiHost();
    return *currentHost();
}

std::shared_ptr<UiHost> SetUiHost(std::shared_ptr<UiHost> host) {
    QMutexLocker lock(&hostMutex());
    // previous is null when no host was ever created, that is, before any GetUiHost or SetUiHost
    // call.
    std::shared_ptr<UiHost> previous = std::move(currentHost());
    currentHost() = host ? std::move(host) : CreateHeadlessUiHost();
    return previous;
}

std::shared_ptr<UiHost> CreateHeadlessUiHost() {
    return std::make_shared<HeadlessUiHost>();
}

QString GetApplicationTitle() {
    QMutexLocker lock(&hostMutex());
    // Until a title is set, the Qt application name is used.
    if (titleValue().isEmpty())
        return QCoreApplication::applicationName();
    return titleValue();
}

void SetApplicationTitle(const QString& title) {
    QMutexLocker lock(&hostMutex());
    titleValue() = title;
}

} // namespace qub
