/*
 * Runs the reference server as a child process on a port it picks itself. The constructor learns
 * that port from a port file and makes url() usable from then on. The server logs each request as
 * one JSON line and saves request bodies to a directory; records() rereads that log on every call.
 * setFaults() changes the server's behaviour through its control path with a separate plain
 * libcurl request. runPython() pipes bytes through a python3 script.
 */
#include "RefServerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace qub::test {

RefServerProcess::RefServerProcess(const QString& workDir, const QStringList& args) : workDir_(workDir) {
    QDir().mkpath(bodiesDir());
    const QString portFile = workDir_ + QStringLiteral("/port.txt");
    // An old port file is removed first so the wait below cannot read a port from an earlier run.
    QFile::remove(portFile);
    QStringList all{QStringLiteral("--port"),        QStringLiteral("0"),
                    QStringLiteral("--port-file"),   portFile,
                    QStringLiteral("--record"),      workDir_ + QStringLiteral("/requests.jsonl"),
                    QStringLiteral("--save-bodies"), bodiesDir()};
    all << args;
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(QUB_BIN_DIR "/refserver"), all);
    if (!process_.waitForStarted(10000)) {
        ADD_FAILURE() << "refserver did not start: " << process_.errorString().toStdString();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000 && process_.state() == QProcess::Running) {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly)) {
            // The file may exist before the port is written. An empty or partial read gives
            // toInt() == 0, and the loop keeps polling for up to 20 s while the process runs.
            port_ = f.readAll().trimmed().toInt();
            if (port_ > 0)
                return;
        }
        QThread::msleep(20);
    }
    ADD_FAILURE() << "refserver did not report its port";
}

RefServerProcess::~RefServerProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

QString RefServerProcess::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

// records() rereads the whole log each call. A missing file gives an empty list, blank lines are
// skipped, and a line that is not a JSON object yields an empty object.
QList<QJsonObject> RefServerProcess::records() const {
    QList<QJsonObject> out;
    QFile f(workDir_ + QStringLiteral("/requests.jsonl"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

bool RefServerProcess::setFaults(const QString& json) const {
    // A plain libcurl call keeps the control channel apart from the code under test.
    CURL* curl = curl_easy_init();
    const QByteArray u = url(QStringLiteral("/__control/faults")).toUtf8();
    const QByteArray body = json.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    // An empty CURLOPT_PROXY makes libcurl use no proxy at all, even one set in the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // The callback reports every byte as taken, so libcurl discards the reply body instead of
    // writing it to stdout.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // True only when the transfer succeeded and the server answered 200.
    return rc == CURLE_OK && status == 200;
}

QByteArray runPython(const QString& script, const QByteArray& input, bool* ok) {
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), script});
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (ok)
        *ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (p.exitCode() != 0)
        ADD_FAILURE() << "python3 failed: " << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

} // namespace qub::test
