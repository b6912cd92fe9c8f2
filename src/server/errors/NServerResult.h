#pragma once
// Server error objects: finding an error in a server answer (also inside the
// answer of a TASK batch), and turning a caught exception into an error text
// that travels like a server answer.
#include "server/errors/NError.h"
#include "server/session/NServerIntf.h"

#include <QList>
#include <exception>
#include <memory>

namespace qub {

// An error read from a server answer, reference counted.
class TNServerErrorIntf : public INServerError, public std::enable_shared_from_this<TNServerErrorIntf> {
public:
    // An error with the four given values; not ignorable, no entries, not handled.
    TNServerErrorIntf(const QString& sourceType, const QString& sourceData, const QString& message, int code);
    // Reads an "error:" or "exception:" text; fails with the root-not-found
    // text when its document has no root, and with EVariantError when code is
    // not an integer.
    static std::shared_ptr<TNServerErrorIntf> CreateFromXML(const QString& source);

    // INServerError.
    QString GetSourceType() const override { return FSourceType; }
    QString GetSourceData() const override { return FSourceData; }
    QString GetMessageText() const override { return FMessage; }
    QString GetExInfo() const override { return FExInfo; }
    QString GetParams() const override { return FParams; }
    int GetCode() const override { return FCode; }
    bool GetIgnorable() const override { return FIgnorable; }
    bool HasIgnoreParams() const override { return !FIgnoreParams.isEmpty(); }
    QString GetResponseData() const override;
    bool GetHandled() const override { return FHandled; }
    void SetHandled(bool value) override { FHandled = value; }
    void AssignIgnoreParams(const INServerJobPtr& job, bool codeOnly) override;
    std::unique_ptr<ENError> CreateException() const override;
    [[noreturn]] void RaiseError() const override;
    [[noreturn]] void RaiseOrAbort() const override;
    void RaiseOrAbort(std::unique_ptr<ENError>& e) const override;
    void Handle(const INServerJobPtr& job, bool& redo, bool raise) override;

    // The ignore entries in document order.
    const QList<TIgnoreParam>& IgnoreParams() const { return FIgnoreParams; }

private:
    QString FSourceType;
    QString FSourceData;
    QString FMessage;
    QString FExInfo;
    QString FParams;
    bool FIgnorable = false;
    QList<TIgnoreParam> FIgnoreParams;
    int FCode = -1;
    bool FHandled = false;
};

// The error object of an "error:", "exception:" or "QUB-" text; none for any other text.
INServerErrorPtr ServerErrorFromText(const QString& text);

// The error of a finished job, or none. An error text empties the job's result;
// for a TASK batch, completed sub-tasks leave the task document and the
// result becomes the batch answer.
INServerErrorPtr CheckJobResult(const INServerJobPtr& job);

// An error text for a caught exception: a "QUB-" message unchanged, otherwise
// "exception:" with an ERROR document (code for ENError and COM errors).
QString ExceptionToErrorText(const std::exception& e);
// As above for any caught exception (unknown ones with a generic message).
QString ExceptionToErrorText(const std::exception_ptr& e);

// The text an error report shows: Msg of an ENError, the message otherwise.
QString GetErrorText(const std::exception& e);

} // namespace qub
