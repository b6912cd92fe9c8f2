/*
 * Implements the HTTP server connection. Settings come from the HTTP section of a given ini file,
 * or from the client's own values when none is given, and choose the back-end, transfer bounds and
 * proxy of one request object shared by all calls. Each server call is a POST to FURL: either a
 * form whose first fields are method and sessionid, or a raw body with those two sent as this
 * thread's custom header lines. send turns a false result or an unreachable server into exceptions
 * and reads the body up to FMaxAnswerSize. RegisterHttpServerConnection makes the type available
 * under the name "HTTP".
 */
#include "server/transport/http/HTTPIntf.h"

#include "common/NXMLUtils.h"
#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "server/transport/http/CompressionUtils.h"
#include "server/transport/http/HTTPLib_Indy.h"
#include "server/transport/http/HTTPLib_WinHttp.h"
#include "settings/ClientIniParams.h"

#include <functional>
#include <mutex>

namespace qub {

namespace {

// A null ini reads the client's own settings through GetClientIniValue; otherwise only the HTTP
// section of that file is read.
QString ini_value(const IniFile* ini, const QString& key) {
    return ini ? ini->read_string(QStringLiteral("HTTP"), key) : GetClientIniValue(key);
}

// An Exception's own message is preferred; other exceptions give what() read as UTF-8.
QString message_of(const std::exception& e) {
    if (const auto* ex = dynamic_cast<const Exception*>(&e))
        return ex->Message();
    return QString::fromUtf8(e.what());
}

const QString kNoConnection = QStringLiteral("Нет соединения с сервером приложений.");

// Sends through op; a false result fails with the status text; an
// unreachable server becomes ENError E_ABORT; the body comes back framed off.
QByteArray send(IfxHttpRequest& http, qint64 maxAnswerSize,
                const std::function<bool(IfxHttpResponsePtr&)>& op) {
    IfxHttpResponsePtr response;
    try {
        // A false result throws an Exception with the status text, or an empty text when no
        // response was set, and that Exception then goes through the check below.
        if (!op(response))
            throw Exception(response ? response->StatusText() : QString());
    } catch (const std::exception& e) {
        // Only the back-end's no-connection failure (901) is rewrapped, with its own message after
        // two carriage returns. Everything else, including the Exception thrown above, is rethrown
        // as is.
        if (http.SameError(e, kHttpErrorNoConnection))
            throw ENError(kNoConnection + QStringLiteral("\r\r") + message_of(e), E_ABORT);
        throw;
    }
    // Reached only when op answered true, so response is set.
    return ReadStreamBytes(*response->Document(), maxAnswerSize);
}

// The id travels as an integer variant and is written into the form by VarToStr.
TfxHttpParams job_fields(int jobId) {
    TfxHttpParams p;
    p.SetParam(QStringLiteral("job_id"), jobId);
    return p;
}

} // namespace

TfxHTTPConnection::TfxHTTPConnection(const IniFile* ini) {
    // An empty value selects INDY. The value is compared upper-cased, and anything other than
    // WINHTTP also falls back to INDY, which FLibName then records.
    QString lib = ini_value(ini, QStringLiteral("HttpLib"));
    lib = lib.isEmpty() ? QStringLiteral("INDY") : lib.toUpper();
    if (lib == QLatin1String("WINHTTP")) {
        FLibName = lib;
        FHTTP = CreateHttpRequest(CreateWinHttpLib());
    } else {
        FLibName = QStringLiteral("INDY");
        FHTTP = CreateHttpRequest(CreateIndyHttpLib());
    }
    FURL = ini_value(ini, QStringLiteral("URL"));
    // A positive whole number, at most limit; absent or anything else keeps the default.
    const auto number = [&](const char* key, int limit, int defaultValue) {
        bool ok = false;
        const int value = ini_value(ini, QString::fromLatin1(key)).trimmed().toInt(&ok);
        // Example: ReceiveTimeout=300 gives 300 s, that is 300000 ms. "0", "-5" or "abc" keep the
        // 120 s default, and 100000 is cut to one day, 86400000 ms, which still fits an int.
        return ok && value > 0 ? qMin(value, limit) : defaultValue;
    };
    constexpr int kDay = 24 * 3600;
    TfxTransferBounds bounds;
    bounds.ConnectTimeoutMs = number("ConnectTimeout", kDay, kDefaultConnectTimeoutMs / 1000) * 1000;
    bounds.ReceiveTimeoutMs = number("ReceiveTimeout", kDay, kDefaultReceiveTimeoutMs / 1000) * 1000;
    // MinSpeed is in bytes a second, so it is not multiplied; it is capped at 2^30.
    bounds.MinSpeedBytes = number("MinSpeed", 1 << 30, kDefaultMinSpeedBytes);
    bounds.MinSpeedTimeMs = number("MinSpeedTime", kDay, kDefaultMinSpeedTimeMs / 1000) * 1000;
    bounds.RequestTimeoutMs = number("RequestTimeout", kDay, kDefaultRequestTimeoutMs / 1000) * 1000;
    // The answer limit is kept on the connection as well as in the bounds, because send takes it
    // as its own argument.
    FMaxAnswerSize = MaxAnswerSize(ini, kDefaultMaxAnswerSize);
    bounds.MaxAnswerSize = FMaxAnswerSize;
    // Bounds are set here, before any call uses the request object.
    FHTTP->SetBounds(bounds);
    ApplyProxySettings(
        ini_value(ini, QStringLiteral("ProxyEnable")), ini_value(ini, QStringLiteral("ProxyServer")),
        ini_value(ini, QStringLiteral("ProxyPort")), ini_value(ini, QStringLiteral("ProxyAuthentication")),
        ini_value(ini, QStringLiteral("ProxyUser")), ini_value(ini, QStringLiteral("ProxyPassword")));
}

void TfxHTTPConnection::ApplyProxySettings(const QString& enable, const QString& server, const QString& port,
                                           const QString& authentication, const QString& user,
                                           const QString& password) {
    const QString on = enable.toUpper();
    // A proxy is used when ProxyEnable is TRUE in any case, or when it is empty and ProxyServer is
    // given; FALSE or any other value leaves no proxy.
    if (!(on == QLatin1String("TRUE") || (on.isEmpty() && !server.isEmpty())))
        return;
    if (!server.isEmpty()) {
        FHTTP->SetProxyServer(server);
        FHTTP->SetProxyPort(port);
    } else {
        // With the proxy enabled but no server named, the system proxy is taken. When none is
        // found the request keeps no proxy, and the authentication settings below still apply.
        FHTTP->UseSystemProxy();
    }
    const QString auth = authentication.toUpper();
    // Empty or AUTO authenticates as the logged-on user, and TRUE or MANUAL uses ProxyUser and
    // ProxyPassword. Any other value, such as FALSE, changes neither.
    if (auth.isEmpty() || auth == QLatin1String("AUTO")) {
        FHTTP->SetProxyAutoAuth(true);
    } else if (auth == QLatin1String("TRUE") || auth == QLatin1String("MANUAL")) {
        FHTTP->SetProxyAutoAuth(false);
        FHTTP->SetProxyUserName(user);
        FHTTP->SetProxyPassword(password);
    }
}

QString TfxHTTPConnection::GetConnectionMode() {
    return QStringLiteral("HTTP");
}

// Nothing happens on connect: each later call sends the URL and session id itself.
void TfxHTTPConnection::Connect(const QString&, bool) {}

void TfxHTTPConnection::Disconnect() {
    // Calls made after this send zero as sessionid.
    FSessionID.store(0);
    // The session is over: its connections are not left open at the server.
    FHTTP->CloseIdleConnections();
}

void TfxHTTPConnection::SetSessionID(qint64 sessionId) {
    FSessionID.store(sessionId);
}

void TfxHTTPConnection::PrepareLogout() {}

QByteArray TfxHTTPConnection::PostForm(const QString& serverMethod, const TfxHttpParams& fields) {
    TfxHttpParams params;
    params.SetParam(QStringLiteral("method"), serverMethod);
    // method and sessionid are set first so they lead the form; a field of the same name in fields
    // (in any case) replaces their value in place.
    params.SetParam(QStringLiteral("sessionid"), FSessionID.load());
    params.Append(fields);
    // The form carries everything in its body, so this thread's header list is emptied and no
    // header lines go with it.
    FHTTP->CustomHeaders().clear();
    // The body is built once and captured by reference for the POST to FURL, which carries no
    // cookies.
    const QByteArray body = params.GetURLBytes();
    return send(*FHTTP, FMaxAnswerSize,
                [&](IfxHttpResponsePtr& r) { return FHTTP->PostUtf8(FURL, body, r, QString()); });
}

QString TfxHTTPConnection::PostFormText(const QString& serverMethod, const TfxHttpParams& fields) {
    return QString::fromUtf8(PostForm(serverMethod, fields));
}

QByteArray TfxHTTPConnection::PostRaw(const QString& serverMethod, const QByteArray& bytes) {
    // The headers live in this thread's list only, so a request running at the
    // same time on another thread neither sees nor clears them.
    QStringList& headers = FHTTP->CustomHeaders();
    // Header lines take the name=value form, e.g. method=job_process and sessionid=42.
    headers.clear();
    headers << QStringLiteral("method=") + serverMethod
            << QStringLiteral("sessionid=") + QString::number(FSessionID.load());
    QByteArray answer;
    try {
        answer = send(*FHTTP, FMaxAnswerSize,
                      [&](IfxHttpResponsePtr& r) { return FHTTP->PostData(FURL, bytes, r, QString()); });
    } catch (...) {
        // The list is emptied on failure and on success alike, so the thread's next request starts
        // with no leftover lines.
        headers.clear();
        throw;
    }
    headers.clear();
    return answer;
}

QString TfxHTTPConnection::ProcessJob(const QString& task, bool compress) {
    return QString::fromUtf8(ProcessJobBytes(task, compress));
}

QByteArray TfxHTTPConnection::ProcessJobBytes(const QString& task, bool compress) {
    return PostTask(task.toUtf8(), compress);
}

QString TfxHTTPConnection::ProcessJobUtf8(const QByteArray& task, bool compress) {
    return QString::fromUtf8(PostTask(task, compress));
}

QByteArray TfxHTTPConnection::PostTask(const QByteArray& task, bool compress) {
    // Both paths use the server method job_process: compressed tasks go as a raw octet-stream body
    // with method and session in headers, and plain ones as the form field task.
    if (compress) {
        QByteArray bytes = task;
        // CompressIfLarge works on a local copy, so the caller's task is left untouched.
        CompressIfLarge(bytes);
        return PostRaw(QStringLiteral("job_process"), bytes);
    }
    TfxHttpParams fields;
    // The QByteArray value is URL-encoded as bytes, without a round trip through QString.
    fields.SetParam(QStringLiteral("task"), task);
    return PostForm(QStringLiteral("job_process"), fields);
}

int TfxHTTPConnection::StartJob(const QString& task) {
    TfxHttpParams fields;
    fields.SetParam(QStringLiteral("task"), task);
    const QString answer = PostFormText(QStringLiteral("job_start"), fields);
    // XMLPr::ExtractIntVal is given the answer with job_id=" and the closing quote as its markers.
    return XMLPr::ExtractIntVal(answer, QStringLiteral("job_id=\""), QStringLiteral("\""));
}

bool TfxHTTPConnection::CancelJob(int jobId) {
    const QString answer = PostFormText(QStringLiteral("job_cancel"), job_fields(jobId));
    // A value above zero counts as cancelled; anything else, zero included, gives false.
    return XMLPr::ExtractIntVal(answer, QStringLiteral("ok=\""), QStringLiteral("\"")) > 0;
}

QVariant TfxHTTPConnection::GetJobStatus(int jobId) {
    return QVariant(QString::fromUtf8(PostForm(QStringLiteral("job_get_status"), job_fields(jobId))));
}

QString TfxHTTPConnection::FetchJob(int jobId) {
    return QString::fromUtf8(PostForm(QStringLiteral("job_fetch"), job_fields(jobId)));
}

QVariant TfxHTTPConnection::GetMetadata(const QString& providerName) {
    TfxHttpParams fields;
    fields.SetParam(QStringLiteral("provider_name"), providerName);
    return QVariant(QString::fromUtf8(PostForm(QStringLiteral("get_metadata"), fields)));
}

void RegisterHttpServerConnection() {
    // call_once registers the factory only once, however many times and from however many threads
    // this is called; each connection the factory makes reads its own ini.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterServerConnection(QStringLiteral("HTTP"), [](const IniFile* ini) -> INServerConnectionPtr {
            return std::make_shared<TfxHTTPConnection>(ini);
        });
    });
}

} // namespace qub
