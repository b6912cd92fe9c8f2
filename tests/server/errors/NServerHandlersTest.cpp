/*
 * Tests the global TNServerErrorHandlers registry and the handlers installed at start-up. A code
 * handler runs first, and the default handler runs while the error is still unhandled.
 * Registration refuses duplicate codes, and the ignore handler shows a dialog for ignorable
 * errors. The relogin handler for code 8 either retries through a relogin proc or force-closes the
 * main form. The registry, the default handler, the relogin and force-close procs and the UI host
 * are all process-wide, so each test puts back what it changed.
 */
#include "server/errors/NServerHandlers.h"

#include "common/Exceptions.h"
#include "server/errors/NServerResult.h"
#include "server/errors/TestUiHost.h"

#include <gtest/gtest.h>

namespace qub {
namespace {

// The error has the QUB- source type, message "m" and empty params.
INServerErrorPtr errorWithCode(int code) {
    return std::make_shared<TNServerErrorIntf>("QUB-", "QUB-x", "m", code);
}

TEST(NServerErrorHandlersTest, CodeHandlerThenDefaultWhileUnhandled) {
    QStringList calls;
    TNServerErrorHandlers::RegisterHandler(555001,
                                           [&](const INServerJobPtr&, const INServerErrorPtr& e, bool& redo) {
                                               calls << "code";
                                               // The caller passes redo as true, so Handle must
                                               // reset it to false before it calls any handler.
                                               EXPECT_FALSE(redo); // starts false
                                               // Because the params are empty the code handler
                                               // leaves the error unhandled, which lets the default
                                               // handler run after it.
                                               e->SetHandled(e->GetParams().isEmpty() ? false : true);
                                           });
    const TNServerResultHandlerProc previous = TNServerErrorHandlers::SetDefaultHandler(
        [&](const INServerJobPtr&, const INServerErrorPtr&, bool& redo) {
            calls << "default";
            redo = true;
        });
    // SetDefaultHandler returns the handler it replaces, which is kept so it can be restored at
    // the end.
    ASSERT_TRUE(previous); // the start-up default handler was installed

    bool redo = true;
    // A null job is enough here because neither handler touches it.
    TNServerErrorHandlers::Handle(nullptr, errorWithCode(555001), redo);
    EXPECT_EQ(calls, QStringList({"code", "default"}));
    EXPECT_TRUE(redo);

    calls.clear();
    // Code 1 has no handler of its own, so only the default handler runs.
    TNServerErrorHandlers::Handle(nullptr, errorWithCode(1), redo);
    EXPECT_EQ(calls, QStringList({"default"}));

    // A handled error does not reach the default handler.
    calls.clear();
    INServerErrorPtr handled = errorWithCode(1);
    handled->SetHandled(true);
    TNServerErrorHandlers::Handle(nullptr, handled, redo);
    EXPECT_TRUE(calls.isEmpty());
    // redo is false because Handle cleared it and no handler ran to set it.
    EXPECT_FALSE(redo);

    // Registering a code that is already taken throws EListError, even with an empty proc.
    EXPECT_THROW(TNServerErrorHandlers::RegisterHandler(555001, {}), EListError);
    // The start-up handlers hold codes 8 and E_ABORT.
    EXPECT_THROW(TNServerErrorHandlers::RegisterHandler(8, {}), EListError);
    EXPECT_THROW(TNServerErrorHandlers::RegisterHandler(qint64(-2147467260), {}), EListError);

    // Restoring the registry and the default handler keeps later tests on the start-up setup.
    TNServerErrorHandlers::UnregisterHandler(555001);
    TNServerErrorHandlers::SetDefaultHandler(previous);
}

TEST(NServerErrorHandlersTest, IgnoreHandlerLeavesNonIgnorableErrorsAlone) {
    test::ScopedTestUiHost ui;
    const INServerErrorPtr e = errorWithCode(1);
    bool redo = false;
    // A freshly built QUB- error is not ignorable, so the handler neither marks it handled nor
    // shows a dialog.
    IgnoreErrorHandler(nullptr, e, redo);
    EXPECT_FALSE(e->GetHandled());
    EXPECT_FALSE(redo);
    EXPECT_TRUE(ui->errorDialogs.isEmpty());
}

// An empty IGNORE_PARAMS element is enough to make the error ignorable. Answering mrCancel marks
// it handled without asking for a retry.
TEST(NServerErrorHandlersTest, IgnoreHandlerAnsweredNoMarksHandledWithoutRedo) {
    test::ScopedTestUiHost ui;
    ui->errorDialogAnswer = mrCancel;
    const INServerErrorPtr e = ServerErrorFromText(
        "error:<ERROR code=\"3\"><MESSAGE><![CDATA[M]]></MESSAGE><ALTERMSG><![CDATA[I]]></ALTERMSG>"
        "<IGNORE_PARAMS/></ERROR>");
    bool redo = false;
    IgnoreErrorHandler(nullptr, e, redo);
    EXPECT_TRUE(e->GetHandled());
    EXPECT_FALSE(redo);
    ASSERT_EQ(ui->errorDialogs.size(), 1);
    EXPECT_EQ(ui->errorDialogs[0].message, "M");
    EXPECT_EQ(ui->errorDialogs[0].exInfo, "I");
    EXPECT_EQ(ui->errorDialogs[0].responseData, e->GetSourceData());
    EXPECT_TRUE(ui->errorDialogs[0].canIgnore);
    // The dialog offers ignoring this one error but not ignoring all of them.
    EXPECT_FALSE(ui->errorDialogs[0].canIgnoreAll);
}

TEST(NServerErrorHandlersTest, ReloginProcAndForceClose) {
    int closed = 0;
    const auto oldClose = SetForceCloseMainFormProc([&] { ++closed; });
    // lock counts holders of the interactive lock, and AcquireInteractive succeeds only while no
    // one holds it.
    struct Session : INServerSession {
        int lock = 0;
        bool GetActive() const override { return true; }
        bool AcquireInteractive() override { return lock == 0 ? (++lock, true) : false; }
        void DisableInteractive() override { ++lock; }
        void EnableInteractive() override { --lock; }
    };
    // ReloginErrorHandler needs only the session of the job.
    struct Job : INServerJob {
        Session* s;
        TNServer* GetServer() const override { return nullptr; }
        INServerSession* GetSession() const override { return s; }
        XmlNode GetTaskDoc() const override { return {}; }
        void SetTaskDoc(const XmlNode&) override {}
        bool IsRunning() const override { return false; }
        QString GetResultData() const override { return {}; }
        void SetResultData(const QString&) override {}
        TNServerJobStatusProc GetStatusProc() const override { return {}; }
        void SetStatusProc(TNServerJobStatusProc) override {}
        void Execute(bool, TNServerJobResultProc) override {}
        void Wait() override {}
        void Cancel() override {}
        int GetJobID() const override { return -1; }
    };
    Session session;
    auto job = std::make_shared<Job>();
    job->s = &session;

    bool redo = false;
    INServerErrorPtr e = errorWithCode(8);
    // With no relogin proc set, the handler force-closes the main form once and marks the error
    // handled. The lock is back at 0, so the handler releases what it acquired.
    TNServerErrorHandlers::Handle(job, e, redo);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(redo);
    EXPECT_TRUE(e->GetHandled());
    EXPECT_EQ(session.lock, 0);

    // A relogin proc that succeeds asks for a retry and does not close the form.
    SetReloginProc([] { return true; });
    e = errorWithCode(8);
    TNServerErrorHandlers::Handle(job, e, redo);
    EXPECT_TRUE(redo);
    EXPECT_EQ(closed, 1);

    // While another recovery holds the lock the handler stays out of it.
    session.lock = 1;
    // With the lock already held, AcquireInteractive fails, so the error stays unhandled and no
    // retry is asked for.
    e = errorWithCode(8);
    TNServerErrorHandlers::Handle(job, e, redo);
    EXPECT_FALSE(e->GetHandled());
    EXPECT_FALSE(redo);

    // Clearing the relogin proc and restoring the close proc keep these global hooks out of other
    // tests.
    SetReloginProc({});
    SetForceCloseMainFormProc(oldClose);
}

} // namespace
} // namespace qub
