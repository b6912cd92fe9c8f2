// Korvel.dll: the CORBA client library of the application server's three
// services, as COM-style classes made through DllGetClassObject. Inside,
// omniORB calls the services at their corbaloc locations; every call carries
// the service's session id. The meanings of the settings are those written
// in KorvelIntf.h.
#include "server/transport/corba/KorvelIntf.h"

#include <QubServices.hh>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace qub;
using namespace qub::com;
using namespace qub::korvel;

QUB_TYPELIB("library Korvel\n"
            "coclass ORBProvider {DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9}\n"
            "coclass DataSetProvider {267B87D1-7FB2-4CF3-A652-873882BDF402}\n"
            "coclass TransactEngine {FF070A59-E236-4D80-8F2B-9F07BFFFAAD9}\n"
            "coclass SessionProvider {555CDEF4-EBEE-494B-859B-B98BE1B22021}\n"
            "coclass TestCertificateProvider {6C0F5B57-2D0E-4C57-9A38-3E1B4D0A7E21}\n");

namespace {

const CLSID CLASS_TestCertificateProvider = MakeGuid("6C0F5B57-2D0E-4C57-9A38-3E1B4D0A7E21");

std::atomic<long> g_objects{0};

// ---- texts ----

std::string to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string from_utf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (extra > 0 && i + extra >= s.size()) {
            out += u'\uFFFD';
            break;
        }
        ++i;
        for (int k = 0; k < extra; ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string bytes_text(const QubCorba::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.get_buffer()), b.length());
}

QubCorba::Bytes to_bytes(const void* data, size_t size) {
    QubCorba::Bytes b{CORBA::ULong(size)};
    b.length(CORBA::ULong(size));
    if (size)
        std::memcpy(b.get_buffer(), data, size);
    return b;
}

QubCorba::Bytes to_bytes(const std::string& s) {
    return to_bytes(s.data(), s.size());
}

// An answer larger than the limit the program set (IORBLimits).
struct AnswerTooLarge : std::runtime_error {
    AnswerTooLarge() : std::runtime_error("Ответ сервера больше допустимого размера") {}
};

// The bytes of an answer, refused when there are more than max.
std::string checked_text(const QubCorba::Bytes& b, std::int64_t max) {
    if (std::int64_t(b.length()) > max)
        throw AnswerTooLarge();
    return bytes_text(b);
}

// The plain text of an answer that may carry the "gzipv2" compression
// marker; unpacking stops as soon as the text would pass max bytes.
std::string unpack(const QubCorba::Bytes& answer, std::int64_t max) {
    std::string data = checked_text(answer, max);
    if (data.compare(0, 6, "gzipv2") != 0)
        return data;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("zlib");
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(data.data() + 6);
    z.avail_in = uInt(data.size() - 6);
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof buf - z.avail_out;
        if (std::int64_t(out.size() + produced) > max) {
            inflateEnd(&z);
            throw AnswerTooLarge();
        }
        out.append(buf, produced);
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("Поврежденные сжатые данные ответа сервера");
    return out;
}

// ---- errors: the last failure of this thread, described through IErrorInfo ----

thread_local std::u16string t_lastError;

HRESULT fail(HRESULT hr, const std::string& utf8) {
    t_lastError = from_utf8(utf8);
    return hr;
}

class ErrorInfo final : public IErrorInfo {
public:
    explicit ErrorInfo(std::u16string text) : text_(std::move(text)) { ++g_objects; }
    ~ErrorInfo() { --g_objects; }
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IErrorInfo) {
            AddRef();
            *object = static_cast<IErrorInfo*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT GetDescription(OLESTR* text) override {
        if (!text)
            return E_POINTER;
        *text = OleStrAlloc(text_);
        return *text ? S_OK : E_OUTOFMEMORY;
    }

private:
    RefCount refs_;
    std::u16string text_;
};

bool error_info(const IID& iid, void** object) {
    if (iid != IID_IErrorInfo)
        return false;
    *object = static_cast<IErrorInfo*>(new ErrorInfo(t_lastError));
    return true;
}

// ---- the server's certificate ----

std::mutex g_verifyLock;
std::string g_verifyError; // why the last server certificate was refused

int verify_server(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        std::lock_guard lock(g_verifyLock);
        g_verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
    return ok;
}

// The reason of the last refused server certificate, forgotten once taken.
std::string take_verify_error() {
    std::lock_guard lock(g_verifyLock);
    return std::exchange(g_verifyError, std::string());
}

// ---- the process's one ORB ----

struct TlsSettings {
    bool use = false;
    std::string certificate, key, password, authority;
    bool operator==(const TlsSettings&) const = default;
};

// The ORB's message limit is never below this, so that large tasks still go out.
constexpr std::int64_t kSmallestMessageLimit = std::int64_t(16) << 20;
// Room for the reply's own header around the answer's bytes.
constexpr std::int64_t kMessageOverhead = 64 * 1024;

struct OrbState {
    std::mutex mutex;
    CORBA::ORB_var orb;
    bool started = false;
    TlsSettings tls; // settings for the start
    TlsSettings started_tls;
    int call_timeout_ms = 120000;
    std::int64_t max_answer = std::int64_t(64) << 20;
    std::int64_t started_max_message = 0; // the ORB's message limit, once it runs
};

OrbState& orb_state() {
    static OrbState* s = new OrbState; // lives as long as the ORB's threads
    return *s;
}

// A private folder for the key material the ORB reads at its start.
std::string private_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("Не удалось создать временную папку для ключей TLS");
    return pattern;
}

void write_private(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Не удалось записать файл ключей TLS");
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("Не удалось записать файл ключей TLS");
        }
        done += size_t(n);
    }
    ::close(fd);
}

// The ORB, started on first use with the TLS settings given until then.
CORBA::ORB_ptr orb() {
    OrbState& s = orb_state();
    std::lock_guard lock(s.mutex);
    if (s.started)
        return s.orb.in();
    std::string folder;
    std::vector<std::string> files;
    if (s.tls.use) {
        if (s.tls.authority.empty())
            throw std::runtime_error("Для соединения TLS не заданы сертификаты удостоверяющих центров");
        folder = private_folder();
        const std::string ca = folder + "/ca.pem";
        const std::string key = folder + "/key.pem";
        write_private(ca, s.tls.authority);
        // The ORB reads the client's certificate and its key from one file.
        write_private(key, s.tls.key + "\n" + s.tls.certificate + "\n");
        files = {ca, key};
        sslContext::certificate_authority_file = strdup(ca.c_str());
        sslContext::key_file = strdup(key.c_str());
        sslContext::key_file_password = strdup(s.tls.password.c_str());
        // The server's certificate must chain to the given authorities.
        sslContext::verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        sslContext::verify_callback = verify_server;
    }
    const std::string timeout = std::to_string(s.call_timeout_ms);
    // A reply larger than the answer limit is refused from its header, before
    // any of it is read. The limit bounds the tasks sent as well, so it is
    // never below what the largest task of a big installation needs.
    const std::int64_t max_message = std::max(s.max_answer, kSmallestMessageLimit) + kMessageOverhead;
    const std::string max_message_text = std::to_string(std::min<std::int64_t>(max_message, 0x7FFFFFFF));
    const char* options[][2] = {{"clientCallTimeOutPeriod", timeout.c_str()},
                                {"clientConnectTimeOutPeriod", "10000"},
                                {"giopMaxMsgSize", max_message_text.c_str()},
                                {"traceLevel", "0"},
                                {nullptr, nullptr}};
    int argc = 0;
    try {
        s.orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    } catch (...) {
        for (const auto& f : files)
            ::unlink(f.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
        throw;
    }
    for (const auto& f : files)
        ::unlink(f.c_str());
    if (!folder.empty())
        ::rmdir(folder.c_str());
    s.started = true;
    s.started_tls = s.tls;
    s.started_max_message = max_message;
    return s.orb.in();
}

// The largest answer a call accepts.
std::int64_t answer_limit() {
    OrbState& s = orb_state();
    std::lock_guard lock(s.mutex);
    return s.max_answer;
}

bool tls_in_use() {
    OrbState& s = orb_state();
    std::lock_guard lock(s.mutex);
    return s.started ? s.started_tls.use : s.tls.use;
}

// Changes a TLS setting; once the ORB runs, only the settings it runs with are accepted.
HRESULT change_tls(const std::function<void(TlsSettings&)>& change) {
    OrbState& s = orb_state();
    std::lock_guard lock(s.mutex);
    TlsSettings next = s.tls;
    change(next);
    if (s.started) {
        TlsSettings running = s.started_tls;
        change(running);
        if (!(running == s.started_tls))
            return fail(E_UNEXPECTED, "Настройки TLS нельзя изменить после первого обращения к серверу");
    }
    s.tls = next;
    return S_OK;
}

std::string system_exception_text(const CORBA::SystemException& e) {
    std::string name = e._name();
    return "Ошибка CORBA при обращении к серверу приложений: " + name + " (minor " +
           std::to_string(e.minor()) + ")";
}

// ---- objects ----

template <class... Bases> class Object : public Bases... {
public:
    Object() { ++g_objects; }
    virtual ~Object() { --g_objects; }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (n == 0)
            delete this;
        return n;
    }

private:
    RefCount refs_;
};

class ORBProvider final : public Object<IORBProvider, IORBSSLSettings, IORBLimits> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IORBProvider)
            *object = static_cast<IORBProvider*>(this);
        else if (iid == IID_IORBSSLSettings)
            *object = static_cast<IORBSSLSettings*>(this);
        else if (iid == IID_IORBLimits)
            *object = static_cast<IORBLimits*>(this);
        else if (error_info(iid, object))
            return S_OK;
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT GetInitialized(VARIANT_BOOL* value) override {
        if (!value)
            return E_POINTER;
        *value = initialized_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Initialize(std::int32_t flags) override {
        if ((flags & 1) == 0)
            return fail(E_INVALIDARG, "ORB поддерживает только вызовы из нескольких потоков (флаг 1)");
        initialized_ = true;
        return S_OK;
    }
    HRESULT Shutdown() override { return S_OK; } // the ORB serves the whole process
    HRESULT GetVersion(OLESTR* text) override {
        if (!text)
            return E_POINTER;
        *text = OleStrAlloc(u"Korvel 1.0 (omniORB)");
        return S_OK;
    }
    HRESULT GetCallTimeout(std::int32_t* ms) override {
        if (!ms)
            return E_POINTER;
        std::lock_guard lock(orb_state().mutex);
        *ms = orb_state().call_timeout_ms;
        return S_OK;
    }
    HRESULT SetCallTimeout(std::int32_t ms) override {
        if (ms <= 0)
            return fail(E_INVALIDARG, "Время ожидания ответа должно быть положительным");
        std::lock_guard lock(orb_state().mutex);
        orb_state().call_timeout_ms = ms;
        if (orb_state().started)
            omniORB::setClientCallTimeout(CORBA::ULong(ms));
        return S_OK;
    }

    HRESULT GetMaxAnswerSize(std::int64_t* bytes) override {
        if (!bytes)
            return E_POINTER;
        std::lock_guard lock(orb_state().mutex);
        *bytes = orb_state().max_answer;
        return S_OK;
    }
    HRESULT SetMaxAnswerSize(std::int64_t bytes) override {
        if (bytes <= 0)
            return fail(E_INVALIDARG, "Предел размера ответа должен быть положительным");
        std::lock_guard lock(orb_state().mutex);
        orb_state().max_answer = bytes;
        return S_OK;
    }

    HRESULT GetUseSSL(VARIANT_BOOL* value) override {
        if (!value)
            return E_POINTER;
        *value = tls_in_use() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetUseSSL(VARIANT_BOOL value) override {
        return change_tls([&](TlsSettings& t) { t.use = value != 0; });
    }
    HRESULT SetCertificate(const char16_t* pem) override {
        const std::string v = to_utf8(OleStrView(pem));
        return change_tls([&](TlsSettings& t) { t.certificate = v; });
    }
    HRESULT SetPrivateKey(const char16_t* pem) override {
        const std::string v = to_utf8(OleStrView(pem));
        return change_tls([&](TlsSettings& t) { t.key = v; });
    }
    HRESULT SetPrivateKeyPassword(const char16_t* password) override {
        const std::string v = to_utf8(OleStrView(password));
        return change_tls([&](TlsSettings& t) { t.password = v; });
    }
    HRESULT SetCertificateAuthority(const char16_t* pem) override {
        const std::string v = to_utf8(OleStrView(pem));
        return change_tls([&](TlsSettings& t) { t.authority = v; });
    }

private:
    bool initialized_ = false;
};

// What a service object keeps: its addresses, the one in use, its settings.
template <class Stub> class Binding {
public:
    using Ptr = typename Stub::_ptr_type;
    using Var = typename Stub::_var_type;

    HRESULT set_location(std::u16string_view text) {
        std::vector<std::string> addresses;
        const std::string all = to_utf8(text);
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(';', start);
            if (end == std::string::npos)
                end = all.size();
            if (end > start)
                addresses.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        std::lock_guard lock(mutex_);
        location_ = std::u16string(text);
        addresses_ = std::move(addresses);
        refs_.assign(addresses_.size(), Var());
        current_ = 0;
        return S_OK;
    }

    // Runs call on the object at the current address, failing over to the
    // next ones when a server cannot be reached and the call never left.
    template <class F> HRESULT invoke(F call) {
        std::vector<std::string> addresses;
        size_t first = 0;
        bool failover = false;
        int retries = 0;
        CORBA::Long session = 0;
        {
            std::lock_guard lock(mutex_);
            addresses = addresses_;
            first = current_;
            failover = failover_;
            retries = retries_;
            session = session_;
        }
        if (addresses.empty())
            return fail(E_UNEXPECTED, "Не задано расположение службы сервера приложений");
        std::string reason;
        try {
            const size_t tries = failover ? addresses.size() : 1;
            for (size_t k = 0; k < tries; ++k) {
                const size_t index = (first + k) % addresses.size();
                for (int attempt = 0; attempt <= retries; ++attempt) {
                    try {
                        Var object = resolve(index, addresses[index]);
                        call(object.in(), session);
                        if (index != first) {
                            std::lock_guard lock(mutex_);
                            current_ = index;
                        }
                        return S_OK;
                    } catch (const CORBA::TRANSIENT& e) {
                        if (e.completed() != CORBA::COMPLETED_NO)
                            throw;
                        reason = addresses[index] + ": " + e._name();
                    } catch (const CORBA::COMM_FAILURE& e) {
                        if (e.completed() != CORBA::COMPLETED_NO)
                            throw;
                        reason = addresses[index] + ": " + e._name();
                    }
                }
            }
        } catch (const QubCorba::ServerError& e) {
            return fail(E_FAIL, bytes_text(e.message));
        } catch (const AnswerTooLarge& e) {
            return fail(KORVEL_E_ANSWER_TOO_LARGE, e.what());
        } catch (const CORBA::MARSHAL& e) {
            // The ORB refused a message above its limit: the reply, as no task
            // this program sends comes near it.
            if (e.minor() == omni::MARSHAL_MessageSizeExceedLimitOnClient ||
                e.minor() == omni::MARSHAL_MessageSizeExceedLimit)
                return fail(KORVEL_E_ANSWER_TOO_LARGE, "Ответ сервера больше допустимого размера");
            return fail(E_FAIL, system_exception_text(e));
        } catch (const CORBA::SystemException& e) {
            return fail(E_FAIL, system_exception_text(e));
        } catch (const std::exception& e) {
            return fail(E_FAIL, e.what());
        } catch (...) {
            return fail(E_FAIL, "Неизвестная ошибка CORBA");
        }
        const std::string refused = take_verify_error();
        if (!refused.empty())
            return fail(E_ABORT,
                        "Нет соединения с сервером приложений.\r\rСертификат сервера не прошёл проверку: " +
                            refused + " (" + reason + ")");
        return fail(E_ABORT, "Нет соединения с сервером приложений.\r\rСервер недоступен (" + reason + ")");
    }

    std::u16string location() {
        std::lock_guard lock(mutex_);
        return location_;
    }
    std::string current_address() {
        std::lock_guard lock(mutex_);
        return addresses_.empty() ? std::string() : addresses_[current_];
    }
    std::int32_t session() {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void set_session(std::int32_t id) {
        std::lock_guard lock(mutex_);
        session_ = id;
    }
    bool failover() {
        std::lock_guard lock(mutex_);
        return failover_;
    }
    void set_failover(bool on) {
        std::lock_guard lock(mutex_);
        failover_ = on;
    }
    std::int32_t retries() {
        std::lock_guard lock(mutex_);
        return retries_;
    }
    void set_retries(std::int32_t n) {
        std::lock_guard lock(mutex_);
        retries_ = n;
    }

private:
    Var resolve(size_t index, const std::string& address) {
        {
            std::lock_guard lock(mutex_);
            if (index < refs_.size() && !CORBA::is_nil(refs_[index]))
                return Stub::_duplicate(refs_[index]);
        }
        std::string text = address;
        // With TLS on, the same objects are reached through the ORB's TLS transport.
        if (tls_in_use() && text.compare(0, 14, "corbaloc:iiop:") == 0)
            text = "corbaloc:ssliop:" + text.substr(14);
        CORBA::Object_var object = orb()->string_to_object(text.c_str());
        Var typed = Stub::_unchecked_narrow(object);
        std::lock_guard lock(mutex_);
        if (index < refs_.size())
            refs_[index] = Stub::_duplicate(typed);
        return typed;
    }

    std::mutex mutex_;
    std::u16string location_;
    std::vector<std::string> addresses_;
    std::vector<Var> refs_;
    size_t current_ = 0;
    std::int32_t session_ = 0;
    bool failover_ = false;
    std::int32_t retries_ = 0;
};

// IDispatch and IService of a service class over its binding.
template <class Intf, class Stub> class Service : public Object<Intf> {
public:
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, std::uint32_t, std::uint32_t, std::int32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(std::int32_t, const IID&, std::uint32_t, std::uint16_t, void*, void*, void*,
                   std::uint32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT GetLocation(OLESTR* location) override {
        if (!location)
            return E_POINTER;
        *location = OleStrAlloc(binding_.location());
        return S_OK;
    }
    HRESULT SetLocation(const char16_t* location) override {
        return binding_.set_location(OleStrView(location));
    }
    HRESULT GetSessionID(std::int32_t* id) override {
        if (!id)
            return E_POINTER;
        *id = binding_.session();
        return S_OK;
    }
    HRESULT SetSessionID(std::int32_t id) override {
        binding_.set_session(id);
        return S_OK;
    }
    HRESULT GetFailover(VARIANT_BOOL* value) override {
        if (!value)
            return E_POINTER;
        *value = binding_.failover() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetFailover(VARIANT_BOOL value) override {
        binding_.set_failover(value != 0);
        return S_OK;
    }
    HRESULT GetRetryCount(std::int32_t* count) override {
        if (!count)
            return E_POINTER;
        *count = binding_.retries();
        return S_OK;
    }
    HRESULT SetRetryCount(std::int32_t count) override {
        if (count < 0 || count > 10)
            return fail(E_INVALIDARG, "Число повторов вызова должно быть от 0 до 10");
        binding_.set_retries(count);
        return S_OK;
    }

protected:
    // The common part of QueryInterface; own is the class's own interface id.
    bool query(const IID& iid, const IID& own, void** object) {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IService || iid == own) {
            *object = static_cast<Intf*>(this);
            this->AddRef();
            return true;
        }
        return error_info(iid, object);
    }
    HRESULT address(OLESTR* text) {
        if (!text)
            return E_POINTER;
        *text = OleStrAlloc(from_utf8(binding_.current_address()));
        return S_OK;
    }
    Binding<Stub> binding_;
};

class SessionProvider final : public Service<ISessionProvider, QubCorba::SessionProvider> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (query(iid, IID_ISessionProvider, object))
            return S_OK;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Ping() override {
        return binding_.invoke(
            [](QubCorba::SessionProvider_ptr s, CORBA::Long session) { s->ping(session); });
    }
    HRESULT GetCurrentAddress(OLESTR* text) override { return address(text); }
};

class DataSetProvider final : public Service<IDataSetProvider, QubCorba::DataSetProvider> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (query(iid, IID_IDataSetProvider, object))
            return S_OK;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Ping() override { return fail(E_NOTIMPL, "Метод не поддерживается"); }
    HRESULT GetMetadata(const char16_t* providerName, VARIANT* metadata) override {
        if (!metadata)
            return E_POINTER;
        *metadata = VARIANT{};
        const std::string name = to_utf8(OleStrView(providerName));
        std::string text;
        const HRESULT hr = binding_.invoke([&](QubCorba::DataSetProvider_ptr p, CORBA::Long session) {
            QubCorba::Bytes_var answer = p->get_metadata(session, to_bytes(name));
            text = unpack(answer.in(), answer_limit());
        });
        if (FAILED(hr))
            return hr;
        metadata->vt = VT_BSTR;
        metadata->bstrVal = OleStrAlloc(from_utf8(text));
        return S_OK;
    }
    HRESULT GetCurrentAddress(OLESTR* text) override { return address(text); }
};

// Hands the program an answer in a buffer of the task allocator, copied
// straight from the ORB's sequence.
HRESULT give_bytes(const QubCorba::Bytes_var& answer, std::int32_t* outLength, std::uint8_t** output) {
    const QubCorba::Bytes& data = answer.in();
    auto* p = static_cast<std::uint8_t*>(CoTaskMemAlloc(data.length() ? data.length() : 1));
    if (!p)
        return E_OUTOFMEMORY;
    if (data.length())
        std::memcpy(p, data.get_buffer(), data.length());
    *output = p;
    *outLength = std::int32_t(data.length());
    return S_OK;
}

class TransactEngine final : public Service<ITransactEngine, QubCorba::TransactEngine>,
                             public ITransactEngineEx {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_ITransactEngineEx) {
            *object = static_cast<ITransactEngineEx*>(this);
            AddRef();
            return S_OK;
        }
        if (query(iid, IID_ITransactEngine, object))
            return S_OK;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return Service::AddRef(); }
    ULONG Release() override { return Service::Release(); }

    HRESULT ProcessTask(const char16_t* task, OLESTR* answer) override {
        if (!answer)
            return E_POINTER;
        *answer = nullptr;
        const std::string body = to_utf8(OleStrView(task));
        std::string text;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            QubCorba::Bytes_var out = e->process_task(session, to_bytes(body));
            text = unpack(out.in(), answer_limit());
        });
        if (SUCCEEDED(hr))
            *answer = OleStrAlloc(from_utf8(text));
        return hr;
    }
    HRESULT StartJob(const char16_t* task, std::int32_t* jobId) override {
        if (!jobId)
            return E_POINTER;
        const std::string body = to_utf8(OleStrView(task));
        return binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            *jobId = e->start_job(session, to_bytes(body));
        });
    }
    HRESULT FetchJobText(std::int32_t jobId, OLESTR* answer) override {
        if (!answer)
            return E_POINTER;
        *answer = nullptr;
        std::string text;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            QubCorba::Bytes_var out = e->fetch_job(session, jobId);
            text = unpack(out.in(), answer_limit());
        });
        if (SUCCEEDED(hr))
            *answer = OleStrAlloc(from_utf8(text));
        return hr;
    }
    HRESULT GetJobStatus(std::int32_t jobId, VARIANT* status) override {
        if (!status)
            return E_POINTER;
        *status = VARIANT{};
        QubCorba::JobStatus s{};
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            QubCorba::JobStatus_var answer = e->job_status(session, jobId);
            s = answer.in();
        });
        if (FAILED(hr))
            return hr;
        SAFEARRAY* a = SafeArrayCreateVector(6);
        if (!a)
            return E_OUTOFMEMORY;
        auto number = [](VARIANT& v, CORBA::Long n) {
            v.vt = VT_I4;
            v.lVal = n;
        };
        auto text = [](VARIANT& v, const QubCorba::Bytes& b) {
            v.vt = VT_BSTR;
            v.bstrVal = OleStrAlloc(from_utf8(bytes_text(b)));
        };
        number(a->data[0], s.global_work_amount);
        number(a->data[1], s.global_completion_status);
        text(a->data[2], s.global_task_name);
        number(a->data[3], s.local_work_amount);
        number(a->data[4], s.local_completion_status);
        text(a->data[5], s.local_task_name);
        status->vt = VT_ARRAY | VT_VARIANT;
        status->parray = a;
        return S_OK;
    }
    HRESULT CancelJob(std::int32_t jobId, VARIANT_BOOL* cancelled) override {
        if (!cancelled)
            return E_POINTER;
        return binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            *cancelled = e->cancel_job(session, jobId) ? VARIANT_TRUE : VARIANT_FALSE;
        });
    }

    HRESULT ProcessJob(std::int32_t inLength, const std::uint8_t* input, std::int32_t* outLength,
                       std::uint8_t** output) override {
        if (!outLength || !output || inLength < 0 || (inLength > 0 && !input))
            return E_POINTER;
        *output = nullptr;
        *outLength = 0;
        QubCorba::Bytes_var answer;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            answer = e->process_task(session, to_bytes(input, size_t(inLength)));
            if (std::int64_t(answer->length()) > answer_limit())
                throw AnswerTooLarge();
        });
        return FAILED(hr) ? hr : give_bytes(answer, outLength, output);
    }
    HRESULT FetchJob(std::int32_t jobId, std::int32_t* outLength, std::uint8_t** output) override {
        if (!outLength || !output)
            return E_POINTER;
        *output = nullptr;
        *outLength = 0;
        QubCorba::Bytes_var answer;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            answer = e->fetch_job(session, jobId);
            if (std::int64_t(answer->length()) > answer_limit())
                throw AnswerTooLarge();
        });
        return FAILED(hr) ? hr : give_bytes(answer, outLength, output);
    }
};

// Certificates for tests: PEM files of the folder named by KORVEL_TEST_CERT_DIR,
// <user>.crt, <user>.key and <user>.pass (else client.*), and ca.crt.
class TestCertificateProvider final : public Object<ISSLCertificateProvider> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISSLCertificateProvider) {
            *object = static_cast<ISSLCertificateProvider*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    OLESTR GetCertificate(const char16_t* user) override { return read(user, ".crt"); }
    OLESTR GetPrivateKey(const char16_t* user) override { return read(user, ".key"); }
    OLESTR GetPrivateKeyPassword(const char16_t* user) override { return read(user, ".pass"); }
    OLESTR GetCertificateAuthority() override { return OleStrAlloc(from_utf8(file("ca.crt"))); }

private:
    static std::string file(const std::string& name) {
        const char* dir = std::getenv("KORVEL_TEST_CERT_DIR");
        if (!dir || !*dir || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
            return {};
        std::string out;
        if (FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20))
                out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    static OLESTR read(const char16_t* user, const char* suffix) {
        std::string text = file(to_utf8(OleStrView(user)) + suffix);
        if (text.empty())
            text = file(std::string("client") + suffix);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r') &&
               std::string(suffix) == ".pass")
            text.pop_back();
        return OleStrAlloc(from_utf8(text));
    }
};

template <class T> class Factory final : public Object<IClassFactory> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        if (error_info(iid, object))
            return S_OK;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return fail(CLASS_E_NOAGGREGATION, "Объект не поддерживает агрегацию");
        T* created = new (std::nothrow) T();
        if (!created)
            return E_OUTOFMEMORY;
        const HRESULT hr = created->QueryInterface(iid, object);
        created->Release();
        return hr;
    }
    HRESULT LockServer(VARIANT_BOOL) override { return S_OK; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    if (clsid == CLASS_ORBProvider)
        factory = new Factory<ORBProvider>();
    else if (clsid == CLASS_SessionProvider)
        factory = new Factory<SessionProvider>();
    else if (clsid == CLASS_DataSetProvider)
        factory = new Factory<DataSetProvider>();
    else if (clsid == CLASS_TransactEngine)
        factory = new Factory<TransactEngine>();
    else if (clsid == CLASS_TestCertificateProvider)
        factory = new Factory<TestCertificateProvider>();
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

// The ORB's threads and the omniORB library cannot leave the process once the
// ORB has started; before that the library may go when no object is alive.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    std::lock_guard lock(orb_state().mutex);
    return g_objects.load() == 0 && !orb_state().started ? S_OK : S_FALSE;
}
