/*
 * Hashes the bytes with Qt's MD5 and upper-cases the hex text.
 */
#include "common/Md5.h"

#include <QCryptographicHash>

namespace qub {

QString Md5Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()).toUpper();
}

} // namespace qub
