// COM objects from library files: registration from type libraries, lookup
// by name without regard to case, creation through the library's factory and
// every failure's message naming library and class.
#include "server/transport/corba/PmComObj.h"

#include "ComTestIntf.h"
#include "platform/ComObj.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace qub;

namespace {

const QString kLibs = QStringLiteral(COMLIB_DIR);

QString objectName(const com::ComPtr<com::IUnknown>& object) {
    auto typed = ComCast<test::ITestObject>(object.get(), test::IID_ITestObject);
    com::OLESTR name = nullptr;
    EXPECT_EQ(typed->GetName(&name), com::S_OK);
    return TakeOleStr(name);
}

class PmComObjTest : public ::testing::Test {
protected:
    void SetUp() override { ClearComRegistrations(); }
    void TearDown() override { ClearComRegistrations(); }
    // A copy of a test library in the sandbox under another name.
    QString copy(const QString& library, const QString& as) {
        const QString target = box_.path("libs/" + as);
        EXPECT_TRUE(QFile::copy(kLibs + "/" + library, target));
        return target;
    }
    test::TestSandbox box_;
};

TEST_F(PmComObjTest, RegisteredClassesAreFoundWithoutRegardToCaseAndCreatedFromTheirLibrary) {
    const QString marker = box_.path("loaded");
    qputenv("COMTEST_MARKER", marker.toUtf8());
    const QString liba = copy("liba.ocx", "liba.ocx");
    RegisterTypeLibs(box_.path("libs"), "*.OCX");
    // Reading the type library never runs the library's code.
    EXPECT_FALSE(QFile::exists(marker));

    EXPECT_EQ(GuidText(GetClassIDByName("testlib.ALPHA")), test::kAlphaA);
    QString file;
    ASSERT_TRUE(FindClassLibrary(GetClassIDByName("TestLib.Beta"), file));
    EXPECT_EQ(file, liba);
    EXPECT_EQ(objectName(CreateComObjectByName("TESTLIB.alpha")), "liba:Alpha");
    EXPECT_TRUE(QFile::exists(marker)); // loaded only to create the object
    qunsetenv("COMTEST_MARKER");
}

TEST_F(PmComObjTest, LaterRegistrationsReplaceEarlierOnes) {
    const QString liba = copy("liba.ocx", "a.ocx");
    const QString libb = copy("libb.ocx", "b.ocx");
    RegisterTypeLib(liba);
    RegisterTypeLib(libb);
    // Same name, another class id: the name follows the later library.
    EXPECT_EQ(GuidText(GetClassIDByName("TestLib.Alpha")), test::kAlphaB);
    // Same class id in both: the later file makes it.
    QString file;
    ASSERT_TRUE(FindClassLibrary(com::MakeGuid(test::kBeta), file));
    EXPECT_EQ(file, libb);
    EXPECT_EQ(objectName(CreateComObjectByName("TestLib.Beta")), "libb:Beta");
    // The earlier class id still names the earlier file.
    ASSERT_TRUE(FindClassLibrary(com::MakeGuid(test::kAlphaA), file));
    EXPECT_EQ(file, liba);
}

TEST_F(PmComObjTest, AFileThatIsNoTypeLibraryStopsTheLoopWithItsError) {
    const QString first = copy("liba.ocx", "a_first.ocx");
    const QString plain = copy("plain.ocx", "b_plain.ocx");
    copy("libb.ocx", "c_last.ocx");
    try {
        RegisterTypeLibs(box_.path("libs"), "*.ocx");
        FAIL() << "no error";
    } catch (const EOleSysError& e) {
        EXPECT_TRUE(e.Message().contains(plain)) << e.Message().toStdString();
    }
    // Files before it are registered; files after it are not.
    QString file;
    ASSERT_TRUE(FindClassLibrary(com::MakeGuid(test::kBeta), file));
    EXPECT_EQ(file, first);
    EXPECT_FALSE(FindClassLibrary(com::MakeGuid(test::kAlphaB), file));
}

TEST_F(PmComObjTest, MasksWithoutAFolderAreTakenFromTheCurrentFolderByFullPath) {
    copy("liba.ocx", "liba.ocx");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(box_.path("libs"));
    RegisterTypeLibs(QString(), "lib?.ocx");
    QDir::setCurrent(previous);
    QString file;
    ASSERT_TRUE(FindClassLibrary(com::MakeGuid(test::kAlphaA), file));
    EXPECT_EQ(file, box_.path("libs/liba.ocx"));
    // The class is still made from there after the current folder changed.
    EXPECT_EQ(objectName(CreateComObjectByName("TestLib.Alpha")), "liba:Alpha");
}

TEST_F(PmComObjTest, ALibraryIsNeverLoadedByABareName) {
    // Even with the file in the current folder, a name without a folder is not searched for.
    copy("liba.ocx", "liba.ocx");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(box_.path("libs"));
    try {
        CreateComObjectFromDll(com::MakeGuid(test::kAlphaA), "liba.ocx");
        ADD_FAILURE();
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().contains("путь не полный")) << e.Message().toStdString();
    }
    QDir::setCurrent(previous);
}

TEST_F(PmComObjTest, UnknownClassesAreNotRegistered) {
    try {
        GetClassIDByName("Nowhere.Thing");
        FAIL();
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.Message(), "Класс Nowhere.Thing не зарегистрирован.");
    }
    try {
        CreateComObjectEx(com::MakeGuid(test::kThing));
        FAIL();
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.Message(), QString("Класс ") + test::kThing + " не зарегистрирован.");
    }
}

TEST_F(PmComObjTest, CreationFailuresNameLibraryAndClassAndKeepTheirClass) {
    struct Case {
        const char* library;
        const char* inner; // the caught error's message
        const char* errorClass;
    };
    const Case cases[] = {
        {"noexport.ocx", "Системная ошибка. Код: 127.\r\nНе найдена указанная процедура", "EOSError"},
        {"refuse.ocx", "Не найдена подходящая class factory. Возможно, класс неправильно зарегистрирован",
         "EOleSysError"},
        {"failcreate.ocx", "Объект не создан: нет лицензии", "EOleException"},
    };
    for (const Case& c : cases) {
        ClearComRegistrations();
        const QString file = copy(c.library, c.library);
        RegisterTypeLib(file);
        try {
            CreateComObjectByName("Other.Thing");
            ADD_FAILURE() << c.library;
        } catch (const Exception& e) {
            EXPECT_EQ(e.className(), c.errorClass) << c.library;
            EXPECT_EQ(e.Message(), QString("Ошибка при создании COM-объекта:\r\r") + c.inner +
                                       "\r\rБиблиотека: " + file + "\rКласс: " + test::kThing)
                << e.Message().toStdString();
        }
    }
}

TEST_F(PmComObjTest, ALibraryThatCannotBeLoadedIsReportedWithTheLoadersReason) {
    const QString file = copy("liba.ocx", "gone.ocx");
    RegisterTypeLib(file);
    QFile::remove(file);
    try {
        CreateComObjectByName("TestLib.Alpha");
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().startsWith("Ошибка при создании COM-объекта:\r\rСистемная ошибка. Код: "));
        EXPECT_TRUE(e.Message().endsWith("\r\rБиблиотека: " + file + "\rКласс: " + test::kAlphaA))
            << e.Message().toStdString();
    }
}

} // namespace
