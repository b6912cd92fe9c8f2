/*
 * Tests how conversion settings are loaded from and saved to the qub1to2 ini file, and the helpers
 * for short dates, entry splitting, protected pay-type names and substitution-entry checks. Each
 * test builds starting values with defaults(), writes an ini file into the sandbox (usually as
 * Windows-1251 through ini()), then runs LoadConfig and SaveConfig on one TConversionSettings. It
 * then checks the fields, the raw bytes, or the file as read by the Python-based reader.
 * LoadConfig runs before SaveConfig wherever a test expects the file's encoding, unknown keys or a
 * bad raw date to survive the save. The fixture sets the default locale to Russian for each test
 * and restores the system locale afterwards.
 */
#include "qub1to2cfg/ConversionSettings.h"

#include "TestHelpers.h"
#include "common/Exceptions.h"
#include "platform/CodePage.h"
#include "qub1to2cfg/EditorDefaults.h"
#include "qub1to2cfg/ShortDate.h"
#include "support/TestSandbox.h"

#include <QFile>
#include <QJsonObject>
#include <QLocale>
#include <gtest/gtest.h>

namespace qub {
namespace {

using test::cp1251;
using test::readFile;

// Every test reads and writes dates in the Russian short format (dd.MM.yyyy),
// whatever the machine's locale is.
class ConversionSettingsTest : public ::testing::Test {
protected:
    // TearDown also undoes the per-test locale switches made in
    // OperDateIsDayMonthYearWhateverTheLocale, so no later test inherits a foreign default locale.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    // Only the four connection values come from the editor defaults; DefaultConversionSettings
    // fills in the rest, which the first test pins down: user names, port 2001, the budget id,
    // OrgFKRole 5 and the log name.
    TConversionSettings defaults() const {
        EditorDefaults d;
        d.QUB1DBName = QStringLiteral("dbhost:/data/qub1.fdb");
        d.QUB1Password = QStringLiteral("p1");
        d.QUB2ServerName = QStringLiteral("apphost");
        d.QUB2Password = QStringLiteral("p2");
        return DefaultConversionSettings(d);
    }
    // Replaces the whole file with raw bytes, with no encoding step; a failed open ends only this
    // helper through ASSERT_TRUE, not the calling test.
    static void writeBytes(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // Encodes the text as Windows-1251 and always writes it to the same sandbox path, so each call
    // inside a loop overwrites the file the previous pass used.
    QString ini(const QString& text) {
        return sandbox.writeFile(QStringLiteral("app/qub1to2.ini"), cp1251(text));
    }

    // path() only builds a name inside the sandbox, while writeFile also creates the file; tests
    // that want SaveConfig to create the file use path().
    test::TestSandbox sandbox;
};

// A path that does not exist is neither an error nor a reason to clear anything: every default
// survives, and the operation date is today.
TEST_F(ConversionSettingsTest, MissingFileKeepsDefaultsAndMeansToday) {
    TConversionSettings s = defaults();
    LoadConfig(sandbox.path(QStringLiteral("app/none.ini")), s);
    EXPECT_EQ(s.Log.FileName, QStringLiteral("qub1to2.log"));
    EXPECT_TRUE(s.Log.Clear);
    EXPECT_EQ(s.QUB1.DBName, QStringLiteral("dbhost:/data/qub1.fdb"));
    EXPECT_EQ(s.QUB1.UserName, QStringLiteral("sysdba"));
    EXPECT_EQ(s.QUB1.Password, QStringLiteral("p1"));
    EXPECT_EQ(s.QUB2.ServerName, QStringLiteral("apphost"));
    EXPECT_EQ(s.QUB2.UserName, QStringLiteral("root"));
    EXPECT_EQ(s.QUB2.Password, QStringLiteral("p2"));
    EXPECT_EQ(s.QUB2.Port, 2001);
    EXPECT_EQ(s.QUB2.BudgetID, 1000000001);
    EXPECT_EQ(s.QUB2.OperDate, QDate::currentDate());
    EXPECT_EQ(s.Config.OrgFKRole, 5);
    EXPECT_FALSE(s.Config.RestrictPacketProcess || s.Config.PauseAfterExit || s.Config.DontSendXML ||
                 s.Config.DontCheckDB || s.Config.QUB11 || s.Config.Convert_24_to_78);
    EXPECT_TRUE(s.Objects.isEmpty() && s.Class44PayType.isEmpty() && s.Class45PayType.isEmpty());
}

// Section and key names match whatever their case ("log", "CLEAR"). The list sections come back as
// raw "key=value" strings in file order, not sorted (the second letter comes before the first),
// and unknown object keys such as foo are kept.
TEST_F(ConversionSettingsTest, LoadsEverySectionInFileOrder) {
    const QString path = ini(QStringLiteral(
        "[log]\r\nfilename=conv.log\r\nCLEAR=0\r\n"
        "[QUB1]\r\nDBName=srv:c:\\db\\qub.gdb\r\nUserName=Иванов\r\nPassword=секрет\r\n"
        "[QUB2]\r\nServerName=qub2\r\nUserName=admin\r\nPassword=pw\r\nPort=70000\r\nBudgetID=-42\r\n"
        "OperDate=05.03.2024\r\n"
        "[objects]\r\nUFK=1\r\nTERRITORY=0\r\nfoo=1\r\n"
        "[config]\r\nOrgFKRole=7\r\nRestrictPacketProcess=1\r\nPauseAfterExit=2\r\nDontSendXML=0\r\n"
        "DontCheckDB=1\r\nQUB11=1\r\nConvert_24_to_78=1\r\n"
        "[class44paytype]\r\nБ=2\r\nА=1\r\n"
        "[class45paytype]\r\nОСНОВНОЙ_ДОЛГ_ВЫДАЧА=3\r\n"));
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    EXPECT_EQ(s.Log.FileName, QStringLiteral("conv.log"));
    EXPECT_FALSE(s.Log.Clear);
    EXPECT_EQ(s.QUB1.DBName, QStringLiteral("srv:c:\\db\\qub.gdb"));
    EXPECT_EQ(s.QUB1.UserName, QStringLiteral("Иванов"));
    EXPECT_EQ(s.QUB1.Password, QStringLiteral("секрет"));
    EXPECT_EQ(s.QUB2.ServerName, QStringLiteral("qub2"));
    EXPECT_EQ(s.QUB2.UserName, QStringLiteral("admin"));
    EXPECT_EQ(s.QUB2.Password, QStringLiteral("pw"));
    EXPECT_EQ(s.QUB2.Port, 70000);
    EXPECT_EQ(s.QUB2.BudgetID, -42);
    EXPECT_EQ(s.QUB2.OperDate, QDate(2024, 3, 5));
    EXPECT_EQ(s.Objects, (QStringList{"UFK=1", "TERRITORY=0", "foo=1"}));
    EXPECT_EQ(s.Config.OrgFKRole, 7);
    EXPECT_TRUE(s.Config.RestrictPacketProcess);
    EXPECT_TRUE(s.Config.PauseAfterExit); // any non-zero integer
    EXPECT_FALSE(s.Config.DontSendXML);
    EXPECT_TRUE(s.Config.DontCheckDB && s.Config.QUB11 && s.Config.Convert_24_to_78);
    EXPECT_EQ(s.Class44PayType, (QStringList{"Б=2", "А=1"}));
    EXPECT_EQ(s.Class45PayType, (QStringList{"ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=3"}));
}

// Keywords are matched without regard to case. The preset old date proves that the load replaced
// it, and after the save the file holds today's date in dd.MM.yyyy instead of the keyword.
TEST_F(ConversionSettingsTest, OperDateKeywordsMeanTodayAndAreReplacedByTheDateOnSave) {
    for (const char* keyword : {"now", "Date", "NOW", "date"}) {
        SCOPED_TRACE(keyword);
        const QString path = ini(QStringLiteral("[QUB2]\r\nOperDate=%1\r\n").arg(QLatin1String(keyword)));
        TConversionSettings s = defaults();
        s.QUB2.OperDate = QDate(2000, 1, 1);
        LoadConfig(path, s);
        EXPECT_EQ(s.QUB2.OperDate, QDate::currentDate());
        SaveConfig(path, s);
        const QJsonObject file = test::readIniWithPython(path, QStringLiteral("cp1251"));
        EXPECT_EQ(test::iniValue(file, "QUB2", "OperDate"),
                  QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
    }
}

// An impossible date (day 31 of February) makes LoadConfig throw EConvertError only after every
// other value, including each list section, has been taken from the file.
TEST_F(ConversionSettingsTest, BadOperDateStillLetsEveryOtherValueLoad) {
    const QString path = ini(QStringLiteral(
        "[QUB2]\r\nServerName=taken\r\nPort=3000\r\nOperDate=31.02.2024\r\n"
        "[objects]\r\nUFK=1\r\n[config]\r\nOrgFKRole=9\r\nQUB11=1\r\n[class44paytype]\r\nA=1\r\n"
        "[class45paytype]\r\nB=2\r\n"));
    TConversionSettings s = defaults();
    s.QUB2.OperDate = QDate(2020, 1, 1);
    s.Class44PayType = QStringList{QStringLiteral("old=1")};
    // try/FAIL is used instead of EXPECT_THROW so that the message text of the exception can be
    // checked too.
    try {
        LoadConfig(path, s);
        FAIL() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("'31.02.2024' — неверная дата"));
    }
    // Everything the file holds is loaded; only the date is left for the user to correct.
    EXPECT_EQ(s.QUB2.ServerName, QStringLiteral("taken"));
    EXPECT_EQ(s.QUB2.Port, 3000);
    // The invalid date does not fall back to the preset value; OperDate becomes invalid, and the
    // raw text is kept in BadOperDate.
    EXPECT_FALSE(s.QUB2.OperDate.isValid());
    EXPECT_EQ(s.QUB2.BadOperDate, QStringLiteral("31.02.2024"));
    EXPECT_EQ(s.Objects, QStringList{QStringLiteral("UFK=1")});
    EXPECT_EQ(s.Config.OrgFKRole, 9);
    EXPECT_TRUE(s.Config.QUB11);
    // The file's list replaces the preset "old=1" entry instead of being merged with it.
    EXPECT_EQ(s.Class44PayType, QStringList{QStringLiteral("A=1")});
    EXPECT_EQ(s.Class45PayType, QStringList{QStringLiteral("B=2")});

    // Saved as loaded (the date still unknown), the file keeps its date and every entry.
    SaveConfig(path, s);
    // With OperDate still invalid, SaveConfig writes the raw text from BadOperDate back, so a
    // reload fails the same way but still fills the lists before throwing.
    EXPECT_TRUE(readFile(path).contains("\r\nOperDate=31.02.2024\r\n")) << readFile(path).toStdString();
    TConversionSettings back = defaults();
    EXPECT_THROW(LoadConfig(path, back), EConvertError);
    EXPECT_EQ(back.Class44PayType, s.Class44PayType);
    EXPECT_EQ(back.Class45PayType, s.Class45PayType);
    EXPECT_EQ(back.Objects, s.Objects);

    // A good date loaded later clears the mark.
    writeBytes(path, cp1251(QStringLiteral("[QUB2]\r\nOperDate=01.02.2025\r\n")));
    LoadConfig(path, s);
    EXPECT_EQ(s.QUB2.OperDate, QDate(2025, 2, 1));
    EXPECT_TRUE(s.QUB2.BadOperDate.isEmpty());
}

// Each row sets Port, BudgetID and OrgFKRole from text. Port and OrgFKRole keep their preset
// values 1234 and 6 when the text is no integer, while BudgetID becomes 0. In row three,
// 5000000000 exceeds 32 bits, so Port stays 1234, whereas BudgetID takes the full 64-bit
// 9000000000 and the role takes -3.
TEST_F(ConversionSettingsTest, NumbersThatAreNoIntegers) {
    struct Case {
        const char* port;
        const char* budget;
        const char* role;
        qint64 want_port;
        qint64 want_budget;
        int want_role;
    };
    const Case cases[] = {
        {"abc", "abc", "x", 1234, 0, 6}, // not integers: port and role kept, budget 0
        {"", "", "", 1234, 0, 6},        // empty values
        {"5000000000", "9000000000", "-3", 1234, 9000000000, -3}, // port beyond 32 bits counts as missing
        {"-1", "0", "0", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const QString path =
            ini(QStringLiteral("[QUB2]\r\nPort=%1\r\nBudgetID=%2\r\n[config]\r\nOrgFKRole=%3\r\n")
                    .arg(QLatin1String(c.port), QLatin1String(c.budget), QLatin1String(c.role)));
        TConversionSettings s = defaults();
        s.QUB2.Port = 1234;
        s.Config.OrgFKRole = 6;
        LoadConfig(path, s);
        // Row four shows that negative and zero values are accepted as they stand: Port -1,
        // BudgetID 0 and OrgFKRole 0.
        EXPECT_EQ(s.QUB2.Port, c.want_port);
        EXPECT_EQ(s.QUB2.BudgetID, c.want_budget);
        EXPECT_EQ(s.Config.OrgFKRole, c.want_role);
    }
}

// Port is held in 64 bits but saved as a signed 32-bit value. 0x100000001 keeps only its low word,
// 1. 3000000000 is above 2147483647, so it is written as 3000000000 - 4294967296 = -1294967296.
// Values within range, such as 70000, are written unchanged.
TEST_F(ConversionSettingsTest, PortIsWrittenAsItsLow32Bits) {
    const struct {
        qint64 port;
        const char* written;
    } cases[] = {{70000, "70000"}, {2001, "2001"}, {0x100000001LL, "1"}, {3000000000LL, "-1294967296"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const QString path = sandbox.path(QStringLiteral("app/port.ini"));
        TConversionSettings s = defaults();
        s.QUB2.OperDate = QDate(2024, 1, 2);
        s.QUB2.Port = c.port;
        SaveConfig(path, s);
        EXPECT_EQ(test::iniValue(test::readIniWithPython(path, QStringLiteral("cp1251")), "QUB2", "Port"),
                  QString::fromLatin1(c.written));
        TConversionSettings back = defaults();
        LoadConfig(path, back);
        // The reload reads what was written, so the last case comes back as -1294967296, not the
        // original 3000000000.
        EXPECT_EQ(back.QUB2.Port, QString::fromLatin1(c.written).toLongLong());
    }
}

// A file without [objects] empties the preset list on load, and saving an empty list adds no such
// section; lowering the text catches the section name in any case.
TEST_F(ConversionSettingsTest, MissingObjectsSectionStaysMissing) {
    const QString path = ini(QStringLiteral("[Log]\r\nFileName=a.log\r\n"));
    TConversionSettings s = defaults();
    s.Objects = QStringList{QStringLiteral("UFK=1")};
    LoadConfig(path, s);
    EXPECT_TRUE(s.Objects.isEmpty());
    SaveConfig(path, s);
    EXPECT_FALSE(readFile(path).toLower().contains("[objects]"));
}

// Object keys unknown to the editor, and keys differing only in case, stay in the file. Index 3 is
// TERRITORY because the list follows file order, and ORG is appended as a new key, giving five
// keys in all.
TEST_F(ConversionSettingsTest, UnknownObjectKeysSurviveLoadAndSave) {
    const QString path =
        ini(QStringLiteral("[objects]\r\nUFK=1\r\nufk_old=1\r\nMYSTERY=7\r\nTERRITORY=0\r\n"));
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    s.Objects[3] = QStringLiteral("TERRITORY=1");
    s.Objects.append(QStringLiteral("ORG=1"));
    SaveConfig(path, s);
    const QJsonObject objects = test::readIniWithPython(path, QStringLiteral("cp1251"))["objects"].toObject();
    EXPECT_EQ(objects.keys().size(), 5);
    EXPECT_EQ(objects["UFK"].toString(), QStringLiteral("1"));
    EXPECT_EQ(objects["ufk_old"].toString(), QStringLiteral("1"));
    EXPECT_EQ(objects["MYSTERY"].toString(), QStringLiteral("7"));
    EXPECT_EQ(objects["TERRITORY"].toString(), QStringLiteral("1"));
    EXPECT_EQ(objects["ORG"].toString(), QStringLiteral("1"));
    // A key only in the file stays even when the list no longer names it.
    s.Objects.removeAt(2);
    SaveConfig(path, s);
    TConversionSettings back = defaults();
    LoadConfig(path, back);
    EXPECT_EQ(back.Objects, (QStringList{"UFK=1", "ufk_old=1", "MYSTERY=7", "TERRITORY=1", "ORG=1"}));
}

// Unlike [objects], the substitution sections are rewritten to match their lists: keys missing
// from the list are removed from the file.
TEST_F(ConversionSettingsTest, SubstitutionSectionsFollowTheirLists) {
    const QString path =
        ini(QStringLiteral("[class44paytype]\r\nA=1\r\nКЛЮЧ=знач\r\nGONE=1\r\nОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ=X\r\n"
                           "[class45paytype]\r\nB=1\r\n"));
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    // A changed to 2, GONE deleted, a line differing only in case kept, a duplicate name added.
    s.Class44PayType = QStringList{"A=2", "ключ=ЗНАЧ", "ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ=X", "D=1", "D=2"};
    s.Class45PayType = QStringList{"B=1", "C=3"};
    SaveConfig(path, s);

    TConversionSettings back = defaults();
    LoadConfig(path, back);
    // Five list entries come back as four. The differently cased key replaces the existing one
    // instead of adding a line, and the duplicate D entries collapse into one that holds the later
    // value 2.
    EXPECT_EQ(back.Class44PayType.size(), 4);
    EXPECT_TRUE(back.Class44PayType.contains(QStringLiteral("A=2")));
    EXPECT_TRUE(back.Class44PayType.contains(QStringLiteral("ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ=X")));
    EXPECT_TRUE(back.Class44PayType.contains(QStringLiteral("D=2")))
        << back.Class44PayType.join(u',').toStdString();
    EXPECT_EQ(back.Class44PayType.filter(QStringLiteral("GONE")).size(), 0);
    EXPECT_EQ(back.Class44PayType.filter(QStringLiteral("ключ"), Qt::CaseInsensitive).size(), 1);
    EXPECT_EQ(back.Class45PayType, (QStringList{"B=1", "C=3"}));

    const QJsonObject class44 =
        test::readIniWithPython(path, QStringLiteral("cp1251"))["class44paytype"].toObject();
    EXPECT_EQ(class44["A"].toString(), QStringLiteral("2"));
    EXPECT_EQ(class44["D"].toString(), QStringLiteral("2"));
    EXPECT_FALSE(class44.contains(QStringLiteral("GONE")));
}

// The file does not exist before SaveConfig, so it is written from scratch in Windows-1251 without
// a byte-order mark, and every key is written, including the flags that are false.
TEST_F(ConversionSettingsTest, WrittenFileIsWindows1251AndReadsTheSameWithPython) {
    const QString path = sandbox.path(QStringLiteral("app/new/qub1to2.ini"));
    TConversionSettings s = defaults();
    s.Log.FileName = QStringLiteral("журнал.log");
    s.Log.Clear = false;
    s.QUB1.UserName = QStringLiteral("Пользователь");
    s.QUB2.Password = QStringLiteral("пароль§");
    s.QUB2.Port = 70000;
    s.QUB2.BudgetID = 1234567890123LL;
    s.QUB2.OperDate = QDate(2026, 12, 31);
    s.Objects = QStringList{"UFK=1", "TERRITORY=0"};
    s.Config.OrgFKRole = 12;
    s.Config.DontCheckDB = true;
    s.Config.Convert_24_to_78 = true;
    s.Class44PayType = QStringList{"ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=ВЫДАЧА"};
    s.Class45PayType = QStringList{"Проценты=ПРОЦЕНТЫ"};
    SaveConfig(path, s);

    const QByteArray bytes = readFile(path);
    // The raw bytes must hold the Windows-1251 form of the Cyrillic log name, which only that
    // encoding produces.
    EXPECT_TRUE(bytes.contains(cp1251(QStringLiteral("журнал.log")))) << "not Windows-1251";
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));

    const QJsonObject file = test::readIniWithPython(path, QStringLiteral("cp1251"));
    const auto value = [&](const char* section, const char* key) {
        return test::iniValue(file, section, key);
    };
    EXPECT_EQ(value("Log", "FileName"), QStringLiteral("журнал.log"));
    EXPECT_EQ(value("Log", "Clear"), QStringLiteral("0"));
    EXPECT_EQ(value("QUB1", "DBName"), QStringLiteral("dbhost:/data/qub1.fdb"));
    EXPECT_EQ(value("QUB1", "UserName"), QStringLiteral("Пользователь"));
    EXPECT_EQ(value("QUB1", "Password"), QStringLiteral("p1"));
    EXPECT_EQ(value("QUB2", "ServerName"), QStringLiteral("apphost"));
    EXPECT_EQ(value("QUB2", "UserName"), QStringLiteral("root"));
    EXPECT_EQ(value("QUB2", "Password"), QStringLiteral("пароль§"));
    EXPECT_EQ(value("QUB2", "Port"), QStringLiteral("70000"));
    EXPECT_EQ(value("QUB2", "BudgetID"), QStringLiteral("1234567890123"));
    EXPECT_EQ(value("QUB2", "OperDate"), QStringLiteral("31.12.2026"));
    EXPECT_EQ(value("objects", "UFK"), QStringLiteral("1"));
    EXPECT_EQ(value("objects", "TERRITORY"), QStringLiteral("0"));
    EXPECT_EQ(value("config", "OrgFKRole"), QStringLiteral("12"));
    // Flags that are false are written as 0, not left out.
    for (const char* key : {"RestrictPacketProcess", "PauseAfterExit", "DontSendXML", "QUB11"})
        EXPECT_EQ(value("config", key), QStringLiteral("0")) << key;
    EXPECT_EQ(value("config", "DontCheckDB"), QStringLiteral("1"));
    EXPECT_EQ(value("config", "Convert_24_to_78"), QStringLiteral("1"));
    EXPECT_EQ(value("class44paytype", "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА"), QStringLiteral("ВЫДАЧА"));
    EXPECT_EQ(value("class45paytype", "Проценты"), QStringLiteral("ПРОЦЕНТЫ"));

    // A default-constructed object is used instead of defaults(), so each compared value can only
    // have come from the file.
    TConversionSettings back;
    LoadConfig(path, back);
    EXPECT_EQ(back.Log.FileName, s.Log.FileName);
    EXPECT_EQ(back.QUB2.Password, s.QUB2.Password);
    EXPECT_EQ(back.QUB2.BudgetID, s.QUB2.BudgetID);
    EXPECT_EQ(back.QUB2.OperDate, s.QUB2.OperDate);
    EXPECT_EQ(back.Class44PayType, s.Class44PayType);
}

// A file that starts with a UTF-8 byte-order mark keeps it on save, along with its comment line
// and the section the editor does not know; the edited user name is written in UTF-8.
TEST_F(ConversionSettingsTest, Utf8FileKeepsItsEncodingAndOtherSections) {
    const QString path = sandbox.writeFile(
        QStringLiteral("app/qub1to2.ini"),
        QByteArray("\xEF\xBB\xBF") +
            QStringLiteral("; заметка\r\n[Другое]\r\nключ=значение\r\n[QUB2]\r\nOperDate=now\r\n").toUtf8());
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    s.QUB1.UserName = QStringLiteral("Оператор");
    SaveConfig(path, s);
    const QByteArray bytes = readFile(path);
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(bytes.contains(QStringLiteral("; заметка").toUtf8()));
    const QJsonObject file = test::readIniWithPython(path, QStringLiteral("utf-8-sig"));
    EXPECT_EQ(test::iniValue(file, "Другое", "ключ"), QStringLiteral("значение"));
    EXPECT_EQ(test::iniValue(file, "QUB1", "UserName"), QStringLiteral("Оператор"));
}

// SplitAt splits at the first separator only and trims nothing. Without a separator the second
// part is a null QString, and a leading separator gives an empty first part.
TEST_F(ConversionSettingsTest, SplitAtFirstCharacter) {
    EXPECT_EQ(SplitAt(QStringLiteral("a=b=c"), u'='),
              std::make_pair(QStringLiteral("a"), QStringLiteral("b=c")));
    EXPECT_EQ(SplitAt(QStringLiteral(" a = b "), u'='),
              std::make_pair(QStringLiteral(" a "), QStringLiteral(" b ")));
    EXPECT_EQ(SplitAt(QStringLiteral("abc"), u'='), std::make_pair(QStringLiteral("abc"), QString()));
    EXPECT_EQ(SplitAt(QStringLiteral("=x"), u'='), std::make_pair(QString(), QStringLiteral("x")));
}

// Only the three exact upper-case names are protected. Lower case, a trailing blank, a prefix or
// the empty string are not.
TEST_F(ConversionSettingsTest, ProtectedNamesCompareExactly) {
    for (const char* name : {"ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ", "ОСНОВНОЙ_ДОЛГ_ПОГАШЕНИЕ", "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА"})
        EXPECT_TRUE(IsProtectedPayType(QString::fromUtf8(name))) << name;
    for (const char* name : {"основной_долг_выдача", "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА ", "ОСНОВНОЙ_ДОЛГ", ""})
        EXPECT_FALSE(IsProtectedPayType(QString::fromUtf8(name))) << name;
}

// Day and month may lack leading zeros, a slash may stand in for the dot, and surrounding blanks
// are ignored. A leap day is accepted only in a leap year, and a day.month pair takes the current
// year. Year-first order, a fourth part, a month name, empty text or a word throw EConvertError.
TEST_F(ConversionSettingsTest, ShortDatesAreReadLikeTheUserWritesThem) {
    const int year = QDate::currentDate().year();
    const struct {
        const char* text;
        QDate want; // null: a conversion error
    } cases[] = {
        {"05.03.2024", QDate(2024, 3, 5)},
        {"5.3.2024", QDate(2024, 3, 5)},
        {" 5/3/2024 ", QDate(2024, 3, 5)},
        {"29.02.2024", QDate(2024, 2, 29)},
        {"05.03", QDate(year, 3, 5)},
        {"29.02.2023", QDate()},
        {"32.01.2024", QDate()},
        {"1.13.2024", QDate()},
        {"2024.03.05", QDate()},
        {"05.03.2024.1", QDate()},
        {"05 мар 2024", QDate()},
        {"", QDate()},
        {"сегодня", QDate()},
    };
    // Two-digit years are taken within 50 years of today.
    for (const int full : {year - 1, year + 30, year - 49}) {
        // The year is padded to two digits, so a remainder of 5 is written as "05".
        const QString text = QStringLiteral("05.03.%1").arg(full % 100, 2, 10, QLatin1Char('0'));
        EXPECT_EQ(ShortTextToDate(text), QDate(full, 3, 5)) << text.toStdString();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.want.isValid()) {
            EXPECT_EQ(ShortTextToDate(QString::fromUtf8(c.text)), c.want);
        } else {
            EXPECT_THROW(ShortTextToDate(QString::fromUtf8(c.text)), EConvertError);
        }
    }
    // DateToShortText always pads the day and month to two digits.
    EXPECT_EQ(DateToShortText(QDate(2026, 1, 9)), QStringLiteral("09.01.2026"));
}

TEST_F(ConversionSettingsTest, OperDateIsDayMonthYearWhateverTheLocale) {
    // The converter reads dd.MM.yyyy only; the editor's locale must not change what it writes.
    for (const QLocale& locale :
         {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
          QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::Japanese, QLocale::Japan)}) {
        SCOPED_TRACE(locale.name().toStdString());
        // The default locale changes on each pass; the fixture's TearDown resets it after the
        // test.
        QLocale::setDefault(locale);
        EXPECT_EQ(DateToShortText(QDate(2026, 12, 16)), QStringLiteral("16.12.2026"));
        EXPECT_EQ(ShortTextToDate(QStringLiteral("16.12.2026")), QDate(2026, 12, 16));

        const QString path = ini(QStringLiteral("[QUB2]\r\nOperDate=05.03.2027\r\n"));
        TConversionSettings s = defaults();
        LoadConfig(path, s);
        EXPECT_EQ(s.QUB2.OperDate, QDate(2027, 3, 5));
        SaveConfig(path, s);
        EXPECT_TRUE(readFile(path).contains("\r\nOperDate=05.03.2027\r\n")) << readFile(path).toStdString();

        // The keyword path must also write dd.MM.yyyy. The expected text uses an explicit format
        // rather than the locale, so the check does not depend on the locale being tested.
        writeBytes(path, cp1251(QStringLiteral("[QUB2]\r\nOperDate=now\r\n")));
        LoadConfig(path, s);
        SaveConfig(path, s);
        const QByteArray today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")).toLatin1();
        EXPECT_TRUE(readFile(path).contains("\r\nOperDate=" + today + "\r\n"))
            << readFile(path).toStdString();
    }
}

// A file written by hand in UTF-8 without a byte-order mark, with letters
// whose second UTF-8 byte is no Windows-1251 character ("И" is D0 98).
const QString kUtf8Sample = QStringLiteral(
    "; Настройки конвертации\r\n"
    "[Log]\r\nFileName=ИТОГ.log\r\nClear=1\r\n"
    "[QUB1]\r\nDBName=dbserver:/data/qub1.fdb\r\nUserName=sysdba\r\nPassword=ИИИ\r\n"
    "[QUB2]\r\nServerName=appserver\r\nUserName=Иван\r\nPassword=pw\r\nPort=2001\r\nBudgetID=1000000001\r\n"
    "OperDate=16.12.2026\r\n"
    "[objects]\r\nUFK=1\r\n"
    "[config]\r\nOrgFKRole=5\r\nRestrictPacketProcess=0\r\nPauseAfterExit=0\r\nDontSendXML=0\r\n"
    "DontCheckDB=0\r\nQUB11=0\r\nConvert_24_to_78=0\r\n"
    "[class44paytype]\r\nПРОЦЕНТЫ=ИТОГО_ПРИВЛЕЧЕНИЕ\r\n"
    "[class45paytype]\r\nИНОЕ=ПРОЧИЕ ВЫПЛАТЫ €\r\n"
    "[Другое]\r\nключ=Ѐ𝄞\r\n");

// A file that is valid UTF-8 without a mark is detected as Utf8, and every field is decoded from
// UTF-8, not Windows-1251.
TEST_F(ConversionSettingsTest, Utf8FileWithoutByteOrderMarkIsReadAndWrittenAsUtf8) {
    const QByteArray original = kUtf8Sample.toUtf8();
    const QString path = sandbox.writeFile(QStringLiteral("app/qub1to2.ini"), original);
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    EXPECT_EQ(s.Log.FileName, QStringLiteral("ИТОГ.log"));
    EXPECT_EQ(s.QUB1.Password, QStringLiteral("ИИИ"));
    EXPECT_EQ(s.QUB2.UserName, QStringLiteral("Иван"));
    EXPECT_EQ(s.Class45PayType, QStringList{QStringLiteral("ИНОЕ=ПРОЧИЕ ВЫПЛАТЫ €")});
    EXPECT_EQ(ConfigFileEncoding(path), IniEncoding::Utf8);

    // Saved without an edit: the same bytes, no mark added.
    SaveConfig(path, s);
    EXPECT_EQ(readFile(path), original);

    // An edit changes only its own line, still in UTF-8.
    s.QUB2.UserName = QStringLiteral("Илья");
    SaveConfig(path, s);
    QByteArray expected = original;
    // Only QUB2 has UserName=Иван, since QUB1's user is sysdba, so this replacement changes
    // exactly one line of the expected bytes.
    expected.replace(QStringLiteral("UserName=Иван").toUtf8(), QStringLiteral("UserName=Илья").toUtf8());
    EXPECT_EQ(readFile(path), expected);
}

// Bytes that cannot be decoded as UTF-8 make the file Ansi, so it is read and written in
// Windows-1251.
TEST_F(ConversionSettingsTest, FileThatIsNoValidUtf8StaysWindows1251) {
    // "Проверка" in Windows-1251 is no valid UTF-8; the file must be read and written in Windows-1251.
    const QByteArray original =
        cp1251(QStringLiteral("[QUB2]\r\nUserName=Проверка\r\nOperDate=16.12.2026\r\n"));
    const QString path = sandbox.writeFile(QStringLiteral("app/qub1to2.ini"), original);
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    EXPECT_EQ(s.QUB2.UserName, QStringLiteral("Проверка"));
    EXPECT_EQ(ConfigFileEncoding(path), IniEncoding::Ansi);
    SaveConfig(path, s);
    // The save may add what the file lacks, but only after the original bytes, which stay
    // unchanged.
    EXPECT_TRUE(readFile(path).startsWith(original)) << readFile(path).toStdString();
    EXPECT_TRUE(readFile(path).contains(cp1251(QStringLiteral("UserName=Проверка"))));
}

// Every byte of a Windows-1251 file from 0x20 up, in a value the editor shows,
// a substitution entry and a section it does not know, except those given.
QByteArray cp1251File(const QByteArray& left_out) {
    QByteArray all;
    // Collects the bytes 0x20 to 0xFF in order, skipping those in left_out: 224 bytes, or 223 when
    // 0x98 is left out.
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (!left_out.contains(char(b)))
            all.append(char(b));
    }
    // Blanks at the ends of a value are not kept by the ini rules; the bytes sit inside.
    const QByteArray value = "<" + all + ">";
    // Every key the editor writes is there already, so a save changes no line by itself.
    return "[Log]\r\nClear=1\r\nFileName=qub1to2.log\r\n"
           "[QUB1]\r\nDBName=db\r\nUserName=sysdba\r\nPassword=" +
           value +
           "\r\n[QUB2]\r\nServerName=app\r\nUserName=root\r\nPassword=pw\r\nPort=2001\r\nBudgetID=1\r\n"
           "OperDate=16.12.2026\r\n"
           "[config]\r\nOrgFKRole=5\r\nRestrictPacketProcess=0\r\nPauseAfterExit=0\r\nDontSendXML=0\r\n"
           "DontCheckDB=0\r\nQUB11=0\r\nConvert_24_to_78=0\r\n"
           "[class44paytype]\r\n" +
           cp1251(QStringLiteral("ПРОЦЕНТЫ")) + "=" + value + "\r\n[class45paytype]\r\n[unknown]\r\n" +
           cp1251(QStringLiteral("ключ")) + "=" + value + "\r\n\x01\x02\x1F" + value + "\r\n";
}

// The bytes from 0x80 upward include lone continuation bytes, so the file is no valid UTF-8 and is
// detected as Ansi. Because every key the editor writes is already present, the save must
// reproduce the file exactly.
TEST_F(ConversionSettingsTest, EveryDefinedWindows1251ByteRoundTrips) {
    // 0x98 is the one byte Windows-1251 leaves undefined; it has a test of its own below.
    const QByteArray original = cp1251File("\x98");
    const QString path = sandbox.writeFile(QStringLiteral("app/qub1to2.ini"), original);
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    EXPECT_EQ(ConfigFileEncoding(path), IniEncoding::Ansi);
    SaveConfig(path, s);
    EXPECT_EQ(readFile(path), original);
}

// The same file with 0x98 included must also come back byte for byte.
TEST_F(ConversionSettingsTest, UndefinedWindows1251ByteRoundTrips) {
    // The code page maps the undefined byte 0x98 to the control character
    // U+0098, so that it survives a load and save.
    const QByteArray original = cp1251File(QByteArray());
    const QString path = sandbox.writeFile(QStringLiteral("app/qub1to2.ini"), original);
    TConversionSettings s = defaults();
    LoadConfig(path, s);
    SaveConfig(path, s);
    EXPECT_EQ(readFile(path), original);
}

// SubstitutionEntryProblem returns empty text when an entry can be saved and read back unchanged;
// otherwise it returns a fixed prefix naming the entry, followed by the reason. An '=' inside the
// value is fine because only the first one splits. A name starting with '[' or ';' is refused,
// even after leading blanks, which is why " ;x=1" gets the ';' reason and not the blank one. Ω is
// refused only for Ansi files.
TEST_F(ConversionSettingsTest, SubstitutionEntriesThatTheFileCannotGiveBackAreNamed) {
    const struct {
        const char* entry;
        IniEncoding encoding;
        const char* reason; // empty: the entry reads back as written
    } cases[] = {
        {"ПРОЦЕНТЫ=ПРОЦЕНТЫ_ПРИВЛЕЧЕНИЕ", IniEncoding::Ansi, ""},
        {"A=b=c", IniEncoding::Ansi, ""},
        {"a[b]=;c", IniEncoding::Ansi, ""},
        {"ШТРАФ=", IniEncoding::Ansi, ""},
        {"ЗНАК=€", IniEncoding::Ansi, ""},
        {"ЗНАК=Ω", IniEncoding::Utf8, ""},
        {"ЗНАК=Ω", IniEncoding::Utf8Bom, ""},
        {"[QUB2]=x", IniEncoding::Ansi, "имя не может начинаться с символа '['."},
        {";x=1", IniEncoding::Ansi, "имя не может начинаться с символа ';'."},
        {" ;x=1", IniEncoding::Ansi, "имя не может начинаться с символа ';'."},
        {"=5", IniEncoding::Ansi, "не задано имя (текст до знака '=')."},
        {"  =5", IniEncoding::Ansi, "не задано имя (текст до знака '=')."},
        {" A=1", IniEncoding::Ansi, "имя и значение не могут начинаться или заканчиваться пробелом."},
        {"A =1", IniEncoding::Ansi, "имя и значение не могут начинаться или заканчиваться пробелом."},
        {"A= 1", IniEncoding::Ansi, "имя и значение не могут начинаться или заканчиваться пробелом."},
        {"A=1\t", IniEncoding::Ansi, "имя и значение не могут начинаться или заканчиваться пробелом."},
        {"ЗНАК=Ω", IniEncoding::Ansi, "она содержит символы, которые нельзя записать в кодировке файла."},
    };
    for (const auto& c : cases) {
        const QString entry = QString::fromUtf8(c.entry);
        SCOPED_TRACE(c.entry);
        const QString problem = SubstitutionEntryProblem(entry, c.encoding);
        // An empty reason marks an entry that must pass, so it is also saved and read back.
        if (!*c.reason) {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
            // And it does read back: saved into a file of that encoding and loaded again.
            const QString path = sandbox.path(QStringLiteral("entry/qub1to2.ini"));
            // The UTF-8 start holds the non-ASCII Ω so that it is detected as UTF-8. The Ansi
            // start is pure ASCII, which the assertion below shows is detected as Ansi.
            QByteArray start = "[QUB2]\r\nOperDate=16.12.2026\r\nUserName=Ω\r\n";
            if (c.encoding == IniEncoding::Utf8Bom)
                start = "\xEF\xBB\xBF" + QString::fromUtf8(start).toUtf8();
            else if (c.encoding == IniEncoding::Ansi)
                start = "[QUB2]\r\nOperDate=16.12.2026\r\n";
            writeBytes(path, start);
            // ASSERT, not EXPECT: the rest of this branch is only meaningful when the file really
            // has the encoding under test.
            ASSERT_EQ(ConfigFileEncoding(path), c.encoding);
            TConversionSettings s = defaults();
            LoadConfig(path, s);
            s.Class44PayType = QStringList{entry};
            SaveConfig(path, s);
            TConversionSettings back = defaults();
            LoadConfig(path, back);
            EXPECT_EQ(back.Class44PayType, QStringList{entry});
        } else {
            // The expected text is the prefix with the entry in quotes, followed by the reason
            // from the table.
            EXPECT_EQ(
                problem,
                QStringLiteral("Запись \"%1\" не может быть сохранена в файле параметров: ").arg(entry) +
                    QString::fromUtf8(c.reason));
        }
    }
}

} // namespace
} // namespace qub
