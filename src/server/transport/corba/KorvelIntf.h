#pragma once
// The interfaces of the Korvel library as the program declares them: ids and
// method order are the contract with the library file. Plain C++ (no Qt), so
// that the library itself (tools/korvel) implements exactly these classes.
//
// Meanings this program gives to the settings it passes:
//  - IORBProvider::Initialize(flags): prepares the process's one ORB; bit 0
//    lets the services be called from several threads at once (the only mode
//    this program uses; the ORB itself starts with the first call, after any
//    TLS settings).
//  - IService setting 3, Failover: with a location listing several
//    addresses, a call that cannot reach the current server goes on to the
//    next address (and stays there); off, only the first address is used.
//  - IService setting 4, RetryCount: how often a call that never reached the
//    server is repeated on the same address before failing over; 0 never.
//    The logout is always sent with 0.
//  - IORBLimits (asked of the ORB object; a library without it has no such
//    bound): the largest answer accepted, in bytes. The ORB refuses a reply
//    message larger than it (or than 16 MB, whichever is more: the same ORB
//    limit bounds the tasks it sends) before reading it, and a service refuses
//    an answer that is, or unpacks to, more; both fail with
//    KORVEL_E_ANSWER_TOO_LARGE. Set before the first call: the ORB keeps the
//    message limit it started with.
//  - IORBSSLSettings belongs to one ORB object: the services bound after it
//    on the same thread use its settings (TLS on or off, key material), so
//    plain and TLS connections live side by side in one process. Methods 7
//    and 8 (on by default): the server's certificate must be issued for the
//    host of the location.
//  - ISSLCertificateProvider methods 1 to 4: the client certificate, its
//    private key, the key's password (all PEM texts for the user) and the
//    certificate authorities that the server's certificate must chain to.
#include "platform/ComBase.h"

namespace qub::korvel {

using com::HRESULT;
using com::OLESTR;
using com::VARIANT;
using com::VARIANT_BOOL;

inline const com::IID IID_IORBProvider = com::MakeGuid("DEB23949-1C82-4F64-B16E-C4D4AE2EF84C");
inline const com::IID IID_IORBSSLSettings = com::MakeGuid("A86FBD91-D414-4197-9031-AE64623F9658");
inline const com::IID IID_IService = com::MakeGuid("A86FBD91-D414-4197-9031-AE64623F9657");
inline const com::IID IID_ISessionProvider = com::MakeGuid("BB5A3643-D0D1-4BEB-A45E-13AB6FDB3E8F");
inline const com::IID IID_IDataSetProvider = com::MakeGuid("045B5F7C-8761-4B67-A0CB-61E2D6394883");
inline const com::IID IID_ITransactEngine = com::MakeGuid("2EEB7923-B34D-4B72-A99E-973DFAAC072D");
inline const com::IID IID_ITransactEngineEx = com::MakeGuid("4BC670C9-9C2A-44E9-85B9-43CADD2FC898");
inline const com::IID IID_IORBLimits = com::MakeGuid("9D570F6D-0DD1-4EC2-8EA0-486E39B4B7EF");
inline const com::IID IID_ISSLCertificateProvider = com::MakeGuid("DD63E950-4BA9-4BC8-8A00-6D50C1279CE4");

inline const com::CLSID CLASS_ORBProvider = com::MakeGuid("DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9");
inline const com::CLSID CLASS_DataSetProvider = com::MakeGuid("267B87D1-7FB2-4CF3-A652-873882BDF402");
inline const com::CLSID CLASS_TransactEngine = com::MakeGuid("FF070A59-E236-4D80-8F2B-9F07BFFFAAD9");
inline const com::CLSID CLASS_SessionProvider = com::MakeGuid("555CDEF4-EBEE-494B-859B-B98BE1B22021");

class IORBProvider : public com::IUnknown {
public:
    virtual HRESULT GetInitialized(VARIANT_BOOL* value) = 0;
    virtual HRESULT Initialize(std::int32_t flags) = 0;
    virtual HRESULT Shutdown() = 0;
    virtual HRESULT GetVersion(OLESTR* text) = 0;
    virtual HRESULT GetCallTimeout(std::int32_t* milliseconds) = 0;
    virtual HRESULT SetCallTimeout(std::int32_t milliseconds) = 0;

protected:
    ~IORBProvider() = default;
};

// A call whose answer passed the IORBLimits size.
inline constexpr HRESULT KORVEL_E_ANSWER_TOO_LARGE = HRESULT(0x80040201u);

class IORBLimits : public com::IUnknown {
public:
    virtual HRESULT GetMaxAnswerSize(std::int64_t* bytes) = 0;
    virtual HRESULT SetMaxAnswerSize(std::int64_t bytes) = 0;

protected:
    ~IORBLimits() = default;
};

class IORBSSLSettings : public com::IUnknown {
public:
    virtual HRESULT GetUseSSL(VARIANT_BOOL* value) = 0;
    virtual HRESULT SetUseSSL(VARIANT_BOOL value) = 0;
    virtual HRESULT SetCertificate(const char16_t* pem) = 0;
    virtual HRESULT SetPrivateKey(const char16_t* pem) = 0;
    virtual HRESULT SetPrivateKeyPassword(const char16_t* password) = 0;
    virtual HRESULT SetCertificateAuthority(const char16_t* pem) = 0;
    // Whether the server's certificate must be issued for the host of the
    // location (on unless turned off).
    virtual HRESULT GetVerifyServerName(VARIANT_BOOL* value) = 0;
    virtual HRESULT SetVerifyServerName(VARIANT_BOOL value) = 0;

protected:
    ~IORBSSLSettings() = default;
};

class IService : public com::IDispatch {
public:
    virtual HRESULT GetLocation(OLESTR* location) = 0;
    virtual HRESULT SetLocation(const char16_t* location) = 0;
    virtual HRESULT GetSessionID(std::int32_t* id) = 0;
    virtual HRESULT SetSessionID(std::int32_t id) = 0;
    virtual HRESULT GetFailover(VARIANT_BOOL* value) = 0;
    virtual HRESULT SetFailover(VARIANT_BOOL value) = 0;
    virtual HRESULT GetRetryCount(std::int32_t* count) = 0;
    virtual HRESULT SetRetryCount(std::int32_t count) = 0;

protected:
    ~IService() = default;
};

class ISessionProvider : public IService {
public:
    // Reaches the service once (nothing else).
    virtual HRESULT Ping() = 0;
    // The address of the server answering now.
    virtual HRESULT GetCurrentAddress(OLESTR* address) = 0;

protected:
    ~ISessionProvider() = default;
};

class IDataSetProvider : public IService {
public:
    virtual HRESULT Ping() = 0;
    virtual HRESULT GetMetadata(const char16_t* providerName, VARIANT* metadata) = 0;
    virtual HRESULT GetCurrentAddress(OLESTR* address) = 0;

protected:
    ~IDataSetProvider() = default;
};

class ITransactEngine : public IService {
public:
    // A task as text, its answer as text (never compressed).
    virtual HRESULT ProcessTask(const char16_t* task, OLESTR* answer) = 0;
    virtual HRESULT StartJob(const char16_t* task, std::int32_t* jobId) = 0;
    // The answer of a finished job as text.
    virtual HRESULT FetchJobText(std::int32_t jobId, OLESTR* answer) = 0;
    virtual HRESULT GetJobStatus(std::int32_t jobId, VARIANT* status) = 0;
    virtual HRESULT CancelJob(std::int32_t jobId, VARIANT_BOOL* cancelled) = 0;

protected:
    ~ITransactEngine() = default;
};

class ITransactEngineEx : public com::IUnknown {
public:
    // The output buffer is allocated with the task allocator; the caller frees it.
    virtual HRESULT ProcessJob(std::int32_t inLength, const std::uint8_t* input, std::int32_t* outLength,
                               std::uint8_t** output) = 0;
    virtual HRESULT FetchJob(std::int32_t jobId, std::int32_t* outLength, std::uint8_t** output) = 0;

protected:
    ~ITransactEngineEx() = default;
};

// Plain calls without a COM result; texts are allocated with the task
// allocator and freed by the caller.
class ISSLCertificateProvider : public com::IUnknown {
public:
    virtual OLESTR GetCertificate(const char16_t* userName) = 0;
    virtual OLESTR GetPrivateKey(const char16_t* userName) = 0;
    virtual OLESTR GetPrivateKeyPassword(const char16_t* userName) = 0;
    virtual OLESTR GetCertificateAuthority() = 0;

protected:
    ~ISSLCertificateProvider() = default;
};

} // namespace qub::korvel
