#pragma once
// The MD5 digest (RFC 1321) in the form the server compares: 32 upper-case hexadecimal digits.
#include <QByteArray>
#include <QString>

namespace qub {

// The digest of the bytes as 32 upper-case hexadecimal digits.
QString Md5Hex(const QByteArray& data);

} // namespace qub
