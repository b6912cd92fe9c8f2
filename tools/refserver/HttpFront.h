#pragma once
// The HTTP plumbing of the reference server: decodes form and raw posts,
// acts out transport faults (statuses, redirects, dropped connections,
// delays), compresses large answers, records every request, and offers a few
// helper routes for tests (/__echo, /__reply, /status/<code>, /redirect/<n>,
// /__control/...).
#include "Protocol.h"
#include "RequestLog.h"

#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace refserver {

class HttpFront {
public:
    explicit HttpFront(ServerState& state);
    ~HttpFront();
    // Binds the configured address (port 0: any free port); answers the port or -1.
    int bind();
    // Serves until stop() is called.
    void serve();
    // Ends serve() from another thread or a signal handler's helper.
    void stop();
    // The request record, shared with the other front.
    RequestLog& log() { return *log_; }
    // The next record number (one sequence for both fronts).
    long long next_seq() { return ++seq_; }

private:
    void install_routes();
    ServerState& state_;
    Protocol protocol_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<RequestLog> log_;
    std::atomic<long long> seq_{0};
    std::atomic<int> running_{0};
    int port_ = -1;
};

} // namespace refserver
