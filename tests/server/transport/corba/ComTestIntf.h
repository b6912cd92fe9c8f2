#pragma once
// The one interface of the small component libraries the tests build.
#include "platform/ComBase.h"

namespace qub::test {

inline const com::IID IID_ITestObject = com::MakeGuid("0B7E3F52-6A41-4F0E-9C11-2D6A8B7C5E01");

class ITestObject : public com::IUnknown {
public:
    // "<library>:<class>" of the object, allocated with the task allocator.
    virtual com::HRESULT GetName(com::OLESTR* name) = 0;

protected:
    ~ITestObject() = default;
};

// Class ids of the test libraries.
inline const char* const kAlphaA = "{6E1D0C01-0000-4000-8000-00000000000A}";
inline const char* const kAlphaB = "{6E1D0C01-0000-4000-8000-00000000000B}";
inline const char* const kBeta = "{6E1D0C01-0000-4000-8000-0000000000BE}";
inline const char* const kThing = "{6E1D0C01-0000-4000-8000-0000000000C0}";

} // namespace qub::test
