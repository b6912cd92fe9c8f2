/*
 * Exercises the UI host seam: the headless host answers each dialog with a default button without
 * blocking, writes dialogs to the log, and keeps status-form and progress-window state. SetUiHost
 * swaps in another implementation and returns the one it replaced. Tests that set the log folder
 * or application title clear them at the end, because both are process-wide.
 */
#include "common/UiHooks.h"

#include "common/Utils.h"
#include "support/TestSandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace qub;
using namespace qub::test;

TEST(HeadlessUiHost, MessageBoxAnswersItsDefaultButton) {
    auto host = CreateHeadlessUiHost();
    EXPECT_FALSE(host->IsInteractive());
    // The low bits of flags choose the button set and 0x100 steps choose the default by position;
    // a default past the last button falls back to the first, so MB_YESNO with 0x100 gives mrNo
    // while MB_OK with 0x300 still gives mrOk.
    const struct {
        int flags;
        int expected;
    } cases[] = {
        {MB_OK | MB_ICONERROR, mrOk},
        {MB_OKCANCEL, mrOk},
        {2 /* abort, retry, ignore */, mrAbort},
        {3 /* yes, no, cancel */, mrYes},
        {MB_YESNO | MB_ICONQUESTION, mrYes},
        {MB_YESNO | 0x100 /* second button is the default */, mrNo},
        {5 /* retry, cancel */, mrRetry},
        {MB_OK | 0x300 /* a default beyond the buttons */, mrOk},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host->MessageBox("text", c.flags), c.expected) << "flags " << c.flags;
}

TEST(HeadlessUiHost, MessageDialogAnswersTheDefaultRoleButton) {
    auto host = CreateHeadlessUiHost();
    // The answer follows button roles, not list order: OK wins over No and Cancel, Cancel over
    // Retry, NoToAll over YesToAll, and an empty set gives mrNone.
    const struct {
        TMsgDlgButtons buttons;
        int expected;
    } cases[] = {
        {msgButtons({mbOK}), mrOk},
        {msgButtons({mbYes, mbNo}), mrYes},
        {msgButtons({mbNo, mbOK, mbCancel}), mrOk},
        {msgButtons({mbAbort, mbRetry, mbIgnore}), mrAbort},
        {msgButtons({mbRetry, mbCancel}), mrCancel},
        {msgButtons({mbYesToAll, mbNoToAll}), mrNoToAll},
        {msgButtons({mbClose}), mrClose},
        {0, mrNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host->MessageDialog(mtWarning, "m", "", c.buttons), c.expected) << "buttons " << c.buttons;
    // With these data the headless error dialog answers mrCancel.
    EXPECT_EQ(host->ErrorDialog(ErrorDialogData{"<ERROR/>", "message", "details", true, true}), mrCancel);
}

TEST(HeadlessUiHost, DialogsAreWrittenToTheLog) {
    TestSandbox sandbox;
    const QString logDir = sandbox.path("log");
    QDir().mkpath(logDir);
    SetLogDir(logDir);
    SetApplicationTitle("Обновление клиентской части");
    auto host = CreateHeadlessUiHost();
    host->MessageDialog(mtWarning, "Предупреждение", "подробности", msgButtons({mbOK}));
    host->ErrorDialog(ErrorDialogData{"", "Ошибка сервера", "", false, false});
    // Each dialog becomes a line of the title, a colon and the message, with details on a
    // following line that starts with a blank.
    const QString log = QString::fromUtf8(readFile(LogFileName()));
    EXPECT_TRUE(log.contains("Обновление клиентской части: Предупреждение\r\n"));
    EXPECT_TRUE(log.contains(" подробности\r\n"));
    EXPECT_TRUE(log.contains("Обновление клиентской части: Ошибка сервера\r\n"));
    SetApplicationTitle(QString());
    SetLogDir(QString());
}

TEST(HeadlessUiHost, StatusFormKeepsValuesAndCloseEndsTheModalLoop) {
    IStatusFormPtr form = CreateHeadlessUiHost()->CreateStatusForm(3);
    form->SetCaption("Выполнение");
    form->SetInfo("шаг 1");
    form->SetProgressMode(true);
    form->SetMax(10);
    form->SetPosition(4);
    EXPECT_EQ(form->GetCaption(), "Выполнение");
    EXPECT_EQ(form->GetInfo(), "шаг 1");
    EXPECT_TRUE(form->GetProgressMode());
    EXPECT_EQ(form->GetMax(), 10);
    EXPECT_EQ(form->GetPosition(), 4);

    bool closedInsideLoop = false;
    // A zero-delay timer fires only when an event loop runs, so the flag shows that ShowModal ran
    // a loop and that Close from inside it ended the loop with mrClose.
    QTimer::singleShot(0, [&] {
        closedInsideLoop = true;
        form->Close();
    });
    EXPECT_EQ(form->ShowModal(), mrClose);
    EXPECT_TRUE(closedInsideLoop);

    // A Close that comes before the loop (the work already ended) does not leave it waiting forever.
    form->Show();
    form->Close();
    EXPECT_EQ(form->ShowModal(), mrClose);
}

TEST(HeadlessUiHost, ProgressWindowStepsAndProcessesEvents) {
    auto window = CreateHeadlessUiHost()->CreateProgressWindow();
    window->SetMax(3);
    bool eventDelivered = false;
    // SetStatus processes pending events before it returns, so the timer fires during the first
    // call.
    QTimer::singleShot(0, [&] { eventDelivered = true; });
    window->SetStatus("ожидание 1");
    EXPECT_TRUE(eventDelivered);
    window->SetStatus("ожидание 2");
    // Each SetStatus advances the position by one: two calls give 2, and four calls with SetMax(3)
    // stop at 3.
    EXPECT_EQ(window->GetPosition(), 2);
    window->SetStatus("3");
    window->SetStatus("4");
    EXPECT_EQ(window->GetPosition(), 3); // never beyond the end
}

TEST(UiHost, InstalledHostReceivesTheCallsAndCanBeRemoved) {
    // The comma expression counts the call and then answers mrCancel, so both the routing and the
    // result can be checked.
    struct CountingHost : public UiHost {
        int boxes = 0;
        int MessageBox(const QString&, int) override { return ++boxes, mrCancel; }
        int MessageDialog(TMsgDlgType, const QString&, const QString&, TMsgDlgButtons) override { return 0; }
        int ErrorDialog(const ErrorDialogData&) override { return 0; }
        IStatusFormPtr CreateStatusForm(int) override { return nullptr; }
        std::unique_ptr<IProgressWindow> CreateProgressWindow() override { return nullptr; }
        bool IsInteractive() const override { return true; }
    };
    auto counting = std::make_shared<CountingHost>();
    SetUiHost(counting);
    EXPECT_TRUE(GetUiHost().IsInteractive());
    EXPECT_EQ(ShowMessageBox("x", MB_OKCANCEL), mrCancel);
    EXPECT_EQ(counting->boxes, 1);
    // SetUiHost returns the host it replaces; nullptr puts back a non-interactive host.
    EXPECT_EQ(SetUiHost(nullptr), counting);
    EXPECT_FALSE(GetUiHost().IsInteractive());
}

TEST(UiHost, ApplicationTitleDefaultsToTheApplicationName) {
    // An empty title falls back to the application name; the last line restores that state for
    // later tests.
    SetApplicationTitle(QString());
    EXPECT_EQ(GetApplicationTitle(), QCoreApplication::applicationName());
    SetApplicationTitle("Обновление клиентской части");
    EXPECT_EQ(GetApplicationTitle(), "Обновление клиентской части");
    SetApplicationTitle(QString());
}
