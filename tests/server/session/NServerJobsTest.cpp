/*
 * Tests for how the session follows server jobs. A first answer of "job started:N" starts a
 * worker. The worker polls GetJobStatus with growing pauses until the status reports completion,
 * then calls FetchJob. Result and status procedures are delivered on the main thread. Failures on
 * the way become "exception:<ERROR" result texts, and a result procedure can ask for the same
 * document to be run again. The fixture's scripted `conn` serves every call from its callbacks and
 * records the calls, tasks and pauses. The fixture's `ui` answers recovery questions. An
 * interactive lock keeps a second recovery question from opening while one is shown.
 */
#include "SessionFixture.h"
#include "common/Exceptions.h"
#include "server/errors/NError.h"
#include "server/errors/NServerHandlers.h"
#include "server/errors/NServerResult.h"
#include "server/session/NServerExec.h"

#include <QDeadlineTimer>
#include <QSet>
#include <atomic>

namespace qub {
namespace {

using test::ScriptedConnection;
using test::SessionTest;

// The trust code is the MD5 of the UTF-16LE bytes of the element name followed by chosen attribute
// values. It is checked against an MD5 computed by the Python-based helper.
TEST(TrustCodeTest, Md5OfUtf16LeTextAgainstPython) {
    XmlNode root = XMLPr::NewRootNode("CLIENTUPDATE");
    root.setAttribute("action", "get_file");
    const QString text = "CLIENTUPDATEget_file";
    QByteArray utf16le;
    // The little-endian bytes are built by hand: the low byte of each UTF-16 unit first.
    for (QChar c : text) {
        utf16le.append(char(c.unicode() & 0xFF));
        utf16le.append(char(c.unicode() >> 8));
    }
    EXPECT_EQ(TaskTrustCode(root), test::PythonMd5(utf16le));

    // The other attributes follow in their fixed order; others do not count.
    XmlNode ref = XMLPr::NewRootNode("REFERENCE");
    ref.setAttribute("ref_name", "Справочник");
    ref.setAttribute("DOCUMENT_ID", "12");
    ref.setAttribute("action", "a");
    ref.setAttribute("other", "zzz");
    // The text order is action, DOCUMENT_ID, then ref_name, though they were set in another order,
    // and "other" is left out.
    const QString refText = "REFERENCEa12Справочник";
    QByteArray refBytes(reinterpret_cast<const char*>(refText.utf16()), refText.size() * 2);
    EXPECT_EQ(TaskTrustCode(ref), test::PythonMd5(refBytes));
}

// Pauses double from 500 ms: 16000 × 2 = 32000 exceeds the cap, so from the seventh poll on the
// pause stays at 30000.
TEST(JobPollPauseTest, Table) {
    QList<int> p;
    for (int n = 1; n <= 9; ++n)
        p << ServerJobPollPause(n);
    EXPECT_EQ(p, QList<int>({500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST_F(SessionTest, BackgroundJobIsPolledWithGrowingPauses) {
    std::atomic<int> polls{0};
    conn->onProcessJob = [](const QString&) { return QStringLiteral("job started:42"); };
    conn->onGetJobStatus = [&](int) {
        const int n = ++polls;
        // Polls 1 to 3 report 1, 2 and 3 of 10; the fourth reports 10 of 10 and ends the polling.
        return QVariant(ScriptedConnection::StatusXml(10, n == 4 ? 10 : n));
    };
    QThread* statusThread = nullptr;
    QThread* resultThread = nullptr;
    QString result;
    INServerJobPtr job;
    server->ExecJob(
        server->GetNServerTaskIntf(1, "X", "long")->GetDoc(), false,
        [&](const INServerJobPtr& j, bool&) {
            resultThread = QThread::currentThread();
            result = j->GetResultData();
        },
        job);
    // The status procedure is set only after ExecJob returned, so it can miss every report; its
    // thread is checked only if it ran.
    job->SetStatusProc([&](const TNServerJobStatus&) { statusThread = QThread::currentThread(); });
    ASSERT_TRUE(test::WaitUntil([&] { return !result.isEmpty(); }));
    // Four polls with three pauses between them: the first poll waits for no pause.
    EXPECT_EQ(Pauses(), QList<int>({500, 1000, 2000}));
    EXPECT_EQ(result, "<RESULT job=\"42\"/>");
    EXPECT_EQ(resultThread, QCoreApplication::instance()->thread());
    if (statusThread) {
        EXPECT_EQ(statusThread, QCoreApplication::instance()->thread());
    }
    QStringList calls = conn->Calls();
    calls.removeAll("ProcessJob");
    EXPECT_EQ(calls, QStringList({"GetJobStatus 42", "GetJobStatus 42", "GetJobStatus 42", "GetJobStatus 42",
                                  "FetchJob 42"}));
    EXPECT_FALSE(job->IsRunning());
    // A finished job no longer holds an id and reads back -1.
    EXPECT_EQ(job->GetJobID(), -1);
}

TEST_F(SessionTest, WaitingJobPollsOnTheWorkerAndReturnsTheResult) {
    std::atomic<int> polls{0};
    // The space after the colon is accepted; the id is read as 5.
    conn->onProcessJob = [](const QString&) { return QStringLiteral("job started: 5"); };
    conn->onGetJobStatus = [&](int) {
        // The array form of the status.
        const int n = ++polls;
        // The array form has six entries, in the same order as the XML attributes. The second poll
        // reports 2 of 2, so one pause is taken.
        return QVariant(QVariantList{2, n >= 2 ? 2 : 0, "t", 0, 0, ""});
    };
    EXPECT_EQ(server->GetNServerTaskIntf(1, "X", "a")->ExecStr(), "<RESULT job=\"5\"/>");
    EXPECT_EQ(Pauses(), QList<int>({500}));
}

TEST_F(SessionTest, StatusFormsGiveTheSameRecord) {
    conn->onGetJobStatus = [](int id) {
        if (id == 1)
            return QVariant(
                QStringLiteral("<x><STATUS global_work_amount=\"7\" global_completion_status=\"3\" "
                               "global_task_name=\"g\" local_work_amount=\"2\" "
                               "local_completion_status=\"1\" local_task_name=\"l\"/></x>"));
        return QVariant(QVariantList{7, 3, "g", 2, 1, "l"});
    };
    for (int id : {1, 2}) {
        const TNServerJobStatus s = server->GetJobStatus(id);
        EXPECT_EQ(s.globalWorkAmount, 7);
        EXPECT_EQ(s.globalCompletionStatus, 3);
        EXPECT_EQ(s.globalTaskName, "g");
        EXPECT_EQ(s.localWorkAmount, 2);
        EXPECT_EQ(s.localCompletionStatus, 1);
        EXPECT_EQ(s.localTaskName, "l");
        EXPECT_FALSE(s.finished());
    }
    // A default status is 0 of 0, which counts as finished; 3 of 7 above does not.
    EXPECT_TRUE(TNServerJobStatus{}.finished()); // 0 of 0 is finished
    // The status element is found under its lower-case name, but the missing attributes raise
    // EVariantError.
    conn->onGetJobStatus = [](int) {
        return QVariant(QStringLiteral("<x><status global_work_amount=\"1\"/></x>"));
    };
    EXPECT_THROW(server->GetJobStatus(1), EVariantError);
}

TEST_F(SessionTest, FailuresBecomeErrorTexts) {
    struct Case {
        QString first;
        QString status;
        QString expectedPart;
    };
    const Case cases[] = {
        {"job started:abc", "", "'abc' — неверное целое число"},
        {"job started:3", "<x><other/></x>", "XML format error: child node with name \"status\" not found"},
    };
    for (const Case& c : cases) {
        conn->onProcessJob = [&](const QString&) { return c.first; };
        conn->onGetJobStatus = [&](int) { return QVariant(c.status); };
        QString data;
        INServerErrorPtr error;
        bool done = false;
        INServerJobPtr job;
        server->ExecJob(
            server->GetNServerTaskIntf(1, "X", "a")->GetDoc(), false,
            [&](const INServerJobPtr& j, bool&) {
                data = j->GetResultData();
                done = true;
            },
            job);
        ASSERT_TRUE(test::WaitUntil([&] { return done; }));
        // Both failures reach the result procedure as error texts, not as exceptions, and
        // ServerErrorFromText parses them back.
        EXPECT_TRUE(data.startsWith("exception:<ERROR")) << data.toStdString();
        const INServerErrorPtr e = ServerErrorFromText(data);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->GetMessageText(), c.expectedPart);
    }
    // "job started:" followed by letters starts no worker: no status request was made.
    EXPECT_EQ(conn->Calls().filter("GetJobStatus"), QStringList({"GetJobStatus 3"}));
}

// A job without flag 1 makes even its first request on the worker.
TEST_F(SessionTest, FirstRequestOnTheWorkerWithoutFlagOne) {
    QThread* requestThread = nullptr;
    conn->onProcessJob = [&](const QString&) {
        requestThread = QThread::currentThread();
        return QStringLiteral("<A/>");
    };
    auto job =
        std::make_shared<TNServerJob>(server.get(), server->GetNServerTaskIntf(1, "X", "a")->GetDoc(), 0);
    QString result;
    job->Execute(false, [&](const INServerJobPtr& j, bool&) { result = j->GetResultData(); });
    ASSERT_TRUE(test::WaitUntil([&] { return !result.isEmpty(); }));
    EXPECT_EQ(result, "<A/>");
    EXPECT_NE(requestThread, QCoreApplication::instance()->thread());
    EXPECT_TRUE(conn->Calls().filter("GetJobStatus").isEmpty());
}

TEST_F(SessionTest, ImmediateResultRunsTheProcedureInsideExecute) {
    bool called = false;
    INServerJobPtr job;
    XmlNode doc = server->GetNServerTaskIntf(1, "X", "a")->GetDoc();
    // The scripted answer is immediate, so the procedure runs before ExecJob returns, and the
    // timeout set here is left as it was.
    doc.setAttribute("timeout", "50");
    server->ExecJob(
        doc, false, [&](const INServerJobPtr&, bool&) { called = true; }, job);
    EXPECT_TRUE(called);
    EXPECT_FALSE(job->IsRunning());
    EXPECT_EQ(VarToStr(doc.attribute("timeout")), "50"); // kept
}

TEST_F(SessionTest, RedoFromABackgroundResultRunsAgainWithTheSameDocument) {
    std::atomic<int> starts{0};
    conn->onProcessJob = [&](const QString&) { return QStringLiteral("job started:%1").arg(++starts); };
    int results = 0;
    INServerJobPtr job;
    XmlNode doc = server->GetNServerTaskIntf(1, "X", "first")->GetDoc();
    server->ExecJob(
        doc, false,
        [&](const INServerJobPtr& j, bool& redo) {
            ++results;
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            if (results == 1) {
                // The result procedure edits the job's own task document and sets redo, so the
                // edited document is sent again.
                XmlNode d = j->GetTaskDoc();
                d.setAttribute("action", "second");
                redo = true;
            }
        },
        job);
    ASSERT_TRUE(test::WaitUntil([&] { return results == 2; }));
    const QStringList tasks = conn->Tasks();
    ASSERT_EQ(tasks.size(), 2);
    const XmlNode first = XMLPr::LoadRootNode(tasks[0]);
    const XmlNode second = XMLPr::LoadRootNode(tasks[1]);
    EXPECT_EQ(VarToStr(second.attribute("action")), "second");
    // The re-sent task keeps the first send's TRUST_CODE although its action changed.
    EXPECT_EQ(VarToStr(second.attribute("TRUST_CODE")), VarToStr(first.attribute("TRUST_CODE")));
    // The second start answered job id 2, and FetchJob 2 shows that the re-run was followed to its
    // end.
    EXPECT_TRUE(conn->Calls().contains("FetchJob 2"));
}

// Several background jobs at once over one connection: every job gets its own
// answer, every result arrives on the main thread.
TEST_F(SessionTest, SeveralBackgroundJobsAtOnce) {
    std::atomic<int> nextId{100};
    // Status polls come from several worker threads at once, so the per-id counters are guarded by
    // a mutex.
    QMutex pollLock;
    QMap<int, int> pollsById;
    conn->onProcessJob = [&](const QString&) { return QStringLiteral("job started:%1").arg(nextId++); };
    conn->onGetJobStatus = [&](int id) {
        // The short sleep keeps the polls of different jobs interleaved.
        QThread::usleep(200);
        QMutexLocker locker(&pollLock);
        const int n = ++pollsById[id];
        // Each job needs id % 4 + 1 polls; job 103, for example, reports 4 of 4 on its fourth
        // poll.
        return QVariant(ScriptedConnection::StatusXml(id % 4 + 1, qMin(n, id % 4 + 1)));
    };
    conn->onFetchJob = [](int id) { return QStringLiteral("<R id=\"%1\"/>").arg(id); };
    const int kJobs = 12;
    QMap<int, QString> results;
    QSet<QThread*> threads;
    QList<INServerJobPtr> jobs;
    std::atomic<int> statusReports{0};
    for (int i = 0; i < kJobs; ++i) {
        INServerJobPtr job;
        server->ExecJob(
            server->GetNServerTaskIntf(1, "X", "a")->GetDoc(), false,
            [&](const INServerJobPtr& j, bool&) {
                threads << QThread::currentThread();
                const XmlNode r = XMLPr::LoadRootNode(j->GetResultData());
                results.insert(VarToInt(r.attribute("id")), j->GetResultData());
            },
            job);
        job->SetStatusProc([&](const TNServerJobStatus&) { ++statusReports; });
        jobs << job;
    }
    // Results are keyed by the id each job's answer carries, so a swapped answer would show up as
    // a wrong value below.
    ASSERT_TRUE(test::WaitUntil([&] { return results.size() == kJobs; }));
    EXPECT_EQ(threads, QSet<QThread*>({QCoreApplication::instance()->thread()}));
    for (int id = 100; id < 100 + kJobs; ++id) {
        EXPECT_EQ(results.value(id), QString("<R id=\"%1\"/>").arg(id));
        EXPECT_EQ(pollsById.value(id), id % 4 + 1);
    }
    for (const INServerJobPtr& j : jobs)
        EXPECT_FALSE(j->IsRunning());
}

// Two jobs lose the connection at once: only one recovery question opens; the
// second error, finding the lock taken, is raised to the main loop and shown.
// The first job fails only once the second one polls its status: the caller
// waits for a job's first answer keeping the main thread's events going, so
// a first error that came earlier would open its question inside the second
// job's start, before that job could poll and fail at all.
TEST_F(SessionTest, InteractiveLockKeepsASecondRecoveryDialogAway) {
    server->OpenNoBody();
    std::atomic<bool> secondPolls{false};
    std::atomic<bool> release{false};
    // The n attribute chooses the job id, so each task maps to its own status callback branch.
    conn->onProcessJob = [](const QString& task) -> QString {
        if (task.contains("action=\"lost\""))
            return "job started:" + QString(task.contains("n=\"1\"") ? "1" : "2");
        return "<OK/>";
    };
    conn->onGetJobStatus = [&](int id) -> QVariant {
        if (id == 2) {
            secondPolls = true;
            while (!release)
                QThread::msleep(1);
        } else {
            while (!secondPolls)
                QThread::msleep(1);
        }
        // Both status polls fail with the connection-lost error once the ordering above lets them
        // through.
        throw ENError("Нет соединения с сервером приложений.\r\rrefused", E_ABORT);
    };
    ui->interactive = true;
    int boxesWhileOpen = -1;
    // The question releases job 2, then waits until job 2's error dialog appears, and answers
    // "No".
    ui->onMessageBox = [&](const QString&, int) {
        // While the question is open the second job fails and its result arrives.
        release = true;
        const int dialogsBefore = ui->dialogs.size();
        test::WaitUntil([&] { return ui->dialogs.size() > dialogsBefore; });
        boxesWhileOpen = ui->boxes.size();
        return int(mrNo);
    };
    QList<INServerJobPtr> jobs;
    for (const char* n : {"1", "2"}) {
        INServerTaskPtr t = server->GetNServerTaskIntf(1, "X", "lost");
        t->SetAttribute("n", n);
        INServerJobPtr job;
        t->Exec(false, 0,
                TNServerTaskResultProc([](const INServerJobPtr&, const INServerErrorPtr&, bool&) {}), job);
        jobs << job;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return boxesWhileOpen >= 0; }));
    // One box had opened before job 2 failed, so the second error did not open a second question.
    EXPECT_EQ(boxesWhileOpen, 1);
    ASSERT_EQ(ui->boxes.size(), 1);
    EXPECT_EQ(ui->boxes[0].text, "Нет соединения с сервером приложений.\r\rПопробовать восстановить?");
    // The recovery question is a yes/no, error-icon, task-modal box.
    EXPECT_EQ(ui->boxes[0].flags, MB_YESNO | MB_ICONERROR | MB_TASKMODAL);
    ASSERT_EQ(ui->dialogs.size(), 1);
    EXPECT_EQ(ui->dialogs[0].type, mtError);
    EXPECT_TRUE(ui->dialogs[0].message.startsWith("Нет соединения с сервером приложений."));
    // The lock is released once the question closes.
    EXPECT_EQ(server->InteractiveLockCount(), 0);
}

TEST_F(SessionTest, ConnectionLostAnsweredYesRunsTheTaskAgain) {
    server->OpenNoBody();
    std::atomic<int> attempts{0};
    conn->onProcessJob = [&](const QString& task) -> QString {
        // Tasks other than "work" get the connection's default answer.
        if (!task.contains("action=\"work\""))
            return conn->DefaultAnswer(task);
        // Only the first attempt fails; answering "Yes" to the recovery question sends the task
        // again, which succeeds.
        if (++attempts == 1)
            throw ENError("Нет соединения с сервером приложений.\r\rrefused", E_ABORT);
        return "<DONE/>";
    };
    ui->messageBoxAnswer = mrYes;
    EXPECT_EQ(server->GetNServerTaskIntf(1, "X", "work")->ExecStr(), "<DONE/>");
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(ui->boxes.size(), 1);

    // A closed session asks nothing: the error reaches the caller.
    server->Close(true);
    attempts = 0;
    ui->boxes.clear();
    EXPECT_THROW(server->GetNServerTaskIntf(1, "X", "work")->ExecStr(), ENError);
    EXPECT_TRUE(ui->boxes.isEmpty());
}

// A waiting caller on the main thread keeps its windows painted: events of the
// main thread are handled while the server takes its time, first with the
// answer to the first request, then with a job the server runs in the background.
TEST_F(SessionTest, WaitingCallerKeepsHandlingTheMainThreadsEvents) {
    server->OpenNoBody();
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background job" : "first answer");
        std::atomic<bool> timerRan{false};
        std::atomic<bool> timerRanBeforeAnswer{false};
        // The server answers once the main thread has handled an event posted to it
        // meanwhile (or gives up after a while).
        const auto waitForTimer = [&] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [&] { timerRan = true; }, Qt::QueuedConnection);
            QDeadlineTimer limit(20000);
            while (!timerRan && !limit.hasExpired())
                QThread::msleep(5);
            timerRanBeforeAnswer = timerRan.load();
        };
        conn->onProcessJob = [&](const QString& task) -> QString {
            if (!task.contains("action=\"slow\""))
                return conn->DefaultAnswer(task);
            // In background mode the first answer starts job 7, and the wait happens inside the
            // status poll instead.
            if (background)
                return QStringLiteral("job started:7");
            waitForTimer();
            return QStringLiteral("<RESULT/>");
        };
        conn->onGetJobStatus = [&](int) {
            waitForTimer();
            return QVariant(ScriptedConnection::StatusXml(1, 1));
        };
        conn->onFetchJob = [](int) { return QStringLiteral("<RESULT/>"); };
        const QString answer = server->GetNServerTaskIntf(1, "X", "slow")->ExecStr();
        EXPECT_EQ(answer, "<RESULT/>");
        // True only if the main thread handled the posted event while ExecStr was still waiting.
        EXPECT_TRUE(timerRanBeforeAnswer);
    }
}

} // namespace
} // namespace qub
