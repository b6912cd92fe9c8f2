// Korvel.dll: the CORBA client library of the application server's three
// services, as COM-style classes made through DllGetClassObject. Inside,
// omniORB calls the services at their corbaloc locations; every call carries
// the service's session id. The meanings of the settings are those written
// in KorvelIntf.h.
#include "server/transport/corba/KorvelIntf.h"

#include <QubServices.hh>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

using namespace qub;
using namespace qub::com;
using namespace qub::korvel;

// Callers look classes up by the ids listed here; CLASS_TestCertificateProvider below is made from
// the same text as its entry, so the two must change together.
QUB_TYPELIB("library Korvel\n"
            "coclass ORBProvider {DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9}\n"
            "coclass DataSetProvider {267B87D1-7FB2-4CF3-A652-873882BDF402}\n"
            "coclass TransactEngine {FF070A59-E236-4D80-8F2B-9F07BFFFAAD9}\n"
            "coclass SessionProvider {555CDEF4-EBEE-494B-859B-B98BE1B22021}\n"
            "coclass TestCertificateProvider {6C0F5B57-2D0E-4C57-9A38-3E1B4D0A7E21}\n");

namespace {

// DllGetClassObject compares a requested class id with this one to hand out the test certificate
// factory.
const CLSID CLASS_TestCertificateProvider = MakeGuid("6C0F5B57-2D0E-4C57-9A38-3E1B4D0A7E21");

// Counts the live objects of this library: each Object and ErrorInfo constructor raises it and
// each destructor lowers it. DllCanUnloadNow allows unloading only while it is zero and the ORB
// has not started.
std::atomic<long> g_objects{0};

// ---- texts ----

std::string to_utf8(std::u16string_view s) {
    // Encodes UTF-16 as UTF-8. A high surrogate followed by a low one is joined into one code
    // point, while an unpaired surrogate is encoded on its own as a three-byte sequence.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Example: the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which then
        // takes the four-byte branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        // The branch depends on how many bits the code point needs: up to 7 bits take one byte, 11
        // take two, 16 take three, more take four. Example: U+00E9 is below 0x800, so it becomes
        // 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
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
    // Decodes UTF-8 leniently. The lead byte alone decides the length, continuation bytes give
    // their low six bits without being checked, and code points above 0xFFFF are split into a
    // surrogate pair.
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
            // A byte that cannot start a sequence (a lone continuation byte, or 0xF8 and above)
            // becomes one U+FFFD, and decoding goes on at the next byte.
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // This catches a sequence cut off by the end of the text. For a lead byte at index i with
        // extra continuation bytes, the last one would sit at i + extra, so i + extra >= size
        // means it is missing; one U+FFFD then ends the output.
        if (extra > 0 && i + extra >= s.size()) {
            out += u'\uFFFD';
            break;
        }
        ++i;
        for (int k = 0; k < extra; ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        // Example: U+1F600 minus 0x10000 is 0xF600, giving high 0xD800 + 0x3D = 0xD83D and low
        // 0xDC00 + 0x200 = 0xDE00.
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
    // The bytes are taken as they are, with no text decoding, so embedded zero bytes stay in the
    // string.
    return std::string(reinterpret_cast<const char*>(b.get_buffer()), b.length());
}

QubCorba::Bytes to_bytes(const void* data, size_t size) {
    // The sequence is made with room for size elements and then given that length, so memcpy can
    // write straight into its buffer. An empty input gives an empty sequence and skips the copy.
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
    // The check uses the received length, before any copy is made; invoke turns AnswerTooLarge
    // into KORVEL_E_ANSWER_TOO_LARGE. Example: with max at 64 MiB, an answer of 64 MiB plus one
    // byte is refused.
    if (std::int64_t(b.length()) > max)
        throw AnswerTooLarge();
    return bytes_text(b);
}

// The plain text of an answer that may carry the "gzipv2" compression
// marker; unpacking stops as soon as the text would pass max bytes.
std::string unpack(const QubCorba::Bytes& answer, std::int64_t max) {
    std::string data = checked_text(answer, max);
    // Only answers that start with the six marker bytes are unpacked. Anything else, including an
    // answer shorter than six bytes, is returned as it came.
    if (data.compare(0, 6, "gzipv2") != 0)
        return data;
    z_stream z{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer around the data that follows the
    // marker.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("zlib");
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(data.data() + 6);
    z.avail_in = uInt(data.size() - 6);
    int rc = Z_OK;
    // Each round inflates into the 64 KiB buffer. The loop runs while inflate reports progress and
    // ends at the end of the stream, at an error, or when no input is left.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof buf - z.avail_out;
        // The limit is checked before each chunk is appended, so the unpacked text never grows
        // past max. A small packed answer that expands beyond the limit still fails as too large.
        if (std::int64_t(out.size() + produced) > max) {
            inflateEnd(&z);
            throw AnswerTooLarge();
        }
        out.append(buf, produced);
        // Here all input is used up and no more output can come, so the stream was cut short.
        // Leaving the loop lets the check below report damaged data instead of looping forever.
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    // Anything other than a completed stream counts as damaged data, a stream cut short included.
    if (rc != Z_STREAM_END)
        throw std::runtime_error("Поврежденные сжатые данные ответа сервера");
    return out;
}

// ---- errors: the last failure of this thread, described through IErrorInfo ----

thread_local std::u16string t_lastError;

// Every failing return goes through here, so that the text a caller reads
// afterwards is the one of its own call, never of an earlier failure.
HRESULT fail(HRESULT hr, const std::string& utf8) {
    // The text is kept per thread, so a failure in one thread never replaces the description that
    // a caller in another thread is about to read.
    t_lastError = from_utf8(utf8);
    return hr;
}

HRESULT no_pointer() {
    return fail(E_POINTER, "Библиотеке Korvel не передан адрес для результата вызова");
}

HRESULT no_memory() {
    return fail(E_OUTOFMEMORY, "Недостаточно памяти для результата вызова библиотеки Korvel");
}

// Besides setting the error text, the caller's pointer is cleared, as a refused QueryInterface
// must leave it null.
HRESULT no_interface(void** object) {
    *object = nullptr;
    return fail(E_NOINTERFACE, "Объект библиотеки Korvel не поддерживает запрошенный интерфейс");
}

HRESULT not_implemented() {
    return fail(E_NOTIMPL, "Метод не поддерживается");
}

HRESULT give_text(OLESTR* out, std::u16string_view text) {
    *out = OleStrAlloc(text);
    // When OleStrAlloc gives null, the result is out of memory, and the caller's pointer then
    // holds that null.
    return *out ? S_OK : no_memory();
}

// Holds a copy of one thread's last failure text. One is handed out whenever a library object is
// asked for IID_IErrorInfo.
class ErrorInfo final : public IErrorInfo {
public:
    explicit ErrorInfo(std::u16string text) : text_(std::move(text)) { ++g_objects; }
    ~ErrorInfo() { --g_objects; }
    // Never through fail(): asking for the description must not replace it.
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
    // Each call hands out a fresh copy that the caller owns. The text stays in the object, so it
    // can be read more than once.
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

// Any library object asked for IID_IErrorInfo gets a new ErrorInfo with the calling thread's
// failure text at that moment. For any other id this returns false, and the caller goes on to its
// own answer.
bool error_info(const IID& iid, void** object) {
    if (iid != IID_IErrorInfo)
        return false;
    *object = static_cast<IErrorInfo*>(new ErrorInfo(t_lastError));
    return true;
}

// ---- TLS, chosen per connection ----

struct TlsSettings {
    // By default TLS is off and the server's name is checked. The four texts are PEM texts and a
    // key password, as set through IORBSSLSettings.
    bool use = false;
    std::string certificate, key, password, authority;
    bool verify_host = true;
    // material_for uses this to tell whether two connections to one address bring the same
    // settings. Every field counts, the password included.
    bool operator==(const TlsSettings&) const = default;
};

// The settings of one ORB object. Service objects take those of the ORB
// object last made on their thread when their location is set: the program
// makes the ORB, gives it the TLS settings and then binds the services.
struct TlsBox {
    std::mutex mutex;
    TlsSettings settings;
};
// This is a weak reference, so a destroyed ORB object no longer lends its settings; current_tls
// then gives the defaults, with TLS off.
thread_local std::weak_ptr<TlsBox> t_lastOrbTls;

// Returns a copy, so a service keeps the settings it was bound with even when the ORB object's
// settings change later. Changes reach a service only at its next SetLocation.
TlsSettings current_tls() {
    if (auto box = t_lastOrbTls.lock()) {
        std::lock_guard lock(box->mutex);
        return box->settings;
    }
    return {};
}

// Lets the unique_ptr aliases below free each OpenSSL object with its own free function.
template <class T, auto Free> struct OsslFree {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OsslFree<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, BIO_free>>;

// Key material read from the PEM texts, ready to be given to a handshake.
struct TlsMaterial {
    TlsSettings settings;
    std::vector<X509Ptr> certificates; // the client's own first, then its chain
    KeyPtr key;
    StorePtr authorities;
};

// The BIO reads the string's memory directly, so the text must outlive the BIO. Every caller here
// keeps the string alive for as long as the BIO is used.
BioPtr pem_bio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), int(text.size())));
}

// Reads the PEM certificates of the text in order, stopping where no further one can be read. An
// empty or non-PEM text gives an empty list.
std::vector<X509Ptr> read_certificates(const std::string& pem) {
    std::vector<X509Ptr> out;
    BioPtr bio = pem_bio(pem);
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(c);
    ERR_clear_error(); // the end of the text reads as an error
    return out;
}

// This is the password callback for OpenSSL. It copies the password into buf without a terminating
// zero and returns its length. A password of size bytes or more does not fit, so 0 is returned and
// reading the key fails.
int key_password(char* buf, int size, int, void* user) {
    const auto* password = static_cast<const std::string*>(user);
    if (int(password->size()) >= size)
        return 0;
    std::memcpy(buf, password->data(), password->size());
    return int(password->size());
}

// Authorities are required in every case. A client certificate is optional, but when one is given,
// its key must read with the password and match the first certificate. Any failure throws a
// runtime_error that states the reason.
std::shared_ptr<const TlsMaterial> read_material(const TlsSettings& s) {
    auto m = std::make_shared<TlsMaterial>();
    m->settings = s;
    if (s.authority.empty())
        throw std::runtime_error("Для соединения TLS не заданы сертификаты удостоверяющих центров");
    const auto authorities = read_certificates(s.authority);
    if (authorities.empty())
        throw std::runtime_error("Сертификаты удостоверяющих центров для TLS не прочитаны (ожидается PEM)");
    m->authorities.reset(X509_STORE_new());
    // X509_STORE_add_cert takes its own reference, so the certificates in authorities may be freed
    // when the vector goes out of scope.
    for (const auto& c : authorities)
        X509_STORE_add_cert(m->authorities.get(), c.get());
    if (!s.certificate.empty()) {
        m->certificates = read_certificates(s.certificate);
        if (m->certificates.empty())
            throw std::runtime_error("Сертификат клиента для TLS не прочитан (ожидается PEM)");
        BioPtr bio = pem_bio(s.key);
        std::string password = s.password;
        m->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, key_password, &password));
        ERR_clear_error();
        if (!m->key)
            throw std::runtime_error(
                "Закрытый ключ клиента для TLS не прочитан: неверный пароль ключа или не PEM");
        // Only the first certificate is checked against the key. The later ones go out as its
        // chain in on_tls_state.
        if (X509_check_private_key(m->certificates.front().get(), m->key.get()) != 1) {
            ERR_clear_error();
            throw std::runtime_error("Закрытый ключ клиента для TLS не подходит к его сертификату");
        }
    }
    return m;
}

// omniORB gives every TLS connection of the process one SSL_CTX, so a server
// address keeps the key material of the first connection made to it: a
// connection to the same address could otherwise go out with another
// connection's client certificate. Addresses are "host:port" as written.
std::mutex g_endpointsLock;
// Maps an endpoint "host:port" to the key material first read for it. Entries are never removed,
// so an address keeps its material for the life of the process.
std::map<std::string, std::shared_ptr<const TlsMaterial>> g_endpoints;

// Each endpoint of one binding must be unknown or already hold equal settings. Example: a first
// binding to h1:2809 with settings A stores material M. A second binding with A to h1:2809 and
// h2:2809 reuses M and adds h2. A third binding to h2 with another password throws, and
// set_location returns that as E_FAIL.
std::shared_ptr<const TlsMaterial> material_for(const std::vector<std::string>& endpoints,
                                                const TlsSettings& s) {
    std::lock_guard lock(g_endpointsLock);
    std::shared_ptr<const TlsMaterial> known;
    for (const auto& e : endpoints) {
        auto it = g_endpoints.find(e);
        if (it == g_endpoints.end())
            continue;
        if (!(it->second->settings == s))
            throw std::runtime_error(
                "Соединение TLS с сервером " + e +
                " невозможно: в этом процессе к нему уже подключались с другими ключами, сертификатами или "
                "проверкой имени сервера, а omniORB держит для одного адреса сервера одни ключи на весь "
                "процесс. Используйте для всех подключений к этому серверу одни настройки TLS.");
        known = it->second;
    }
    // Known material is reused; otherwise the PEM texts are read once. When reading throws,
    // nothing is stored, so a later try with corrected settings can still claim these addresses.
    auto material = known ? known : read_material(s);
    // emplace leaves existing entries as they are. It adds only the endpoints not seen before, all
    // pointing at the same material.
    for (const auto& e : endpoints)
        g_endpoints.emplace(e, material);
    return material;
}

// What the handshake of the calling thread needs: omniORB connects in the
// thread that makes the call, so the call's own settings and the reason of a
// refusal stay with that call.
struct CallTls {
    // Points into the binding's shared_ptr, which invoke holds for the whole call.
    const TlsMaterial* material = nullptr;
    std::string host;    // as written in the location
    // Keeps the first reason found in a handshake. invoke clears it before each attempt.
    std::string refusal; // why the server's certificate was refused
};
// invoke sets this for the length of one call and afterwards puts back the value it found. The TLS
// callbacks read it because they run on the thread that connects.
thread_local CallTls* t_call = nullptr;

bool is_ip_address(const std::string& host) {
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The names a certificate is issued for: its alternative names, then its common names.
std::string certificate_names(X509* cert) {
    // Used only for the refusal text. DNS names are given as written, IP entries as "IP
    // <address>", then each common name as "CN <name>", all joined with ", ".
    std::vector<std::string> names;
    if (auto* alt =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
            if (n->type == GEN_DNS) {
                const ASN1_STRING* s = n->d.dNSName;
                names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   size_t(ASN1_STRING_length(s)));
            } else if (n->type == GEN_IPADD) {
                const ASN1_STRING* s = n->d.iPAddress;
                char text[INET6_ADDRSTRLEN] = {};
                // IP entries whose length is neither 4 nor 16 bytes are left out.
                const int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
                if (ASN1_STRING_length(s) == 4 || ASN1_STRING_length(s) == 16)
                    if (inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text))
                        names.emplace_back(std::string("IP ") + text);
            }
        }
        GENERAL_NAMES_free(alt);
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    // Walks all the common-name entries; each search starts after the index last found.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n >= 0) {
            names.emplace_back("CN " + std::string(reinterpret_cast<char*>(utf8), size_t(n)));
            OPENSSL_free(utf8);
        }
    }
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    // A certificate that has none of these names is described with a fixed phrase instead.
    return out.empty() ? std::string("имён нет") : out;
}

// The server's certificate must chain to the connection's authorities and be
// issued for the host of the location: alternative DNS names (the common name
// only when there are none), an IP address only as an IP entry.
int verify_server(int ok, X509_STORE_CTX* ctx) {
    // OpenSSL calls this for each certificate of the chain, with ok telling whether the chain
    // check passed at that point. The value returned decides whether the handshake goes on.
    CallTls* call = t_call;
    // Without a call's settings, for example on a connection made outside invoke, every server is
    // refused.
    if (!call || !call->material) {
        if (call)
            call->refusal = "для соединения не заданы настройки TLS";
        return 0;
    }
    if (!ok) {
        // Only the first failure is kept, so the error closest to its cause explains the refusal.
        if (call->refusal.empty())
            call->refusal = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        return 0;
    }
    // Depth 0 is the server's own certificate. The authorities above it need no name check, and
    // with name checking off the chain check alone decides.
    if (X509_STORE_CTX_get_error_depth(ctx) != 0 || !call->material->settings.verify_host)
        return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    const std::string& host = call->host;
    bool match = false;
    if (host.empty())
        match = false;
    else if (is_ip_address(host))
        match = X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    else
        match = X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
    if (match)
        return 1;
    call->refusal = host.empty() ? "имя сервера не проверить: расположение службы не адрес corbaloc"
                                 : "сертификат выдан не для узла " + host +
                                       " (имена в сертификате: " + certificate_names(cert) + ")";
    // Setting the error makes OpenSSL report this handshake as a name mismatch as well.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

// At the start of each client handshake: the calling connection's own
// certificate, key and authorities.
void on_tls_state(const SSL* s, int where, int) {
    // Only the start of a client-side handshake matters. Later state changes, and connections
    // where this process is the server, are ignored.
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_is_server(s))
        return;
    CallTls* call = t_call;
    if (!call || !call->material)
        return; // verify_server refuses the server then
    SSL* ssl = const_cast<SSL*>(s);
    const TlsMaterial& m = *call->material;
    // A client certificate goes out only when both the certificate and the key were read.
    // Otherwise the server sees no client certificate.
    if (!m.certificates.empty() && m.key) {
        SSL_use_certificate(ssl, m.certificates.front().get());
        for (size_t i = 1; i < m.certificates.size(); ++i)
            SSL_add1_chain_cert(ssl, m.certificates[i].get());
        SSL_use_PrivateKey(ssl, m.key.get());
    }
    // The connection's own authorities replace the process-wide store, and verify_server's chain
    // check runs against them.
    SSL_set1_verify_cert_store(ssl, m.authorities.get());
    // The host name is sent for server selection only when it is a name; an IP address is not sent
    // this way.
    if (!call->host.empty() && !is_ip_address(call->host))
        SSL_set_tlsext_host_name(ssl, call->host.c_str());
}

// The process's TLS context: no key material of its own, every connection
// brings its own at its handshake (on_tls_state).
class ConnectionTlsContext final : public sslContext {
public:
    ConnectionTlsContext() = default;

protected:
    // These empty overrides keep the context from loading any CA, certificate or key of its own.
    void set_CA() override {}
    void set_certificate() override {}
    void set_privatekey() override {}
};

// ---- the process's one ORB ----

// The ORB's message limit is never below this, so that large tasks still go out.
constexpr std::int64_t kSmallestMessageLimit = std::int64_t(16) << 20;
// Room for the reply's own header around the answer's bytes.
constexpr std::int64_t kMessageOverhead = 64 * 1024;

// This state is shared by every ORBProvider in the process and guarded by mutex. call_timeout_ms
// and max_answer are read when the ORB starts; later changes apply only as SetCallTimeout and
// answer_limit show.
struct OrbState {
    std::mutex mutex;
    CORBA::ORB_var orb;
    bool started = false;
    // The default is 120000 ms, which is two minutes per call.
    int call_timeout_ms = 120000;
    // The default answer limit is 64 MiB.
    std::int64_t max_answer = std::int64_t(64) << 20;
    std::int64_t started_max_message = 0; // the ORB's message limit, once it runs
};

OrbState& orb_state() {
    static OrbState* s = new OrbState; // lives as long as the ORB's threads
    return *s;
}

// The ORB, started on first use with both transports, plain and TLS.
CORBA::ORB_ptr orb() {
    // The mutex is held through ORB_init, so two threads asking at once start only one ORB.
    OrbState& s = orb_state();
    std::lock_guard lock(s.mutex);
    if (s.started)
        return s.orb.in();
    // An sslContext that is already in place is kept. The callbacks below are set in either case.
    if (!sslContext::singleton)
        sslContext::singleton = new ConnectionTlsContext;
    // The server must present a certificate. verify_server checks that certificate, and
    // on_tls_state fits each handshake to its call.
    sslContext::verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    sslContext::verify_callback = verify_server;
    sslContext::info_callback = on_tls_state;
    const std::string timeout = std::to_string(s.call_timeout_ms);
    // A reply larger than the answer limit is refused from its header, before
    // any of it is read. The limit bounds the tasks sent as well, so it is
    // never below what the largest task of a big installation needs.
    const std::int64_t max_message = std::max(s.max_answer, kSmallestMessageLimit) + kMessageOverhead;
    // Example: with the default 64 MiB answer limit, the message limit is 67108864 + 65536 =
    // 67174400. With a 1 MiB limit it is 16 MiB + 64 KiB = 16842752. The text is capped at
    // 0x7FFFFFFF.
    const std::string max_message_text = std::to_string(std::min<std::int64_t>(max_message, 0x7FFFFFFF));
    // The connect timeout is fixed at 10 s, the call timeout comes from SetCallTimeout, and
    // tracing is off.
    const char* options[][2] = {{"clientCallTimeOutPeriod", timeout.c_str()},
                                {"clientConnectTimeOutPeriod", "10000"},
                                {"giopMaxMsgSize", max_message_text.c_str()},
                                {"traceLevel", "0"},
                                {nullptr, nullptr}};
    int argc = 0;
    // omniORB reads these options only here. After this point SetMaxAnswerSize no longer changes
    // the message limit; it changes only the answer_limit checks.
    s.orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    s.started = true;
    s.started_max_message = max_message;
    return s.orb.in();
}

// The largest answer a call accepts.
std::int64_t answer_limit() {
    // The limit is read under the lock on every call, so a changed limit applies to the next
    // answer.
    OrbState& s = orb_state();
    std::lock_guard lock(s.mutex);
    return s.max_answer;
}

std::string system_exception_text(const CORBA::SystemException& e) {
    std::string name = e._name();
    return "Ошибка CORBA при обращении к серверу приложений: " + name + " (minor " +
           std::to_string(e.minor()) + ")";
}

// ---- locations ----

// One server address of a location: a corbaloc with one IIOP address.
struct Address {
    std::string text;     // what the ORB is given
    std::string host;     // empty when the location is no corbaloc
    // Serves as the key into g_endpoints. It is empty for addresses that are not TLS corbalocs.
    std::string endpoint; // "host:port"
};

// For a TLS connection, splits a corbaloc's address list
// ("corbaloc:iiop:1.2@h1:p1,:h2/Key") into one corbaloc per address, each
// reached through TLS, so that every handshake knows the host it checks. A
// plain connection's location, and any location that is no corbaloc (an
// IOR), stays as it is.
std::vector<Address> parse_location(const std::string& location, bool tls) {
    static const std::string prefix = "corbaloc:";
    // Without TLS, the whole location goes to the ORB unchanged and has no host. It then gets no
    // name check and no endpoint entry.
    if (!tls || location.compare(0, prefix.size(), prefix) != 0)
        return {Address{location, {}, {}}};
    // Example: with TLS, "corbaloc:iiop:1.2@h1:p1,:h2/Key" has the list "iiop:1.2@h1:p1,:h2" and
    // the key "/Key". It gives "corbaloc:ssliop:1.2@h1:p1/Key" with endpoint "h1:p1", and
    // "corbaloc:ssliop:h2/Key" with endpoint "h2:2809".
    const size_t slash = location.find('/', prefix.size());
    const std::string list = location.substr(
        prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
    const std::string key = slash == std::string::npos ? std::string() : location.substr(slash);
    std::vector<Address> out;
    size_t start = 0;
    // The "<=" lets an empty list, or a trailing comma, yield one empty item; that item takes the
    // other-protocol branch below.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string one = list.substr(start, end - start);
        start = end + 1;
        std::string protocol;
        if (one.compare(0, 5, "iiop:") == 0) {
            protocol = "iiop";
            one.erase(0, 5);
        } else if (one.compare(0, 7, "ssliop:") == 0) {
            protocol = "ssliop";
            one.erase(0, 7);
        } else if (!one.empty() && one[0] == ':') {
            protocol = "iiop";
            one.erase(0, 1);
        } else {
            // Such an address keeps its text but has no host and no endpoint. verify_server
            // therefore refuses it whenever the server name is checked.
            out.push_back(Address{"corbaloc:" + one + key, {}, {}}); // some other protocol, as written
            continue;
        }
        std::string version;
        // The version keeps its "@" and goes back into the text unchanged.
        if (const size_t at = one.find('@'); at != std::string::npos) {
            version = one.substr(0, at + 1);
            one.erase(0, at + 1);
        }
        std::string host = one;
        std::string port = "2809";
        // For a bracketed IPv6 host, the host is what lies between the brackets. A port is taken
        // only when "]:" follows.
        if (!one.empty() && one[0] == '[') {
            const size_t close = one.find(']');
            host = one.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < one.size() && one[close + 1] == ':')
                port = one.substr(close + 2);
        } else if (const size_t colon = one.rfind(':'); colon != std::string::npos) {
            // The last colon splits "h1:p1" into "h1" and "p1". Without a colon, the default port
            // 2809 stays.
            host = one.substr(0, colon);
            port = one.substr(colon + 1);
        }
        // Every address becomes an ssliop one, even one written as plain iiop, so no call on this
        // binding goes out without TLS.
        protocol = "ssliop";
        // Lowering the host makes the endpoint key and the name check the same for "SRV1" and
        // "srv1". The text still keeps the address as written.
        for (auto& c : host)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(Address{"corbaloc:" + protocol + ":" + version + one + key, host, host + ":" + port});
    }
    return out;
}

// ---- objects ----

template <class... Bases> class Object : public Bases... {
public:
    // Each object made from this template counts toward g_objects until it is deleted.
    Object() { ++g_objects; }
    virtual ~Object() { --g_objects; }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        // The last Release deletes the object through the virtual destructor, so the derived
        // class's members are destroyed too.
        if (n == 0)
            delete this;
        return n;
    }

private:
    RefCount refs_;
};

// Each ORBProvider has its own TLS settings, while the call timeout and answer limit live in the
// one process-wide OrbState.
class ORBProvider final : public Object<IORBProvider, IORBSSLSettings, IORBLimits> {
public:
    // Makes this the ORB object whose TLS settings the next SetLocation on this thread takes.
    ORBProvider() { t_lastOrbTls = tls_; }
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return no_pointer();
        // IUnknown goes through IORBProvider, so every request for it gives the same pointer.
        if (iid == IID_IUnknown || iid == IID_IORBProvider)
            *object = static_cast<IORBProvider*>(this);
        else if (iid == IID_IORBSSLSettings)
            *object = static_cast<IORBSSLSettings*>(this);
        else if (iid == IID_IORBLimits)
            *object = static_cast<IORBLimits*>(this);
        else if (error_info(iid, object))
            return S_OK;
        else
            return no_interface(object);
        AddRef();
        return S_OK;
    }
    HRESULT GetInitialized(VARIANT_BOOL* value) override {
        if (!value)
            return no_pointer();
        *value = initialized_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Initialize(std::int32_t flags) override {
        // Bit 1 of flags must be set; no other bit is examined.
        if ((flags & 1) == 0)
            return fail(E_INVALIDARG, "ORB поддерживает только вызовы из нескольких потоков (флаг 1)");
        initialized_ = true;
        return S_OK;
    }
    HRESULT Shutdown() override { return S_OK; } // the ORB serves the whole process
    HRESULT GetVersion(OLESTR* text) override {
        if (!text)
            return no_pointer();
        return give_text(text, u"Korvel 1.0 (omniORB)");
    }
    HRESULT GetCallTimeout(std::int32_t* ms) override {
        if (!ms)
            return no_pointer();
        std::lock_guard lock(orb_state().mutex);
        *ms = orb_state().call_timeout_ms;
        return S_OK;
    }
    HRESULT SetCallTimeout(std::int32_t ms) override {
        if (ms <= 0)
            return fail(E_INVALIDARG, "Время ожидания ответа должно быть положительным");
        std::lock_guard lock(orb_state().mutex);
        orb_state().call_timeout_ms = ms;
        // A running ORB gets the new timeout at once. Before the ORB starts, orb() reads the value
        // at ORB_init.
        if (orb_state().started)
            omniORB::setClientCallTimeout(CORBA::ULong(ms));
        return S_OK;
    }

    HRESULT GetMaxAnswerSize(std::int64_t* bytes) override {
        if (!bytes)
            return no_pointer();
        std::lock_guard lock(orb_state().mutex);
        *bytes = orb_state().max_answer;
        return S_OK;
    }
    HRESULT SetMaxAnswerSize(std::int64_t bytes) override {
        if (bytes <= 0)
            return fail(E_INVALIDARG, "Предел размера ответа должен быть положительным");
        std::lock_guard lock(orb_state().mutex);
        // This does not change the message limit of an ORB that has already started. The
        // per-answer checks read this value.
        orb_state().max_answer = bytes;
        return S_OK;
    }

    HRESULT GetUseSSL(VARIANT_BOOL* value) override {
        if (!value)
            return no_pointer();
        std::lock_guard lock(tls_->mutex);
        *value = tls_->settings.use ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetUseSSL(VARIANT_BOOL value) override {
        // The setters only store the texts. Nothing is read or checked until a service binds with
        // TLS on.
        return change([&](TlsSettings& t) { t.use = value != 0; });
    }
    HRESULT SetCertificate(const char16_t* pem) override {
        const std::string v = to_utf8(OleStrView(pem));
        return change([&](TlsSettings& t) { t.certificate = v; });
    }
    HRESULT SetPrivateKey(const char16_t* pem) override {
        const std::string v = to_utf8(OleStrView(pem));
        return change([&](TlsSettings& t) { t.key = v; });
    }
    HRESULT SetPrivateKeyPassword(const char16_t* password) override {
        const std::string v = to_utf8(OleStrView(password));
        return change([&](TlsSettings& t) { t.password = v; });
    }
    HRESULT SetCertificateAuthority(const char16_t* pem) override {
        const std::string v = to_utf8(OleStrView(pem));
        return change([&](TlsSettings& t) { t.authority = v; });
    }
    HRESULT GetVerifyServerName(VARIANT_BOOL* value) override {
        if (!value)
            return no_pointer();
        std::lock_guard lock(tls_->mutex);
        *value = tls_->settings.verify_host ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetVerifyServerName(VARIANT_BOOL value) override {
        return change([&](TlsSettings& t) { t.verify_host = value != 0; });
    }

private:
    // Every setter changes the settings under the box's mutex, which current_tls also takes, so a
    // binding never sees half a change.
    template <class F> HRESULT change(F f) {
        std::lock_guard lock(tls_->mutex);
        f(tls_->settings);
        return S_OK;
    }
    bool initialized_ = false;
    // Shared with t_lastOrbTls, which holds only a weak reference to it.
    std::shared_ptr<TlsBox> tls_ = std::make_shared<TlsBox>();
};

// What a service object keeps: its addresses, the one in use, its settings.
template <class Stub> class Binding {
public:
    using Ptr = typename Stub::_ptr_type;
    using Var = typename Stub::_var_type;

    // Binds to the ";"-separated addresses of text with the TLS settings tls.
    HRESULT set_location(std::u16string_view text, const TlsSettings& tls) {
        // The whole text is split, and with TLS its key material found, before the lock is taken.
        // On failure the old binding stays in force.
        std::vector<Address> addresses;
        std::vector<std::string> endpoints;
        const std::string all = to_utf8(text);
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(';', start);
            if (end == std::string::npos)
                end = all.size();
            // Empty segments between separators are skipped. Example: "a;;b;" gives addresses from
            // "a" and "b" only.
            if (end > start)
                for (Address& a : parse_location(all.substr(start, end - start), tls.use)) {
                    if (!a.endpoint.empty())
                        endpoints.push_back(a.endpoint);
                    addresses.push_back(std::move(a));
                }
            start = end + 1;
        }
        std::shared_ptr<const TlsMaterial> material;
        if (tls.use) {
            try {
                material = material_for(endpoints, tls);
            } catch (const std::exception& e) {
                return fail(E_FAIL, e.what());
            }
        }
        std::lock_guard lock(mutex_);
        location_ = std::u16string(text);
        addresses_ = std::move(addresses);
        material_ = std::move(material);
        // Keeps one cached object reference per address, each nil until resolve fills it. The next
        // call starts at the first address.
        refs_.assign(addresses_.size(), Var());
        current_ = 0;
        return S_OK;
    }

    // Runs call on the object at the current address, failing over to the
    // next ones when a server cannot be reached and the call never left.
    template <class F> HRESULT invoke(F call) {
        // The state is copied under the lock and the lock is then released. The network calls run
        // without it, so other calls can go on in parallel.
        std::vector<Address> addresses;
        std::shared_ptr<const TlsMaterial> material;
        size_t first = 0;
        bool failover = false;
        int retries = 0;
        CORBA::Long session = 0;
        {
            std::lock_guard lock(mutex_);
            addresses = addresses_;
            material = material_;
            first = current_;
            failover = failover_;
            retries = retries_;
            session = session_;
        }
        if (addresses.empty())
            return fail(E_UNEXPECTED, "Не задано расположение службы сервера приложений");
        std::string reason;
        std::string refused;
        CallTls tls;
        tls.material = material.get();
        // For the whole call, t_call points at this call's TLS record. Restore puts back the
        // previous value on every path out, exceptions included.
        CallTls* const outer = std::exchange(t_call, &tls);
        struct Restore {
            CallTls* outer;
            ~Restore() { t_call = outer; }
        } restore{outer};
        try {
            // Example: with three addresses, current_ at 1, failover on and retries at 2, the
            // attempts go to 1, 1, 1, 2, 2, 2, 0, 0, 0, nine in all. With failover off, only
            // address 1 is tried, three times.
            const size_t tries = failover ? addresses.size() : 1;
            for (size_t k = 0; k < tries; ++k) {
                const size_t index = (first + k) % addresses.size();
                for (int attempt = 0; attempt <= retries; ++attempt) {
                    // The host and refusal are reset for each attempt, because this attempt's
                    // handshake reads and fills them.
                    tls.host = addresses[index].host;
                    tls.refusal.clear();
                    try {
                        Var object = resolve(index, addresses[index].text);
                        call(object.in(), session);
                        // The address that answered becomes the starting point of later calls.
                        if (index != first) {
                            std::lock_guard lock(mutex_);
                            current_ = index;
                        }
                        return S_OK;
                    } catch (const CORBA::TRANSIENT& e) {
                        // A failure after the request may have reached the server is not repeated,
                        // as the task could run twice. It goes on to the outer handlers.
                        if (e.completed() != CORBA::COMPLETED_NO)
                            throw;
                        reason = addresses[index].text + ": " + e._name();
                    } catch (const CORBA::COMM_FAILURE& e) {
                        if (e.completed() != CORBA::COMPLETED_NO)
                            throw;
                        reason = addresses[index].text + ": " + e._name();
                    }
                    // A certificate refusal is remembered across later attempts, so the final
                    // message can name it even when the last try failed for another reason.
                    if (!tls.refusal.empty())
                        refused = tls.refusal;
                }
            }
        } catch (const QubCorba::ServerError& e) {
            // A server-side error carries its own message, which is returned as the failure text.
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
        // This is reached only when every attempt failed to connect, and reason holds the cause of
        // the last attempt.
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
        // Returns the text of the address in use; with TLS this is the rewritten ssliop corbaloc.
        return addresses_.empty() ? std::string() : addresses_[current_].text;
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
    // Cached references are reused. string_to_object runs outside the lock, and _unchecked_narrow
    // does not ask the server, so this step sends nothing to the server.
    Var resolve(size_t index, const std::string& address) {
        {
            std::lock_guard lock(mutex_);
            if (index < refs_.size() && !CORBA::is_nil(refs_[index]))
                return Stub::_duplicate(refs_[index]);
        }
        CORBA::Object_var object = orb()->string_to_object(address.c_str());
        Var typed = Stub::_unchecked_narrow(object);
        std::lock_guard lock(mutex_);
        // The bound check keeps the store inside the reference list, which set_location may have
        // replaced since the call copied its addresses.
        if (index < refs_.size())
            refs_[index] = Stub::_duplicate(typed);
        return typed;
    }

    std::mutex mutex_;
    std::u16string location_;
    std::vector<Address> addresses_;
    std::shared_ptr<const TlsMaterial> material_;
    std::vector<Var> refs_;
    size_t current_ = 0;
    std::int32_t session_ = 0;
    bool failover_ = false;
    std::int32_t retries_ = 0;
};

// IDispatch and IService of a service class over its binding.
template <class Intf, class Stub> class Service : public Object<Intf> {
public:
    // The IDispatch methods give no type information and allow no late-bound calls, so callers use
    // the interface methods directly.
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return not_implemented(); }
    HRESULT GetIDsOfNames(const IID&, char16_t**, std::uint32_t, std::uint32_t, std::int32_t*) override {
        return not_implemented();
    }
    HRESULT Invoke(std::int32_t, const IID&, std::uint32_t, std::uint16_t, void*, void*, void*,
                   std::uint32_t*) override {
        return not_implemented();
    }
    HRESULT GetLocation(OLESTR* location) override {
        if (!location)
            return no_pointer();
        return give_text(location, binding_.location());
    }
    HRESULT SetLocation(const char16_t* location) override {
        // Takes the TLS settings of the ORB object last made on this thread, once, at this moment.
        return binding_.set_location(OleStrView(location), current_tls());
    }
    HRESULT GetSessionID(std::int32_t* id) override {
        if (!id)
            return no_pointer();
        *id = binding_.session();
        return S_OK;
    }
    HRESULT SetSessionID(std::int32_t id) override {
        binding_.set_session(id);
        return S_OK;
    }
    HRESULT GetFailover(VARIANT_BOOL* value) override {
        if (!value)
            return no_pointer();
        *value = binding_.failover() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetFailover(VARIANT_BOOL value) override {
        binding_.set_failover(value != 0);
        return S_OK;
    }
    HRESULT GetRetryCount(std::int32_t* count) override {
        if (!count)
            return no_pointer();
        *count = binding_.retries();
        return S_OK;
    }
    HRESULT SetRetryCount(std::int32_t count) override {
        // Example: 3 retries mean up to 4 attempts at each address that is tried.
        if (count < 0 || count > 10)
            return fail(E_INVALIDARG, "Число повторов вызова должно быть от 0 до 10");
        binding_.set_retries(count);
        return S_OK;
    }

protected:
    // The common part of QueryInterface; own is the class's own interface id.
    bool query(const IID& iid, const IID& own, void** object) {
        // IUnknown, IDispatch and IService all go through Intf, so one pointer serves them all.
        // For any id other than these and IErrorInfo, the caller reports no interface.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IService || iid == own) {
            *object = static_cast<Intf*>(this);
            this->AddRef();
            return true;
        }
        return error_info(iid, object);
    }
    HRESULT address(OLESTR* text) {
        if (!text)
            return no_pointer();
        // The address text is kept in UTF-8 and is converted for the caller here.
        return give_text(text, from_utf8(binding_.current_address()));
    }
    Binding<Stub> binding_;
};

class SessionProvider final : public Service<ISessionProvider, QubCorba::SessionProvider> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return no_pointer();
        if (query(iid, IID_ISessionProvider, object))
            return S_OK;
        return no_interface(object);
    }
    HRESULT Ping() override {
        // The session id set through SetSessionID goes out with the ping.
        return binding_.invoke(
            [](QubCorba::SessionProvider_ptr s, CORBA::Long session) { s->ping(session); });
    }
    HRESULT GetCurrentAddress(OLESTR* text) override { return address(text); }
};

class DataSetProvider final : public Service<IDataSetProvider, QubCorba::DataSetProvider> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return no_pointer();
        if (query(iid, IID_IDataSetProvider, object))
            return S_OK;
        return no_interface(object);
    }
    // This service has no ping, so the call reports the method as not supported.
    HRESULT Ping() override { return fail(E_NOTIMPL, "Метод не поддерживается"); }
    HRESULT GetMetadata(const char16_t* providerName, VARIANT* metadata) override {
        if (!metadata)
            return no_pointer();
        *metadata = VARIANT{};
        const std::string name = to_utf8(OleStrView(providerName));
        std::string text;
        // The provider name is sent as UTF-8 bytes. The answer is unpacked within the answer limit
        // before it becomes a BSTR.
        const HRESULT hr = binding_.invoke([&](QubCorba::DataSetProvider_ptr p, CORBA::Long session) {
            QubCorba::Bytes_var answer = p->get_metadata(session, to_bytes(name));
            text = unpack(answer.in(), answer_limit());
        });
        if (FAILED(hr))
            return hr;
        // If the call failed, the VARIANT has already been returned empty, as it was cleared
        // above.
        metadata->bstrVal = OleStrAlloc(from_utf8(text));
        if (!metadata->bstrVal)
            return no_memory();
        metadata->vt = VT_BSTR;
        return S_OK;
    }
    HRESULT GetCurrentAddress(OLESTR* text) override { return address(text); }
};

// Hands the program an answer in a buffer of the task allocator, copied
// straight from the ORB's sequence.
HRESULT give_bytes(const QubCorba::Bytes_var& answer, std::int32_t* outLength, std::uint8_t** output) {
    const QubCorba::Bytes& data = answer.in();
    // At least one byte is allocated, so an empty answer still hands back a non-null buffer, with
    // a length of 0.
    auto* p = static_cast<std::uint8_t*>(CoTaskMemAlloc(data.length() ? data.length() : 1));
    if (!p)
        return no_memory();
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
            return no_pointer();
        // ITransactEngineEx, which has the byte-based calls, is checked first; all other ids go to
        // query.
        if (iid == IID_ITransactEngineEx) {
            *object = static_cast<ITransactEngineEx*>(this);
            AddRef();
            return S_OK;
        }
        if (query(iid, IID_ITransactEngine, object))
            return S_OK;
        return no_interface(object);
    }
    // Both bases declare AddRef and Release. These forward to Service, so the object keeps a
    // single count.
    ULONG AddRef() override { return Service::AddRef(); }
    ULONG Release() override { return Service::Release(); }

    HRESULT ProcessTask(const char16_t* task, OLESTR* answer) override {
        if (!answer)
            return no_pointer();
        *answer = nullptr;
        const std::string body = to_utf8(OleStrView(task));
        std::string text;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            QubCorba::Bytes_var out = e->process_task(session, to_bytes(body));
            text = unpack(out.in(), answer_limit());
        });
        // The task is sent as UTF-8 and the answer comes back unpacked. On failure, answer stays
        // null.
        return FAILED(hr) ? hr : give_text(answer, from_utf8(text));
    }
    HRESULT StartJob(const char16_t* task, std::int32_t* jobId) override {
        if (!jobId)
            return no_pointer();
        const std::string body = to_utf8(OleStrView(task));
        // jobId is written only when the remote call returns.
        return binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            *jobId = e->start_job(session, to_bytes(body));
        });
    }
    HRESULT FetchJobText(std::int32_t jobId, OLESTR* answer) override {
        if (!answer)
            return no_pointer();
        *answer = nullptr;
        std::string text;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            QubCorba::Bytes_var out = e->fetch_job(session, jobId);
            text = unpack(out.in(), answer_limit());
        });
        return FAILED(hr) ? hr : give_text(answer, from_utf8(text));
    }
    HRESULT GetJobStatus(std::int32_t jobId, VARIANT* status) override {
        if (!status)
            return no_pointer();
        *status = VARIANT{};
        QubCorba::JobStatus s{};
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            QubCorba::JobStatus_var answer = e->job_status(session, jobId);
            s = answer.in();
        });
        if (FAILED(hr))
            return hr;
        // The six elements are, in order: global work amount, global completion status, global
        // task name, local work amount, local completion status and local task name.
        SAFEARRAY* a = SafeArrayCreateVector(6);
        if (!a)
            return no_memory();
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
            return no_pointer();
        return binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            *cancelled = e->cancel_job(session, jobId) ? VARIANT_TRUE : VARIANT_FALSE;
        });
    }

    HRESULT ProcessJob(std::int32_t inLength, const std::uint8_t* input, std::int32_t* outLength,
                       std::uint8_t** output) override {
        // A negative length, or a positive length with no input, is refused too. A length of zero
        // may come without input.
        if (!outLength || !output || inLength < 0 || (inLength > 0 && !input))
            return no_pointer();
        *output = nullptr;
        *outLength = 0;
        QubCorba::Bytes_var answer;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            answer = e->process_task(session, to_bytes(input, size_t(inLength)));
            // Raw bytes are only checked against the limit and are not unpacked, so a "gzipv2"
            // answer is handed over as it came.
            if (std::int64_t(answer->length()) > answer_limit())
                throw AnswerTooLarge();
        });
        return FAILED(hr) ? hr : give_bytes(answer, outLength, output);
    }
    HRESULT FetchJob(std::int32_t jobId, std::int32_t* outLength, std::uint8_t** output) override {
        if (!outLength || !output)
            return no_pointer();
        *output = nullptr;
        *outLength = 0;
        QubCorba::Bytes_var answer;
        const HRESULT hr = binding_.invoke([&](QubCorba::TransactEngine_ptr e, CORBA::Long session) {
            answer = e->fetch_job(session, jobId);
            // As in ProcessJob, the fetched bytes are only checked against the limit and are
            // passed on without unpacking.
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
            return no_pointer();
        if (iid == IID_IUnknown || iid == IID_ISSLCertificateProvider) {
            *object = static_cast<ISSLCertificateProvider*>(this);
            AddRef();
            return S_OK;
        }
        return no_interface(object);
    }
    // Each of these returns an allocated text, which is empty when no file was found.
    OLESTR GetCertificate(const char16_t* user) override { return read(user, ".crt"); }
    OLESTR GetPrivateKey(const char16_t* user) override { return read(user, ".key"); }
    OLESTR GetPrivateKeyPassword(const char16_t* user) override { return read(user, ".pass"); }
    OLESTR GetCertificateAuthority() override { return OleStrAlloc(from_utf8(file("ca.crt"))); }

private:
    static std::string file(const std::string& name) {
        const char* dir = std::getenv("KORVEL_TEST_CERT_DIR");
        // Nothing is read without the variable, or when the name contains "/" or "..". Only files
        // directly in that folder can be returned.
        if (!dir || !*dir || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
            return {};
        std::string out;
        if (FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "rb")) {
            char buf[4096];
            size_t n;
            // Reading stops once 1 MiB is reached. The check runs before each append, so the text
            // can reach just under 1 MiB plus one 4096-byte chunk.
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20))
                out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    static OLESTR read(const char16_t* user, const char* suffix) {
        std::string text = file(to_utf8(OleStrView(user)) + suffix);
        // A user with no files of their own, or whose name the check refuses, gets the client.*
        // files.
        if (text.empty())
            text = file(std::string("client") + suffix);
        // Only the password loses its trailing line ends, so a password file that ends in a
        // newline gives the password alone.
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
            return no_pointer();
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        if (error_info(iid, object))
            return S_OK;
        return no_interface(object);
    }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object)
            return no_pointer();
        *object = nullptr;
        // Aggregation is refused before anything is created.
        if (outer)
            return fail(CLASS_E_NOAGGREGATION, "Объект не поддерживает агрегацию");
        // With nothrow, an allocation failure becomes E_OUTOFMEMORY instead of an exception
        // crossing the interface.
        T* created = new (std::nothrow) T();
        if (!created)
            return no_memory();
        const HRESULT hr = created->QueryInterface(iid, object);
        // Release gives back the creator's own reference once QueryInterface has given one to the
        // caller. If the query fails, the caller is left with null.
        created->Release();
        return hr;
    }
    // LockServer is accepted and ignored; DllCanUnloadNow goes by the object count instead.
    HRESULT LockServer(VARIANT_BOOL) override { return S_OK; }
};

} // namespace

// Each call makes a new factory for the requested class and hands out the interface asked of it.
// An unknown class id fails with CLASS_E_CLASSNOTAVAILABLE, and its text is left for IErrorInfo.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid, void** object) {
    if (!object)
        return no_pointer();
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
        return fail(CLASS_E_CLASSNOTAVAILABLE, "Библиотека Korvel не содержит запрошенного класса");
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

// The ORB's threads and the omniORB library cannot leave the process once the
// ORB has started; before that the library may go when no object is alive.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // Holding the ORB state mutex makes the started flag read consistently with orb(), which sets
    // it under the same lock.
    std::lock_guard lock(orb_state().mutex);
    return g_objects.load() == 0 && !orb_state().started ? S_OK : S_FALSE;
}
