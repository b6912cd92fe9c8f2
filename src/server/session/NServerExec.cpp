/*
 * Runs task documents as server jobs and turns their answers into what callers ask for: text,
 * UTF-8 bytes or a parsed root. Every convenience overload of INServerTask::Exec ends in the
 * virtual four-argument Exec. TNServerTask implements it by handing its document to the session's
 * ExecJob together with a shared ExecWrapper. The wrapper receives each finished run, checks it
 * for an error, calls the caller's procedure and, unless a re-run was asked for, lets the error's
 * handlers act; it also drives an optional status window from status reports. The second half
 * strips WARNINGS and HINTS elements from answer documents and joins their texts for message
 * dialogs.
 */
#include "server/session/NServerExec.h"

#include "common/NXMLUtils.h"
#include "common/UiHooks.h"
#include "common/XMLUtils.h"
#include "server/errors/NServerResult.h"
#include "server/session/NServerJobs.h"
#include "server/session/NServerMain.h"

namespace qub {

namespace {

// What Exec shares with the job's result and status procedures: the caller's
// procedure and the status window, if one is shown.
struct ExecWrapper {
    // Called once per finished run and may be empty; then only the error check and the handlers
    // run.
    TNServerTaskResultProc resultProc;
    // Set only by TNServerTask::Exec. When no re-run follows, OnResult closes and resets it, so
    // any later status report finds it null and does nothing.
    IStatusFormPtr window;

    void OnResult(const INServerJobPtr& job, bool& redo) {
        if (window)
            window->Hide();
        // The window is shown again or closed whatever the procedure or the handlers raise.
        struct Finish {
            ExecWrapper* w;
            bool& redo;
            ~Finish() {
                if (!w->window)
                    return;
                if (redo) {
                    w->window->Show();
                } else {
                    w->window->Close();
                    w->window.reset();
                }
            }
        } finish{this, redo};
        // CheckJobResult gives the error found in the job's answer, or null. The procedure sees it
        // before any handler and may set redo to run the job again.
        const INServerErrorPtr error = CheckJobResult(job);
        if (resultProc)
            resultProc(job, error, redo);
        // Handlers run only when no re-run was asked for and the error is still unhandled. With
        // raise set, Handle may end in ENError or the silent abort; Finish's destructor then still
        // shows or closes the window during unwinding.
        if (!redo && error && !error->GetHandled())
            error->Handle(job, redo, true);
    }

    void OnStatus(const TNServerJobStatus& s) {
        if (!window)
            return;
        window->SetInfo(s.globalTaskName);
        // Progress mode is used only when the job reports more than one unit of work. For example,
        // amount 10 with status 4 sets max 10 and position 4. An amount of 0 or 1 shows the task
        // name alone.
        window->SetProgressMode(s.globalWorkAmount > 1);
        if (window->GetProgressMode()) {
            window->SetMax(s.globalWorkAmount);
            window->SetPosition(s.globalCompletionStatus);
        }
    }
};

} // namespace

void INServerTask::Exec(bool wait, int flags, TNServerResultDataProc resultProc, INServerJobPtr& job) {
    // Adapts a text procedure to the job procedure. The answer text is read from the job after the
    // error check. The redo flag is never touched, so this form never asks for a re-run.
    Exec(
        wait, flags,
        [resultProc](const INServerJobPtr& j, const INServerErrorPtr& error, bool&) {
            if (resultProc)
                resultProc(j->GetResultData(), error);
        },
        job);
}

void INServerTask::Exec(bool wait, int flags, QString& data) {
    // The shared pointer keeps the capture target alive for the lambda. With wait false the result
    // can arrive after this call returns, so data gets whatever had been captured by then.
    auto captured = std::make_shared<QString>();
    INServerJobPtr job;
    Exec(
        wait, flags, [captured](const QString& d, const INServerErrorPtr&) { *captured = d; }, job);
    data = *captured;
}

QString INServerTask::ExecStr(bool wait, int flags) {
    QString data;
    Exec(wait, flags, data);
    return data;
}

void INServerTask::Exec(bool wait, TNServerResultDataProc resultProc) {
    INServerJobPtr job;
    // The job handle is discarded. efDefault is 0xF0: status window, modal, and both buttons.
    Exec(wait, efDefault, std::move(resultProc), job);
}

XmlNode INServerTask::ExecXML() {
    // ExecStr() waits with the default flags; the whole answer text is then parsed.
    return XMLPr::LoadRootNode(ExecStr());
}

QVariant TNServerTask::GetAttribute(const QString& name) const {
    return FDoc.attribute(name);
}

void TNServerTask::SetAttribute(const QString& name, const QVariant& value) {
    XmlNode doc = FDoc;
    doc.setAttribute(name, value);
}

QVariant TNServerTask::GetChildValue(const QString& name) const {
    return XMLPr::GetChildCData(FDoc, name);
}

void TNServerTask::SetChildValue(const QString& name, const QVariant& value) {
    XMLPr::SetChildCData(FDoc, name, value);
}

void TNServerTask::Exec(bool wait, int flags, TNServerTaskResultProc resultProc, INServerJobPtr& job) {
    // ExecJob fills this; it is reset first so no earlier handle is left in it.
    job.reset();
    // Shared by the result and status lambdas. For a background job it lives on in them after Exec
    // returns, and it carries the window.
    auto w = std::make_shared<ExecWrapper>();
    w->resultProc = std::move(resultProc);
    FServer->ExecJob(
        FDoc, wait, [w](const INServerJobPtr& j, bool& redo) { w->OnResult(j, redo); }, job);
    // A window is set up only for a job still running in the background when ExecJob returns. A
    // waited or already finished job never gets one, and without efStatusWindow the job has no
    // status procedure.
    if (job && job->IsRunning() && (flags & efStatusWindow)) {
        job->SetStatusProc([w](const TNServerJobStatus& s) { w->OnStatus(s); });
        // Form flag bits: 1 for the cancel button and 2 for the hide button, so efDefault gives 3.
        IStatusFormPtr window = GetUiHost().CreateStatusForm(((flags & efCancelButton) ? 1 : 0) |
                                                             ((flags & efHideButton) ? 2 : 0));
        // A modeless window stays with the job until its result has come; a
        // modal one ends with its display.
        w->window = window;
        if (flags & efModal) {
            // ShowModal blocks until the window closes. A cancel result asks the server to cancel,
            // and the outcome still arrives through OnResult.
            if (window->ShowModal() == mrCancel)
                job->Cancel();
            // The modal display is over: the job goes on (or has ended) without the window.
            w->window.reset();
        } else {
            window->Show();
        }
    }
}

QByteArray TNServerTask::ExecBytes() {
    TPreparedAnswerPtr prepared;
    // The prepared answer is dropped; only the bytes are answered.
    return ExecBytesPrepared(prepared);
}

QByteArray TNServerTask::ExecBytesPrepared(TPreparedAnswerPtr& prepared) {
    struct Captured {
        QByteArray bytes;
        TPreparedAnswerPtr prepared;
    };
    auto captured = std::make_shared<Captured>();
    auto w = std::make_shared<ExecWrapper>();
    // Runs on every finished run, error or not, before any handler. It moves the bytes and the
    // prepared answer out of the job instead of copying its text.
    w->resultProc = [captured](const INServerJobPtr& j, const INServerErrorPtr&, bool&) {
        captured->bytes = j->TakeResultBytes();
        captured->prepared = j->TakeResultPrepared();
    };
    INServerJobPtr job;
    // Always waits and never opens a window. Flag 1 sends the first request from this thread, and
    // kJobKeepsAnswerBytes keeps a document answer as the bytes received.
    FServer->ExecJob(
        FDoc, true, [w](const INServerJobPtr& j, bool& redo) { w->OnResult(j, redo); }, job,
        1 | TNServerJob::kJobKeepsAnswerBytes);
    // ExecJob with wait returns only after the result procedure has run. Both fields are therefore
    // set by now, or empty if it did not run.
    prepared = std::move(captured->prepared);
    return std::move(captured->bytes);
}

QString ExecTaskXML(const QString& taskText) {
    // The text is parsed, the global session builds its task object from the root, and the task
    // runs waiting with the default flags.
    const XmlNode root = XMLPr::LoadRootNode(taskText);
    INServerTaskPtr task = GlobalServer().GetNServerTaskIntf(root);
    QString data;
    task->Exec(data);
    return data;
}

namespace {

// Collects and removes the warnings and hints below root (see CollectResultMessages);
// alone: root is no document's root, its following siblings are none of its answer.
TResultMessages collect_result_messages(XmlNode e, bool alone = false) {
    TResultMessages r;
    r.Doc = e.ownerDocument();
    // A TASK root is only a wrapper: scanning starts at its first child element and goes on
    // through all its element siblings, even when alone was asked for.
    if (e.nodeName().compare(QLatin1String("TASK"), Qt::CaseInsensitive) == 0) {
        e = FirstChildElement(e);
        alone = false;
    }
    // The counters run across all scanned elements. For example, lists of two and then three
    // warnings are numbered 1–2 and 3–5. A single-entry list gets no number and leaves the counter
    // unchanged.
    int w = 1;
    int h = 1;
    auto collect = [](const XmlNode& list, QString& out, int& counter) {
        const QList<XmlNode> children = list.childNodes();
        for (const XmlNode& n : children) {
            // Only lists with several child nodes are numbered; every entry ends with CR LF.
            if (children.size() > 1)
                out += QString::number(counter++) + QStringLiteral(". ");
            out += n.text() + QStringLiteral("\r\n");
        }
    };
    while (e) {
        XmlNode warnings;
        XmlNode hints;
        for (const XmlNode& c : e.childNodes()) {
            if (!c.isElement())
                continue;
            if (c.nodeName().compare(QLatin1String("WARNINGS"), Qt::CaseInsensitive) == 0) {
                warnings = c;
                collect(c, r.Warnings, w);
            } else if (c.nodeName().compare(QLatin1String("HINTS"), Qt::CaseInsensitive) == 0) {
                hints = c;
                collect(c, r.Hints, h);
            }
        }
        if (warnings)
            e.removeChild(warnings);
        if (hints)
            e.removeChild(hints);
        // With alone, only the given element is scanned. Otherwise each following element sibling
        // is scanned too, and text or comment nodes between them are skipped.
        if (alone)
            break;
        XmlNode next = e.nextSibling();
        while (next && !next.isElement())
            next = next.nextSibling();
        e = next;
    }
    return r;
}

} // namespace

TResultMessages CollectResultMessages(const QString& text) {
    // An empty text gives a fresh empty document with no messages instead of a load error.
    if (text.isEmpty()) {
        TResultMessages r;
        r.Doc = XmlNode::NewDocument();
        return r;
    }
    return collect_result_messages(LoadXMLElement(text, true));
}

TResultMessages CollectResultMessagesUtf8(QByteArray&& bytes) {
    if (bytes.isEmpty()) {
        TResultMessages r;
        r.Doc = XmlNode::NewDocument();
        return r;
    }
    return collect_result_messages(LoadXMLElementUtf8(std::move(bytes), true));
}

TResultMessages CollectResultMessagesOf(const XmlNode& element) {
    // alone keeps the element's siblings out of the scan, unless the element is itself a TASK.
    return collect_result_messages(element, true);
}

XmlNode ShowResultMessages(const TResultMessages& r) {
    // Warnings come first, each kind in one OK dialog; an empty text shows nothing. The returned
    // document already lacks the removed elements.
    if (!r.Warnings.isEmpty())
        GetUiHost().MessageDialog(mtWarning, r.Warnings, QString(), msgButtons({mbOK}));
    if (!r.Hints.isEmpty())
        GetUiHost().MessageDialog(mtInformation, r.Hints, QString(), msgButtons({mbOK}));
    return r.Doc;
}

XmlNode ShowResultMessages(const QString& text) {
    return ShowResultMessages(CollectResultMessages(text));
}

XmlNode ShowResultMessagesUtf8(QByteArray&& bytes) {
    return ShowResultMessages(CollectResultMessagesUtf8(std::move(bytes)));
}

QString StripResultMessages(const QString& text) {
    // The dialogs appear here as a side effect; the answer is the XML of what remains.
    const XmlNode doc = ShowResultMessages(text);
    // An empty answer stays empty: a document without root has no text.
    return doc.documentElement() ? doc.xml() : QString();
}

} // namespace qub
