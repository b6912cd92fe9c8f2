#include "platform/CodePage.h"
namespace qub {
QString ansi_code_page() { return QStringLiteral("CP1251"); }
void set_ansi_code_page(const QString&) {}
QByteArray to_ansi(const QString& text) { return text.toLatin1(); }
QString from_ansi(const QByteArray& bytes) { return QString::fromLatin1(bytes); }
QByteArray encode_code_page(const QString& text, const QString&) { return text.toLatin1(); }
QString decode_code_page(const QByteArray& bytes, const QString&) { return QString::fromLatin1(bytes); }
bool fits_ansi(const QString&) { return true; }
} // namespace qub
