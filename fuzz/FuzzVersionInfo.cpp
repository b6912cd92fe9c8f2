// The version resource reader: any file image, as a program file on disk may be.
#include "FuzzTarget.h"
#include "common/NSysUtils.h"

using namespace qub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFileVersionInfo info;
    info.InitFromImage(fuzz::bytesOf(data, size));
    // An image that yields no version data must report empty, and any data must make it non-empty.
    QUB_FUZZ_CHECK(info.IsEmpty() == (info.FSize == 0));
    VS_FIXEDFILEINFO fixed{};
    const bool hasFixed = info.GetFixedInfo(fixed);
    const QString major = info.GetVerStr(false);
    const QString full = info.GetVerStr(true);
    // The short version string exists exactly when fixed info is found, and the full string must
    // begin with it.
    QUB_FUZZ_CHECK(hasFixed != major.isEmpty());
    QUB_FUZZ_CHECK(full.startsWith(major));
    (void)info.GetStringValue(QStringLiteral("ProductName"));
    (void)info.GetStringValue(QStringLiteral("FileVersion"));
    QByteArray value;
    bool isText = false;
    // A translation value that is found must fit within the version data it was read from.
    if (info.QueryValue(QStringLiteral("\\VarFileInfo\\Translation"), value, &isText))
        QUB_FUZZ_CHECK(value.size() <= info.FInfo.size());
    return 0;
}
