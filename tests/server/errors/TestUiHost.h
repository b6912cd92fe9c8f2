#pragma once
// A UI host for tests of the server layers: every box and dialog is recorded
// and answered from a script; the status window keeps its values and runs a
// real modal event loop that Close ends.
#include "common/UiHooks.h"

#include <QEventLoop>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace qub::test {

class TestStatusForm : public IStatusForm {
public:
    explicit TestStatusForm(int flags) : flags(flags) {}
    QString GetCaption() const override { return caption; }
    void SetCaption(const QString& v) override { caption = v; }
    QString GetInfo() const override { return info; }
    void SetInfo(const QString& v) override {
        info = v;
        infos.append(v);
    }
    bool GetProgressMode() const override { return progressMode; }
    void SetProgressMode(bool v) override { progressMode = v; }
    int GetMax() const override { return max; }
    void SetMax(int v) override { max = v; }
    int GetPosition() const override { return position; }
    void SetPosition(int v) override { position = v; }
    int ShowModal() override {
        visible = true;
        ++modalCount;
        QEventLoop loop;
        modalLoop = &loop;
        const int r = loop.exec();
        modalLoop = nullptr;
        visible = false;
        return r;
    }
    void Show() override {
        visible = true;
        ++showCount;
    }
    void Hide() override { visible = false; }
    void Close() override {
        ++closeCount;
        if (modalLoop)
            modalLoop->exit(8);
        else
            visible = false;
    }
    // Ends a running modal loop as the user would with a button (1 hide, 2 cancel).
    void Press(int result) {
        if (modalLoop)
            modalLoop->exit(result);
    }

    int flags;
    QString caption, info;
    QStringList infos;
    bool progressMode = false;
    int max = 0, position = 0;
    bool visible = false;
    int modalCount = 0, showCount = 0, closeCount = 0;
    QEventLoop* modalLoop = nullptr;
};

class TestUiHost : public UiHost {
public:
    struct Box {
        QString text;
        int flags = 0;
    };
    struct Dialog {
        TMsgDlgType type;
        QString message, info;
        TMsgDlgButtons buttons;
    };

    int MessageBox(const QString& text, int flags) override {
        boxes.append({text, flags});
        return onMessageBox ? onMessageBox(text, flags) : messageBoxAnswer;
    }
    int MessageDialog(TMsgDlgType type, const QString& message, const QString& info,
                      TMsgDlgButtons buttons) override {
        dialogs.append({type, message, info, buttons});
        return mrOk;
    }
    int ErrorDialog(const ErrorDialogData& data) override {
        errorDialogs.append(data);
        return errorDialogAnswer;
    }
    IStatusFormPtr CreateStatusForm(int flags) override {
        auto form = std::make_shared<TestStatusForm>(flags);
        statusForms.append(form);
        if (onStatusForm)
            onStatusForm(*form);
        return form;
    }
    std::unique_ptr<IProgressWindow> CreateProgressWindow() override { return nullptr; }
    bool IsInteractive() const override { return interactive; }
    // Whether the host claims a display (boxes then keep their own default button).
    bool interactive = false;

    int messageBoxAnswer = mrNo;
    std::function<int(const QString&, int)> onMessageBox;
    int errorDialogAnswer = mrCancel;
    std::function<void(TestStatusForm&)> onStatusForm;
    QList<Box> boxes;
    QList<Dialog> dialogs;
    QList<ErrorDialogData> errorDialogs;
    QList<std::shared_ptr<TestStatusForm>> statusForms;
};

// Installs a TestUiHost for the life of the object and puts the previous host back.
class ScopedTestUiHost {
public:
    ScopedTestUiHost() : host(std::make_shared<TestUiHost>()), previous_(SetUiHost(host)) {}
    ~ScopedTestUiHost() { SetUiHost(previous_); }
    TestUiHost* operator->() const { return host.get(); }

    std::shared_ptr<TestUiHost> host;

private:
    std::shared_ptr<UiHost> previous_;
};

} // namespace qub::test
