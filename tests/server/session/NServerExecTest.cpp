/*
 * Tests for how the session builds server tasks and runs them. A task is made from a proc type and
 * names, and becomes an XML root element. Running it sends that element, stamped with TRUST_CODE
 * and zip_result, through the fixture's scripted `conn`, which records every task text and call
 * name. The answer comes back as text, XML or bytes. Error answers turn into exceptions. Ignorable
 * errors ask through the fixture's `ui`, and the answer decides whether the task is sent again
 * with an ignore_exception element. Batch tasks are re-sent with only their failed sub-tasks.
 * Result warnings and hints are collected or shown. A background job can be followed in a modal
 * status window, which can also cancel it. Each test first sets the `conn` callbacks and `ui`
 * answers it needs, then runs the task and inspects what was recorded.
 */
#include "server/session/NServerExec.h"

#include "SessionFixture.h"
#include "common/Exceptions.h"
#include "server/errors/NError.h"
#include "server/errors/NServerResult.h"

#include <QTimer>
#include <atomic>
#include <functional>

namespace qub {
namespace {

using test::ScriptedConnection;
using test::SessionTest;

// Proc type 1 upper-cases its first name into the element name and puts the second name in an
// action attribute. Proc type 2 becomes REFERENCE, with ref_name and action attributes. Type 3
// with "X" is refused.
TEST_F(SessionTest, TaskFactory) {
    INServerTaskPtr t = server->GetNServerTaskIntf(1, "clientupdate", "get_file");
    EXPECT_EQ(t->GetXML(), "<CLIENTUPDATE action=\"get_file\"/>");
    EXPECT_EQ(t->GetServer(), server.get());
    // An empty action name leaves the action attribute out altogether.
    EXPECT_EQ(server->GetNServerTaskIntf(1, "public", "")->GetXML(), "<PUBLIC/>");
    EXPECT_EQ(server->GetNServerTaskIntf(2, "Справочник", "list")->GetXML(),
              "<REFERENCE ref_name=\"Справочник\" action=\"list\"/>");
    // The factory throws for this type, so reaching FAIL means the refusal was lost.
    try {
        server->GetNServerTaskIntf(3, "X", "");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "GetNServerTaskIntf: Invalid ProcType!");
    }
    t->SetAttribute("name", "a.txt");
    // The child value "<x>" goes in as text, and GetChildValue below hands back the same text.
    t->SetChildValue("DATA", "<x>");
    EXPECT_EQ(VarToStr(t->GetAttribute("name")), "a.txt");
    EXPECT_TRUE(IsNull(t->GetAttribute("missing")));
    // The child was set as "DATA" and is read back as "data", so child lookup here ignores case.
    EXPECT_EQ(VarToStr(t->GetChildValue("data")), "<x>");
    EXPECT_TRUE(IsNull(t->GetChildValue("none")));
}

// With no onProcessJob callback set, the scripted connection gives its default CLIENTUPDATE
// answer, answer="1".
TEST_F(SessionTest, ExecStrStampsTheTaskAndReturnsTheAnswer) {
    INServerTaskPtr t = server->GetNServerTaskIntf(1, "CLIENTUPDATE", "get_resource_description");
    EXPECT_EQ(t->ExecStr(), "<CLIENTUPDATE answer=\"1\"/>");
    // Tasks() lists the sent texts in order, so last() is the task ExecStr just sent.
    const XmlNode sent = XMLPr::LoadRootNode(conn->Tasks().last());
    EXPECT_EQ(VarToStr(sent.attribute("TRUST_CODE")), TaskTrustCode(sent));
    EXPECT_EQ(VarToStr(sent.attribute("zip_result")), "1");
    EXPECT_FALSE(sent.hasAttribute("timeout")); // a waiting caller sends none
    EXPECT_EQ(conn->Calls().last(), "ProcessJob");
    // ExecXML parses the same kind of answer into a node. No status window opens for a waiting
    // run, so statusForms stays empty.
    EXPECT_EQ(t->ExecXML().nodeName(), "CLIENTUPDATE");
    EXPECT_TRUE(ui->statusForms.isEmpty());

    // With both compression switches off, the stamp becomes zip_result="0" and the connection
    // records the call as "ProcessJob plain".
    server->SetServerCompression(false);
    server->SetClientCompression(false);
    server->GetNServerTaskIntf(1, "X", "a")->ExecStr();
    EXPECT_EQ(VarToStr(XMLPr::LoadRootNode(conn->Tasks().last()).attribute("zip_result")), "0");
    EXPECT_EQ(conn->Calls().last(), "ProcessJob plain");
}

TEST_F(SessionTest, ServerErrorsComeOutAsENError) {
    // An "error:" prefix before an ERROR document maps MESSAGE to Msg, ALTERMSG to Info and the
    // code attribute to Code.
    conn->onProcessJob = [](const QString&) {
        return QStringLiteral("error:<ERROR code=\"77\"><MESSAGE><![CDATA[Ошибка]]></MESSAGE>"
                              "<ALTERMSG><![CDATA[Подробно]]></ALTERMSG></ERROR>");
    };
    try {
        server->GetNServerTaskIntf(1, "X", "a")->ExecStr();
        FAIL();
    } catch (const ENError& e) {
        EXPECT_EQ(e.Msg(), "Ошибка");
        EXPECT_EQ(e.Info(), "Подробно");
        EXPECT_EQ(e.Code(), 77);
    }
    EXPECT_TRUE(ui->errorDialogs.isEmpty()); // not ignorable: no dialog

    // A non-XML answer raises a plain Exception whose message is the parser's text, then "\r\r",
    // then the raw answer.
    conn->onProcessJob = [](const QString&) { return QStringLiteral("not xml"); };
    try {
        server->GetNServerTaskIntf(1, "X", "a")->ExecXML();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "XML format error: root not found!\r\rnot xml");
    }

    // A transport failure travels as an error text and comes out as ENError with its code.
    conn->onProcessJob = [](const QString&) -> QString {
        // The connection callback throws, as a failed transport would, instead of returning an
        // answer.
        throw ENError("Нет соединения с сервером приложений.\r\rrefused", E_ABORT);
    };
    try {
        server->GetNServerTaskIntf(1, "X", "a")->ExecStr();
        FAIL();
    } catch (const ENError& e) {
        EXPECT_EQ(e.Code(), E_ABORT);
        // The error document's line ends come back as the XML parser normalises them.
        EXPECT_EQ(e.Msg(), "Нет соединения с сервером приложений.\n\nrefused");
    }
}

// A task run for its answer's bytes meets the server's answers as a task run
// for its text: the same answer, or the same failure raised.
TEST_F(SessionTest, ExecBytesAnswersAsExecStr) {
    // The answers cover a file answer, entities, both error prefixes, a coded error text, non-XML
    // and an empty answer. Each must give identical results on both paths.
    const QString answers[] = {
        "<CLIENTUPDATE part_size=\"3\" finished=\"1\"><FILE>YWJj</FILE></CLIENTUPDATE>",
        "<R a=\"Кириллица &amp; &#233;\"/>",
        "error:<ERROR code=\"77\"><MESSAGE><![CDATA[Ошибка]]></MESSAGE></ERROR>",
        "exception:<ERROR code=\"5\"><MESSAGE><![CDATA[Сбой]]></MESSAGE></ERROR>",
        "QUB-0042: сбой",
        "not xml",
        "",
    };
    for (const QString& answer : answers) {
        SCOPED_TRACE(answer.toStdString());
        // The answer is captured by value, so the stored callback keeps its own copy after the
        // loop variable moves on.
        conn->onProcessJob = [answer](const QString&) { return answer; };
        QString text, textFailure;
        try {
            text = server->GetNServerTaskIntf(1, "CLIENTUPDATE", "get_file")->ExecStr();
        } catch (...) {
            // Each failure is turned into its error text, so the exception type and the message
            // must both match across the two calls.
            textFailure = ExceptionToErrorText(std::current_exception());
        }
        QByteArray bytes;
        QString bytesFailure;
        try {
            bytes = server->GetNServerTaskIntf(1, "CLIENTUPDATE", "get_file")->ExecBytes();
        } catch (...) {
            bytesFailure = ExceptionToErrorText(std::current_exception());
        }
        EXPECT_EQ(bytesFailure, textFailure);
        // When both calls fail, bytes and text both stay empty, so this comparison still holds.
        EXPECT_EQ(QString::fromUtf8(bytes), text);
    }
}

// An ignorable error answered "Да" or "Да для всех": the task runs again with
// the matching ignore_exception element and ExecStr answers the second reply.
TEST_F(SessionTest, IgnoreRunsTheTaskAgain) {
    // Each case pairs a dialog answer with the ignore_exception element that must end the re-sent
    // task.
    struct Case {
        int answer;
        QString ignore;
    };
    // "Yes" copies the id and PARAM from the IGNORE_PARAMS entry whose CODE matches the error
    // code, giving param="p1". "Yes to all" sends the id alone.
    const Case cases[] = {
        {mrYes, "<ignore_exception id=\"5\" param=\"p1\"/>"},
        {mrYesToAll, "<ignore_exception id=\"5\"/>"},
    };
    for (const Case& c : cases) {
        ui->errorDialogs.clear();
        ui->errorDialogAnswer = c.answer;
        // Only a task that already carries ignore_exception gets a success answer; the first send
        // always gets the ignorable error.
        conn->onProcessJob = [](const QString& task) {
            if (task.contains("ignore_exception"))
                return QStringLiteral("<X done=\"1\"/>");
            return QStringLiteral("error:<ERROR code=\"5\"><MESSAGE><![CDATA[Предупреждение]]></MESSAGE>"
                                  "<IGNORE_PARAMS><IGNORE_PARAMS CODE=\"5\" PARAM=\"p1\"/>"
                                  "<IGNORE_PARAMS PARAM=\"p2\"/></IGNORE_PARAMS></ERROR>");
        };
        INServerTaskPtr t = server->GetNServerTaskIntf(1, "X", "a");
        EXPECT_EQ(t->ExecStr(), "<X done=\"1\"/>");
        // Exactly one dialog means the re-sent task succeeded without raising the question again.
        ASSERT_EQ(ui->errorDialogs.size(), 1);
        EXPECT_TRUE(ui->errorDialogs[0].canIgnore);
        EXPECT_TRUE(ui->errorDialogs[0].canIgnoreAll);
        EXPECT_EQ(ui->errorDialogs[0].message, "Предупреждение");
        // The ignore element is appended as the last child of the X root.
        EXPECT_TRUE(conn->Tasks().last().endsWith(c.ignore + "</X>")) << conn->Tasks().last().toStdString();
        EXPECT_TRUE(t->GetXML().contains(c.ignore)); // the task object sees the change
    }

    // "Нет" ends the operation with the silent abort.
    ui->errorDialogAnswer = mrCancel;
    conn->onProcessJob = [](const QString&) {
        return QStringLiteral(
            "error:<ERROR code=\"5\"><MESSAGE><![CDATA[m]]></MESSAGE><IGNORE_PARAMS/></ERROR>");
    };
    // After "Нет" the task is not re-sent; ExecStr raises EAbort instead of returning.
    EXPECT_THROW(server->GetNServerTaskIntf(1, "X", "a")->ExecStr(), EAbort);
}

// Sub-tasks A and B report completed="true" and C reports "false" with an escaped ERROR document
// in errStr. After the dialog's "Yes", only C is sent again.
TEST_F(SessionTest, BatchWalkRemovesCompletedSubTasks) {
    ui->errorDialogAnswer = mrYes;
    // The callback tells the re-run apart by its remaining sub-task names: only "C" left means the
    // second send.
    conn->onProcessJob = [](const QString& task) -> QString {
        const XmlNode root = XMLPr::LoadRootNode(task);
        QStringList names;
        for (const XmlNode& c : XMLPr::ChildElements(root))
            if (c.nodeName() != "ignore_exception")
                names << c.nodeName();
        if (names == QStringList({"C"}))
            return "<TASK><C completed=\"true\"/></TASK>";
        // The inner CDATA end is split across two CDATA sections, so the ERROR document's own
        // "]]>" survives inside errStr.
        return "<TASK><A completed=\"true\"/><B completed=\"true\"/><C completed=\"false\"><errStr><![CDATA["
               "<ERROR code=\"11\"><MESSAGE><![CDATA[C "
               "failed]]]]><![CDATA[></MESSAGE><IGNORE_PARAMS/></ERROR>"
               "]]></errStr></C></TASK>";
    };
    XmlNode batch = XMLPr::NewRootNode("TASK");
    batch.appendElement("A");
    batch.appendElement("B");
    batch.appendElement("C");
    INServerTaskPtr t = server->GetNServerTaskIntf(batch);
    QString firstResult;
    INServerJobPtr job;
    // The result procedure may be called more than once. Only the first call that carries an error
    // is recorded, and it must report code 11 and C's message.
    t->Exec(true, efDefault,
            TNServerTaskResultProc([&](const INServerJobPtr& j, const INServerErrorPtr& e, bool&) {
                if (e && firstResult.isEmpty()) {
                    firstResult = j->GetResultData();
                    EXPECT_EQ(e->GetCode(), 11);
                    EXPECT_EQ(e->GetMessageText(), "C failed");
                }
            }),
            job);
    // The procedure saw the whole first answer, A and B included, before the completed sub-tasks
    // were removed for the re-run.
    EXPECT_TRUE(firstResult.startsWith("<TASK><A completed=\"true\"/>")) << firstResult.toStdString();
    // The re-run carried only the failed sub-task and the ignore request.
    const XmlNode second = XMLPr::LoadRootNode(conn->Tasks().last());
    QStringList names;
    for (const XmlNode& c : XMLPr::ChildElements(second))
        names << c.nodeName();
    EXPECT_EQ(names, QStringList({"C", "ignore_exception"}));
    // The ignore request takes the failed sub-task's error code, 11, as its id.
    EXPECT_EQ(VarToStr(second.childNodes().last().attribute("id")), "11");
    // The job ends holding the re-run's answer, not the first answer.
    EXPECT_EQ(job->GetResultData(), "<TASK><C completed=\"true\"/></TASK>");
    EXPECT_EQ(ui->errorDialogs.size(), 1);

    // A batch answer without a failed entry gives no error.
    XmlNode ok = XMLPr::NewRootNode("TASK");
    ok.appendElement("A");
    ok.appendElement("B");
    conn->onProcessJob = [](const QString&) {
        return QStringLiteral("<TASK><A completed=\"true\"/><B completed=\"x\"/></TASK>");
    };
    EXPECT_EQ(server->GetNServerTaskIntf(ok)->ExecStr(),
              "<TASK><A completed=\"true\"/><B completed=\"x\"/></TASK>");
}

// Warnings and hints are gathered from the answer and their elements are removed from the
// document. A single item is listed bare; two or more are numbered "1. ", "2. " and so on. Every
// item ends with "\r\n".
TEST(ResultMessagesTest, CollectNumbersAndRemoves) {
    TResultMessages r = CollectResultMessages(
        "<R><WARNINGS><W>первое</W><W>второе</W></WARNINGS><HINTS><H>один</H></HINTS><DATA/></R>");
    EXPECT_EQ(r.Warnings, "1. первое\r\n2. второе\r\n");
    EXPECT_EQ(r.Hints, "один\r\n");
    EXPECT_EQ(r.Doc.documentElement().xml(), "<R><DATA/></R>");

    // Lower-case hints elements nested inside A and C are found as well, and numbering runs on
    // across both: a, b, c, d become 1 to 4.
    r = CollectResultMessages(
        "<task><A><hints><h>a</h><h>b</h></hints></A><B/><C><HINTS><h>c</h><h>d</h></HINTS></C></task>");
    EXPECT_EQ(r.Hints, "1. a\r\n2. b\r\n3. c\r\n4. d\r\n");
    EXPECT_EQ(r.Warnings, "");
    EXPECT_EQ(r.Doc.documentElement().xml(), "<task><A/><B/><C/></task>");

    // An empty answer gives empty texts and a document without a root, and throws nothing.
    r = CollectResultMessages("");
    EXPECT_EQ(r.Warnings, "");
    EXPECT_EQ(r.Hints, "");
    EXPECT_FALSE(r.Doc.documentElement());

    // Text that is not XML raises Exception.
    EXPECT_THROW(CollectResultMessages("not xml"), Exception);
}

// An answer read from its UTF-8 bytes gives what its text gives: the same
// messages, the same document, or the same failure word for word.
TEST(ResultMessagesTest, BytesGiveWhatTheTextGives) {
    // The answers include an XML declaration with CRLF, entities, an undefined entity, a control
    // character reference, a duplicate attribute, two roots and a comment-only text. Each must
    // behave the same on the bytes path and the text path.
    const QString answers[] = {
        "<R><WARNINGS><W>первое</W><W>второе</W></WARNINGS><HINTS><H>один</H></HINTS><DATA/></R>",
        "<task><A><hints><h>a</h></hints></A><B/><C><HINTS><h>c</h></HINTS></C></task>",
        "<?xml version=\"1.0\"?>\r\n<R a=\"Кириллица &amp; &#233;\"><FILE>YWJj\r\nZGVm</FILE></R>",
        "",
        "not xml",
        "<R>\r\n<a>\r\n&bad;</a></R>",
        "<R>\n<x>&#1;</x></R>",
        "<R a=\"1\" a=\"2\"/>",
        "<R/><S/>",
        "<!-- nothing -->",
    };
    for (const QString& answer : answers) {
        SCOPED_TRACE(answer.toStdString());
        // Success and failure are both flattened into one string, so the two paths compare in a
        // single EXPECT.
        const auto outcome = [](const std::function<TResultMessages()>& collect) {
            try {
                const TResultMessages r = collect();
                return r.Warnings + "|" + r.Hints + "|" + r.Doc.xml();
            } catch (const Exception& e) {
                return "failed: " + e.Message();
            }
        };
        EXPECT_EQ(outcome([&] { return CollectResultMessagesUtf8(answer.toUtf8()); }),
                  outcome([&] { return CollectResultMessages(answer); }));
    }
}

// Warnings are shown first as mtWarning with an OK button, then hints as mtInformation. What
// remains of the document is returned with a trailing "\r\n".
TEST(ResultMessagesTest, ShowAndStrip) {
    // This ui records the dialogs that StripResultMessages opens during this test.
    test::ScopedTestUiHost ui;
    EXPECT_EQ(StripResultMessages("<R><WARNINGS><W>w</W></WARNINGS><HINTS><H>h</H></HINTS><D/></R>"),
              "<R><D/></R>\r\n");
    ASSERT_EQ(ui->dialogs.size(), 2);
    EXPECT_EQ(ui->dialogs[0].type, mtWarning);
    EXPECT_EQ(ui->dialogs[0].message, "w\r\n");
    EXPECT_EQ(ui->dialogs[0].buttons, msgButtons({mbOK}));
    EXPECT_EQ(ui->dialogs[1].type, mtInformation);
    EXPECT_EQ(ui->dialogs[1].message, "h\r\n");
    ui->dialogs.clear();
    // An empty answer returns empty text and opens no dialog.
    EXPECT_EQ(StripResultMessages(""), "");
    EXPECT_TRUE(ui->dialogs.isEmpty());
}

TEST_F(SessionTest, ExecTaskXMLRunsOnTheGlobalServer) {
    // ExecTaskXML takes no server argument; sw points it at the fixture's server.
    GlobalServerSwitch sw(server.get());
    EXPECT_EQ(ExecTaskXML("<CLIENTUPDATE action=\"compare_files\"><FILES/></CLIENTUPDATE>"),
              "<CLIENTUPDATE answer=\"1\"/>");
    // The given attributes keep their place, and TRUST_CODE is stamped after them.
    EXPECT_TRUE(conn->Tasks().last().startsWith("<CLIENTUPDATE action=\"compare_files\" TRUST_CODE="));
}

// A job that the server runs in the background, shown in a modal status
// window: status reports reach the window, the window closes with the result.
TEST_F(SessionTest, ModalStatusWindowFollowsTheJob) {
    std::atomic<int> polls{0};
    std::atomic<bool> windowShown{false};
    ui->onStatusForm = [&](test::TestStatusForm&) { windowShown = true; };
    // A "job started:" answer makes the session follow job 7 by polling its status instead of
    // taking the text as the result.
    conn->onProcessJob = [](const QString&) { return QStringLiteral("job started:7"); };
    conn->onGetJobStatus = [&](int) {
        // The server answers once the window is there, so that no report is missed.
        while (!windowShown)
            QThread::msleep(1);
        const int n = ++polls;
        // The qMin cap keeps reporting 3 of 3 even if polling runs past the third report.
        return QVariant(ScriptedConnection::StatusXml(3, qMin(n, 3), QString("шаг %1").arg(n)));
    };
    QString data;
    QThread* resultThread = nullptr;
    INServerJobPtr job;
    server->GetNServerTaskIntf(1, "X", "long")
        ->Exec(false, efDefault, TNServerResultDataProc([&](const QString& d, const INServerErrorPtr& e) {
                   EXPECT_FALSE(e);
                   data = d;
                   resultThread = QThread::currentThread();
               }),
               job);
    // Exec returned after the modal window closed (result 8).
    ASSERT_EQ(ui->statusForms.size(), 1);
    const auto form = ui->statusForms[0];
    EXPECT_EQ(form->flags, 3);
    EXPECT_EQ(form->modalCount, 1);
    EXPECT_EQ(form->closeCount, 1);
    // One info line per status report, in order, shows that no report was missed or repeated.
    EXPECT_EQ(form->infos, QStringList({"шаг 1", "шаг 2", "шаг 3"}));
    EXPECT_TRUE(form->progressMode);
    EXPECT_EQ(form->max, 3);
    EXPECT_EQ(form->position, 3);
    EXPECT_EQ(data, "<RESULT job=\"7\"/>");
    // The result procedure runs on the main thread, though the polling happens elsewhere.
    EXPECT_EQ(resultThread, QCoreApplication::instance()->thread());
    // A use_count of 2 shows that no other owner, such as the job, still holds the form.
    EXPECT_EQ(form.use_count(), 2); // the test's list and this copy: the job let go of it
    const XmlNode sent = XMLPr::LoadRootNode(conn->Tasks().first());
    // A non-waiting first send carries timeout="1000". ExecStr's waiting send carries no timeout.
    EXPECT_EQ(VarToStr(sent.attribute("timeout")), "1000");
}

TEST_F(SessionTest, CancelFromTheStatusWindow) {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> windowShown{false};
    conn->onProcessJob = [](const QString&) { return QStringLiteral("job started:9"); };
    conn->onGetJobStatus = [&](int) {
        while (!windowShown)
            QThread::msleep(1);
        QThread::msleep(1);
        // The status reports 0 of 1 until `cancelled` is set, so the job cannot finish on its own
        // before the Cancel press.
        return QVariant(ScriptedConnection::StatusXml(1, cancelled ? 1 : 0));
    };
    ui->onStatusForm = [&](test::TestStatusForm& f) {
        windowShown = true;
        // A zero-delay single shot fires from the event loop, after the form has gone modal, and
        // presses Cancel there.
        QTimer::singleShot(0, [&f] { f.Press(mrCancel); });
    };
    conn->onFetchJob = [&](int) { return QStringLiteral("<X cancelled=\"1\"/>"); };
    bool gotResult = false;
    INServerJobPtr job;
    server->GetNServerTaskIntf(1, "X", "long")
        ->Exec(false, efDefault,
               TNServerResultDataProc([&](const QString&, const INServerErrorPtr&) { gotResult = true; }),
               job);
    // Pressing Cancel sends CancelJob for job 9 to the server.
    EXPECT_TRUE(conn->Calls().contains("CancelJob 9"));
    // Exec has returned by now. Only from here can the status report 1 of 1, so the result arrives
    // through a later poll, which WaitUntil waits for.
    cancelled = true;
    ASSERT_TRUE(test::WaitUntil([&] { return gotResult; }));
    EXPECT_FALSE(job->IsRunning());
}

} // namespace
} // namespace qub
