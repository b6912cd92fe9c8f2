#include "server/transport/http/HTTPLib_WinHttp.h"

#include "common/EndOfSession.h"
#include "common/Exceptions.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadStorage>
#include <QTimer>
#include <memory>

namespace qub {

namespace {

// Network managers of one thread, one per proxy setting, so that cached
// connections and proxy credentials never cross from one setting to another.
struct ThreadManagers {
    ~ThreadManagers() { qDeleteAll(byProxy); }
    QHash<QString, QNetworkAccessManager*> byProxy;
};

// The calling thread's manager for a proxy setting: requests stay on their
// calling thread, and a thread's sequential requests share its connections.
QNetworkAccessManager& thread_manager(const TfxHttpRequestParams& p) {
    static QThreadStorage<ThreadManagers*> managers;
    if (!managers.hasLocalData())
        managers.setLocalData(new ThreadManagers);
    const QString key = p.ProxyServer.isEmpty()
                            ? QString()
                            : QStringList{p.ProxyServer, p.ProxyPort, p.ProxyAutoAuth ? "1" : "0",
                                          p.ProxyUserName, p.ProxyPassword}
                                  .join(QChar(0));
    QNetworkAccessManager*& nam = managers.localData()->byProxy[key];
    if (!nam) {
        nam = new QNetworkAccessManager;
        if (p.ProxyServer.isEmpty()) {
            nam->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        } else {
            QNetworkProxy proxy(QNetworkProxy::HttpProxy, p.ProxyServer, p.ProxyPort.trimmed().toUShort());
            if (!p.ProxyAutoAuth) {
                proxy.setUser(p.ProxyUserName);
                proxy.setPassword(p.ProxyPassword);
            }
            nam->setProxy(proxy);
        }
    }
    return *nam;
}

// Why the program stopped an exchange itself.
enum class Stop { None, TooLarge, Idle, TooSlow, Deadline, EndOfSession };

// WinHTTP's "operation timed out".
constexpr int kWinHttpTimeout = 12002;
constexpr qint64 kReadBufferSize = 256 * 1024;

// WinHTTP error numbers for Qt's network errors.
int winhttp_error(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return 12029; // cannot connect
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return 12007; // name not resolved
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return kWinHttpTimeout;
    case QNetworkReply::OperationCanceledError:
        return 12017; // operation cancelled
    case QNetworkReply::SslHandshakeFailedError:
        return 12175; // secure failure
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return 12030; // connection error
    default:
        return 0;
    }
}

class TfxHttpResponse : public IfxHttpResponse {
public:
    TfxHttpResponse(int status, QString text, QStringList headers, QByteArray body)
        : FStatusCode(status), FStatusText(std::move(text)), FHeaders(std::move(headers)) {
        FDocument.setData(body);
        FDocument.open(QIODevice::ReadOnly);
    }
    QIODevice* Document() override {
        FDocument.seek(0);
        return &FDocument;
    }
    QStringList Headers() override { return FHeaders; }
    QString Cookies() override { return HeaderValue(FHeaders, QStringLiteral("Set-Cookie")); }
    int StatusCode() override { return FStatusCode; }
    QString StatusText() override { return FStatusText; }

private:
    int FStatusCode;
    QString FStatusText;
    QStringList FHeaders;
    QBuffer FDocument;
};

} // namespace

namespace HTTPLib_WinHttp {

void TfxHttpLib::DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response) {
    QNetworkAccessManager& nam = thread_manager(params);

    const TfxTransferBounds& bounds = params.Bounds;
    QNetworkRequest request{QUrl(params.URL)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("Accept-Encoding", "identity");
    if (!params.ContentType.isEmpty())
        request.setRawHeader("Content-Type", params.ContentType.toUtf8());
    if (!params.Cookies.isEmpty())
        request.setRawHeader("Cookie", params.Cookies.toUtf8());
    if (params.CustomHeaders) {
        for (const QString& line : *params.CustomHeaders) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                request.setRawHeader(line.left(eq).toUtf8(), line.mid(eq + 1).toUtf8());
        }
    }

    QNetworkReply* reply = nam.sendCustomRequest(request, params.Method.toUtf8(), params.URLData);
    // Qt keeps no more of the body than this before it is taken, so the body
    // is read (and judged against the limit) as it arrives. Qt's network thread
    // only hears of the size once it holds the request, and the request is
    // handed to it from the event loop after this call: a size given now would
    // be dropped there and the whole body read ahead, so it is given again
    // from the loop, after the hand-over.
    reply->setReadBufferSize(kReadBufferSize);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(kReadBufferSize); }, Qt::QueuedConnection);
    Stop stop = Stop::None;
    AnswerBuffer body(bounds.MaxAnswerSize);
    qint64 announced = -1;
    const auto refuse = [&](Stop why) {
        if (stop == Stop::None)
            stop = why;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        // An announced body above the limit is refused before any of it is read.
        bool ok = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && length > bounds.MaxAnswerSize) {
            announced = length;
            refuse(Stop::TooLarge);
        } else if (ok) {
            body.Expect(length);
        }
    });
    // Takes what has arrived; false once the body has passed the limit.
    const auto take = [&] {
        char chunk[65536];
        qint64 n;
        while ((n = reply->read(chunk, sizeof chunk)) > 0) {
            if (!body.Append(chunk, static_cast<qsizetype>(n)))
                return false;
        }
        return true;
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        if (stop == Stop::None && !take())
            refuse(Stop::TooLarge);
    });
    // Bytes moved either way, for the receive time-out and the minimum rate.
    qint64 sent = 0, received = 0;
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&](qint64 n, qint64) { sent = n; });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 n, qint64) { received = n; });

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Every wait of the exchange is watched here, as libcurl watches them for
    // the other back-end; the end of the session stops it at once as well.
    QElapsedTimer clock;
    clock.start();
    TransferRateRule rate(bounds);
    qint64 lastMoved = 0, lastMovedAtMs = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, reply, [&] {
        const qint64 now = clock.elapsed();
        const qint64 moved = sent + received;
        if (moved != lastMoved) {
            lastMoved = moved;
            lastMovedAtMs = now;
        }
        if (EndOfSessionRequested())
            refuse(Stop::EndOfSession);
        else if (now >= bounds.RequestTimeoutMs)
            refuse(Stop::Deadline);
        else if (now - lastMovedAtMs >= bounds.ReceiveTimeoutMs)
            refuse(Stop::Idle);
        else if (rate.TooSlow(moved, now))
            refuse(Stop::TooSlow);
    });
    watch.start(100);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    watch.stop();

    const std::unique_ptr<QNetworkReply> owner(reply);
    if (stop == Stop::TooLarge)
        RaiseAnswerTooLarge(bounds.MaxAnswerSize, announced);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (stop != Stop::None || (reply->error() != QNetworkReply::NoError && !status.isValid())) {
        QString text = reply->errorString();
        int code = winhttp_error(reply->error());
        switch (stop) {
        case Stop::Idle:
            text = IdleTimeoutText(bounds);
            code = kWinHttpTimeout;
            break;
        case Stop::TooSlow:
            text = TooSlowText(bounds);
            code = kWinHttpTimeout;
            break;
        case Stop::Deadline:
            text = RequestTimeoutText(bounds);
            code = kWinHttpTimeout;
            break;
        default:
            break;
        }
        const qint32 hresult = code ? qint32(0x80070000u | static_cast<quint32>(code)) : qint32(0x80004005u);
        throw EOleSysError(text + QStringLiteral("\rError code: ") + QString::number(hresult), hresult);
    }
    // The rest of the body, when the last of it came with the end.
    if (!take())
        RaiseAnswerTooLarge(bounds.MaxAnswerSize);
    QStringList headers;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        headers << QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromLatin1(value);
    response = std::make_shared<TfxHttpResponse>(
        status.toInt(), reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), headers,
        body.Take());
}

bool TfxHttpLib::SameError(const std::exception& e, int errCode) {
    if (errCode != kHttpErrorNoConnection)
        return false;
    const auto* err = dynamic_cast<const EOleSysError*>(&e);
    return err && err->ErrorCode == kWinHttpCannotConnect;
}

} // namespace HTTPLib_WinHttp

IfxHttpLibPtr CreateWinHttpLib() {
    return std::make_shared<HTTPLib_WinHttp::TfxHttpLib>();
}

} // namespace qub
