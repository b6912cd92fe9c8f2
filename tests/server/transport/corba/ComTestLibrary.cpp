// A small component library, built in several variants by the tests' build:
//   LIB_A    type library "TestLib": Alpha (kAlphaA), Beta; writes $COMTEST_MARKER when loaded
//   LIB_B    type library "TestLib": Alpha (kAlphaB), Beta
//   NO_EXPORT  type library "Other": Thing; no DllGetClassObject
//   REFUSE   type library "Other": Thing; DllGetClassObject knows no class
//   FAIL_CREATE  type library "Other": Thing; the factory fails with its own text
//   NO_TYPELIB   a library without a type library
#include "ComTestIntf.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qub;
using namespace qub::com;

#if defined(LIB_A)
// LIB_NAME prefixes every name that GetName returns. For example, a Beta made by the LIB_B build
// reports "libb:Beta", so a test can tell which variant served a class.
#define LIB_NAME u"liba"
// LIB_A and LIB_B share the library name and Beta's id, but Alpha has a different class id in
// each. This lets tests see which of two same-named libraries was registered.
QUB_TYPELIB("library TestLib\n"
            "coclass Alpha {6E1D0C01-0000-4000-8000-00000000000A}\n"
            "coclass Beta {6E1D0C01-0000-4000-8000-0000000000BE}\n");
// Shows whether the library's code ever ran.
__attribute__((constructor)) static void mark_loaded() {
    // An empty file is created at the path in the variable as soon as the library is loaded.
    // Nothing happens if the variable is unset or the file cannot be opened.
    if (const char* marker = std::getenv("COMTEST_MARKER"))
        if (FILE* f = std::fopen(marker, "w"))
            std::fclose(f);
}
#elif defined(LIB_B)
#define LIB_NAME u"libb"
QUB_TYPELIB("library TestLib\n"
            "coclass Alpha {6E1D0C01-0000-4000-8000-00000000000B}\n"
            "coclass Beta {6E1D0C01-0000-4000-8000-0000000000BE}\n");
#elif defined(NO_TYPELIB)
#define LIB_NAME u"plain"
#else
#define LIB_NAME u"other"
// This branch covers every build that is not LIB_A, LIB_B or NO_TYPELIB, so NO_EXPORT, REFUSE,
// FAIL_CREATE and a plain build all describe only Thing.
QUB_TYPELIB("library Other\n"
            "coclass Thing {6E1D0C01-0000-4000-8000-0000000000C0}\n");
#endif

namespace {

// ErrorInfo reads this per-thread text. Only the FAIL_CREATE path writes it, so a failure on one
// thread never appears in another thread's description.
thread_local std::u16string lastError;

// ErrorInfo answers no interface query. Each GetDescription hands out a newly allocated copy of
// this thread's lastError.
class ErrorInfo final : public IErrorInfo {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (!n)
            delete this;
        return n;
    }
    HRESULT GetDescription(OLESTR* text) override {
        *text = OleStrAlloc(lastError);
        return S_OK;
    }

private:
    RefCount refs_;
};

class TestObject final : public test::ITestObject {
public:
    explicit TestObject(std::u16string name) : name_(std::move(name)) {}
    HRESULT QueryInterface(const IID& iid, void** object) override {
        // IUnknown and ITestObject give the same pointer with one reference added. Any other IID
        // clears the output and fails.
        if (iid == IID_IUnknown || iid == test::IID_ITestObject) {
            *object = static_cast<ITestObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (!n)
            delete this;
        return n;
    }
    HRESULT GetName(OLESTR* name) override {
        *name = OleStrAlloc(name_);
        return S_OK;
    }

private:
    RefCount refs_;
    std::u16string name_;
};

class Factory final : public IClassFactory {
public:
    explicit Factory(std::u16string name) : name_(std::move(name)) {}
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        // Asking the factory for IErrorInfo gives a new ErrorInfo object instead of the factory
        // itself. That lets a caller read the text a failed CreateInstance left in lastError.
        if (iid == IID_IErrorInfo) {
            *object = static_cast<IErrorInfo*>(new ErrorInfo);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG n = refs_.release();
        if (!n)
            delete this;
        return n;
    }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        *object = nullptr;
        // Aggregation is refused, and the output pointer was nulled first.
        if (outer)
            return CLASS_E_NOAGGREGATION;
#if defined(FAIL_CREATE)
        // In the FAIL_CREATE build every creation fails, with a description that can be read back
        // through IErrorInfo. The code below is never reached there.
        lastError = u"Объект не создан: нет лицензии";
        return E_FAIL;
#endif
        auto* created = new TestObject(name_);
        // QueryInterface adds the caller's reference. The Release that follows drops the creating
        // one, so on an unsupported IID the new object is freed.
        const HRESULT hr = created->QueryInterface(iid, object);
        created->Release();
        return hr;
    }
    // LockServer does nothing; no lock count is kept.
    HRESULT LockServer(VARIANT_BOOL) override {
        return S_OK;
    }

private:
    RefCount refs_;
    std::u16string name_;
};

} // namespace

#if !defined(NO_EXPORT)
// The entry point is exported with default visibility so the loader can find it by name. The
// NO_EXPORT build leaves it out altogether.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid, void** object) {
    *object = nullptr;
#if defined(REFUSE)
    (void)clsid;
    (void)iid;
    // The REFUSE build rejects every class whatever is asked.
    return CLASS_E_CLASSNOTAVAILABLE;
#else
    std::u16string name;
    // Both Alpha ids map to "Alpha", so either variant answers for either id. Builds whose type
    // library lists only Thing still serve Alpha and Beta here.
    if (clsid == MakeGuid(test::kAlphaA) || clsid == MakeGuid(test::kAlphaB))
        name = u"Alpha";
    else if (clsid == MakeGuid(test::kBeta))
        name = u"Beta";
    else if (clsid == MakeGuid(test::kThing))
        name = u"Thing";
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    // The factory keeps the full "<library>:<class>" name and passes it to every object it
    // creates.
    auto* factory = new Factory(std::u16string(LIB_NAME) + u":" + name);
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
#endif
}
#endif
