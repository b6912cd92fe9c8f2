/*
 * Makes a short-lived certificate set by running the openssl command five times in folder. The
 * steps create a self-signed authority, then a server key and request signed by it, with
 * subjectAltName from an extension file when names are given. A client key and certificate are
 * then signed the same way. The server key and certificate are then joined into one PEM file.
 * Problems are returned as text instead of thrown, an empty text meaning success.
 */
#include "support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace qub::test {

namespace {

// An unreadable file contributes nothing, so a missing part gives a shorter PEM rather than an
// error.
QByteArray content(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

QString makeCertificates(const QString& folder, const QString& prefix, const ServerNames& names) {
    QDir().mkpath(folder);
    const QString extensions = prefix + QStringLiteral("server.ext");
    {
        QFile ext(folder + QLatin1Char('/') + extensions);
        // The extension file is always written, empty when there are no alternative names; it is
        // passed to openssl only when there are some.
        if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("cannot write ") + ext.fileName();
        if (!names.alternative.isEmpty())
            ext.write(("subjectAltName=" + names.alternative.join(QLatin1Char(',')) + "\n").toUtf8());
    }
    const QString p = prefix;
    // Relative file names resolve against folder, the working directory of every step;
    // -CAcreateserial creates the serial file at the first signing if absent.
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=" + p + "Test CA", "-keyout", p + "ca.key", "-out", p + "ca.crt"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=" + names.commonName, "-keyout", p + "server.key", "-out", p + "server.csr"},
        QStringList{"x509", "-req", "-in", p + "server.csr", "-CA", p + "ca.crt", "-CAkey", p + "ca.key",
                    "-CAcreateserial", "-days", "2", "-out", p + "server.crt"} +
            (names.alternative.isEmpty() ? QStringList() : QStringList{"-extfile", extensions}),
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=nobody",
         "-keyout", p + "client.key", "-out", p + "client.csr"},
        {"x509", "-req", "-in", p + "client.csr", "-CA", p + "ca.crt", "-CAkey", p + "ca.key",
         "-CAcreateserial", "-days", "2", "-out", p + "client.crt"},
    };
    for (const QStringList& args : steps) {
        QProcess openssl;
        openssl.setWorkingDirectory(folder);
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), args);
        // Each step may take two minutes; a timeout, crash or non-zero exit stops the sequence and
        // returns the command line with its merged output.
        if (!openssl.waitForFinished(120000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0)
            return QStringLiteral("openssl %1: %2").arg(args.join(' '), QString::fromUtf8(openssl.readAll()));
    }
    QFile pem(folder + QLatin1Char('/') + p + QStringLiteral("server.pem"));
    if (!pem.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write ") + pem.fileName();
    pem.write(content(folder + QLatin1Char('/') + p + "server.key") +
              content(folder + QLatin1Char('/') + p + "server.crt"));
    return QString();
}

} // namespace qub::test
