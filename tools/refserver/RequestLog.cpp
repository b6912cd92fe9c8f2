/*
 * Writes each request record as one compact JSON line straight to a file descriptor opened once in
 * the constructor, with no user-space buffer in between. An empty path leaves the descriptor at
 * -1, so every write is skipped. The mutex keeps lines from concurrent writers whole.
 */
#include "RequestLog.h"

#include <QJsonDocument>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace refserver {

RequestLog::RequestLog(const std::string& path) {
    if (path.empty())
        return;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw std::runtime_error("cannot create the request record " + path);
}

RequestLog::~RequestLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

void RequestLog::write(const QJsonObject& record) {
    if (fd_ < 0)
        return;
    QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
    line.append('\n');
    std::lock_guard lock(mutex_);
    const char* p = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, static_cast<size_t>(left));
        // A failed or zero-length write drops the rest of that line without reporting it.
        if (n <= 0)
            return;
        p += n;
        left -= n;
    }
}

} // namespace refserver
