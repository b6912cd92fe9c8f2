#pragma once
// The COM object model as this platform has it: GUIDs, COM results, IUnknown
// and IDispatch as abstract classes, the task allocator, wide texts, the
// variant and array form that crosses a library boundary, and the type-library
// table that a library file carries as data. Plain C++ without Qt, so that
// component libraries (Korvel.dll, test libraries) include it as well; the
// program's side (errors, conversions to QVariant) is in ComObj.h.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace qub::com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
// A Boolean as COM passes it: -1 true, 0 false.
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = HRESULT(0x80029C4Au);

inline bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline bool FAILED(HRESULT hr) {
    return hr < 0;
}

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
    bool operator==(const GUID& o) const { return std::memcmp(this, &o, sizeof(GUID)) == 0; }
    bool operator!=(const GUID& o) const { return !(*this == o); }
};
using IID = GUID;
using CLSID = GUID;

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces; false when malformed.
bool ParseGuid(std::string_view text, GUID& out);
// A GUID from a literal known to be well formed (interface and class ids in code).
GUID MakeGuid(const char* text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const GUID& g);

// The task allocator: memory one side of a library boundary allocates and the
// other frees. Both sides run in one process with one C heap.
inline void* CoTaskMemAlloc(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}
inline void CoTaskMemFree(void* p) {
    std::free(p);
}

// A wide text (UTF-16, zero-terminated) allocated with the task allocator;
// whoever receives one as a result frees it with CoTaskMemFree.
using OLESTR = char16_t*;
inline OLESTR OleStrAlloc(std::u16string_view text) {
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (!p)
        return nullptr;
    std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
    p[text.size()] = 0;
    return p;
}
inline std::u16string_view OleStrView(const char16_t* p) {
    return p ? std::u16string_view(p) : std::u16string_view();
}

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Late binding is not offered by this platform's libraries; the four methods
// keep the slot order of dual interfaces and answer E_NOTIMPL.
class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t lcid, void** info) = 0;
    virtual HRESULT GetIDsOfNames(const IID& iid, char16_t** names, std::uint32_t count, std::uint32_t lcid,
                                  std::int32_t* ids) = 0;
    virtual HRESULT Invoke(std::int32_t id, const IID& iid, std::uint32_t lcid, std::uint16_t flags,
                           void* params, void* result, void* exception, std::uint32_t* argError) = 0;

protected:
    ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(VARIANT_BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The description of the last failure of an object's method on the calling
// thread, asked of the object that failed.
class IErrorInfo : public IUnknown {
public:
    // The failure's text; the caller frees it with CoTaskMemFree.
    virtual HRESULT GetDescription(OLESTR* text) = 0;

protected:
    ~IErrorInfo() = default;
};

inline const IID IID_IUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");
inline const IID IID_IDispatch = MakeGuid("00020400-0000-0000-C000-000000000046");
inline const IID IID_IClassFactory = MakeGuid("00000001-0000-0000-C000-000000000046");
inline const IID IID_IErrorInfo = MakeGuid("1CF2B120-547D-101B-8E65-08002B2BD119");

// The exported entry of a component library.
using DllGetClassObjectProc = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
// The optional export a library answers S_OK to when it may be unloaded.
using DllCanUnloadNowProc = HRESULT (*)();

// Variant types that cross the boundary.
enum VarType : std::uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_ARRAY = 0x2000,
};

struct SAFEARRAY;

// A variant: Empty, Null, a 32-bit integer, a Boolean, a wide text, or a
// one-dimensional array of variants (VT_ARRAY | VT_VARIANT). Texts and arrays
// are owned by the variant and allocated with the task allocator.
struct VARIANT {
    std::uint16_t vt = VT_EMPTY;
    std::int32_t lVal = 0;
    VARIANT_BOOL boolVal = 0;
    OLESTR bstrVal = nullptr;
    SAFEARRAY* parray = nullptr;
};

struct SAFEARRAY {
    std::uint32_t count = 0;
    VARIANT* data = nullptr; // count elements
};

// Frees what a variant owns and makes it Empty.
inline void VariantClear(VARIANT* v) {
    if (!v)
        return;
    if (v->bstrVal)
        CoTaskMemFree(v->bstrVal);
    if (v->parray) {
        for (std::uint32_t i = 0; i < v->parray->count; ++i)
            VariantClear(&v->parray->data[i]);
        CoTaskMemFree(v->parray->data);
        CoTaskMemFree(v->parray);
    }
    *v = VARIANT{};
}

// A one-dimensional array of count Empty variants, allocated with the task allocator.
inline SAFEARRAY* SafeArrayCreateVector(std::uint32_t count) {
    auto* a = static_cast<SAFEARRAY*>(CoTaskMemAlloc(sizeof(SAFEARRAY)));
    if (!a)
        return nullptr;
    a->count = count;
    a->data = static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT) * (count ? count : 1)));
    if (!a->data) {
        CoTaskMemFree(a);
        return nullptr;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        new (&a->data[i]) VARIANT();
    return a;
}

// Holds one reference to an interface and gives it back.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_)
            p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    void reset() {
        if (p_) {
            T* p = p_;
            p_ = nullptr;
            p->Release();
        }
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The slot for an out-argument; releases what was held.
    void** put_void() {
        reset();
        return reinterpret_cast<void**>(&p_);
    }

private:
    T* p_ = nullptr;
};

// The type library a component library carries: a section of this name in
// the library file holding the text "QUBTLB1" LF "library <Name>" LF and one
// "coclass <Name> <{class id}>" LF per class, ended by a zero byte. It is read
// from the file as data; registering a library never runs its code.
#define QUB_TYPELIB_SECTION ".qub_typelib"
#define QUB_TYPELIB(text)                                                                                    \
    extern "C" __attribute__((section(QUB_TYPELIB_SECTION), used, visibility("default")))                    \
    const char qub_type_library[] = "QUBTLB1\n" text

inline bool ParseGuid(std::string_view text, GUID& out) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    std::uint8_t bytes[16];
    int n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i]), lo = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n >= 16)
            return false;
        bytes[n++] = std::uint8_t(hi * 16 + lo);
        i += 2;
    }
    if (n != 16)
        return false;
    out.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                (std::uint32_t(bytes[2]) << 8) | bytes[3];
    out.Data2 = std::uint16_t((bytes[4] << 8) | bytes[5]);
    out.Data3 = std::uint16_t((bytes[6] << 8) | bytes[7]);
    std::memcpy(out.Data4, bytes + 8, 8);
    return true;
}

inline GUID MakeGuid(const char* text) {
    GUID g;
    if (!ParseGuid(text, g))
        std::abort(); // a malformed literal in code
    return g;
}

inline std::string GuidToString(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// A reference count for objects of component libraries.
class RefCount {
public:
    ULONG add() { return ++count_; }
    ULONG release() { return --count_; }

private:
    std::atomic<ULONG> count_{1};
};

} // namespace qub::com
