/*
 * Builds form bodies from named parameters and drives HTTP exchanges through an exchangeable
 * back-end. TfxHttpParams keeps an ordered list of names compared without regard to case, and
 * GetURLBytes joins its pairs using URLEncode and DateTimeToParamStr. For each call, the request
 * object copies its proxy settings, bounds, content type and the calling thread's header list into
 * a TfxHttpRequestParams and hands it to IfxHttpLib::DoRequest, repeating on 301/302.
 * TransferRateRule judges the minimum rate from the byte counts it is fed, and the ...Text
 * functions word each bound's failure. StreamToText, StreamToFile and GetSystemProxy turn a body
 * into text or a file and find the user's proxy.
 */
#include "server/transport/http/HTTPClient.h"

#include "common/Exceptions.h"
#include "common/Variants.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/WinPath.h"

#include <QBuffer>
#include <QFile>
#include <QIODevice>
#include <QStringDecoder>
#include <QUrl>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace qub {

// ---------------------------------------------------------------- parameters

void TfxHttpParams::Clear() {
    // FCount, not the list size, marks the end, so both are cleared together; this keeps
    // SetParam's growth step (a resize at each multiple of 8) in line with the storage.
    FParams.clear();
    FCount = 0;
}

// A linear search over the first FCount entries, so a repeated name keeps its first position and
// spelling: SetParam("A",1), SetParam("b",2), SetParam("a",3) leaves A=3 then b=2.
void TfxHttpParams::SetParam(const QString& name, const QVariant& value) {
    for (int i = 0; i < FCount; ++i) {
        if (FParams[i].Name.compare(name, Qt::CaseInsensitive) == 0) {
            FParams[i].Value = value;
            return;
        }
    }
    // Storage grows only when FCount reaches 0, 8, 16 and so on. The slots from FCount to the
    // list's end are default entries that GetURLBytes never reaches, because it stops at FCount.
    if (FCount % 8 == 0)
        FParams.resize(FCount + 8);
    FParams[FCount] = TfxHttpParam{name, value};
    ++FCount;
}

// Each name goes through SetParam, so a name of other already present here (in any case)
// overwrites the value in place instead of appearing twice.
void TfxHttpParams::Append(const TfxHttpParams& other) {
    for (int i = 0; i < other.FCount; ++i)
        SetParam(other.FParams[i].Name, other.FParams[i].Value);
}

namespace {

// Only these three variant types take the date-time path of GetURLBytes; a date held as text is
// encoded like any other string.
bool is_date_time(const QVariant& v) {
    const int type = v.typeId();
    return type == QMetaType::QDateTime || type == QMetaType::QDate || type == QMetaType::QTime;
}

// QDate and QTime have their own converters; any other type reaching here is a QDateTime, since
// is_date_time admits no more.
TDateTime variant_date_time(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::QDate:
        return DateTimeFromQDate(v.toDate());
    case QMetaType::QTime:
        return DateTimeFromQTime(v.toTime());
    default:
        return DateTimeFromQDateTime(v.toDateTime());
    }
}

// The ranges are space to '/', ':' to '?', '[' to '`' and '{' to '~': every printable ASCII byte
// that is not a letter or digit, so '-', '.', '_' and '~' are encoded too. Control bytes and bytes
// of 0x80 and above pass through.
bool is_encoded(unsigned char c) {
    return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x3F) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

} // namespace

QString TfxHttpParams::GetURLStr() const {
    return QString::fromUtf8(GetURLBytes());
}

QByteArray TfxHttpParams::GetURLBytes() const {
    // The first 1 KiB is reserved up front; larger forms grow the array as usual.
    QByteArray out;
    out.reserve(1024);
    for (int i = 0; i < FCount; ++i) {
        const TfxHttpParam& p = FParams[i];
        // A parameter with an empty name contributes nothing, not even its '&'.
        if (p.Name.isEmpty())
            continue;
        // The separator goes before every pair but the first, judged by whether anything has been
        // written yet.
        if (!out.isEmpty())
            out += '&';
        out += p.Name.toUtf8();
        // IsNull decides the bare-name form: a=1 followed by a Null b gives "a=1&b".
        if (IsNull(p.Value))
            continue;
        out += '=';
        // Date-time text is appended without URLEncode, so its ':' characters go out unencoded.
        if (is_date_time(p.Value))
            out += DateTimeToParamStr(variant_date_time(p.Value)).toUtf8();
        else if (p.Value.typeId() == QMetaType::QByteArray)
            URLEncode(*static_cast<const QByteArray*>(p.Value.constData()), out);
        else
            URLEncode(VarToStr(p.Value).toUtf8(), out);
    }
    return out;
}

// Example: "a&b" counts one encoded byte, so out grows by 3 + 2 = 5 and receives "a%26b", with the
// '&' (0x26) written as '%', kHex[2], kHex[6].
void URLEncode(QByteArrayView utf8, QByteArray& out) {
    // A task of a large installation runs to megabytes: counted first, so the
    // form holds no more than its own size, then written in place.
    static const char kHex[] = "0123456789ABCDEF";
    qsizetype encoded = 0;
    for (const char ch : utf8)
        encoded += is_encoded(static_cast<unsigned char>(ch)) ? 2 : 0;
    // Writing starts after whatever out already holds, so several values can be appended into one
    // buffer.
    const qsizetype start = out.size();
    out.reserve(start + utf8.size() + encoded);
    out.resize(start + utf8.size() + encoded);
    char* dst = out.data() + start;
    char* const first = dst;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        // Only ASCII punctuation is encoded: the bytes of other characters stay as they are.
        if (is_encoded(c)) {
            *dst++ = '%';
            *dst++ = kHex[c >> 4];
            *dst++ = kHex[c & 15];
        } else {
            *dst++ = char(c);
        }
    }
    // The counting pass uses the same is_encoded test as the writing pass, so the counted size
    // matches what was written and this cut keeps the length as sized.
    out.truncate(start + (dst - first));
}

QString URLEncode(const QString& text) {
    QByteArray out;
    URLEncode(text.toUtf8(), out);
    return QString::fromUtf8(out);
}

// The integer part carries the day and the fraction the time of day, and each is written only when
// positive. A whole number gives the date alone, while zero or a negative value gives an empty
// text.
QString DateTimeToParamStr(TDateTime value) {
    const double whole = std::trunc(value);
    const double frac = value - whole;
    QString date, time;
    if (whole > 0) {
        int y, m, d;
        DecodeDate(value, y, m, d);
        date = QStringLiteral("%1-%2-%3")
                   .arg(y, 4, 10, QLatin1Char('0'))
                   .arg(m, 2, 10, QLatin1Char('0'))
                   .arg(d, 2, 10, QLatin1Char('0'));
    }
    if (frac > 0) {
        int h, n, s, z;
        DecodeTime(value, h, n, s, z);
        time = QStringLiteral("%1:%2:%3.%4")
                   .arg(h, 2, 10, QLatin1Char('0'))
                   .arg(n, 2, 10, QLatin1Char('0'))
                   .arg(s, 2, 10, QLatin1Char('0'))
                   .arg(z, 3, 10, QLatin1Char('0'));
    }
    if (!date.isEmpty() && !time.isEmpty())
        return date + QLatin1Char('T') + time;
    return date + time;
}

namespace {

// Whole seconds print without a fraction, others with one decimal: 120000 gives "120", 1500 gives
// "1.5".
QString seconds(int ms) {
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', 1);
}

// Appended to each failure text so that it names the file section where the setting lives.
const QString kHttpSection = QStringLiteral(" раздела [HTTP] файла Qub2Clnt.ini.");

} // namespace

// Example: ReceiveTimeoutMs 120000 puts "120" into the text.
QString IdleTimeoutText(const TfxTransferBounds& b) {
    return QStringLiteral("Сервер ничего не передаёт дольше %1 с. Предел задаёт параметр ReceiveTimeout")
               .arg(seconds(b.ReceiveTimeoutMs)) +
           kHttpSection;
}

QString TooSlowText(const TfxTransferBounds& b) {
    return QStringLiteral("Сервер передаёт данные медленнее %1 байт/с дольше %2 с. Пределы задают параметры "
                          "MinSpeed и MinSpeedTime")
               .arg(b.MinSpeedBytes)
               .arg(seconds(b.MinSpeedTimeMs)) +
           kHttpSection;
}

QString RequestTimeoutText(const TfxTransferBounds& b) {
    return QStringLiteral("Обмен с сервером не закончился за %1 с. Предел задаёт параметр RequestTimeout")
               .arg(seconds(b.RequestTimeoutMs)) +
           kHttpSection;
}

// Both limits are copied as they are; a zero or negative value in either turns the rule off in
// TooSlow.
TransferRateRule::TransferRateRule(const TfxTransferBounds& bounds)
    : FMinSpeed(bounds.MinSpeedBytes), FWindowMs(bounds.MinSpeedTimeMs) {}

// Samples are taken at most once a second and six are kept, so once the exchange has run that long
// the oldest lies about five seconds back. Example with 128 bytes/s and a 180 s window: samples
// from 0 s (0 bytes) to 5 s (500 bytes) give 500*1000/5000 = 100 bytes/s. The slow stretch then
// starts at 5 s, and TooSlow answers true from 185 s unless a good reading comes first.
bool TransferRateRule::TooSlow(qint64 moved, qint64 nowMs) {
    if (FMinSpeed <= 0 || FWindowMs <= 0)
        return false;
    // A call less than a second after the last sample adds none, but the rate is still computed
    // from the oldest kept sample to the current time and count.
    if (FSamples.isEmpty() || nowMs - FSamples.last().atMs >= 1000) {
        FSamples.append(Sample{nowMs, moved});
        if (FSamples.size() > 6)
            FSamples.removeFirst();
    }
    const Sample& oldest = FSamples.first();
    const qint64 spanMs = nowMs - oldest.atMs;
    // The rate since the start until a second has passed, then over the last five.
    const qint64 rate = spanMs > 0 ? (moved - oldest.moved) * 1000 / spanMs : (moved > 0 ? FMinSpeed : 0);
    // Any reading at or above the minimum resets the stretch, so the whole window must pass
    // without a single good reading.
    if (rate >= FMinSpeed) {
        FBelowSinceMs = -1;
        return false;
    }
    if (FBelowSinceMs < 0)
        FBelowSinceMs = nowMs;
    return nowMs - FBelowSinceMs >= FWindowMs;
}

// Assigning a default-constructed value resets every field, including Bounds to the default limits
// and CustomHeaders to null, before the two given ones are set.
void TfxHttpRequestParams::Init(const QString& method, const QString& url) {
    *this = TfxHttpRequestParams{};
    Method = method;
    URL = url;
}

// The first line whose text before its first colon matches wins. A line with no colon, or one
// starting with a colon, is skipped, so "Location: /next" gives "/next".
QString HeaderValue(const QStringList& headers, const QString& name) {
    for (const QString& line : headers) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// ---------------------------------------------------------------- request object

namespace {

// The form type names UTF-8 because GetURLBytes and Post send UTF-8 bytes.
const QString kFormContentType = QStringLiteral("application/x-www-form-urlencoded;charset=utf-8");
const QString kDataContentType = QStringLiteral("application/octet-stream");
// Counts the first request too, so at most four redirects are followed.
constexpr int kMaxExchanges = 5;

// Settings are plain fields with no lock, so they are to be made before threads share the object;
// only the per-thread header map is guarded.
class TfxHttpRequest : public IfxHttpRequest {
public:
    explicit TfxHttpRequest(IfxHttpLibPtr lib) : FLib(std::move(lib)) {}

    QString GetProxyServer() const override { return FProxyServer; }
    void SetProxyServer(const QString& v) override { FProxyServer = v; }
    QString GetProxyPort() const override { return FProxyPort; }
    void SetProxyPort(const QString& v) override { FProxyPort = v; }
    bool GetProxyAutoAuth() const override { return FProxyAutoAuth; }
    void SetProxyAutoAuth(bool v) override { FProxyAutoAuth = v; }
    QString GetProxyUserName() const override { return FProxyUserName; }
    void SetProxyUserName(const QString& v) override { FProxyUserName = v; }
    QString GetProxyPassword() const override { return FProxyPassword; }
    void SetProxyPassword(const QString& v) override { FProxyPassword = v; }
    void SetBounds(const TfxTransferBounds& bounds) override { FBounds = bounds; }
    TfxTransferBounds GetBounds() const override { return FBounds; }
    QString GetContentType() const override { return FContentType; }
    void SetContentType(const QString& v) override { FContentType = v; }
    QStringList& CustomHeaders() override { return ThreadHeaders(); }

    // The response is reset first so that a failure thrown by the back-end leaves no earlier
    // response behind.
    bool Get(const QString& url, const QString& cookies, IfxHttpResponsePtr& response) override {
        response.reset();
        TfxHttpRequestParams p;
        p.Init(QStringLiteral("GET"), url);
        p.Cookies = cookies;
        return Execute(p, response);
    }

    // text is cleared first, so it stays empty on a false answer or when Get throws.
    bool GetText(const QString& url, const QString& cookies, QString& text) override {
        text.clear();
        IfxHttpResponsePtr response;
        if (!Get(url, cookies, response))
            return false;
        // Get answered true, so the final status was 200 and Execute has set response.
        text = StreamToText(*response->Document());
        return true;
    }

    bool GetText(const QString& url, QString& text) override { return GetText(url, QString(), text); }

    // When the status is not 200, nothing is written and no file is created.
    bool GetFile(const QString& url, const QString& fileName) override {
        IfxHttpResponsePtr response;
        if (!Get(url, QString(), response))
            return false;
        StreamToFile(*response->Document(), fileName);
        return true;
    }

    bool PostData(const QString& url, const QByteArray& data, IfxHttpResponsePtr& response,
                  const QString& cookies) override {
        response.reset();
        TfxHttpRequestParams p;
        p.Init(QStringLiteral("POST"), url);
        p.URLData = data;
        // Execute replaces this content type when SetContentType gave a non-empty one.
        p.ContentType = kDataContentType;
        p.Cookies = cookies;
        return Execute(p, response);
    }

    bool Post(const QString& url, const QString& params, IfxHttpResponsePtr& response,
              const QString& cookies) override {
        // The text is sent as its UTF-8 bytes with no further encoding, so params must already be
        // form text.
        return PostUtf8(url, params.toUtf8(), response, cookies);
    }

    bool PostUtf8(const QString& url, const QByteArray& params, IfxHttpResponsePtr& response,
                  const QString& cookies) override {
        response.reset();
        TfxHttpRequestParams p;
        p.Init(QStringLiteral("POST"), url);
        p.URLData = params;
        p.ContentType = kFormContentType;
        p.Cookies = cookies;
        return Execute(p, response);
    }

    // The caller's cookies are cleared and not sent; the parameter only carries back the
    // response's cookies.
    bool PostText(const QString& url, const QString& params, QString& cookies, QString& text) override {
        cookies.clear();
        text.clear();
        IfxHttpResponsePtr response;
        if (!Post(url, params, response, QString()))
            return false;
        text = StreamToText(*response->Document());
        cookies = response->Cookies();
        return true;
    }

    bool PostText(const QString& url, const QString& params, QString& text) override {
        QString cookies;
        return PostText(url, params, cookies, text);
    }

    bool SameError(const std::exception& e, int errCode) override { return FLib->SameError(e, errCode); }
    void CloseIdleConnections() override { FLib->CloseIdle(); }

    // On a false answer the current proxy fields stay as they were.
    bool UseSystemProxy() override {
        QString host, port;
        if (!GetSystemProxy(host, port))
            return false;
        FProxyServer = host;
        FProxyPort = port;
        return true;
    }

private:
    // Sends the request, following 301/302 answers to their Location, at most
    // five exchanges in all; answers whether the final status is 200.
    bool Execute(const TfxHttpRequestParams& caller, IfxHttpResponsePtr& response) {
        // The caller's values are copied and this object's settings laid over them. Proxy and
        // bounds thus always come from the object, and the content type only when one was set.
        TfxHttpRequestParams p = caller;
        p.ProxyServer = FProxyServer;
        p.ProxyPort = FProxyPort;
        p.ProxyAutoAuth = FProxyAutoAuth;
        p.ProxyUserName = FProxyUserName;
        p.ProxyPassword = FProxyPassword;
        p.Bounds = FBounds;
        if (!FContentType.isEmpty())
            p.ContentType = FContentType;
        // Points at the calling thread's list; the pointer stays valid after the call because map
        // entries are never erased.
        p.CustomHeaders = &ThreadHeaders();
        // Example: answers 302, 302, 200 make three exchanges and give true. Five 301s in a row
        // end the loop on the fifth with false, and that last response is kept.
        for (int exchange = 1;; ++exchange) {
            response.reset();
            FLib->DoRequest(p, response);
            // An exception from DoRequest leaves the loop and reaches the caller of Get or Post as
            // it is.
            const int status = response->StatusCode();
            if ((status != 301 && status != 302) || exchange >= kMaxExchanges)
                return status == 200;
            // The next exchange goes to the Location value as found, with method, body and cookies
            // unchanged.
            p.URL = HeaderValue(response->Headers(), QStringLiteral("Location"));
        }
    }

    IfxHttpLibPtr FLib;
    QString FProxyServer;
    QString FProxyPort;
    bool FProxyAutoAuth = false;
    QString FProxyUserName;
    QString FProxyPassword;
    // Set before the request is shared between threads; read-only afterwards.
    TfxTransferBounds FBounds;
    QString FContentType;
    // The calling thread's header list. Entries live as long as the object
    // (std::map keeps references stable), one per thread that ever used it.
    QStringList& ThreadHeaders() {
        // The lock covers only the lookup or insertion of this thread's entry; the list itself is
        // then used without it, relying on each thread touching only its own entry.
        std::lock_guard lock(FHeadersLock);
        return FCustomHeaders[std::this_thread::get_id()];
    }

    std::mutex FHeadersLock;
    std::map<std::thread::id, QStringList> FCustomHeaders;
};

} // namespace

IfxHttpRequestPtr CreateHttpRequest(IfxHttpLibPtr lib) {
    return std::make_shared<TfxHttpRequest>(std::move(lib));
}

// ---------------------------------------------------------------- helpers

QString StreamToText(QIODevice& stream) {
    // Reading restarts at the beginning whatever the position, and leaves the stream at its end.
    stream.seek(0);
    const QByteArray bytes = stream.readAll();
    // Each branch drops the mark's bytes before decoding: three for UTF-8, two for either UTF-16
    // order.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder dec(QStringDecoder::Utf16LE);
        return dec(bytes.mid(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder dec(QStringDecoder::Utf16BE);
        return dec(bytes.mid(2));
    }
    return from_ansi(bytes);
}

void StreamToFile(QIODevice& stream, const QString& fileName) {
    // The file is opened through resolve_path, while the error texts show the name as given.
    QFile file(resolve_path(fileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EFOpenError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, file.errorString()));
    stream.seek(0);
    // An in-memory body is written in one call from its bytes; any other device is copied in 64
    // KiB pieces.
    if (auto* buffer = qobject_cast<QBuffer*>(&stream)) {
        if (file.write(buffer->data()) != buffer->data().size())
            throw EFOpenError(
                QStringLiteral("Cannot write file \"%1\". %2").arg(fileName, file.errorString()));
        return;
    }
    while (!stream.atEnd()) {
        const QByteArray chunk = stream.read(65536);
        // An empty read ends the copy even while atEnd still answers false, so a stalled device
        // cannot keep this loop spinning.
        if (chunk.isEmpty())
            break;
        if (file.write(chunk) != chunk.size())
            throw EFOpenError(
                QStringLiteral("Cannot write file \"%1\". %2").arg(fileName, file.errorString()));
    }
}

bool GetSystemProxy(QString& host, QString& port) {
    host.clear();
    port.clear();
    bool absent = true;
    try {
        auto key = RegistryKey::open(
            RegHive::CurrentUser,
            QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"), false, true);
        if (key) {
            if (auto value = key->read_value(QStringLiteral("ProxyServer"))) {
                absent = false;
                // Split at the first colon: "proxy:8080" gives host "proxy" and port "8080", and a
                // value without a colon gives the host with an empty port.
                const qsizetype colon = value->text.indexOf(QLatin1Char(':'));
                host = (colon < 0 ? value->text : value->text.left(colon)).trimmed();
                port = colon < 0 ? QString() : value->text.mid(colon + 1).trimmed();
            }
        }
    } catch (...) {
        // Any exception while reading the registry ends the search with false, without trying the
        // environment.
        host.clear();
        port.clear();
        return false;
    }
    if (absent) {
        // Without the Internet settings value, the user's proxy environment.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
            // The first non-empty variable in this order is used and the search stops there, even
            // when its URL yields no host.
            QString text = qEnvironmentVariable(name).trimmed();
            if (text.isEmpty())
                continue;
            if (!text.contains(QStringLiteral("://")))
                text.prepend(QStringLiteral("http://"));
            const QUrl url(text);
            host = url.host();
            // QUrl::port answers -1 when no port is given, which leaves port empty.
            port = url.port() > 0 ? QString::number(url.port()) : QString();
            break;
        }
    }
    return !host.isEmpty();
}

} // namespace qub
