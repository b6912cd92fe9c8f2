// A Korvel library that records every call the program makes (built as
// Korvel.dll beside the test program). Services answer without a network:
// ProcessJob and FetchJob give "answer:<input>" / "fetched:<id>" (a
// compressed input comes back as it is), StartJob 42, CancelJob true, the job
// status a six-element array, metadata "meta:<name>".
#include "server/transport/corba/KorvelIntf.h"

#include <mutex>
#include <string>
#include <vector>

using namespace qub;
using namespace qub::com;
using namespace qub::korvel;

// Registers a type library that names five classes and serves each of them from DllGetClassObject,
// which makes a factory that builds the object and hands back the requested interface. Every
// object derives from Object, which appends its creation, its calls and its release to one shared
// list under g_lock, each entry prefixed with the object's name, so the list keeps the order of
// events across all objects. A test calls ResetRecording to clear the list and choose behaviour
// flags, drives the program, then reads the list through RecordedCalls. The flags are read when
// Engine::QueryInterface and Service::SetSessionID run, so they apply until the next reset.
QUB_TYPELIB("library Korvel\n"
            "coclass ORBProvider {DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9}\n"
            "coclass DataSetProvider {267B87D1-7FB2-4CF3-A652-873882BDF402}\n"
            "coclass TransactEngine {FF070A59-E236-4D80-8F2B-9F07BFFFAAD9}\n"
            "coclass SessionProvider {555CDEF4-EBEE-494B-859B-B98BE1B22021}\n"
            "coclass RecordingCertificates {7A3C2E10-5B4D-4C1E-8F00-1234567890AB}\n");

namespace {

// The id written for RecordingCertificates in the type library text above; DllGetClassObject
// compares against it.
const CLSID CLASS_RecordingCertificates = MakeGuid("7A3C2E10-5B4D-4C1E-8F00-1234567890AB");

// Guards g_calls and g_text, since objects may be called from more than one thread while a test
// reads the record.
std::mutex g_lock;
std::vector<std::string> g_calls;
std::string g_text;
int g_flags = 0; // bit 0: the engine has no ITransactEngineEx; bit 1: the session refuses a session id

// Encodes each UTF-16 unit on its own in one to three bytes, e.g. 'Ш' (0x428) is below 0x800, so
// it becomes 0xC0|0x10 = 0xD0 followed by 0x80|0x28 = 0xA8.
std::string utf8(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reverses utf8: a lead byte below 0x80 is one byte, a lead byte of the form 110xxxxx starts two
// bytes, and anything else is taken as three.
std::u16string wide(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += char16_t(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            out += char16_t(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
        } else {
            out += char16_t(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        }
    }
    return out;
}

// Appends one entry to the shared record in arrival order.
void record(const std::string& call) {
    std::lock_guard lock(g_lock);
    g_calls.push_back(call);
}

// Turns an OLE string argument into UTF-8 for the record.
std::string text(const char16_t* s) {
    return utf8(OleStrView(s));
}

// Mixes the given interfaces into one object with a single reference count and a name that
// prefixes each recorded entry, e.g. "orb.Initialize(3)".
template <class... Bases> class Object : public Bases... {
public:
    explicit Object(std::string name) : name_(std::move(name)) { record("create " + name_); }
    // The release entry appears in the record only when the last reference is dropped, so tests
    // can see objects being freed.
    virtual ~Object() { record("release " + name_); }
    ULONG AddRef() override { return refs_.add(); }
    // Deletes the object when the count reaches zero; the returned count is kept in a local
    // because members are gone after delete.
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (!n)
            delete this;
        return n;
    }

protected:
    void call(const std::string& what) { record(name_ + "." + what); }
    std::string name_;

private:
    RefCount refs_;
};

// Records Initialize, the four SSL text setters and the two boolean setters under the names shown;
// every getter, Shutdown and SetCallTimeout answer E_NOTIMPL.
class Orb final : public Object<IORBProvider, IORBSSLSettings> {
public:
    Orb() : Object("orb") {}
    // IUnknown and IORBProvider share one pointer, IORBSSLSettings gets the other base's pointer,
    // and both add to the same count.
    HRESULT QueryInterface(const IID& iid, void** o) override {
        if (iid == IID_IUnknown || iid == IID_IORBProvider)
            *o = static_cast<IORBProvider*>(this);
        else if (iid == IID_IORBSSLSettings)
            *o = static_cast<IORBSSLSettings*>(this);
        else
            return *o = nullptr, E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    HRESULT GetInitialized(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT Initialize(std::int32_t flags) override {
        call("Initialize(" + std::to_string(flags) + ")");
        return S_OK;
    }
    HRESULT Shutdown() override { return E_NOTIMPL; }
    HRESULT GetVersion(OLESTR*) override { return E_NOTIMPL; }
    HRESULT GetCallTimeout(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT SetCallTimeout(std::int32_t) override { return E_NOTIMPL; }
    HRESULT GetUseSSL(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT SetUseSSL(VARIANT_BOOL v) override {
        call("ssl2(" + std::to_string(v) + ")");
        return S_OK;
    }
    HRESULT SetCertificate(const char16_t* t) override { return set("ssl3", t); }
    HRESULT SetPrivateKey(const char16_t* t) override { return set("ssl4", t); }
    HRESULT SetPrivateKeyPassword(const char16_t* t) override { return set("ssl5", t); }
    HRESULT SetCertificateAuthority(const char16_t* t) override { return set("ssl6", t); }
    HRESULT GetVerifyServerName(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT SetVerifyServerName(VARIANT_BOOL v) override {
        call("ssl8(" + std::to_string(v) + ")");
        return S_OK;
    }

private:
    // E.g. SetCertificate(u"abc") records "orb.ssl3(abc)".
    HRESULT set(const char* what, const char16_t* t) {
        call(std::string(what) + "(" + text(t) + ")");
        return S_OK;
    }
};

// Shared base of the three service classes: records the location, session id, failover and retry
// setters, and leaves the IDispatch methods and getters as E_NOTIMPL.
template <class Intf> class Service : public Object<Intf> {
public:
    using Object<Intf>::Object;
    HRESULT GetTypeInfoCount(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, std::uint32_t, std::uint32_t, std::int32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(std::int32_t, const IID&, std::uint32_t, std::uint16_t, void*, void*, void*,
                   std::uint32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT GetLocation(OLESTR*) override { return E_NOTIMPL; }
    HRESULT SetLocation(const char16_t* l) override {
        this->call("SetLocation(" + text(l) + ")");
        return S_OK;
    }
    HRESULT GetSessionID(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT SetSessionID(std::int32_t id) override {
        this->call("SetSessionID(" + std::to_string(id) + ")");
        // Only the object named "session" refuses, and only while flag bit 1 is set; the call is
        // recorded either way.
        const bool refuse = (g_flags & 2) && this->name_ == "session";
        return refuse ? E_UNEXPECTED : S_OK;
    }
    HRESULT GetFailover(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT SetFailover(VARIANT_BOOL v) override {
        this->call("SetFailover(" + std::to_string(v) + ")");
        return S_OK;
    }
    HRESULT GetRetryCount(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT SetRetryCount(std::int32_t n) override {
        this->call("SetRetryCount(" + std::to_string(n) + ")");
        return S_OK;
    }

protected:
    // Maps IUnknown, IDispatch, IService and the class's own interface to the same pointer;
    // anything else clears *o so the caller returns E_NOINTERFACE.
    bool base(const IID& iid, const IID& own, void** o) {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IService || iid == own) {
            *o = static_cast<Intf*>(this);
            this->AddRef();
            return true;
        }
        *o = nullptr;
        return false;
    }
};

class Session final : public Service<ISessionProvider> {
public:
    Session() : Service("session") {}
    HRESULT QueryInterface(const IID& iid, void** o) override {
        return base(iid, IID_ISessionProvider, o) ? S_OK : E_NOINTERFACE;
    }
    HRESULT Ping() override { return E_NOTIMPL; }
    HRESULT GetCurrentAddress(OLESTR*) override { return E_NOTIMPL; }
};

class DataSet final : public Service<IDataSetProvider> {
public:
    DataSet() : Service("dataset") {}
    HRESULT QueryInterface(const IID& iid, void** o) override {
        return base(iid, IID_IDataSetProvider, o) ? S_OK : E_NOINTERFACE;
    }
    HRESULT Ping() override { return E_NOTIMPL; }
    // Records the name and answers a BSTR variant "meta:<name>", e.g. "meta:Orders" for "Orders".
    HRESULT GetMetadata(const char16_t* name, VARIANT* data) override {
        call("GetMetadata(" + text(name) + ")");
        data->vt = VT_BSTR;
        data->bstrVal = OleStrAlloc(u"meta:" + std::u16string(OleStrView(name)));
        return S_OK;
    }
    HRESULT GetCurrentAddress(OLESTR*) override { return E_NOTIMPL; }
};

// Copies data into a fresh CoTaskMemAlloc block and reports its byte count through length.
HRESULT give(const std::string& data, std::int32_t* length, std::uint8_t** out) {
    *out = static_cast<std::uint8_t*>(CoTaskMemAlloc(data.size()));
    std::memcpy(*out, data.data(), data.size());
    *length = std::int32_t(data.size());
    return S_OK;
}

// Exposes ITransactEngine through Service and ITransactEngineEx as a second base.
class Engine final : public Service<ITransactEngine>, public ITransactEngineEx {
public:
    Engine() : Service("engine") {}
    HRESULT QueryInterface(const IID& iid, void** o) override {
        // With flag bit 0 set, ITransactEngineEx is refused, so the program sees an engine without
        // it.
        if (iid == IID_ITransactEngineEx) {
            if (g_flags & 1)
                return *o = nullptr, E_NOINTERFACE;
            *o = static_cast<ITransactEngineEx*>(this);
            AddRef();
            return S_OK;
        }
        return base(iid, IID_ITransactEngine, o) ? S_OK : E_NOINTERFACE;
    }
    // Both bases declare AddRef and Release; overriding them here sends calls through either
    // interface to the one count in Object.
    ULONG AddRef() override { return Service::AddRef(); }
    ULONG Release() override { return Service::Release(); }
    HRESULT ProcessTask(const char16_t*, OLESTR*) override { return E_NOTIMPL; }
    HRESULT StartJob(const char16_t* task, std::int32_t* id) override {
        call("StartJob(" + text(task) + ")");
        *id = 42;
        return S_OK;
    }
    HRESULT FetchJobText(std::int32_t, OLESTR*) override { return E_NOTIMPL; }
    HRESULT GetJobStatus(std::int32_t id, VARIANT* status) override {
        call("GetJobStatus(" + std::to_string(id) + ")");
        // Slots 0, 1, 3 and 4 take 10, 4, 100 and 40 from numbers; numbers[2] goes unused because
        // slot 2 holds a string, as does slot 5.
        SAFEARRAY* a = SafeArrayCreateVector(6);
        const std::int32_t numbers[] = {10, 4, 0, 100, 40};
        for (int i : {0, 1, 3, 4}) {
            a->data[i].vt = VT_I4;
            a->data[i].lVal = numbers[i];
        }
        a->data[2].vt = VT_BSTR;
        a->data[2].bstrVal = OleStrAlloc(u"Сверка файлов");
        a->data[5].vt = VT_BSTR;
        a->data[5].bstrVal = OleStrAlloc(u"Шаг 4");
        status->vt = VT_ARRAY | VT_VARIANT;
        status->parray = a;
        return S_OK;
    }
    HRESULT CancelJob(std::int32_t id, VARIANT_BOOL* cancelled) override {
        call("CancelJob(" + std::to_string(id) + ")");
        *cancelled = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT ProcessJob(std::int32_t length, const std::uint8_t* input, std::int32_t* outLength,
                       std::uint8_t** output) override {
        const std::string in(reinterpret_cast<const char*>(input), size_t(length));
        // A six-byte "gzipv2" prefix marks compressed input: it is recorded only as
        // "ProcessJob(compressed)" and returned unchanged. Otherwise "ping" is recorded as
        // "ProcessJob(ping)" and answered with the 11 bytes "answer:ping".
        const bool marked = in.compare(0, 6, "gzipv2") == 0;
        call(marked ? "ProcessJob(compressed)" : "ProcessJob(" + in + ")");
        return give(marked ? in : "answer:" + in, outLength, output);
    }
    HRESULT FetchJob(std::int32_t id, std::int32_t* outLength, std::uint8_t** output) override {
        call("FetchJob(" + std::to_string(id) + ")");
        return give("fetched:" + std::to_string(id), outLength, output);
    }
};

// Supplies certificate texts per user, recording each request under the names 1 to 4.
class Certificates final : public Object<ISSLCertificateProvider> {
public:
    Certificates() : Object("cert") {}
    HRESULT QueryInterface(const IID& iid, void** o) override {
        if (iid != IID_IUnknown && iid != IID_ISSLCertificateProvider)
            return *o = nullptr, E_NOINTERFACE;
        *o = static_cast<ISSLCertificateProvider*>(this);
        AddRef();
        return S_OK;
    }
    OLESTR GetCertificate(const char16_t* user) override { return answer("1", "crt:", user); }
    OLESTR GetPrivateKey(const char16_t* user) override { return answer("2", "key:", user); }
    OLESTR GetPrivateKeyPassword(const char16_t* user) override { return answer("3", "pass:", user); }
    OLESTR GetCertificateAuthority() override {
        call("4()");
        return OleStrAlloc(u"ca");
    }

private:
    // E.g. GetCertificate(u"u1") records "cert.1(u1)" and returns "crt:u1".
    OLESTR answer(const char* method, const char* prefix, const char16_t* user) {
        call(std::string(method) + "(" + text(user) + ")");
        return OleStrAlloc(wide(prefix) + std::u16string(OleStrView(user)));
    }
};

// A factory for one class T, made anew for each DllGetClassObject call.
template <class T> class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& iid, void** o) override {
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
            return *o = nullptr, E_NOINTERFACE;
        *o = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (!n)
            delete this;
        return n;
    }
    HRESULT CreateInstance(IUnknown*, const IID& iid, void** o) override {
        T* created = new T();
        const HRESULT hr = created->QueryInterface(iid, o);
        // Release runs whether or not QueryInterface succeeded, so the object stays alive only
        // through what QueryInterface put in *o.
        created->Release();
        return hr;
    }
    HRESULT LockServer(VARIANT_BOOL) override { return S_OK; }

private:
    RefCount refs_;
};

} // namespace

// Picks the factory by class id; an unknown id clears *object and returns
// CLASS_E_CLASSNOTAVAILABLE without making a factory.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid, void** object) {
    IClassFactory* f = nullptr;
    if (clsid == CLASS_ORBProvider)
        f = new Factory<Orb>();
    else if (clsid == CLASS_SessionProvider)
        f = new Factory<Session>();
    else if (clsid == CLASS_DataSetProvider)
        f = new Factory<DataSet>();
    else if (clsid == CLASS_TransactEngine)
        f = new Factory<Engine>();
    else if (clsid == CLASS_RecordingCertificates)
        f = new Factory<Certificates>();
    else
        return *object = nullptr, CLASS_E_CLASSNOTAVAILABLE;
    // The factory reaches the caller only through the reference QueryInterface adds, because this
    // function's own reference is released right after.
    const HRESULT hr = f->QueryInterface(iid, object);
    f->Release();
    return hr;
}

// The calls recorded since the last reset, one per line.
extern "C" __attribute__((visibility("default"))) const char* RecordedCalls() {
    std::lock_guard lock(g_lock);
    // Rebuilt on each call, so the returned pointer holds until the next RecordedCalls call.
    g_text.clear();
    for (const auto& c : g_calls)
        g_text += c + "\n";
    return g_text.c_str();
}

// Forgets the recorded calls and sets the behaviour flags.
extern "C" __attribute__((visibility("default"))) void ResetRecording(int flags) {
    std::lock_guard lock(g_lock);
    g_calls.clear();
    // Flags apply to calls made after this point, including calls on objects that already exist.
    g_flags = flags;
}
