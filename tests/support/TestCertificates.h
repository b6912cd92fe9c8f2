#pragma once
// Test certificates made with the openssl command: an authority, a server
// certificate issued for chosen names and a client certificate, all valid for
// two days, written as PEM files into a folder.
#include <QString>
#include <QStringList>

namespace qub::test {

struct ServerNames {
    // subjectAltName entries ("IP:127.0.0.1", "DNS:localhost"); none when empty.
    QStringList alternative{QStringLiteral("IP:127.0.0.1")};
    QString commonName = QStringLiteral("127.0.0.1");
};

// Writes <prefix>ca.crt, <prefix>server.pem (key and certificate in one file,
// as the reference server reads them), <prefix>client.crt and
// <prefix>client.key into folder. Answers an empty text, else why it failed.
QString makeCertificates(const QString& folder, const QString& prefix = QString(),
                         const ServerNames& names = ServerNames());

} // namespace qub::test
