// The platform's COM pieces: GUID texts, variants across the boundary, type
// libraries read from library files as data.
#include "platform/ComObj.h"

#include "common/Variants.h"
#include "support/TestSandbox.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace qub;

namespace {

// ParseGuid accepts the bare hyphenated form. GuidText renders the GUID braced and upper-case, and
// that braced text must parse back to an equal GUID, so both spellings are accepted.
TEST(ComObj, GuidTextsRoundTripAndMalformedOnesAreRefused) {
    com::GUID g;
    ASSERT_TRUE(com::ParseGuid("dd4edefa-9dff-4a53-993d-81df64c1eba9", g));
    EXPECT_EQ(GuidText(g), "{DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9}");
    com::GUID again;
    ASSERT_TRUE(com::ParseGuid(GuidText(g).toStdString(), again));
    EXPECT_EQ(g, again);
    // Each of these must be refused: the empty text, an opening brace with no closing one, a
    // non-hex last digit, a missing hyphen with an extra trailing character, and a last group two
    // digits short. The offending text is printed on failure.
    for (const char* bad :
         {"", "{DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9", "DD4EDEFA-9DFF-4A53-993D-81DF64C1EBAZ",
          "DD4EDEFA9DFF-4A53-993D-81DF64C1EBA9x", "DD4EDEFA-9DFF-4A53-993D-81DF64C1EB"})
        EXPECT_FALSE(com::ParseGuid(bad, g)) << bad;
}

TEST(ComObj, VariantsCrossTheBoundaryAndComeBackTheSame) {
    // These are the six fields of a job status in the order the session reads them: global amount,
    // global completion, global task name, local amount, local completion, local task name.
    const QVariantList status{10, 4, QStringLiteral("Сверка файлов"), 100, 40, QStringLiteral("Шаг 4")};
    // Empty and null must stay distinct after the round trip. The cases also cover a negative
    // integer, a boolean, a text with a character outside the basic plane (a surrogate pair), a
    // flat list, and a nested list holding a null beside an empty string.
    const QVariant cases[] = {MakeEmpty(),
                              MakeNull(),
                              QVariant(-7),
                              QVariant(true),
                              QVariant(QStringLiteral("текст \U0001F600")),
                              QVariant(status),
                              QVariant(QVariantList{QVariantList{1, MakeNull()}, QString()})};
    for (const QVariant& value : cases) {
        com::VARIANT v;
        VariantFromQVariant(value, &v);
        const QVariant back = QVariantFromVariant(v);
        // VariantClear must free what the conversion allocated and leave the tag at VT_EMPTY. The
        // result was already taken out in back, so clearing first cannot affect the comparison.
        com::VariantClear(&v);
        EXPECT_EQ(v.vt, com::VT_EMPTY);
        EXPECT_EQ(back.typeId(), value.typeId()) << value.typeName();
        EXPECT_EQ(IsNull(back), IsNull(value));
        EXPECT_EQ(IsEmpty(back), IsEmpty(value));
        // Only values with content are compared for equality. Empty and null are judged by type id
        // and the two flags above.
        if (!IsNullOrEmpty(value)) {
            EXPECT_EQ(back, value);
        }
    }
    com::VARIANT v;
    try {
        // A double is not among the convertible types, so the conversion must throw EVariantError
        // with its fixed Russian text instead of writing the VARIANT.
        VariantFromQVariant(QVariant(2.5), &v);
        FAIL();
    } catch (const EVariantError& e) {
        EXPECT_EQ(e.Message(), "Недопустимый тип варианта");
    }
}

TEST(ComObj, TypeLibraryIsReadFromTheFileAndOtherFilesAreRefused) {
    // COMLIB_DIR is the build directory of the test component libraries. The file liba.ocx is the
    // LIB_A variant, whose type library names TestLib with Alpha and Beta in that order.
    const TypeLibInfo info = LoadTypeLib(QStringLiteral(COMLIB_DIR "/liba.ocx"));
    EXPECT_EQ(info.name, "TestLib");
    ASSERT_EQ(info.classes.size(), 2);
    EXPECT_EQ(info.classes[0].name, "Alpha");
    EXPECT_EQ(GuidText(info.classes[0].clsid), "{6E1D0C01-0000-4000-8000-00000000000A}");
    EXPECT_EQ(info.classes[1].name, "Beta");

    test::TestSandbox box;
    const QString text = box.writeFile("text.ocx", "not a library at all");
    const QString cut = box.path("cut.ocx");
    QFile::copy(QStringLiteral(COMLIB_DIR "/liba.ocx"), cut);
    QFile f(cut);
    ASSERT_TRUE(f.resize(200)); // the section table is gone
    // These must all be refused: a text file, the truncated copy, plain.ocx (built without a type
    // library) and a path that does not exist. Each fails with the same code.
    for (const QString& file :
         {text, cut, QStringLiteral(COMLIB_DIR "/plain.ocx"), box.path("missing.ocx")}) {
        try {
            LoadTypeLib(file);
            ADD_FAILURE() << file.toStdString();
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.ErrorCode, com::TYPE_E_CANTLOADLIBRARY);
            // The message is a fixed header, CR LF, the full path and ": ", then a detail that
            // varies. Only the part up to the detail is checked.
            EXPECT_TRUE(e.Message().startsWith("Ошибка загрузки библиотеки типов/DLL.\r\n" + file + ": "))
                << e.Message().toStdString();
        }
    }
}

TEST(ComObj, FailuresOfComCallsAndOfTheLoaderAreWrittenInRussian) {
    // OleCheck is given no object to ask for error information. Each code must therefore map to
    // its fixed Russian text, and the thrown EOleException must keep the original HRESULT.
    const std::pair<com::HRESULT, const char*> results[] = {
        {com::E_NOTIMPL, "Не реализовано"},
        {com::E_NOINTERFACE, "Интерфейс не поддерживается"},
        {com::E_POINTER, "Недопустимый указатель"},
        {com::E_ABORT, "Операция прервана"},
        {com::E_OUTOFMEMORY, "Недостаточно памяти для завершения операции"},
        {com::E_INVALIDARG, "Параметр задан неверно"},
        {com::REGDB_E_CLASSNOTREG, "Класс не зарегистрирован"},
        {com::E_UNEXPECTED, "Неопознанная ошибка"},
    };
    for (const auto& [hr, text] : results) {
        try {
            OleCheck(hr, nullptr);
            ADD_FAILURE() << text;
        } catch (const EOleException& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(text));
            EXPECT_EQ(e.ErrorCode, hr);
        }
    }
    try {
        // Casting a null pointer raises EIntfCastError, which carries the same text as
        // E_NOINTERFACE above.
        ComCast<com::IErrorInfo>(nullptr, com::IID_IErrorInfo);
        FAIL();
    } catch (const EIntfCastError& e) {
        EXPECT_EQ(e.Message(), "Интерфейс не поддерживается");
    }
    try {
        // A relative path is refused just as a missing absolute one is. Both give EOSError with
        // the "system error, code" prefix, and the code itself is not checked.
        load_library(QStringLiteral("relative/liba.ocx"));
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().startsWith("Системная ошибка. Код: ")) << e.Message().toStdString();
    }
    try {
        load_library(QStringLiteral(COMLIB_DIR "/missing.ocx"));
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().startsWith("Системная ошибка. Код: ")) << e.Message().toStdString();
    }
}

} // namespace
