#include "server/transport/http/HTTPLib_WinHttp.h"

#include "common/EndOfSession.h"

#include "common/Exceptions.h"

#include <QBuffer>
#include <QEventLoop>
#include <QTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadStorage>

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
        return 12002; // timeout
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

    QNetworkRequest request{QUrl(params.URL)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Qt knows one bound, for any stretch without data; it covers connecting too.
    request.setTransferTimeout(params.ReceiveTimeoutMs);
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
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The end of the session stops the exchange at once instead of after its time-out.
    QTimer endWatch;
    QObject::connect(&endWatch, &QTimer::timeout, reply, [reply] {
        if (EndOfSessionRequested())
            reply->abort();
    });
    endWatch.start(100);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    endWatch.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
        const int code = winhttp_error(reply->error());
        const qint32 hresult = code ? qint32(0x80070000u | static_cast<quint32>(code)) : qint32(0x80004005u);
        const QString message =
            reply->errorString() + QStringLiteral("\rError code: ") + QString::number(hresult);
        delete reply;
        throw EOleSysError(message, hresult);
    }
    QStringList headers;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        headers << QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromLatin1(value);
    response = std::make_shared<TfxHttpResponse>(
        status.toInt(), reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), headers,
        reply->readAll());
    delete reply;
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
