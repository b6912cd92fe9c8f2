/*
 * Performs HTTP exchanges on libcurl for the rest of the program. TfxHttpLib keeps a pool of
 * TfxHttpConnection clients: under FLock it takes the newest client not in use, or adds one, and
 * marks it lent before calling that client's DoRequest outside the lock. Each DoRequest resets its
 * easy handle and sets every option again: bounds, proxy, headers, cookies and body. It then runs
 * the transfer through callbacks that fill one Transfer on the stack. Failures are turned into
 * EAnswerTooLarge, ECurlError or EHttpProtocolError; a success becomes a TfxHttpResponse.
 */
#include "server/transport/http/HTTPLib_Indy.h"

#include "common/EndOfSession.h"
#include "common/Utils.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <curl/curl.h>

namespace qub {

namespace {

// libcurl's process-wide set-up, done once before the first handle.
void ensure_curl_global() {
    // A function-local static is set up once even when threads race; a failed curl_global_init is
    // not tried again, and its result is ignored.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// Holds the answer body in a read-only QBuffer together with the status, headers and cookies.
class TfxHttpResponse : public IfxHttpResponse {
public:
    TfxHttpResponse(int status, QString text, QStringList headers, QString cookies, QByteArray body)
        : FStatusCode(status), FStatusText(std::move(text)), FHeaders(std::move(headers)),
          FCookies(std::move(cookies)) {
        FDocument.setData(body);
        FDocument.open(QIODevice::ReadOnly);
    }
    QIODevice* Document() override {
        // Rewinds on every call, so each caller reads the body from its first byte, even after an
        // earlier caller read it to the end.
        FDocument.seek(0);
        return &FDocument;
    }
    QStringList Headers() override { return FHeaders; }
    QString Cookies() override { return FCookies; }
    int StatusCode() override { return FStatusCode; }
    QString StatusText() override { return FStatusText; }

private:
    int FStatusCode;
    QString FStatusText;
    QStringList FHeaders;
    QString FCookies;
    QBuffer FDocument;
};

// 256 KiB, handed to libcurl as its receive buffer size.
constexpr long kReceiveBufferSize = 256L * 1024;

// What one transfer collects, and why it was stopped when it was.
struct Transfer {
    // The body is held to maxSize: Append fails once the total would pass it.
    explicit Transfer(qint64 maxSize) : body(maxSize) {}
    AnswerBuffer body;
    QStringList headers;
    QString statusLine;
    qint64 announced = -1; // a Content-Length above maxSize
    // Set by either the body or the header callback; checked first after a failed transfer, so a
    // refusal is reported as too large and not as libcurl's write error.
    bool tooLarge = false;
    // The receive time-out: the last time any byte moved, and how many had by then.
    int idleLimitMs = 0;
    std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
    // The sum of bytes received and sent at the last change seen by on_progress.
    curl_off_t moved = 0;
    bool idle = false;
    // libcurl sent the request once more on a new connection: the kept-alive one
    // ended before any answer byte (closed by the server just as the request went out).
    int sentAgain = 0;
};

// Returning fewer bytes than were handed over makes libcurl stop the transfer with an error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Refused as soon as it passes the limit: nothing more is read or kept.
    if (!t->body.Append(data, static_cast<qsizetype>(size * count))) {
        t->tooLarge = true;
        return 0;
    }
    return size * count;
}

// Called for every header line, the status line and the blank line that ends the headers included;
// trimmed() removes the CR LF.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const QString line = QString::fromLatin1(data, static_cast<qsizetype>(size * count)).trimmed();
    if (line.startsWith(QLatin1String("HTTP/"))) {
        // A new answer begins (after 100 Continue or a proxy's CONNECT answer).
        t->headers.clear();
        t->statusLine = line;
    } else if (!line.isEmpty()) {
        t->headers << line;
        static const QLatin1String kLength("Content-Length:");
        if (line.startsWith(kLength, Qt::CaseInsensitive)) {
            bool ok = false;
            // For example, "Content-Length: 1048576" with a limit of 524288 sets announced to
            // 1048576, and returning 0 stops the transfer.
            const qint64 length = line.mid(kLength.size()).trimmed().toLongLong(&ok);
            // An announced body above the limit is refused before any of it is read.
            if (ok && length > t->body.MaxSize()) {
                t->announced = length;
                t->tooLarge = true;
                return 0;
            }
            // The announced length, within the limit, sizes the body at once.
            if (ok)
                t->body.Expect(length);
        }
    }
    return size * count;
}

// Non-zero stops the transfer: the session is ending, or nothing has moved
// for the receive time-out (libcurl's own low-speed rule keeps the minimum rate).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    // Checked first, so the end of the session stops a transfer even while data is still moving.
    if (EndOfSessionRequested())
        return 1;
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Any movement restarts the idle clock. With idleLimitMs 30000, a call 30 s after the last
    // change sets idle and returns 1, which libcurl reports as CURLE_ABORTED_BY_CALLBACK; a limit
    // of 0 stops at the first call without movement.
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->lastMoved = now;
        return 0;
    }
    if (now - t->lastMoved >= std::chrono::milliseconds(t->idleLimitMs)) {
        t->idle = true;
        return 1;
    }
    return 0;
}

// libcurl tells of sending a request again only in its informational texts.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    // Only CURLINFO_TEXT messages starting with this prefix count; libcurl calls on_debug only
    // because CURLOPT_VERBOSE is set.
    static constexpr std::string_view kSentAgain = "Connection died, retrying a fresh connect";
    if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with(kSentAgain))
        ++static_cast<Transfer*>(user)->sentAgain;
    return 0;
}

// "HTTP/1.1 404 Not Found" splits into four parts and gives "Not Found"; a line with fewer than
// three parts gives an empty string.
QString reason_of(const QString& statusLine) {
    const QStringList parts = statusLine.split(QLatin1Char(' '));
    return parts.size() >= 3 ? parts.mid(2).join(QLatin1Char(' ')) : QString();
}

// Frees the header list when DoRequest leaves, on a throw as well; the list must outlive
// curl_easy_perform, because libcurl uses it during the transfer.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void add(const QString& line) { list = curl_slist_append(list, line.toUtf8().constData()); }
};

} // namespace

namespace HTTPLib_Indy {

// Throws when no easy handle can be created.
TfxHttpConnection::TfxHttpConnection() {
    ensure_curl_global();
    FHttp = curl_easy_init();
    if (!FHttp)
        throw Exception(QStringLiteral("HTTP (INDY): cannot create a client"));
}

TfxHttpConnection::~TfxHttpConnection() {
    Disconnect();
}

// Nulls the handle, so the next DoRequest creates a fresh one; a second call does nothing.
void TfxHttpConnection::Disconnect() {
    if (FHttp)
        curl_easy_cleanup(static_cast<CURL*>(FHttp));
    FHttp = nullptr;
}

// The guard clears the in-use flag on every exit, a throw included. The count rises before any
// check, so failed attempts are counted too.
void TfxHttpConnection::DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response) {
    struct StateGuard {
        TfxHttpConnection* c;
        ~StateGuard() { c->FRequestState.store(false); }
    } state_guard{this};
    FRequestState.store(true);
    ++FRequestCount;
    try {
        // After a failure Disconnect left the handle null; a new one is made here.
        if (!FHttp) {
            FHttp = curl_easy_init();
            if (!FHttp)
                throw Exception(QStringLiteral("HTTP (INDY): cannot create a client"));
        }
        CURL* curl = static_cast<CURL*>(FHttp);
        // A reset keeps the handle's live connection and cookie store.
        curl_easy_reset(curl);
        const QString method = params.Method.toUpper();
        if (method != QLatin1String("POST") && method != QLatin1String("GET"))
            throw Exception(QStringLiteral("HTTP (INDY): invalid request method \"%1\"").arg(params.Method));
        // A GET with a body is refused.
        if (method == QLatin1String("GET") && !params.URLData.isEmpty())
            throw Exception(QStringLiteral("not impemented"));

        const QByteArray url = params.URL.toUtf8();
        // Zeroed so that the check after a failure can tell whether libcurl wrote a message.
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t(params.Bounds.MaxAnswerSize);
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Only HTTP/1.1 is used, and a redirect answer is returned as it is, never followed.
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // libcurl's 16 KiB default hands a file piece over in many small calls.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        // Every exchange is bounded: connecting, any stretch without data, a
        // trickle below the minimum rate, and the whole exchange.
        const TfxTransferBounds& bounds = params.Bounds;
        t.idleLimitMs = bounds.ReceiveTimeoutMs;
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(bounds.ConnectTimeoutMs));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(bounds.MinSpeedBytes));
        // libcurl's low-speed time is in whole seconds: 2500 ms gives 2, and anything under 1000
        // ms gives 1.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(qMax(1, bounds.MinSpeedTimeMs / 1000)));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(bounds.RequestTimeoutMs));
        // libcurl also refuses a body by its announced size; that case comes back as
        // CURLE_FILESIZE_EXCEEDED.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.MaxAnswerSize));
        // The end of the session stops a transfer at once instead of after its time-out.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        // Verbose output is needed only so that on_debug receives libcurl's texts.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t);

        // Proxy: none unless configured (the environment's proxy is not used).
        QByteArray proxy, proxyUser, proxyPassword;
        if (!params.ProxyServer.isEmpty()) {
            bool ok = false;
            // "8080" gives 8080, while an empty, non-numeric or non-positive port falls back to
            // 80.
            int port = params.ProxyPort.trimmed().toInt(&ok);
            if (!ok || port <= 0)
                port = 80;
            proxy = QStringLiteral("http://%1:%2").arg(params.ProxyServer).arg(port).toUtf8();
            curl_easy_setopt(curl, CURLOPT_PROXY, proxy.constData());
            if (params.ProxyAutoAuth) {
                // The logged-on user's own credentials (Kerberos or NTLM via GSS-API).
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
                // An empty user and password make libcurl use the current user's credentials for
                // Negotiate and NTLM.
                curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
            } else {
                proxyUser = params.ProxyUserName.toUtf8();
                proxyPassword = params.ProxyPassword.toUtf8();
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.constData());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
            }
        } else {
            // An empty proxy string turns proxies off, including those named in environment
            // variables.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
        }

        SlistGuard headers;
        headers.add(QStringLiteral("Accept: */*"));
        // An empty "Expect:" removes libcurl's Expect: 100-continue, and an empty "Content-Type:"
        // removes the type libcurl would add to a POST.
        headers.add(QStringLiteral("Expect:"));
        headers.add(params.ContentType.isEmpty() ? QStringLiteral("Content-Type:")
                                                 : QStringLiteral("Content-Type: ") + params.ContentType);
        if (params.CustomHeaders) {
            for (const QString& line : *params.CustomHeaders) {
                // Custom headers come as "Name=Value": "method=job_process" becomes "method:
                // job_process"; a line without '=', or one that starts with it, is skipped.
                const qsizetype eq = line.indexOf(QLatin1Char('='));
                if (eq > 0)
                    headers.add(line.left(eq) + QStringLiteral(": ") + line.mid(eq + 1));
            }
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

        // Cookies: the store holds exactly the cookies given for this request.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
        const QString host = QUrl(params.URL).host();
        // Compiled once per thread: building the expression costs more than the request's other set-up.
        thread_local const QRegularExpression separators(QStringLiteral("[;\\s]+"));
        const QStringList items =
            params.Cookies.isEmpty() ? QStringList() : params.Cookies.split(separators, Qt::SkipEmptyParts);
        for (const QString& item : items) {
            const qsizetype eq = item.indexOf(QLatin1Char('='));
            if (eq <= 0)
                continue;
            // A cookie-file line: host, no tail match, path "/", not secure, expiry 0 (a session
            // cookie), name and value. "a=1; b=2" gives two lines.
            const QByteArray line = QStringLiteral("%1\tFALSE\t/\tFALSE\t0\t%2\t%3")
                                        .arg(host, item.left(eq), item.mid(eq + 1))
                                        .toUtf8();
            curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.constData());
        }

        if (method == QLatin1String("POST")) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(params.URLData.size()));
            // libcurl does not copy the post data; params.URLData must stay unchanged until
            // curl_easy_perform returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, params.URLData.constData());
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }

        // Blocks until the transfer ends; every callback runs on this thread.
        const CURLcode rc = curl_easy_perform(curl);
        if (t.sentAgain > 0)
            WriteLog(QStringLiteral("HTTP: the kept-alive connection ended without an answer; the request was "
                                    "sent again on a new connection (%1)")
                         .arg(params.URL));
        if (rc != CURLE_OK) {
            if (t.tooLarge)
                RaiseAnswerTooLarge(bounds.MaxAnswerSize, t.announced);
            if (rc == CURLE_FILESIZE_EXCEEDED)
                RaiseAnswerTooLarge(bounds.MaxAnswerSize);
            long osErrno = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
            // libcurl's own detailed message is preferred over the generic text for the code.
            QString text = errbuf[0] ? QString::fromUtf8(errbuf) : QString::fromUtf8(curl_easy_strerror(rc));
            if (rc == CURLE_ABORTED_BY_CALLBACK && t.idle) {
                text = IdleTimeoutText(bounds);
            } else if (rc == CURLE_OPERATION_TIMEDOUT) {
                // libcurl stops for three reasons under one code: connecting (its
                // own text stays), the whole exchange, or the minimum rate.
                curl_off_t total = 0;
                long sent = 0;
                curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
                curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
                // TOTAL_TIME_T is in microseconds. With RequestTimeoutMs 60000, a stop at 59950 ms
                // gives 59950 + 100 >= 60000, so the whole-exchange text is used. Otherwise, bytes
                // sent mean the minimum rate was missed; none sent means it was connecting.
                if (total / 1000 + 100 >= bounds.RequestTimeoutMs)
                    text = RequestTimeoutText(bounds);
                else if (sent > 0)
                    text = TooSlowText(bounds);
            }
            throw ECurlError(text, static_cast<int>(rc), static_cast<int>(osErrno));
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Only 4xx and 5xx statuses are raised, with the answer body; every other status is
        // returned.
        if (status >= 400)
            throw EHttpProtocolError(t.statusLine, static_cast<int>(status), t.body.Take());

        QStringList cookies;
        curl_slist* list = nullptr;
        // The store now holds the request's cookies plus those the server set; fields 5 and 6 are
        // name and value, joined as "a=1; b=2".
        if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            for (curl_slist* p = list; p; p = p->next) {
                const QStringList f = QString::fromUtf8(p->data).split(QLatin1Char('\t'));
                if (f.size() >= 7)
                    cookies << f[5] + QLatin1Char('=') + f[6];
            }
            curl_slist_free_all(list);
        }
        response =
            std::make_shared<TfxHttpResponse>(static_cast<int>(status), reason_of(t.statusLine), t.headers,
                                              cookies.join(QStringLiteral("; ")), t.body.Take());
    } catch (...) {
        // Any failure drops the handle, so the next request on this client starts on a new
        // connection.
        Disconnect();
        throw;
    }
}

TfxHttpLib::TfxHttpLib() {
    ensure_curl_global();
}

TfxHttpLib::~TfxHttpLib() {
    // Taken so that no request can take a client from the pool while it is being cleared.
    std::lock_guard lock(FLock);
    FConnections.clear();
}

void TfxHttpLib::DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response) {
    TfxHttpConnection* connection = nullptr;
    {
        std::lock_guard lock(FLock);
        // Searches from the newest client; marking it lent while the lock is held keeps two
        // threads from taking the same client.
        for (auto it = FConnections.rbegin(); it != FConnections.rend(); ++it) {
            if (!(*it)->RequestState()) {
                connection = it->get();
                break;
            }
        }
        if (!connection) {
            FConnections.push_back(std::make_unique<TfxHttpConnection>());
            connection = FConnections.back().get();
        }
        connection->SetRequestState(true);
    }
    // Runs outside the lock, so clients perform requests in parallel.
    connection->DoRequest(params, response);
}

// True only for kHttpErrorNoConnection raised as ECurlError: a reset or aborted connection, or a
// refused connect.
bool TfxHttpLib::SameError(const std::exception& e, int errCode) {
    if (errCode != kHttpErrorNoConnection)
        return false;
    const auto* err = dynamic_cast<const ECurlError*>(&e);
    if (!err)
        return false;
    if (err->OsErrno == ECONNRESET || err->OsErrno == ECONNABORTED)
        return true;
    return err->CurlCode == CURLE_COULDNT_CONNECT && err->OsErrno == ECONNREFUSED;
}

// Removes only clients that are not lent out; busy ones stay in the pool.
void TfxHttpLib::CloseIdle() {
    std::lock_guard lock(FLock);
    std::erase_if(FConnections,
                  [](const std::unique_ptr<TfxHttpConnection>& c) { return !c->RequestState(); });
}

int TfxHttpLib::PoolCount() {
    std::lock_guard lock(FLock);
    return static_cast<int>(FConnections.size());
}

// Answers -1 for an index outside the pool.
int TfxHttpLib::RequestCountAt(int index) {
    std::lock_guard lock(FLock);
    if (index < 0 || index >= static_cast<int>(FConnections.size()))
        return -1;
    return FConnections[static_cast<size_t>(index)]->RequestCount();
}

} // namespace HTTPLib_Indy

// Each call makes a new back-end with its own empty pool.
IfxHttpLibPtr CreateIndyHttpLib() {
    return std::make_shared<HTTPLib_Indy::TfxHttpLib>();
}

} // namespace qub
