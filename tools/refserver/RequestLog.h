#pragma once
// The record of every request the server received: one JSON object per line,
// written and flushed before the answer leaves, so a test that got its answer
// can read the record at once. The file is private to its owner (0600): it
// holds what clients sent, password digests included.
#include <QJsonObject>
#include <mutex>
#include <string>

namespace refserver {

class RequestLog {
public:
    // Opens (creates or truncates) the file; an empty path records nothing.
    explicit RequestLog(const std::string& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // True when records are written, so callers can skip building large fields.
    bool enabled() const { return fd_ >= 0; }

    // Appends one record and flushes it.
    void write(const QJsonObject& record);

private:
    std::mutex mutex_;
    int fd_ = -1;
};

} // namespace refserver
