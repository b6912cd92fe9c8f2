/*
 * Runs a loopback HTTP server on its own thread that answers each request with an XML document
 * chosen by the action attribute in the request body, and records every action it sees. The
 * constructor seeds answers for the session check, login and logout, binds an ephemeral port and
 * starts serve(). serve() takes one connection at a time and passes it to handle(), which reads
 * the request, replies and returns so the socket can be closed. answers_ and actions_ are shared
 * with the test thread under mutex_.
 */
#include "e2e/ScriptedServer.h"

#include <QRegularExpression>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qub::test {

ScriptedServer::ScriptedServer() {
    answers_[QStringLiteral("check_sessions_count")] =
        QStringLiteral("<SESSIONPROVIDER session_already_exists=\"0\" can_overwrite_session=\"1\"/>");
    answers_[QStringLiteral("login")] =
        QStringLiteral("<SESSIONPROVIDER SESSION_ID=\"77\" USER_NAME=\"nobody\"/>");
    answers_[QStringLiteral("logout")] = QStringLiteral("<SESSIONPROVIDER result=\"ok\"/>");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back into port_.
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so listener_ and port_ are already set when serve() runs.
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    // serve() rechecks stop_ at least every 100 ms, but a connection being handled can delay the
    // join by up to 10 s per wait.
    thread_.join();
    ::close(listener_);
}

void ScriptedServer::answer(const QString& action, const QString& document) {
    std::lock_guard lock(mutex_);
    answers_[action] = document;
}

QStringList ScriptedServer::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

void ScriptedServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        handle(client);
        ::close(client);
    }
}

void ScriptedServer::handle(int client) {
    QByteArray request;
    qsizetype body_start = -1;
    qsizetype length = 0;
    char buffer[65536];
    while (true) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, n);
        if (body_start < 0) {
            const qsizetype end = request.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            // The body starts 4 bytes after the blank line. For example, a blank line found at 40
            // gives a body_start of 44.
            body_start = end + 4;
            const QRegularExpression content_length(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
            const auto m = content_length.match(QString::fromLatin1(request.left(end)));
            // Without a Content-Length header the length is 0, so the request ends at the headers.
            length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
        }
        // With a 44-byte header and a Content-Length of 120, the loop ends once 164 bytes have
        // arrived.
        if (request.size() - body_start >= length)
            break;
    }
    // Task bodies of this server's tests are small: never compressed.
    const QString body = QString::fromUtf8(request.mid(body_start));
    // With no match the action is empty, gets recorded as such, and receives the default error
    // answer.
    const auto m = QRegularExpression(QStringLiteral("action=\"([A-Za-z_]+)\"")).match(body);
    const QString action = m.hasMatch() ? m.captured(1) : QString();
    QString answer;
    {
        std::lock_guard lock(mutex_);
        actions_.append(action);
        // An unknown action still gets status 200, with the code-5 error document as its body.
        answer = answers_.value(
            action, QStringLiteral("error:<ERROR code=\"5\"><MESSAGE><![CDATA[Неизвестное действие]]>"
                                   "</MESSAGE></ERROR>"));
    }
    const QByteArray content = answer.toUtf8();
    const QByteArray response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
        QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
    qsizetype sent = 0;
    while (sent < response.size()) {
        const ssize_t n =
            ::send(client, response.constData() + sent, size_t(response.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

} // namespace qub::test
