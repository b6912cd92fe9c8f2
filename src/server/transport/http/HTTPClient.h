#pragma once
// A small HTTP client of the system's own: a request object that keeps proxy
// settings, a content type and custom headers, performs GET and POST through
// an exchangeable back-end (IfxHttpLib), follows 301/302 redirects itself (at
// most five exchanges) and hands back a response object. Also the form
// parameter list from which form bodies are built.
#include "common/DateTime.h"
#include "server/transport/http/CompressionUtils.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <exception>
#include <memory>

class QIODevice;

namespace qub {

// One form parameter: a name and a variant value (string, integer, date-time, Null ...).
struct TfxHttpParam {
    QString Name;
    QVariant Value;
};

// An ordered list of form parameters with unique names (compared without
// regard to case); value semantics.
class TfxHttpParams {
public:
    // Removes every parameter.
    void Clear();
    // Replaces the value of the parameter of that name (keeping its position) or appends it.
    void SetParam(const QString& name, const QVariant& value);
    // SetParam for each parameter of other, in its order.
    void Append(const TfxHttpParams& other);
    // The form text: name=URLEncode(value) joined by "&"; a Null value gives
    // the name alone; date-times are written by DateTimeToParamStr, unencoded.
    // A QByteArray value is taken as UTF-8 text.
    QString GetURLStr() const;
    // GetURLStr as the UTF-8 bytes a request carries, made without a text copy.
    QByteArray GetURLBytes() const;
    // Number of parameters.
    int Count() const { return FCount; }
    // The parameter at index i (0 <= i < Count()).
    const TfxHttpParam& Param(int i) const { return FParams[i]; }

private:
    QList<TfxHttpParam> FParams; // storage, grown by 8 entries at a time
    int FCount = 0;
};

// Percent-encodes the blank and every ASCII punctuation character of a UTF-8
// text as %XX (upper-case hexadecimal); letters, digits, control characters
// and non-ASCII characters stay as they are. Appends to out.
void URLEncode(QByteArrayView utf8, QByteArray& out);
// URLEncode of a text.
QString URLEncode(const QString& text);
// "YYYY-MM-DD" for a positive date part, "HH:MM:SS.ZZZ" for a positive time
// part, both joined by "T"; empty when neither is present.
QString DateTimeToParamStr(TDateTime value);

// How long connecting may take, and how long an open connection may deliver
// nothing, before an exchange fails: generous enough for a slow office link,
// short enough that no run waits without end.
inline constexpr int kDefaultConnectTimeoutMs = 30 * 1000;
inline constexpr int kDefaultReceiveTimeoutMs = 120 * 1000;
// A peer that keeps a connection alive with a trickle: slower than 128 bytes a
// second (both directions together) for three minutes fails the exchange. The
// window is longer than the receive time-out, so a server that thinks before it
// answers is judged by that time-out alone; the slowest modem line moves
// thirty times the rate.
inline constexpr int kDefaultMinSpeedBytes = 128;
inline constexpr int kDefaultMinSpeedTimeMs = 180 * 1000;
// No exchange lasts longer than an hour, connecting included: far above what
// the largest honest answer needs on a slow line, and still an end.
inline constexpr int kDefaultRequestTimeoutMs = 3600 * 1000;

// The bounds of one exchange: every wait ends and every answer has a size limit.
struct TfxTransferBounds {
    int ConnectTimeoutMs = kDefaultConnectTimeoutMs; // connecting to the server or proxy
    int ReceiveTimeoutMs = kDefaultReceiveTimeoutMs; // the longest stretch without any data moving
    int MinSpeedBytes = kDefaultMinSpeedBytes;       // bytes a second, sent and received together, ...
    int MinSpeedTimeMs = kDefaultMinSpeedTimeMs;     // ... below which the exchange may stay this long
    int RequestTimeoutMs = kDefaultRequestTimeoutMs; // the whole exchange, from its start to its end
    qint64 MaxAnswerSize = kDefaultMaxAnswerSize;    // the largest body accepted, in bytes
};

// The failure texts of the waits, naming the setting that gives each.
QString IdleTimeoutText(const TfxTransferBounds& bounds);
QString TooSlowText(const TfxTransferBounds& bounds);
QString RequestTimeoutText(const TfxTransferBounds& bounds);

// The minimum-rate rule of an exchange, as libcurl applies its low-speed
// limit: the rate is taken over the last five seconds, and the exchange fails
// once it has stayed below the minimum for the whole window.
class TransferRateRule {
public:
    explicit TransferRateRule(const TfxTransferBounds& bounds);
    // moved: bytes sent and received so far; nowMs: time since the exchange
    // began. Answers true when the exchange has been too slow for the window.
    bool TooSlow(qint64 moved, qint64 nowMs);

private:
    struct Sample {
        qint64 atMs;
        qint64 moved;
    };
    qint64 FMinSpeed;
    qint64 FWindowMs;
    QList<Sample> FSamples; // one a second, the last six
    qint64 FBelowSinceMs = -1;
};

// The description of one exchange, handed to the back-end.
struct TfxHttpRequestParams {
    QString Method;                             // "GET" or "POST"
    QString URL;                                // full request URL
    QByteArray URLData;                         // request body
    QString ContentType;                        // Content-Type header; empty: none
    QString Cookies;                            // "name=value; ..." to send; empty: none
    const QStringList* CustomHeaders = nullptr; // lines "name=value"; not owned
    QString ProxyServer;                        // proxy host; empty: no proxy
    QString ProxyPort;                          // proxy port as text
    bool ProxyAutoAuth = false;                 // authenticate at the proxy by the logged-on user
    QString ProxyUserName;
    QString ProxyPassword;
    TfxTransferBounds Bounds; // waits and the answer's size

    // Clears every field and sets the method and URL.
    void Init(const QString& method, const QString& url);
};

// The answer of one exchange.
class IfxHttpResponse {
public:
    virtual ~IfxHttpResponse() = default;
    // The complete body, positioned at its start; owned by the response.
    virtual QIODevice* Document() = 0;
    // The response headers, one "name:value" line each.
    virtual QStringList Headers() = 0;
    // The response cookies as one "name=value; ..." text.
    virtual QString Cookies() = 0;
    virtual int StatusCode() = 0;
    // The reason phrase of the status line.
    virtual QString StatusText() = 0;
};
using IfxHttpResponsePtr = std::shared_ptr<IfxHttpResponse>;

// The value of a response header (name without regard to case), trimmed; empty when absent.
QString HeaderValue(const QStringList& headers, const QString& name);

// One HTTP back-end; accepts concurrent DoRequest calls.
class IfxHttpLib {
public:
    virtual ~IfxHttpLib() = default;
    // Performs one exchange without following redirects and answers its response.
    virtual void DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response) = 0;
    // True when e is the back-end's failure for the system code errCode
    // (901: the server cannot be reached).
    virtual bool SameError(const std::exception& e, int errCode) = 0;
    // Closes the connections kept open for later exchanges that no exchange
    // uses now (a back-end that keeps none has nothing to do).
    virtual void CloseIdle() {}
};
using IfxHttpLibPtr = std::shared_ptr<IfxHttpLib>;

// The system code for "the server cannot be reached".
inline constexpr int kHttpErrorNoConnection = 901;

// A request object; may be used from several threads at once once its
// settings are made. Operations return true when the final status is 200.
class IfxHttpRequest {
public:
    virtual ~IfxHttpRequest() = default;
    virtual QString GetProxyServer() const = 0;
    virtual void SetProxyServer(const QString& value) = 0;
    virtual QString GetProxyPort() const = 0;
    virtual void SetProxyPort(const QString& value) = 0;
    virtual bool GetProxyAutoAuth() const = 0;
    virtual void SetProxyAutoAuth(bool value) = 0;
    virtual QString GetProxyUserName() const = 0;
    virtual void SetProxyUserName(const QString& value) = 0;
    virtual QString GetProxyPassword() const = 0;
    virtual void SetProxyPassword(const QString& value) = 0;
    // The bounds of every later exchange.
    virtual void SetBounds(const TfxTransferBounds& bounds) = 0;
    virtual TfxTransferBounds GetBounds() const = 0;
    virtual QString GetContentType() const = 0;
    // When not empty, replaces the content type of every request.
    virtual void SetContentType(const QString& value) = 0;
    // The header lines ("name=value") sent with the requests of the calling
    // thread; each thread fills its own list, so headers meant for one request
    // never reach a request running at the same time on another thread.
    virtual QStringList& CustomHeaders() = 0;
    // GET; the response is kept also when the status is not 200.
    virtual bool Get(const QString& url, const QString& cookies, IfxHttpResponsePtr& response) = 0;
    // Get; on success text is the body decoded by StreamToText, else empty.
    virtual bool GetText(const QString& url, const QString& cookies, QString& text) = 0;
    virtual bool GetText(const QString& url, QString& text) = 0;
    // Get; on success the body is written to fileName (created or replaced).
    virtual bool GetFile(const QString& url, const QString& fileName) = 0;
    // POST of data as "application/octet-stream".
    virtual bool PostData(const QString& url, const QByteArray& data, IfxHttpResponsePtr& response,
                          const QString& cookies = QString()) = 0;
    // POST of params as UTF-8, "application/x-www-form-urlencoded;charset=utf-8".
    virtual bool Post(const QString& url, const QString& params, IfxHttpResponsePtr& response,
                      const QString& cookies = QString()) = 0;
    // Post of a form text already in UTF-8.
    virtual bool PostUtf8(const QString& url, const QByteArray& params, IfxHttpResponsePtr& response,
                          const QString& cookies = QString()) = 0;
    // Post without cookies; on success text is the decoded body and cookies the response's cookies.
    virtual bool PostText(const QString& url, const QString& params, QString& cookies, QString& text) = 0;
    virtual bool PostText(const QString& url, const QString& params, QString& text) = 0;
    // Asks the back-end whether e is the failure that errCode stands for.
    virtual bool SameError(const std::exception& e, int errCode) = 0;
    // Closes the back-end's connections that no exchange uses now.
    virtual void CloseIdleConnections() {}
    // GetSystemProxy; when found, sets ProxyServer and ProxyPort; answers whether found.
    virtual bool UseSystemProxy() = 0;
};
using IfxHttpRequestPtr = std::shared_ptr<IfxHttpRequest>;

// A request object over a back-end.
IfxHttpRequestPtr CreateHttpRequest(IfxHttpLibPtr lib);

// The whole stream from its start as text: a byte-order mark selects UTF-8,
// UTF-16 LE or BE (and is skipped); without one the ANSI code page applies.
QString StreamToText(QIODevice& stream);
// Creates (or replaces) the file and copies the whole stream into it.
// Raises EFOpenError naming the file when it cannot be created or written.
void StreamToFile(QIODevice& stream, const QString& fileName);
// The user's proxy: the value "ProxyServer" of the current user's key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings", split at its
// first colon into host and port; when the key or value is missing, the
// http_proxy/https_proxy environment (host and port of its URL). True when a
// host was found; registry failures count as not found.
bool GetSystemProxy(QString& host, QString& port);

} // namespace qub
