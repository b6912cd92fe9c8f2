/*
 * Recognises server errors in job results and builds TNServerErrorIntf objects from them.
 * ServerErrorFromText classifies a text by its prefix ("error:", "exception:" or "QUB-").
 * CheckJobResult applies it to a job's whole result, then walks a TASK batch answer. Handle passes
 * the error through the handler registry and raises it, or aborts, unless a handler asked for a
 * re-run. ExceptionToErrorText goes the other way, turning a caught exception into an "exception:"
 * text, so local failures travel as server answers do.
 */
#include "server/errors/NServerResult.h"

#include "common/NSysUtils.h"
#include "common/NXMLUtils.h"
#include "common/SysUtils.h"
#include "common/Variants.h"
#include "common/XMLUtils.h"
#include "server/errors/NServerHandlers.h"

namespace qub {

namespace {

int codeAfterFirstDash(const QString& text) {
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    // Without a dash, indexOf gives -1 and the first four characters are read. "QUB-0123 x" gives
    // "0123", so the code is 123.
    const QString digits = text.mid(dash + 1, 4);
    if (digits.size() != 4)
        return -1;
    for (QChar c : digits)
        if (!c.isDigit() || c.unicode() > '9')
            return -1;
    return digits.toInt();
}

QString cdata(const XmlNode& root, const char* name) {
    return VarToStr(XMLPr::GetChildCData(root, QString::fromLatin1(name)));
}

} // namespace

TNServerErrorIntf::TNServerErrorIntf(const QString& sourceType, const QString& sourceData,
                                     const QString& message, int code)
    : FSourceType(sourceType), FSourceData(sourceData), FMessage(message), FCode(code) {}

std::shared_ptr<TNServerErrorIntf> TNServerErrorIntf::CreateFromXML(const QString& source) {
    QString name;
    QString data;
    SplitNameValue(source, QLatin1Char(':'), name, data);
    // The colon is put back so the source type reads "error:" or "exception:", the form
    // GetResponseData compares.
    auto err = std::make_shared<TNServerErrorIntf>(name + QLatin1Char(':'), data, QString(), -1);
    const XmlNode root = XMLPr::LoadRootNode(data);
    err->FMessage = cdata(root, "MESSAGE");
    err->FExInfo = cdata(root, "ALTERMSG");
    err->FParams = cdata(root, "PARAMS");
    const QVariant code = root.attribute(QStringLiteral("code"));
    // No code attribute leaves -1.
    if (!IsNull(code))
        err->FCode = VarToInt(code);
    XmlNode outer;
    if (XMLPr::FindChildNode(root, QStringLiteral("IGNORE_PARAMS"), outer)) {
        // An IGNORE_PARAMS element makes the error ignorable even when it holds no entries.
        err->FIgnorable = true;
        for (XmlNode e = FindChildElement(outer, QStringLiteral("IGNORE_PARAMS")); e;
             e = NextSameNameElement(e))
            err->FIgnoreParams.append({VarToStr(e.attribute(QStringLiteral("CODE"))),
                                       VarToStr(e.attribute(QStringLiteral("PARAM")))});
    }
    return err;
}

QString TNServerErrorIntf::GetResponseData() const {
    // Only "error:" sources count as server answers. "exception:" and "QUB-" texts answer empty.
    return FSourceType == QLatin1String("error:") ? FSourceData : QString();
}

void TNServerErrorIntf::AssignIgnoreParams(const INServerJobPtr& job, bool codeOnly) {
    TIgnoreParams::AssignAll(job->GetTaskDoc(), FIgnoreParams, FCode, codeOnly);
}

std::unique_ptr<ENError> TNServerErrorIntf::CreateException() const {
    auto e = std::make_unique<ENError>(GetSourceData(), GetMessageText(), GetExInfo(), GetCode());
    e->SetParams(FParams);
    for (const TIgnoreParam& p : FIgnoreParams)
        e->AddIgnoreParam(p.Code, p.Param);
    return e;
}

void TNServerErrorIntf::RaiseError() const {
    throw ENError(*CreateException());
}

void TNServerErrorIntf::RaiseOrAbort() const {
    // A handled error was already dealt with by a handler, so EAbort is thrown instead of a
    // reportable ENError.
    if (FHandled)
        throw EAbort();
    throw ENError(*CreateException());
}

void TNServerErrorIntf::RaiseOrAbort(std::unique_ptr<ENError>& e) const {
    if (!e)
        return;
    // The passed exception is consumed on both paths. A copy is thrown, since e is reset first.
    if (!FHandled) {
        ENError copy(*e);
        e.reset();
        throw copy;
    }
    e.reset();
    throw EAbort();
}

void TNServerErrorIntf::Handle(const INServerJobPtr& job, bool& redo, bool raise) {
    // shared_from_this requires this object to be owned by a shared_ptr, as CreateFromXML and
    // ServerErrorFromText create it.
    TNServerErrorHandlers::Handle(job, shared_from_this(), redo);
    if (raise && !redo)
        RaiseOrAbort();
}

INServerErrorPtr ServerErrorFromText(const QString& text) {
    if (text.startsWith(QLatin1String("error:")) || text.startsWith(QLatin1String("exception:")))
        return TNServerErrorIntf::CreateFromXML(text);
    if (text.startsWith(QLatin1String("QUB-")))
        return std::make_shared<TNServerErrorIntf>(QStringLiteral("QUB-"), text,
                                                   QStringLiteral("Произошла серверная ошибка\r") + text,
                                                   codeAfterFirstDash(text));
    return nullptr;
}

namespace {

bool skippedInBatch(const XmlNode& n) {
    // Skipping ignore_exception keeps requests added to the task root by AssignIgnoreParams from
    // pairing with answer elements.
    return !n.isElement() || n.nodeName() == QLatin1String("ignore_exception");
}

} // namespace

INServerErrorPtr CheckJobResult(const INServerJobPtr& job) {
    const QString result = job->GetResultData();
    if (INServerErrorPtr err = ServerErrorFromText(result)) {
        // Cleared so the error text is not taken as the job's data.
        job->SetResultData(QString());
        return err;
    }
    XmlNode task = job->GetTaskDoc();
    // Only a TASK batch is walked. Any other task has no error here.
    if (!task || task.nodeName() != QLatin1String("TASK"))
        return nullptr;
    const XmlNode answer = XMLPr::LoadRootNode(result);
    XmlNode i = task.firstChild();
    XmlNode j = answer.firstChild();
    for (;;) {
        while (i && skippedInBatch(i))
            i = i.nextSibling();
        while (j && skippedInBatch(j))
            j = j.nextSibling();
        if (!i || !j)
            return nullptr;
        const QString completed = VarToStr(j.attribute(QStringLiteral("completed")));
        // Example: sub-tasks [A, B, C] answered [true, false]. A is removed, and B's errStr
        // becomes the error. The task keeps B and C for a re-run.
        if (completed == QLatin1String("false")) {
            const QString text =
                QStringLiteral("error:") + GetCDataText(FindChildElement(j, QStringLiteral("errStr")));
            INServerErrorPtr err = ServerErrorFromText(text);
            job->SetResultData(answer.xml());
            return err;
        }
        if (completed == QLatin1String("true")) {
            // A completed sub-task leaves the document, so a re-run after redo sends only those
            // not yet done.
            const XmlNode next = i.nextSibling();
            task.removeChild(i);
            i = next;
            j = j.nextSibling();
            continue;
        }
        // A missing or other completed value keeps the sub-task and moves both walks on.
        i = i.nextSibling();
        j = j.nextSibling();
    }
}

QString ExceptionToErrorText(const std::exception& e) {
    const auto* qe = dynamic_cast<const Exception*>(&e);
    const QString message = qe ? qe->Message() : QString::fromUtf8(e.what());
    // Passed through unchanged, so ServerErrorFromText reads it back as a "QUB-" error with its
    // code.
    if (message.startsWith(QLatin1String("QUB-")))
        return message;
    XmlNode root = XMLPr::NewRootNode(QStringLiteral("ERROR"));
    XMLPr::SetChildCData(root, QStringLiteral("MESSAGE"), message);
    if (const auto* ne = dynamic_cast<const ENError*>(&e))
        root.setAttribute(QStringLiteral("code"), ne->Code());
    else if (const auto* oe = dynamic_cast<const EOleSysError*>(&e))
        root.setAttribute(QStringLiteral("code"), oe->ErrorCode);
    return QStringLiteral("exception:") + root.xml();
}

QString ExceptionToErrorText(const std::exception_ptr& e) {
    try {
        // Rethrowing lets the catch clauses pick the overload. Non-std exceptions get a generic
        // Exception.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ExceptionToErrorText(ex);
    } catch (...) {
        return ExceptionToErrorText(Exception(QStringLiteral("Unknown exception")));
    }
}

QString GetErrorText(const std::exception& e) {
    // Msg is the message without the details and parameters, falling back to the source text.
    if (const auto* ne = dynamic_cast<const ENError*>(&e))
        return ne->Msg();
    if (const auto* qe = dynamic_cast<const Exception*>(&e))
        return qe->Message();
    return QString::fromUtf8(e.what());
}

} // namespace qub
