#pragma once
// The error hierarchy of the whole program. It mirrors the platform the
// product was written for: every error carries a message and answers the
// class name that the log prints, so subclasses elsewhere (ENError) only
// override className().
#include <QByteArray>
#include <QString>
#include <exception>

namespace qub {

// The general error: a message and the name of its class.
class Exception : public std::exception {
public:
    explicit Exception(const QString& message = QString());
    ~Exception() override;

    // The message shown to the user and written to the log.
    const QString& Message() const noexcept { return message_; }
    // Replaces the message (handlers add context before re-raising).
    void SetMessage(const QString& message);
    // The class name as printed by LogException ("Exception", "ENError", ...).
    virtual QString className() const { return QStringLiteral("Exception"); }
    // The message in UTF-8, for code that only knows std::exception.
    const char* what() const noexcept override;

private:
    QString message_;
    QByteArray utf8_;
};

// The silent abort: unwinds the current operation and is never shown or logged as a failure.
class EAbort : public Exception {
public:
    explicit EAbort(const QString& message = QStringLiteral("Operation aborted")) : Exception(message) {}
    QString className() const override { return QStringLiteral("EAbort"); }
};

// Ends the current operation with the silent abort (throws EAbort).
[[noreturn]] void Abort();

// A text that cannot be converted to a number, date or other value.
class EConvertError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EConvertError"); }
};

// A broken internal assumption.
class EAssertionFailed : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EAssertionFailed"); }
};

// A file that cannot be opened.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EFOpenError"); }
};

// A failing system call, with the operating system's error code (errno here).
class EOSError : public Exception {
public:
    EOSError(const QString& message, int errorCode) : Exception(message), ErrorCode(errorCode) {}
    QString className() const override { return QStringLiteral("EOSError"); }
    // The error of a failed call with the system's description of the code:
    // "Системная ошибка. Код: <n>." CR LF "<SysErrorDescription>".
    static EOSError fromErrorCode(int errorCode);
    // fromErrorCode of the current errno.
    static EOSError fromLastError();

    int ErrorCode = 0;
};

// The Russian description of an operating-system error code (errno), as the
// user reads it in messages; a code without one is described by its number.
QString SysErrorDescription(int errorCode);

// A COM-style error with its HRESULT.
class EOleSysError : public Exception {
public:
    EOleSysError(const QString& message, qint32 errorCode) : Exception(message), ErrorCode(errorCode) {}
    QString className() const override { return QStringLiteral("EOleSysError"); }

    qint32 ErrorCode = 0;
};

// A COM-style error raised by an object, with the source that raised it.
class EOleException : public EOleSysError {
public:
    EOleException(const QString& message, qint32 errorCode, const QString& source = QString())
        : EOleSysError(message, errorCode), Source(source) {}
    QString className() const override { return QStringLiteral("EOleException"); }

    QString Source;
};

// A variant that cannot be converted or an array index out of bounds.
class EVariantError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EVariantError"); }
};

// A list index out of bounds or a duplicate where duplicates are not accepted.
class EListError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EListError"); }
};

// A document the XML parser rejects; the message is the parser's reason.
class EDOMParseError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EDOMParseError"); }
};

// Fixed texts of the errors above, shared so that every layer raises the same words.
namespace errtext {
inline const char* const VarArrayBounds = "Variant or safe array index out of bounds";
inline const char* const VarNotArray = "Variant is not an array";
inline const char* const InvalidVarCast = "Invalid variant type conversion";
inline const char* const DateEncodeError = "Invalid argument to date encode";
inline const char* const TimeEncodeError = "Invalid argument to time encode";
} // namespace errtext

} // namespace qub
