#include "common/Exceptions.h"

#include <cerrno>
#include <cstring>

namespace qub {

Exception::Exception(const QString& message) : message_(message), utf8_(message.toUtf8()) {}

Exception::~Exception() = default;

void Exception::SetMessage(const QString& message) {
    message_ = message;
    utf8_ = message.toUtf8();
}

const char* Exception::what() const noexcept {
    return utf8_.constData();
}

void Abort() { throw EAbort(); }

EOSError EOSError::fromErrorCode(int errorCode) {
    const QString text = QString::fromLocal8Bit(std::strerror(errorCode));
    return EOSError(QStringLiteral("System Error.  Code: %1.\r\n%2").arg(errorCode).arg(text), errorCode);
}

EOSError EOSError::fromLastError() {
    return fromErrorCode(errno);
}

} // namespace qub
