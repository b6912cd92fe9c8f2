/*
 * Puts the reference server on a cpp-httplib server. It has test helper routes, control routes
 * that change the shared ServerState under its mutex, and a catch-all POST that reads each
 * protocol request's body itself. That route decodes the body as a form or as a raw, possibly
 * marked body, passes an Incoming to Protocol::handle, and turns the Outcome into an HTTP answer.
 * The answer can be a delay, a dropped socket, a /__hop redirect chain, an error status, a flood
 * or drip stream, or the result text, compressed when asked for and large enough. Each protocol
 * request becomes one JSON record with a sequence number. bind must run before serve.
 */
#include "HttpFront.h"

#include "Gzip.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <regex>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace refserver {

namespace {

// Value of one hex digit of either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A task runs to megabytes: decoded in one pass into a buffer of the right size.
std::string url_decode(std::string_view s) {
    // Decoded text is never longer than its input, so the buffer is sized to the input and shrunk
    // at the end: "a%20b" (5 bytes) becomes "a b" and is resized to 3.
    std::string out(s.size(), '\0');
    char* dst = out.data();
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        int high, low;
        // A percent sign without two hex digits after it is kept as is, so "%zz" and a trailing
        // "100%" stay unchanged.
        if (c == '%' && i + 2 < n && (high = hex_value(s[i + 1])) >= 0 && (low = hex_value(s[i + 2])) >= 0) {
            *dst++ = static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            *dst++ = c == '+' ? ' ' : c;
        }
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
}

// Form fields in order; a name without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // Uses <= so the item after the last '&' is read. Empty items, as in "a&&b", a trailing '&' or
    // an empty body, are skipped.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view item = body.substr(start, end - start);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(url_decode(item), "");
            else
                out.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
        }
        // When end is the body size, start becomes size + 1 and the loop stops.
        start = end + 1;
    }
    return out;
}

QString q(const std::string& s) {
    // The explicit length keeps embedded zero bytes.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The socket of a request, found by its two ports (the library hides it).
int find_socket(const httplib::Request& req) {
    // Walks this process's open descriptors as listed under /proc/self/fd.
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        // "." and ".." parse as 0 and are skipped along with the three standard streams.
        const int fd = std::atoi(e->d_name);
        if (fd <= 2)
            continue;
        sockaddr_storage peer{}, self{};
        socklen_t pl = sizeof peer, sl = sizeof self;
        // Descriptors that are not connected sockets fail here and are skipped.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0)
            continue;
        auto port_of = [](const sockaddr_storage& a) {
            if (a.ss_family == AF_INET)
                return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
            if (a.ss_family == AF_INET6)
                return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            return static_cast<uint16_t>(0);
        };
        // Only the two ports are compared, and the first socket that matches is taken.
        if (port_of(peer) == req.remote_port && port_of(self) == req.local_port) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

// Resets (RST) or closes (FIN) the connection of a request without an answer.
void drop_connection(const httplib::Request& req, bool reset) {
    const int fd = find_socket(req);
    // With no socket found, nothing is dropped.
    if (fd < 0)
        return;
    if (reset) {
        // Disconnecting a TCP socket with AF_UNSPEC aborts it with a reset.
        sockaddr sa{};
        sa.sa_family = AF_UNSPEC;
        ::connect(fd, &sa, sizeof sa);
    } else {
        ::shutdown(fd, SHUT_RDWR);
    }
}

std::string absolute(const httplib::Request& req, int port, const std::string& path) {
    // The Location uses the Host the client sent, so the client comes back to the same name.
    // Without a Host header it falls back to loopback and the bound port.
    std::string host = req.get_header_value("Host");
    if (host.empty())
        host = "127.0.0.1:" + std::to_string(port);
    return "http://" + host + path;
}

} // namespace

HttpFront::HttpFront(ServerState& state)
    : state_(state), protocol_(state), server_(std::make_unique<httplib::Server>()),
      log_(std::make_unique<RequestLog>(state.cfg.record_file)) {
    // At least two worker threads. The high keep-alive count lets one connection carry many
    // requests, and the 512 MiB payload cap matches the reserve limit in the protocol route.
    const int threads = std::max(2, state.cfg.threads);
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(std::max(0, state.cfg.keep_alive_seconds));
    server_->set_tcp_nodelay(true); // headers and body go out in separate writes
    server_->set_payload_max_length(512u * 1024 * 1024);
    install_routes();
}

HttpFront::~HttpFront() = default;

int HttpFront::bind() {
    // Port 0 lets the library pick a free port and report it.
    if (state_.cfg.port == 0)
        port_ = server_->bind_to_any_port(state_.cfg.host);
    else
        port_ = server_->bind_to_port(state_.cfg.host, state_.cfg.port) ? state_.cfg.port : -1;
    return port_;
}

void HttpFront::serve() {
    // Needs a successful bind() first.
    server_->listen_after_bind();
}

void HttpFront::stop() {
    server_->stop();
}

void HttpFront::install_routes() {
    using httplib::Request;
    using httplib::Response;

    // Echo: what arrived, as JSON.
    auto echo = [](const Request& req, Response& res) {
        QJsonObject o;
        o["http_method"] = q(req.method);
        o["path"] = q(req.path);
        QJsonObject headers;
        for (const auto& [k, v] : req.headers)
            headers[q(k).toLower()] = q(v);
        o["headers"] = headers;
        // Base64 keeps binary bodies intact inside JSON.
        o["body_base64"] = QString::fromLatin1(QByteArray::fromStdString(req.body).toBase64());
        res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    };
    server_->Get("/__echo", echo);
    server_->Post("/__echo", echo);
    // Reply: the request body back, with the content type asked for.
    server_->Post("/__reply", [](const Request& req, Response& res) {
        std::string type = req.has_param("type") ? req.get_param_value("type") : "application/octet-stream";
        res.set_content(req.body, type.c_str());
    });
    // Status answers: /status/<code>.
    auto status = [](const Request& req, Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("status " + std::string(req.matches[1]), "text/plain");
    };
    server_->Get(R"(/status/(\d+))", status);
    server_->Post(R"(/status/(\d+))", status);
    // Redirect chains: /redirect/<n> sends 302 to /redirect/<n-1>; /redirect/0 answers.
    auto redirect = [this](const Request& req, Response& res) {
        const int n = std::stoi(req.matches[1]);
        // The end of the chain answers with the method and body it got, so a test can see what the
        // redirects kept.
        if (n <= 0) {
            res.set_content("redirected " + req.method + " " + req.body, "text/plain");
            return;
        }
        // A status parameter picks the redirect status and is carried to each hop:
        // /redirect/2?status=307 goes to /redirect/1?status=307, then to /redirect/0?status=307.
        res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
        std::string next = "/redirect/" + std::to_string(n - 1);
        if (req.has_param("status"))
            next += "?status=" + req.get_param_value("status");
        // The Location value gets one space added on each side.
        res.set_header("Location", " " + absolute(req, port_, next) + " ");
        res.set_content("moved", "text/plain");
    };
    server_->Get(R"(/redirect/(\d+))", redirect);
    server_->Post(R"(/redirect/(\d+))", redirect);
    // Control: replace the fault rules, or forget sessions and jobs.
    server_->Post("/__control/faults", [this](const Request& req, Response& res) {
        std::lock_guard lock(state_.mutex);
        try {
            // Rules are replaced under the state mutex, so a protocol request walking them never
            // runs at the same time. A parse error becomes a 400 answer with its text.
            load_faults_json(req.body, state_.cfg);
            res.set_content("ok", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
    // Requests stopped by hold rules: those held now and every one so far, in
    // the order they arrived, so that a test can wait for them.
    server_->Get("/__control/held", [this](const Request&, Response& res) {
        std::lock_guard lock(state_.mutex);
        QJsonArray held;
        for (const Held& h : state_.held)
            if (!h.released)
                held.append(QString::fromStdString(h.name));
        QJsonArray holds;
        // holds only grows here; the reset route does not clear it.
        for (const std::string& name : state_.holds)
            holds.append(QString::fromStdString(name));
        QJsonObject o;
        o["held"] = held;
        o["arrived"] = holds;
        res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    });
    // Lets the held requests of one name go on (?name=a.bpl@0), or all of them.
    server_->Post("/__control/release", [this](const Request& req, Response& res) {
        std::lock_guard lock(state_.mutex);
        // An empty name releases every held request.
        const int count = release_held(state_, req.has_param("name") ? req.get_param_value("name") : "");
        res.set_content(std::to_string(count), "text/plain");
    });
    server_->Post("/__control/reset", [this](const Request&, Response& res) {
        std::lock_guard lock(state_.mutex);
        // After this, session checks fail until a new login, and every earlier job id is unknown.
        state_.logged_in.clear();
        state_.jobs.clear();
        res.set_content("ok", "text/plain");
    });

    // Hostile answers: a flood far beyond any real answer, or a trickle. Both
    // go on until they are complete or the client has gone.
    auto answer_stream = [this](const Outcome& out, QJsonObject& rec, Response& res) {
        const bool flood = out.stream == Outcome::Stream::Flood;
        rec["answer_status"] = 200;
        rec["answer_stream"] = flood ? "flood" : "drip";
        rec["answer_size"] = static_cast<qint64>(out.stream_size);
        // The record is written before the body, because the stream is sent only after this
        // handler returns.
        log_->write(rec);
        // A compressed flood is built whole, once per size, and sent as an ordinary body.
        if (flood && out.stream_compressed) {
            res.set_content(std::string(), "application/octet-stream");
            res.body = compress_marked_zeros(out.stream_size);
            return;
        }
        const long long size = out.stream_size;
        const int bytes = out.drip_bytes;
        // A flood never pauses; a drip waits before every piece but the first.
        const int pause = flood ? 0 : out.drip_interval_ms;
        // Sends [offset, end) in pieces; false once the client has gone or the body is complete.
        auto send = [size, bytes, pause, flood](size_t offset, httplib::DataSink& sink) {
            static const std::string filler(1 << 16, 'x');
            // Returns false once offset reaches the full size.
            if (static_cast<long long>(offset) >= size)
                return false;
            // Flood pieces are 64 KiB and drip pieces drip_bytes long, each capped at what is
            // left: size 10 with 4 bytes gives 4, 4, 2.
            const size_t piece = std::min<size_t>(flood ? filler.size() : static_cast<size_t>(bytes),
                                                  static_cast<size_t>(size - static_cast<long long>(offset)));
            if (!flood && offset > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            // sink.write returns false when the client has gone, which ends the stream.
            return sink.write(filler.data(), piece);
        };
        const char* type = "text/xml; charset=utf-8";
        // A stream_length of -2 uses a provider with no size, which the library sends chunked.
        if (out.stream_length == -2) {
            res.set_content_provider(type, [send](size_t offset, httplib::DataSink& sink) {
                // done() ends the chunked body; the provider returns true so the library keeps
                // calling it until then.
                if (!send(offset, sink))
                    sink.done();
                return true;
            });
            return;
        }
        // A negative stream_length other than -2 announces the true size. A non-negative one is
        // announced as it is, whatever the real size.
        const long long announced = out.stream_length >= 0 ? out.stream_length : size;
        res.set_content_provider(
            static_cast<size_t>(announced), type,
            [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    };

    // Everything else is the task protocol.
    auto protocol = [this, answer_stream](const Request& req, Response& res, const std::string& body_in) {
        // Shares one sequence with the other front through next_seq.
        const long long seq = ++seq_;
        // How many protocol requests are being handled now, this one included:
        // the record shows how many a client had running at once.
        // It stops counting before the client can see the end of it (an
        // answer is sent after this handler returns; a dropped connection is
        // seen at once), so a client that goes straight on to its next
        // request is never counted twice.
        struct Running {
            std::atomic<int>& count;
            const int now = ++count;
            bool counted = true;
            // std::exchange makes end() run only once, so the early call on the drop path and the
            // destructor decrement just once between them.
            void end() {
                if (std::exchange(counted, false))
                    --count;
            }
            ~Running() { end(); }
        } running{running_};
        QJsonObject rec;
        rec["seq"] = seq;
        rec["running"] = running.now;
        rec["http_method"] = q(req.method);
        rec["path"] = q(req.path);
        rec["content_type"] = q(req.get_header_value("Content-Type"));
        rec["body_size"] = static_cast<qint64>(body_in.size());
        rec["remote_port"] = req.remote_port;

        Incoming in;
        in.path = req.path;
        // Redirect hops made by the server itself: /__hop/<status>/<k>/<n><path>.
        static const std::regex hop(R"(^/__hop/(\d+)/(\d+)/(\d+)(/.*)?$)");
        std::smatch m;
        // Hops step k up to n: /__hop/302/1/3/x leads to /__hop/302/2/3/x, then to
        // /__hop/302/3/3/x, which is handled as /x with after_redirect set, so redirect rules do
        // not start a new chain.
        if (std::regex_match(req.path, m, hop)) {
            const int status = std::stoi(m[1]), k = std::stoi(m[2]), n = std::stoi(m[3]);
            // No path after the numbers means "/".
            const std::string rest = m[4].matched ? std::string(m[4]) : "/";
            if (k < n) {
                res.status = status;
                res.set_header("Location",
                               absolute(req, port_,
                                        "/__hop/" + std::to_string(status) + "/" + std::to_string(k + 1) +
                                            "/" + std::to_string(n) + rest));
                rec["answer_status"] = status;
                log_->write(rec);
                return;
            }
            in.path = rest;
            in.after_redirect = true;
        }

        const std::string type = req.get_header_value("Content-Type");
        QJsonObject fields;
        // rfind at 0 is a prefix test, so a type with "; charset=utf-8" after it still counts as a
        // form.
        if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
            const bool recorded = log_->enabled();
            for (auto& [k, v] : parse_form(body_in)) {
                // Only a record needs the fields as texts; a task may be megabytes.
                if (recorded)
                    fields[q(k)] = q(v);
                // For a repeated name the protocol keeps the first value, while the record keeps
                // the last. The record copy is made before v is moved.
                if (!in.fields.count(k))
                    in.fields[k] = std::move(v);
            }
            // A form without a method field gets an empty method, which the protocol rejects as
            // unknown.
            in.method = in.fields["method"];
            in.sessionid = in.fields["sessionid"];
        } else {
            // Raw posts carry method and session in headers, and the body may be marked and
            // compressed.
            in.raw = true;
            in.method = req.get_header_value("method");
            in.sessionid = req.get_header_value("sessionid");
            rec["header_method"] = q(in.method);
            rec["header_sessionid"] = q(in.sessionid);
            rec["body_compressed"] = is_marked(body_in);
            try {
                in.raw_body = decompress_marked(body_in);
            } catch (const std::exception& e) {
                // A damaged body leaves an empty raw_body and an error in the record; the request
                // is still handled.
                in.raw_body.clear();
                rec["body_error"] = e.what();
            }
        }
        if (!state_.cfg.save_bodies_dir.empty()) {
            // The body is saved as it arrived, before decompression, named by sequence number.
            QFile f(QString::fromStdString(state_.cfg.save_bodies_dir) + "/" + QString::number(seq) + ".bin");
            if (f.open(QIODevice::WriteOnly))
                f.write(body_in.data(), static_cast<qint64>(body_in.size()));
        }
        rec["fields"] = fields;
        rec["method"] = q(in.method);
        rec["sessionid"] = q(in.sessionid);

        // Can block here while gate or hold rules wait.
        Outcome out = protocol_.handle(in);
        if (log_->enabled())
            rec["task"] = q(out.task);
        rec["root"] = q(out.root);
        rec["action"] = q(out.action);
        if (!out.sub_tasks.empty()) {
            QJsonArray subs;
            for (const std::string& sub : out.sub_tasks)
                subs.append(q(sub));
            rec["sub_tasks"] = subs;
        }

        // The delay comes before every kind of answer, drops and streams included.
        if (out.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
        if (out.drop != Outcome::Drop::None) {
            rec["answer_dropped"] = out.drop == Outcome::Drop::Reset ? "reset" : "close";
            // The record is written before the socket goes, since nothing is answered afterwards.
            log_->write(rec);
            running.end();
            drop_connection(req, out.drop == Outcome::Drop::Reset);
            res.status = 500;
            return;
        }
        if (out.stream != Outcome::Stream::None) {
            answer_stream(out, rec, res);
            return;
        }
        // Starts at hop 1: two hops with status 307 on /p send /__hop/307/1/2/p, then
        // /__hop/307/2/2/p, which is handled as /p.
        if (out.redirect_hops > 0) {
            res.status = out.redirect_status;
            res.set_header("Location", absolute(req, port_,
                                                "/__hop/" + std::to_string(out.redirect_status) + "/1/" +
                                                    std::to_string(out.redirect_hops) + in.path));
            rec["answer_status"] = out.redirect_status;
            log_->write(rec);
            return;
        }
        if (out.http_status != 200) {
            res.status = out.http_status;
            // A failure with no body text answers "status <code>".
            res.set_content(out.answer.empty() ? "status " + std::to_string(out.http_status) : out.answer,
                            "text/plain; charset=utf-8");
            rec["answer_status"] = out.http_status;
            log_->write(rec);
            return;
        }
        // Compressed only when asked for and strictly longer than the threshold.
        const bool zip = out.zip_wanted && out.answer.size() > state_.cfg.compress_threshold;
        rec["answer_status"] = 200;
        rec["answer_compressed"] = zip;
        if (log_->enabled())
            rec["answer"] = q(out.answer.size() <= 65536 ? out.answer : out.answer.substr(0, 65536));
        rec["answer_size"] = static_cast<qint64>(out.answer.size());
        log_->write(rec);
        // The answer moves into the body (the library only copies).
        res.set_content(std::string(), zip ? "application/octet-stream" : "text/xml; charset=utf-8");
        res.body = zip ? compress_marked(out.answer) : std::move(out.answer);
    };
    // Protocol posts read their own body: the library refuses form bodies
    // above 8192 bytes when it parses them itself, and tasks are larger.
    server_->Post(R"(/(?!__echo|__reply|__control/|status/|redirect/).*)",
                  [protocol](const Request& req, Response& res, const httplib::ContentReader& reader) {
                      std::string body;
                      // Sized once from the announced length (within the accepted limit).
                      const std::string length = req.get_header_value("Content-Length");
                      // Reserves only for a length of fewer than 12 digits and at most 512 MiB, so
                      // an odd header does not force a huge allocation; append still grows the
                      // body whatever is announced.
                      if (!length.empty() && length.size() < 12) {
                          const unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
                          if (n <= 512ull * 1024 * 1024)
                              body.reserve(static_cast<size_t>(n));
                      }
                      reader([&](const char* data, size_t size) {
                          body.append(data, size);
                          return true;
                      });
                      protocol(req, res, body);
                  });
    // Any other GET is 404 but still gets a record and a sequence number.
    server_->Get(R"(/.*)", [this](const Request& req, Response& res) {
        QJsonObject rec;
        rec["seq"] = ++seq_;
        rec["http_method"] = q(req.method);
        rec["path"] = q(req.path);
        rec["answer_status"] = 404;
        log_->write(rec);
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
}

} // namespace refserver
