#pragma once
// The system's error exception: a code, a message for the user, details,
// parameters, ignore entries and, when it came from the application server,
// the server's raw answer.
#include "common/Exceptions.h"
#include "common/XmlNode.h"

#include <QList>
#include <QString>

namespace qub {

// The code given to an error when the application server cannot be reached
// (HRESULT 0x80004004).
constexpr int E_ABORT = int(0x80004004u);

// One entry of an ignorable error: the error code and its parameter, as the
// server wrote them.
struct TIgnoreParam {
    QString Code;
    QString Param;
    bool operator==(const TIgnoreParam&) const = default;
};

// The ignore entries of one error, in document order.
class TIgnoreParams : public QList<TIgnoreParam> {
public:
    // Reads the entries below the first child IGNORE_PARAMS of an error
    // document's root; answers whether that child exists.
    bool Load(const XmlNode& data);
    // Appends an ignore_exception element with attribute id to the task root
    // and answers it.
    static XmlNode AssignParam(XmlNode taskData, const QString& code);
    // As above, with attribute param as well.
    static XmlNode AssignParam(XmlNode taskData, const QString& code, const QString& param);
    // Appends one ignore_exception element per entry that has a code (only the
    // code when codeOnly), or a single one naming errorCode when none has.
    static void AssignAll(XmlNode taskData, const QList<TIgnoreParam>& entries, int errorCode, bool codeOnly);
};

// The system's own failure, raised by every subsystem.
class ENError : public Exception {
public:
    // Source text, message, details and code exactly as given.
    ENError(const QString& source, const QString& msg, const QString& info, int code);
    // Message and details, no code (-1).
    ENError(const QString& msg, const QString& info);
    // Splits msg at "<ALTERMSG>" (message | details) and "<EXINFO>" (| parameters);
    // the whole text stays the source text. The constructor for ordinary failures.
    explicit ENError(const QString& msg, int code = -1);

    // Builds the exception from a server answer: an error document when it
    // parses, "Произошла серверная ошибка" with the text otherwise. Never fails.
    static ENError CreateFromServerResult(const QString& msg);

    // "ENError", the name the log prints.
    QString className() const override { return QStringLiteral("ENError"); }

    // The code, -1 when none is known.
    int Code() const { return FCode; }
    // The message for the user (the source text when no message was set).
    QString Msg() const;
    // The details.
    QString Info() const { return FInfo; }
    // The details (same as Info).
    QString AlterMsg() const { return FInfo; }
    // The parameter text.
    QString Params() const { return FParams; }
    // Replaces the parameter text.
    void SetParams(const QString& value) { FParams = value; }
    // True when the server declared the error ignorable.
    bool Ignorable() const { return FIgnorable; }
    // The ignore entries, empty when there are none.
    const TIgnoreParams& IgnoreParams() const { return FIgnoreParams; }
    // The server's raw answer, empty for local failures.
    QString ResponseData() const { return FResponseData; }
    // True when the code says the server could not be reached (E_ABORT).
    bool IsServerConnectionInvalid() const { return FCode == E_ABORT; }

    // Appends one ignore entry.
    void AddIgnoreParam(const QString& code, const QString& param);
    // Appends ignore_exception requests for this error to a task document's
    // root: one per entry with a code (with its param unless codeOnly), or one
    // naming this error's code when no entry has a code.
    void AssignIgnoreParams(XmlNode taskData, bool codeOnly) const;

private:
    int FCode = -1;
    QString FMsg;
    QString FInfo;
    QString FParams;
    TIgnoreParams FIgnoreParams;
    bool FIgnorable = false;
    QString FResponseData;
};

} // namespace qub
