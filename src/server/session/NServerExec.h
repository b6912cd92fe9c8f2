#pragma once
// Server tasks: the task document envelope, the task object through which
// callers fill and run a task as a server job, and the warnings and hints
// that a result document may carry.
#include "server/session/NServerIntf.h"

#include <QString>
#include <QVariant>
#include <memory>

namespace qub {

class TNServer;

// A task's result: the job, the error found in its answer (or none), and the
// re-run flag.
using TNServerTaskResultProc =
    std::function<void(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo)>;
// A task's result as the answer text and the error (or none).
using TNServerResultDataProc = std::function<void(const QString& data, const INServerErrorPtr& error)>;

// Execution flags of INServerTask::Exec.
enum TNServerExecFlags : int {
    efStatusWindow = 0x10, // show a status window while the job runs in the background
    efModal = 0x20,        // show it modally: Exec returns when it closes
    efCancelButton = 0x40, // the window has "Отмена"
    efHideButton = 0x80,   // the window has "Скрыть"
    efDefault = 0xF0,
};

// A task document with its executor.
class INServerTask {
public:
    virtual ~INServerTask() = default;
    // The session that runs the task.
    virtual TNServer* GetServer() const = 0;
    // The task document's root element.
    virtual XmlNode GetDoc() const = 0;
    // The XML text of the root element.
    virtual QString GetXML() const = 0;
    // The attribute's text; Null when absent.
    virtual QVariant GetAttribute(const QString& name) const = 0;
    // Sets or replaces an attribute with the value's text.
    virtual void SetAttribute(const QString& name, const QVariant& value) = 0;
    // The CDATA content of the named child; Null when absent.
    virtual QVariant GetChildValue(const QString& name) const = 0;
    // Stores the value as CDATA content of the named child.
    virtual void SetChildValue(const QString& name, const QVariant& value) = 0;
    // Runs the task as a job: with wait, returns when the result (and any
    // re-run) is done; otherwise shows the status window by flags while the job
    // runs in the background. Server errors go to the handlers and, unless
    // dealt with, are raised as ENError (or end in the silent abort).
    virtual void Exec(bool wait, int flags, TNServerTaskResultProc resultProc, INServerJobPtr& job) = 0;

    // Exec with the procedure receiving the answer text and the error.
    void Exec(bool wait, int flags, TNServerResultDataProc resultProc, INServerJobPtr& job);
    // Exec with the answer text captured into data.
    void Exec(bool wait, int flags, QString& data);
    // As Exec with data, answering the text.
    QString ExecStr(bool wait, int flags);
    // Exec with the default flags (240).
    void Exec(bool wait, TNServerTaskResultProc resultProc, INServerJobPtr& job) {
        Exec(wait, efDefault, std::move(resultProc), job);
    }
    // Exec with the default flags (240), the procedure receiving the answer text.
    void Exec(bool wait, TNServerResultDataProc resultProc, INServerJobPtr& job) {
        Exec(wait, efDefault, std::move(resultProc), job);
    }
    // As above, the job not returned.
    void Exec(bool wait, TNServerResultDataProc resultProc);
    // Runs and waits; the answer text into data.
    void Exec(QString& data) { Exec(true, efDefault, data); }
    // Runs and waits; answers the answer text.
    QString ExecStr() { return ExecStr(true, efDefault); }
    // Runs and waits; answers the root of the parsed answer.
    XmlNode ExecXML();
    // Runs and waits as ExecStr (the same error checks and handlers), and
    // answers the answer as UTF-8 bytes; a session's task keeps a document
    // answer as the bytes the server sent, without a text copy.
    virtual QByteArray ExecBytes() { return ExecStr().toUtf8(); }
    // ExecBytes, also answering what the worker of an answer sent ahead
    // prepared of it (null when nothing was).
    virtual QByteArray ExecBytesPrepared(TPreparedAnswerPtr& prepared) {
        prepared.reset();
        return ExecBytes();
    }
};
using INServerTaskPtr = std::shared_ptr<INServerTask>;

// The task object of a session.
class TNServerTask : public INServerTask {
public:
    // A task over doc, run by server (not owned).
    TNServerTask(TNServer* server, const XmlNode& doc) : FDoc(doc), FServer(server) {}
    using INServerTask::Exec;

    TNServer* GetServer() const override { return FServer; }
    XmlNode GetDoc() const override { return FDoc; }
    QString GetXML() const override { return FDoc.xml(); }
    QVariant GetAttribute(const QString& name) const override;
    void SetAttribute(const QString& name, const QVariant& value) override;
    QVariant GetChildValue(const QString& name) const override;
    void SetChildValue(const QString& name, const QVariant& value) override;
    void Exec(bool wait, int flags, TNServerTaskResultProc resultProc, INServerJobPtr& job) override;
    QByteArray ExecBytes() override;
    QByteArray ExecBytesPrepared(TPreparedAnswerPtr& prepared) override;

private:
    XmlNode FDoc;
    TNServer* FServer;
};

// Runs a task given as text on GlobalServer and answers the answer text.
QString ExecTaskXML(const QString& taskText);

// The warnings and hints of a result document and the document without them.
struct TResultMessages {
    QString Warnings;
    QString Hints;
    XmlNode Doc; // the document node
};
// Collects (numbered when several) and removes the WARNINGS and HINTS of an
// answer; an empty text gives an empty document. Fails with the load error on non-XML.
TResultMessages CollectResultMessages(const QString& text);
// The same for an answer in UTF-8, parsed from its bytes.
TResultMessages CollectResultMessagesUtf8(QByteArray&& bytes);
// The same for an element of a larger document read as the root of a
// document of its own would be (its warnings and hints collected and removed).
TResultMessages CollectResultMessagesOf(const XmlNode& element);
// CollectResultMessages, then shows the warnings and the hints; answers the document.
XmlNode ShowResultMessages(const QString& text);
XmlNode ShowResultMessagesUtf8(QByteArray&& bytes);
// Shows the warnings and the hints collected; answers the document.
XmlNode ShowResultMessages(const TResultMessages& messages);
// ShowResultMessages, then the XML text of the whole document.
QString StripResultMessages(const QString& text);

} // namespace qub
