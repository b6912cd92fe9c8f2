/*
 * Checks the system helpers: ordered string-list editing, TFileVersionInfo reading a version
 * resource out of PE images, the developer switch read from the environment, name/value splitting,
 * joining with a separator and variant-to-integer conversion. The version tests build images in
 * memory from a VersionFixture with buildVersionResource and buildPeImage. They parse them either
 * straight from bytes through fromImage or from files written into a TestSandbox. Damaged images
 * come from cutting the image short, patching little-endian fields at fixed header offsets, or
 * overwriting random bytes. Each damaged case must end in empty results rather than a failure.
 */
#include "common/NSysUtils.h"

#include "PeBuilder.h"
#include "common/Exceptions.h"
#include "common/Variants.h"
#include "support/TestSandbox.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <gtest/gtest.h>

using namespace qub;
using namespace qub::test;

namespace {

VersionFixture sampleFixture() {
    VersionFixture fixture;
    // High 16 bits hold the major number and low 16 the minor, so (5<<16)|2 reads as 5.2 and the
    // LS word (17<<16)|3 adds 17.3, giving the full string 5.2.17.3.
    fixture.fileVersionMS = (5u << 16) | 2u;
    fixture.fileVersionLS = (17u << 16) | 3u;
    fixture.productVersionMS = (9u << 16) | 9u;
    // ProductName is padded with spaces, tab and CRLF so the reader's trimming shows; "Empty"
    // checks that a present but empty value reads as "".
    fixture.strings = {{"CompanyName", "Velori"}, {"ProductName", "  \tQUB Клиент \r\n"}, {"Empty", ""}};
    return fixture;
}

// Parses the bytes with InitFromImage without touching the file system; returning by value lets
// the tests hold the result as const.
TFileVersionInfo fromImage(const QByteArray& image) {
    TFileVersionInfo info;
    info.InitFromImage(image);
    return info;
}

} // namespace

TEST(TStringArrayPr, AppendFindRemoveKeepOrder) {
    QStringList arr;
    TStringArrayPr::Append(arr, "a");
    TStringArrayPr::Append(arr, "b");
    TStringArrayPr::Append(arr, "a");
    TStringArrayPr::Append(arr, "c");
    // Seeded with -7 so the test can tell that a failed Find leaves the index untouched.
    int idx = -7;
    EXPECT_FALSE(TStringArrayPr::Find(arr, "A", idx)); // case matters
    EXPECT_EQ(idx, -7);                                // not written on failure
    ASSERT_TRUE(TStringArrayPr::Find(arr, "a", idx));
    EXPECT_EQ(idx, 0);
    // Only the first "a" goes and the rest keep their order, so "b", "a", "c" remain; a name that
    // is absent returns false and changes nothing.
    EXPECT_TRUE(TStringArrayPr::Remove(arr, "a")); // only the first of two
    EXPECT_EQ(arr, QStringList({"b", "a", "c"}));
    EXPECT_FALSE(TStringArrayPr::Remove(arr, "x"));
    EXPECT_EQ(arr.size(), 3);
    TStringArrayPr::Clear(arr);
    EXPECT_TRUE(arr.isEmpty());
}

TEST(TFileVersionInfo, ReadsFixedInfoAndStrings) {
    // PE32 and PE32+ optional headers differ in size and layout, so both are parsed to show the
    // section table and data directories are found either way.
    for (bool pe32Plus : {false, true}) {
        SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
        const TFileVersionInfo info = fromImage(buildPeImage(buildVersionResource(sampleFixture()), pe32Plus));
        ASSERT_FALSE(info.IsEmpty());
        // FSize must equal the byte count of the held version block.
        EXPECT_EQ(info.FSize, info.FInfo.size());
        // Without the flag only major.minor from fileVersionMS is printed; with it the two halves
        // of fileVersionLS follow.
        EXPECT_EQ(info.GetVerStr(false), "5.2");
        EXPECT_EQ(info.GetVerStr(true), "5.2.17.3");
        VS_FIXEDFILEINFO fixed;
        ASSERT_TRUE(info.GetFixedInfo(fixed));
        EXPECT_EQ(fixed.dwProductVersionMS, (9u << 16) | 9u);
        EXPECT_EQ(info.GetStringValue("CompanyName"), "Velori");
        // The lookup folds key case and trims the value's surrounding whitespace: "  \tQUB Клиент
        // \r\n" becomes "QUB Клиент".
        EXPECT_EQ(info.GetStringValue("productname"), "QUB Клиент"); // keys without regard to case; trimmed
        EXPECT_EQ(info.GetStringValue("Empty"), "");
        EXPECT_EQ(info.GetStringValue("Missing"), "");
    }
}

// The string-table key is written in upper-case hex and must still match the language and code
// page given in the translation.
TEST(TFileVersionInfo, StringTableKeyInUpperCaseIsFound) {
    VersionFixture fixture = sampleFixture();
    fixture.upperCaseTableKey = true;
    fixture.language = 0x0409;
    fixture.codePage = 0x04B0;
    EXPECT_EQ(fromImage(buildPeImage(buildVersionResource(fixture))).GetStringValue("CompanyName"), "Velori");
}

// With no translation entry no string table can be chosen, so every string reads empty, while the
// fixed part still yields the version.
TEST(TFileVersionInfo, WithoutTranslationStringsAreEmptyButVersionStays) {
    VersionFixture fixture = sampleFixture();
    fixture.withTranslation = false;
    const TFileVersionInfo info = fromImage(buildPeImage(buildVersionResource(fixture)));
    EXPECT_EQ(info.GetVerStr(true), "5.2.17.3");
    EXPECT_EQ(info.GetStringValue("CompanyName"), "");
}

TEST(TFileVersionInfo, FilesWithoutVersionGiveEmptyResults) {
    TestSandbox sandbox;
    // Covers four inputs: a valid PE with no resource, a text file that starts with "MZ", a
    // zero-byte file and a path that does not exist. Init must leave FSize at 0 in each, and the
    // static GetFileVerStr must give "" as well.
    const QString noVersion = sandbox.writeFile("plain.exe", buildPeImage(QByteArray()));
    const QString text = sandbox.writeFile("notes.txt", "MZ but not a program");
    const QString empty = sandbox.writeFile("empty.exe", QByteArray());
    for (const QString& path : {noVersion, text, empty, sandbox.path("missing.exe")}) {
        SCOPED_TRACE(path.toStdString());
        TFileVersionInfo info;
        info.Init(path);
        EXPECT_TRUE(info.IsEmpty());
        EXPECT_EQ(info.FSize, 0);
        EXPECT_EQ(info.GetVerStr(true), "");
        EXPECT_EQ(info.GetStringValue("ProductName"), "");
        EXPECT_EQ(TFileVersionInfo::GetFileVerStr(path, false), "");
    }
    // The test program itself is an ELF file: no version information, no failure.
    EXPECT_EQ(TFileVersionInfo::GetExeVerStr(true), "");
}

TEST(TFileVersionInfo, ReadsFromFileGivenInSystemForm) {
    TestSandbox sandbox;
    const QString path =
        sandbox.writeFile("client/Dravik.exe", buildPeImage(buildVersionResource(sampleFixture())));
    QString systemForm = path;
    // A path with backslashes must still open, so GetFileVerStr turns them into a form the host
    // file system accepts.
    systemForm.replace('/', '\\');
    EXPECT_EQ(TFileVersionInfo::GetFileVerStr(systemForm, true), "5.2.17.3");
}

TEST(TFileVersionInfo, TruncatedImagesNeverCrashAndLoseTheVersion) {
    const QByteArray image = buildPeImage(buildVersionResource(sampleFixture()));
    // dataEnd is the file offset where the version resource ends in the built image. Any cut
    // before it must drop the whole info, and any cut at or after it must still give the full
    // version.
    const qsizetype dataEnd = 0x200 + 0x58 + buildVersionResource(sampleFixture()).size();
    // Every prefix length from 0 up to one byte short of the image is tried.
    for (qsizetype cut = 0; cut < image.size(); ++cut) {
        const TFileVersionInfo info = fromImage(image.left(cut));
        if (cut < dataEnd)
            ASSERT_TRUE(info.IsEmpty()) << "cut at " << cut;
        else
            ASSERT_EQ(info.GetVerStr(true), "5.2.17.3") << "cut at " << cut;
    }
}

TEST(TFileVersionInfo, CorruptFieldsGiveEmptyResults) {
    const QByteArray resource = buildVersionResource(sampleFixture());
    const QByteArray image = buildPeImage(resource);
    // Writes a little-endian 32-bit value at the given offset into a copy, so each case damages a
    // single field of an otherwise intact image.
    const auto patched32 = [&](qsizetype at, quint32 value) {
        QByteArray copy = image;
        qToLittleEndian(value, copy.data() + at);
        return copy;
    };
    // Per the PE layout, the header sits at 0x40 (the value at 0x3C points there), and the 4-byte
    // signature plus the 20-byte file header put the optional header 24 bytes further. The PE32
    // optional header is 224 bytes long, and the first section header follows it.
    const qsizetype optional = 0x40 + 24;
    const qsizetype section = optional + 224;
    const struct {
        const char* what;
        QByteArray image;
    } cases[] = {
        {"PE offset beyond the file", patched32(0x3C, 0x7FFFFFF0)},
        {"PE offset negative when signed", patched32(0x3C, 0xFFFFFFF0)},
        {"huge section count",
         [&] {
             QByteArray c = image;
             // NumberOfSections sits 6 bytes into the PE header, after the signature and the
             // machine field.
             qToLittleEndian<quint16>(0xFFFF, c.data() + 0x40 + 6);
             return c;
         }()},
        {"resource RVA outside every section", patched32(optional + 92 + 4 + 16, 0x90000)},
        {"raw data pointer beyond the file", patched32(section + 20, 0x7FFFFF00)},
        {"raw size smaller than the resource", patched32(section + 16, 0x20)},
        {"huge directory entry count", patched32(0x200 + 12, 0xFFFFFFFF)},
        {"directory points to itself", patched32(0x200 + 0x18 + 16 + 4, 0x80000000u | 0x18)},
        {"data entry size huge", patched32(0x200 + 0x48 + 4, 0xFFFFFFF0)},
        {"data entry RVA wraps", patched32(0x200 + 0x48, 0xFFFFFFF8)},
    };
    // Each case must end with an empty version and empty strings, which shows every offset, count
    // and size is checked against the image before use.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TFileVersionInfo info = fromImage(c.image);
        EXPECT_EQ(info.GetVerStr(true), "");
        EXPECT_EQ(info.GetStringValue("ProductName"), "");
    }
}

TEST(TFileVersionInfo, CorruptVersionBlocksNeverCrash) {
    const QByteArray resource = buildVersionResource(sampleFixture());
    // Broken lengths inside the resource: zero, too small, larger than the data.
    for (qsizetype at = 0; at + 2 <= resource.size(); at += 2) {
        // Every 16-bit word of the resource is set in turn to 0, to 3 (smaller than any block
        // header) and to 0xFFFF (past the data). The results are not checked; each parse and
        // lookup only has to return.
        for (quint16 value : {quint16(0), quint16(3), quint16(0xFFFF)}) {
            QByteArray broken = resource;
            qToLittleEndian(value, broken.data() + at);
            const TFileVersionInfo info = fromImage(buildPeImage(broken));
            (void)info.GetVerStr(true);
            (void)info.GetStringValue("ProductName");
            (void)info.GetStringValue("CompanyName");
        }
    }
    // Random damage anywhere in the image.
    const QByteArray image = buildPeImage(resource);
    // A fixed seed makes a failing round repeat on each run.
    QRandomGenerator random(20240229);
    // 2000 rounds, each overwriting four random bytes anywhere in the image, headers included.
    for (int round = 0; round < 2000; ++round) {
        QByteArray broken = image;
        for (int n = 0; n < 4; ++n)
            broken[random.bounded(int(broken.size()))] = char(random.bounded(256));
        const TFileVersionInfo info = fromImage(broken);
        (void)info.GetVerStr(true);
        (void)info.GetStringValue("ProductName");
    }
    // A root block whose fixed part lacks the signature has no fixed information.
    QByteArray unsigned_ = resource;
    // Finds the fixed block by its VS_FIXEDFILEINFO signature, stored in little-endian order.
    const qsizetype fixedAt = resource.indexOf(QByteArray::fromHex("bd04effe"));
    ASSERT_GT(fixedAt, 0);
    // Zeroing one signature byte must make the root block count as having no fixed information, so
    // even the short version string is empty.
    unsigned_[fixedAt] = 0;
    EXPECT_EQ(fromImage(buildPeImage(unsigned_)).GetVerStr(false), "");
}

TEST(NSysUtils, IsDeveloperModeNeedsExactlyOne) {
    // Both the value and whether it was set are saved, because qgetenv gives an empty array both
    // for an unset and for an empty variable; the end of the test restores whichever held.
    const QByteArray saved = qgetenv("developer");
    const bool had = qEnvironmentVariableIsSet("developer");
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"1", true}, {"0", false}, {"", false}, {" 1", false}, {"true", false}, {nullptr, false}};
    // Only the exact text "1" enables the mode: leading space, "true", "0", empty and unset all
    // read as off.
    for (const auto& c : cases) {
        if (c.value)
            qputenv("developer", c.value);
        else
            qunsetenv("developer");
        EXPECT_EQ(IsDeveloperMode(), c.expected) << (c.value ? c.value : "(unset)");
    }
    if (had)
        qputenv("developer", saved);
    else
        qunsetenv("developer");
}

TEST(NSysUtils, SplitNameValue) {
    const struct {
        QString text;
        QString name, value;
    } cases[] = {
        {"a = b = c", "a", "b = c"},
        {"  whole text\t", "whole text", ""},
        {"=x", "", "x"},
        {"key=", "key", ""},
        {"", "", ""},
    };
    // Splitting happens at the first separator only, and both parts are trimmed. Text without a
    // separator is all name, and both outputs are overwritten even for empty text.
    for (const auto& c : cases) {
        QString name = "old", value = "old";
        SplitNameValue(c.text, '=', name, value);
        EXPECT_EQ(name, c.name) << c.text.toStdString();
        EXPECT_EQ(value, c.value) << c.text.toStdString();
    }
}

// An empty piece never adds anything, and the separator goes only between two non-empty pieces, so
// "", "a", "", "b" gives "a, b".
TEST(NSysUtils, AppendWithSeparator) {
    QString target;
    AppendWithSeparator(target, "", ", ");
    EXPECT_EQ(target, "");
    AppendWithSeparator(target, "a", ", ");
    EXPECT_EQ(target, "a");
    AppendWithSeparator(target, "", ", ");
    EXPECT_EQ(target, "a");
    AppendWithSeparator(target, "b", ", ");
    EXPECT_EQ(target, "a, b");
}

// Null yields the given default, or 0 if none is given. Empty yields 0 and ignores the default.
// Strings are parsed as integers, and a double rounds half to even, so 2.5 becomes 2.
TEST(NSysUtils, VarToIntDef) {
    EXPECT_EQ(VarToIntDef(MakeNull(), 7), 7);
    EXPECT_EQ(VarToIntDef(MakeNull()), 0);
    EXPECT_EQ(VarToIntDef(MakeEmpty(), 7), 0);
    EXPECT_EQ(VarToIntDef(QVariant("42"), 7), 42);
    EXPECT_EQ(VarToIntDef(QVariant(-3), 7), -3);
    EXPECT_EQ(VarToIntDef(QVariant(2.5), 7), 2); // banker's rounding, as the platform's
    // A string that is not an integer raises EVariantError naming both type names rather than
    // falling back to the default.
    try {
        VarToIntDef(QVariant("4x2"), 7);
        FAIL() << "no error";
    } catch (const EVariantError& e) {
        EXPECT_EQ(e.Message(), "Could not convert variant of type (UnicodeString) into type (Integer)");
    }
}
