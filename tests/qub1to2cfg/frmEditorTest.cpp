/*
 * Drives TfrmEditor through the ini file it edits. The fixture writes a Windows-1251 file at the
 * global IniPath inside a sandbox and shows the window, which reads that file. Tests then click
 * buttons and answer the window's modal boxes through ModalDriver. Saved files are checked as raw
 * bytes or through Python's configparser. Run is checked by copying a shell script as qub1to2.exe;
 * the script writes a report to the file named in QUB_STANDIN_MARKER. SetUp resets IniPath and
 * ConversionSettings for every test, and the last test starts the built program with no display.
 */
#include "qub1to2cfg/frmEditor.h"

#include "TestHelpers.h"
#include "common/QtTranslations.h"
#include "qub1to2cfg/ConversionSettings.h"
#include "qub1to2cfg/EditorDefaults.h"
#include "support/TestSandbox.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace qub {
namespace {

using test::BoxSeen;
using test::cp1251;
using test::readFile;

// The sample uses Windows line ends and a Cyrillic password. Its objects section holds a
// lower-case duplicate "ufk" and an unknown "MYSTERY" code, and it has two pay-type sections.
// Several tests edit copies of it by replacing exact substrings such as "OperDate=16.12.2026",
// "ШТРАФ=ПЕНИ" and "ServerName=appserver", so changing those values here breaks those
// replacements.
const QString kSample = QStringLiteral(
    "[Log]\r\nFileName=qub1to2.log\r\nClear=1\r\n"
    "[QUB1]\r\nDBName=dbserver:/var/lib/firebird/data/qub1.fdb\r\nUserName=sysdba\r\nPassword=секрет\r\n"
    "[QUB2]\r\nServerName=appserver\r\nUserName=root\r\nPassword=pw\r\nPort=2001\r\nBudgetID=1000000001\r\n"
    "OperDate=16.12.2026\r\n"
    "[objects]\r\nUFK=1\r\nTERRITORY=0\r\nORG=1\r\nufk=1\r\nMYSTERY=1\r\nASSIGN_SOURCE=1\r\n"
    "[config]\r\nOrgFKRole=5\r\nRestrictPacketProcess=0\r\nPauseAfterExit=1\r\nDontSendXML=0\r\nDontCheckDB="
    "1\r\n"
    "QUB11=0\r\nConvert_24_to_78=1\r\n"
    "[class44paytype]\r\nОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ=ПОЛУЧЕНИЕ\r\nПРОЦЕНТЫ=ПРОЦЕНТЫ_ПРИВЛЕЧЕНИЕ\r\n"
    "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=ВЫДАЧА\r\n"
    "[class45paytype]\r\nОСНОВНОЙ_ДОЛГ_ПОГАШЕНИЕ=ПОГАШЕНИЕ\r\nШТРАФ=ПЕНИ\r\n");

QStringList rows(const QListWidget* list) {
    QStringList result;
    for (int i = 0; i < list->count(); ++i)
        result.append(list->item(i)->text());
    return result;
}

// Types text into the widget one key event per character (keyClicks cannot type Cyrillic).
void typeText(QWidget* widget, const QString& text) {
    // Each character goes out as its own key event, carrying an unknown key code and the character
    // as its text; QLineEdit inserts that text as typed input.
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Waits (without asserting any time) until the file exists; false after a generous limit.
bool waitForFile(const QString& path) {
    // 600 tries of 50 ms give up after about 30 seconds. qWait keeps the event loop running
    // meanwhile, so the started process can finish.
    for (int i = 0; i < 600 && !QFile::exists(path); ++i)
        QTest::qWait(50);
    return QFile::exists(path);
}

class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Russian locale is set before each window is built, and TearDown puts the system
        // locale back.
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        app_folder = sandbox.path(QStringLiteral("app"));
        QDir().mkpath(app_folder);
        // InitIniPath points the global IniPath into this test's sandbox. ConversionSettings is
        // rebuilt from empty defaults so that no test sees values left by an earlier one.
        InitIniPath(app_folder);
        ConversionSettings = DefaultConversionSettings(EditorDefaults{});
        // PATH is saved because the Run tests put their own folders in front of it.
        saved_path = qgetenv("PATH");
    }
    void TearDown() override {
        // The window is destroyed first, before the environment is restored and before the sandbox
        // goes away with the fixture.
        form.reset();
        qputenv("PATH", saved_path);
        qunsetenv("QUB_STANDIN_MARKER");
        qunsetenv("QUB_STANDIN_INI");
        QLocale::setDefault(QLocale::system());
    }
    void writeIni(const QString& text) const {
        QFile file(IniPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cp1251(text));
    }
    // Shows the window, which reads the ini file.
    TfrmEditor& showForm() {
        // Each call replaces any earlier window. Showing it reads the file, so a ModalDriver meant
        // to answer a box shown on load must exist before this call.
        form = std::make_unique<TfrmEditor>();
        form->show();
        return *form;
    }
    // Places the stand-in converter as folder/qub1to2.exe and tells it where to report.
    void placeStandIn(const QString& folder) {
        QDir().mkpath(folder);
        const QString target = folder + QStringLiteral("/qub1to2.exe");
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(QUB_SOURCE_DIR "/tests/qub1to2cfg/qub1to2-standin.sh"), target));
        // The copy gets owner read, write and execute so it can be started. The two variables tell
        // the script where to write its report and which ini file to include in it. Both copies in
        // one test share the same report path.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        marker = sandbox.path(QStringLiteral("standin-ran.txt"));
        qputenv("QUB_STANDIN_MARKER", QFile::encodeName(marker));
        qputenv("QUB_STANDIN_INI", QFile::encodeName(IniPath));
    }

    test::TestSandbox sandbox;
    QString app_folder;
    QString marker;
    QByteArray saved_path;
    std::unique_ptr<TfrmEditor> form;
};

TEST_F(EditorWindowTest, ShowingTheWindowFillsItFromTheFile) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Редактирование параметров конвертации данных"));
    EXPECT_EQ(w.edtLogFileName->text(), QStringLiteral("qub1to2.log"));
    EXPECT_TRUE(w.chkClearLog->isChecked());
    EXPECT_EQ(w.edtDBName->text(), QStringLiteral("dbserver:/var/lib/firebird/data/qub1.fdb"));
    EXPECT_EQ(w.edtDBuser->text(), QStringLiteral("sysdba"));
    EXPECT_EQ(w.edtDBPassword->text(), QStringLiteral("секрет"));
    EXPECT_EQ(w.edtServer->text(), QStringLiteral("appserver"));
    EXPECT_EQ(w.edtPort->text(), QStringLiteral("2001"));
    EXPECT_EQ(w.edtUser->text(), QStringLiteral("root"));
    EXPECT_EQ(w.edtPassword->text(), QStringLiteral("pw"));
    EXPECT_EQ(w.edtBudgetID->text(), QStringLiteral("1000000001"));
    EXPECT_EQ(w.edtOperDate->text(), QStringLiteral("16.12.2026"));
    EXPECT_EQ(w.edtUFKRole->text(), QStringLiteral("5"));
    EXPECT_FALSE(w.chkRestrictPacketProcess->isChecked());
    EXPECT_TRUE(w.chkPause->isChecked());
    EXPECT_FALSE(w.chkTest->isChecked());
    EXPECT_FALSE(w.chkQUB11->isChecked());
    EXPECT_TRUE(w.chkConvert42to78->isChecked());

    // Rows in file order; lower-case and unknown codes get no row.
    EXPECT_EQ(rows(w.lstObjects), (QStringList{"Отделения ФК", "Территории", "Организации, счета организаций",
                                               "Источники изменения ассигнований для QUB2.6, для 2.5 должна "
                                               "быть выключена"}));
    EXPECT_EQ(w.lstObjects->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(w.lstObjects->item(1)->checkState(), Qt::Unchecked);
    EXPECT_EQ(w.lstObjects->item(2)->checkState(), Qt::Checked);
    EXPECT_EQ(rows(w.lstConversion44),
              (QStringList{"ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ=ПОЛУЧЕНИЕ", "ПРОЦЕНТЫ=ПРОЦЕНТЫ_ПРИВЛЕЧЕНИЕ",
                           "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=ВЫДАЧА"}));
    EXPECT_EQ(rows(w.lstConversion45), (QStringList{"ОСНОВНОЙ_ДОЛГ_ПОГАШЕНИЕ=ПОГАШЕНИЕ", "ШТРАФ=ПЕНИ"}));

    // Passwords are hidden behind "§".
    for (QLineEdit* e : {w.edtDBPassword, w.edtPassword}) {
        EXPECT_EQ(e->echoMode(), QLineEdit::Password);
        // The mask character is read through the style hint, which takes the widget itself as its
        // argument.
        EXPECT_EQ(e->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, e), 0xA7);
    }
}

TEST_F(EditorWindowTest, ObjectsKeepTheirKeysAndUnshownLinesOnSave) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    // Rows are addressed by position, in the order UFK, TERRITORY, ORG, ASSIGN_SOURCE.
    w.lstObjects->item(1)->setCheckState(Qt::Checked);   // TERRITORY
    w.lstObjects->item(2)->setCheckState(Qt::Unchecked); // ORG
    w.butSave->click();
    const QJsonObject objects =
        test::readIniWithPython(IniPath, QStringLiteral("cp1251"))["objects"].toObject();
    EXPECT_EQ(objects["UFK"].toString(), QStringLiteral("1"));
    EXPECT_EQ(objects["TERRITORY"].toString(), QStringLiteral("1"));
    EXPECT_EQ(objects["ORG"].toString(), QStringLiteral("0"));
    // MYSTERY has no row, yet it keeps its value through the save.
    EXPECT_EQ(objects["MYSTERY"].toString(), QStringLiteral("1"));
    // The raw check shows that the lower-case line itself survives, with its Windows line ends,
    // next to the upper-case UFK.
    EXPECT_TRUE(readFile(IniPath).contains("\r\nufk=1\r\n"));
}

TEST_F(EditorWindowTest, LowerCaseObjectKeyAloneIsWrittenBackUnchanged) {
    writeIni(QStringLiteral("[QUB2]\r\nOperDate=now\r\n[objects]\r\nufk=1\r\nTERRITORY=1\r\n"));
    // No ModalDriver runs here, so any box shown on load or save would block the test; loading and
    // saving must both pass without one.
    TfrmEditor& w = showForm();
    EXPECT_EQ(rows(w.lstObjects), QStringList{QStringLiteral("Территории")});
    w.butSave->click();
    EXPECT_TRUE(readFile(IniPath).contains("\r\nufk=1\r\n"));
}

TEST_F(EditorWindowTest, MissingObjectsSectionShowsAnEmptyList) {
    writeIni(QStringLiteral("[QUB2]\r\nServerName=x\r\n"));
    TfrmEditor& w = showForm();
    EXPECT_EQ(w.lstObjects->count(), 0);
    EXPECT_EQ(w.edtServer->text(), QStringLiteral("x"));
    // With OperDate absent, the field shows today's date as dd.MM.yyyy.
    EXPECT_EQ(w.edtOperDate->text(), QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
}

TEST_F(EditorWindowTest, DoubleClickEditsTheRow) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    for (QListWidget* list : {w.lstConversion44, w.lstConversion45}) {
        SCOPED_TRACE(list->objectName().toStdString());
        QListWidgetItem* item = list->item(1);
        const QString original = item->text();
        test::ModalDriver driver;
        BoxSeen seen;
        driver.expect(test::answerInput(&seen, QStringLiteral("НОВОЕ=ЗНАЧЕНИЕ")));
        // A single click comes before the double click and selects the row, as a user's first
        // click would.
        const QPoint at = list->visualItemRect(item).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        EXPECT_TRUE(seen.shown);
        // The expected title joins the window title and the prompt with "|", the way answerInput
        // records them.
        EXPECT_EQ(seen.title, QStringLiteral("Редактирование|Соответствие видов выплат"));
        EXPECT_EQ(seen.text, original);
        EXPECT_EQ(list->item(1)->text(), QStringLiteral("НОВОЕ=ЗНАЧЕНИЕ"));
        EXPECT_TRUE(driver.unexpected().isEmpty());
    }
}

TEST_F(EditorWindowTest, ProtectedEntriesCanBeNeitherEditedNorDeleted) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    // The protected rows are ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ and ОСНОВНОЙ_ДОЛГ_ВЫДАЧА in the 44 list and
    // ОСНОВНОЙ_ДОЛГ_ПОГАШЕНИЕ in the 45 list. The rows at index 1 are ordinary ones.
    const struct {
        QListWidget* list;
        int row;
    } protected_rows[] = {{w.lstConversion44, 0}, {w.lstConversion44, 2}, {w.lstConversion45, 0}};
    for (const auto& p : protected_rows) {
        for (QPushButton* action : {w.butEdit44, w.butDelete44, w.butEdit45, w.butDelete45}) {
            // Only the two buttons that share the list's parent belong to that list, so each
            // protected row is tried with its own list's edit and delete.
            if (action->parentWidget() != p.list->parentWidget())
                continue;
            const QString text = p.list->item(p.row)->text();
            SCOPED_TRACE((text + u' ' + action->text()).toStdString());
            p.list->setCurrentRow(p.row);
            const QStringList before = rows(p.list);
            test::ModalDriver driver;
            BoxSeen seen;
            driver.expect(test::pressOk(&seen));
            action->click();
            EXPECT_TRUE(seen.shown);
            EXPECT_EQ(seen.text, QStringLiteral("Данная запись для удаления и редактирования недоступна"));
            EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
            // The refusal shows no icon and takes the application's display name as its title.
            EXPECT_EQ(seen.title, QGuiApplication::applicationDisplayName());
            EXPECT_EQ(rows(p.list), before);
            // Only one action is queued. An input box opening after the refusal would therefore be
            // rejected by the driver and reported here.
            EXPECT_TRUE(driver.unexpected().isEmpty()) << "an input box opened after the refusal";
        }
    }
}

TEST_F(EditorWindowTest, EntriesNeedAnEqualsSign) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    const QStringList before = rows(w.lstConversion45);
    {
        test::ModalDriver driver;
        BoxSeen input, error;
        driver.expect(test::answerInput(&input, QStringLiteral("БЕЗ ЗНАКА")));
        // The answers are queued in the order the boxes open: the input box first, then the error
        // box that its answer causes.
        driver.expect(test::pressOk(&error));
        w.butAdd45->click();
        EXPECT_EQ(input.title, QStringLiteral("Добавление|Соответствие видов выплат"));
        EXPECT_TRUE(input.text.isEmpty());
        EXPECT_EQ(error.text, QStringLiteral("Не найдет символ '='"));
        EXPECT_EQ(error.icon, QMessageBox::Critical);
        EXPECT_EQ(rows(w.lstConversion45), before);
    }
    {
        test::ModalDriver driver;
        BoxSeen input, error;
        // Row 1 is ШТРАФ=ПЕНИ, an ordinary row, so editing it opens the input box filled with its
        // text.
        w.lstConversion45->setCurrentRow(1);
        driver.expect(test::answerInput(&input, QStringLiteral("ШТРАФ")));
        driver.expect(test::pressOk(&error));
        w.butEdit45->click();
        EXPECT_EQ(input.text, QStringLiteral("ШТРАФ=ПЕНИ"));
        EXPECT_EQ(error.text, QStringLiteral("Не найдет символ '='"));
        EXPECT_EQ(rows(w.lstConversion45), before);
    }
    {
        test::ModalDriver driver;
        BoxSeen input;
        // A null QString makes answerInput press cancel.
        driver.expect(test::answerInput(&input, QString())); // cancel
        w.butAdd45->click();
        EXPECT_TRUE(input.shown);
        EXPECT_EQ(rows(w.lstConversion45), before);
    }
    {
        // Duplicates and protected names are accepted when added.
        test::ModalDriver driver;
        BoxSeen a, b;
        driver.expect(test::answerInput(&a, QStringLiteral("ШТРАФ=ПЕНИ")));
        driver.expect(test::answerInput(&b, QStringLiteral("ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=Х")));
        w.butAdd45->click();
        w.butAdd45->click();
        EXPECT_EQ(rows(w.lstConversion45), before + QStringList({"ШТРАФ=ПЕНИ", "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=Х"}));
        EXPECT_TRUE(driver.unexpected().isEmpty());
    }
}

TEST_F(EditorWindowTest, DeleteRemovesTheSelectedRowAtOnce) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    test::ModalDriver driver;
    // With no current row, delete does nothing and opens no box; the driver would record any box
    // that did open.
    w.butDelete44->click(); // nothing selected: nothing happens
    EXPECT_EQ(w.lstConversion44->count(), 3);
    w.lstConversion44->setCurrentRow(1);
    w.butDelete44->click();
    EXPECT_EQ(rows(w.lstConversion44),
              (QStringList{"ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ=ПОЛУЧЕНИЕ", "ОСНОВНОЙ_ДОЛГ_ВЫДАЧА=ВЫДАЧА"}));
    // After a deletion no row is current, so a second click removes nothing.
    w.butDelete44->click(); // the selection went with the row
    EXPECT_EQ(w.lstConversion44->count(), 2);
    EXPECT_TRUE(driver.unexpected().isEmpty());
    // The file follows only on save.
    EXPECT_TRUE(readFile(IniPath).contains(cp1251(QStringLiteral("ПРОЦЕНТЫ="))));
    w.butSave->click();
    EXPECT_FALSE(readFile(IniPath).contains(cp1251(QStringLiteral("ПРОЦЕНТЫ="))));
}

TEST_F(EditorWindowTest, RunWithAnInvalidDateNeitherWritesNorStarts) {
    writeIni(kSample);
    placeStandIn(app_folder);
    const QByteArray before = readFile(IniPath);
    TfrmEditor& w = showForm();
    w.edtServer->setText(QStringLiteral("changed"));
    // 31.02 is not a real date. The fields set around it show where reading the window stops. The
    // server name is taken, while the role and QUB11 keep the file's values, 5 and off.
    w.edtOperDate->setText(QStringLiteral("31.02.2026"));
    w.edtUFKRole->setText(QStringLiteral("77"));
    w.chkQUB11->setChecked(true);
    test::ModalDriver driver;
    BoxSeen error;
    driver.expect(test::pressOk(&error));
    w.butRun->click();
    EXPECT_EQ(error.text, QStringLiteral("'31.02.2026' — неверная дата."));
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_EQ(readFile(IniPath), before);
    // Values before the date were taken, those behind it were not.
    EXPECT_EQ(ConversionSettings.QUB2.ServerName, QStringLiteral("changed"));
    EXPECT_EQ(ConversionSettings.Config.OrgFKRole, 5);
    EXPECT_FALSE(ConversionSettings.Config.QUB11);
    // The converter is started only after the file is written, in the same call.
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(EditorWindowTest, RunWritesTheFileThenStartsTheConverterBesideTheEditor) {
    writeIni(kSample);
    placeStandIn(app_folder);
    // Both copies write to the same report, so the program path in it shows which copy ran. The
    // one beside the editor wins over the one on PATH.
    placeStandIn(sandbox.path(QStringLiteral("on-path")));
    qputenv("PATH", QFile::encodeName(sandbox.path(QStringLiteral("on-path"))) + ":" + qgetenv("PATH"));
    TfrmEditor& w = showForm();
    w.edtUser->setFocus();
    w.edtUser->clear();
    // The name is typed key by key, so it reaches the field the way a user's typing would.
    typeText(w.edtUser, QStringLiteral("Оператор"));
    w.edtOperDate->setText(QStringLiteral("1.2.2027"));
    // The checks below show how these values are saved. A non-numeric port and an empty budget id
    // are saved as 0, and the date 1.2.2027 is written as 01.02.2027.
    w.edtPort->setText(QStringLiteral("порт"));
    w.edtBudgetID->clear();
    test::ModalDriver driver;
    w.butRun->click();
    ASSERT_TRUE(waitForFile(marker)) << "the stand-in converter did not run";
    EXPECT_TRUE(driver.unexpected().isEmpty());
    const QString record = QString::fromUtf8(readFile(marker));
    EXPECT_TRUE(record.contains(QStringLiteral("program: ") + app_folder + QStringLiteral("/qub1to2.exe")))
        << record.toStdString();
    // The report's argument count of 0 shows that the converter is started with no arguments.
    EXPECT_TRUE(record.contains(QStringLiteral("arguments: 0")));
    // The converter found the file already written.
    EXPECT_TRUE(readFile(marker).contains("OperDate=01.02.2027"));
    const QJsonObject file = test::readIniWithPython(IniPath, QStringLiteral("cp1251"));
    EXPECT_EQ(test::iniValue(file, "QUB2", "UserName"), QStringLiteral("Оператор"));
    EXPECT_EQ(test::iniValue(file, "QUB2", "Port"), QStringLiteral("0"));
    EXPECT_EQ(test::iniValue(file, "QUB2", "BudgetID"), QStringLiteral("0"));
    // DontCheckDB keeps kSample's value of 1, although nothing in the window was changed for it.
    EXPECT_EQ(test::iniValue(file, "config", "DontCheckDB"), QStringLiteral("1"));
}

TEST_F(EditorWindowTest, RunFindsTheConverterOnTheSearchPath) {
    writeIni(kSample);
    const QString elsewhere = sandbox.path(QStringLiteral("on-path"));
    // This time no copy lies beside the editor, so only the PATH lookup can find the converter.
    placeStandIn(elsewhere);
    qputenv("PATH", QFile::encodeName(elsewhere) + ":" + qgetenv("PATH"));
    TfrmEditor& w = showForm();
    w.butRun->click();
    ASSERT_TRUE(waitForFile(marker)) << "the stand-in converter did not run";
    // The report holds the path that was found; it is compared as encoded file-name bytes.
    EXPECT_TRUE(readFile(marker).contains(QFile::encodeName(elsewhere + QStringLiteral("/qub1to2.exe"))));
}

TEST_F(EditorWindowTest, BadDateInTheFileLoadsEverythingElseAndSavesOnlyWhatWasShown) {
    QString text = kSample;
    text.replace(QStringLiteral("OperDate=16.12.2026"), QStringLiteral("OperDate=31.02.2025"));
    writeIni(text);
    const QByteArray original = readFile(IniPath);
    // The driver is made before showForm because the date error opens while the window loads.
    test::ModalDriver driver;
    BoxSeen error;
    error.shot = QStringLiteral("error-box-bad-date");
    driver.expect(test::pressOk(&error));
    TfrmEditor& w = showForm();
    EXPECT_EQ(error.text, QStringLiteral("'31.02.2025' — неверная дата."));
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_EQ(error.buttons, QStringList{QStringLiteral("ОК")});
    // The window shows the file, the unreadable date in its field, marked.
    EXPECT_EQ(w.edtDBName->text(), QStringLiteral("dbserver:/var/lib/firebird/data/qub1.fdb"));
    EXPECT_EQ(w.edtServer->text(), QStringLiteral("appserver"));
    EXPECT_EQ(w.edtPassword->text(), QStringLiteral("pw"));
    EXPECT_TRUE(w.chkPause->isChecked());
    EXPECT_EQ(w.lstObjects->count(), 4);
    EXPECT_EQ(w.lstConversion44->count(), 3);
    EXPECT_EQ(w.lstConversion45->count(), 2);
    EXPECT_EQ(w.edtOperDate->text(), QStringLiteral("31.02.2025"));
    // The invalidDate property marks the field. It is set on load here and is expected to clear
    // once a valid date is typed.
    EXPECT_TRUE(w.edtOperDate->property("invalidDate").toBool());
    EXPECT_TRUE(w.grab().save(test::ScreenshotPath(QStringLiteral("editor-bad-date-marked"))));

    // Saving the uncorrected date is refused and writes nothing.
    BoxSeen refused;
    driver.expect(test::pressOk(&refused));
    w.butSave->click();
    EXPECT_EQ(refused.text, QStringLiteral("'31.02.2025' — неверная дата."));
    EXPECT_EQ(readFile(IniPath), original);

    // Corrected and saved: the file is the same but for its date.
    w.edtOperDate->setFocus();
    w.edtOperDate->selectAll();
    // selectAll followed by typing replaces the whole text, and the mark clears as a result of
    // typing, before any save.
    typeText(w.edtOperDate, QStringLiteral("28.02.2025"));
    EXPECT_FALSE(w.edtOperDate->property("invalidDate").toBool());
    w.butSave->click();
    QByteArray expected = original;
    expected.replace("OperDate=31.02.2025", "OperDate=28.02.2025");
    // The whole file is compared, so every line other than the date keeps its bytes, order and
    // line ends.
    EXPECT_EQ(readFile(IniPath), expected);
    EXPECT_TRUE(driver.unexpected().isEmpty());
}

TEST_F(EditorWindowTest, FileThatCannotBeReadOrWrittenIsReported) {
    // With a folder at IniPath, the path can be neither read nor written as a file.
    ASSERT_TRUE(QDir().mkpath(IniPath)); // a folder where the file should be
    placeStandIn(app_folder);
    test::ModalDriver driver;
    BoxSeen on_show, on_save, on_run;
    driver.expect(test::pressOk(&on_show));
    TfrmEditor& w = showForm();
    EXPECT_TRUE(on_show.text.contains(IniPath)) << on_show.text.toStdString();
    EXPECT_EQ(on_show.icon, QMessageBox::Critical);
    w.edtOperDate->setText(QStringLiteral("01.01.2027"));
    driver.expect(test::pressOk(&on_save));
    w.butSave->click();
    EXPECT_TRUE(on_save.text.contains(IniPath)) << on_save.text.toStdString();
    // Nothing was read, so the window's values must not replace the file.
    EXPECT_TRUE(on_save.text.contains(QStringLiteral("не был прочитан"))) << on_save.text.toStdString();
    // LoadFailed reports the failed read that made the save refuse.
    EXPECT_TRUE(w.LoadFailed());
    driver.expect(test::pressOk(&on_run));
    // Run is refused too. The box shows and the missing report shows the converter never started.
    w.butRun->click();
    EXPECT_TRUE(on_run.shown);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(driver.unexpected().isEmpty());
}

TEST_F(EditorWindowTest, FilesComeBackByteForByteWhenSavedWithoutAnEdit) {
    // A UTF-8 file without a byte-order mark ("И" is D0 98 in it) and a Windows-1251 file.
    QString sample = kSample;
    sample.replace(QStringLiteral("ШТРАФ=ПЕНИ"), QStringLiteral("ИТОГ=ИНЫЕ ВЫПЛАТЫ"));
    // The same text is given in UTF-8 and in Windows-1251. The editor must recognise which one it
    // read and write the file back in that encoding.
    const QByteArray files[] = {sample.toUtf8(), cp1251(sample)};
    for (const QByteArray& original : files) {
        // The D0 98 pair appears only in the UTF-8 bytes, which lets the trace name the case.
        SCOPED_TRACE(original.contains("\xD0\x98") ? "utf-8" : "windows-1251");
        {
            QFile file(IniPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(original);
        }
        test::ModalDriver driver;
        TfrmEditor& w = showForm();
        EXPECT_EQ(rows(w.lstConversion45).value(1), QStringLiteral("ИТОГ=ИНЫЕ ВЫПЛАТЫ"));
        EXPECT_EQ(w.edtDBPassword->text(), QStringLiteral("секрет"));
        w.butSave->click();
        // Saving with no edit must reproduce the input exactly, byte for byte.
        EXPECT_EQ(readFile(IniPath), original);
        EXPECT_TRUE(driver.unexpected().isEmpty());
    }
}

TEST_F(EditorWindowTest, EntriesTheFileCannotGiveBackAreRefusedInRussian) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    const QStringList before = rows(w.lstConversion44);
    // Each entry could not be read back as written. A leading '[' would look like a section header
    // and a leading ';' like a comment. "=5" has an empty name, the spaces around "ПЕНИ " would be
    // trimmed on reading, and Ω does not exist in Windows-1251.
    const struct {
        const char* entry;
        const char* reason;
    } cases[] = {
        {"[QUB2]=x", "имя не может начинаться с символа '['."},
        {";x=1", "имя не может начинаться с символа ';'."},
        {"=5", "не задано имя (текст до знака '=')."},
        {"ПЕНИ =1", "имя и значение не могут начинаться или заканчиваться пробелом."},
        {"ЗНАК=Ω", "она содержит символы, которые нельзя записать в кодировке файла."},
    };
    bool first = true;
    for (const auto& c : cases) {
        const QString entry = QString::fromUtf8(c.entry);
        SCOPED_TRACE(c.entry);
        test::ModalDriver driver;
        BoxSeen input, error;
        // Only the first case's error box is photographed.
        if (first)
            error.shot = QStringLiteral("error-box-refused-entry");
        driver.expect(test::answerInput(&input, entry));
        driver.expect(test::pressOk(&error));
        w.butAdd44->click();
        EXPECT_EQ(error.text,
                  QStringLiteral("Запись \"%1\" не может быть сохранена в файле параметров: ").arg(entry) +
                      QString::fromUtf8(c.reason));
        EXPECT_EQ(error.icon, QMessageBox::Critical);
        EXPECT_EQ(rows(w.lstConversion44), before);
        // Editing a row into such an entry is refused the same way.
        w.lstConversion44->setCurrentRow(1);
        BoxSeen edit_input, edit_error;
        driver.expect(test::answerInput(&edit_input, entry));
        driver.expect(test::pressOk(&edit_error));
        w.butEdit44->click();
        EXPECT_EQ(edit_error.text, error.text);
        EXPECT_EQ(rows(w.lstConversion44), before);
        EXPECT_TRUE(driver.unexpected().isEmpty());
        first = false;
    }
    // What is accepted comes back from the file as it was typed.
    test::ModalDriver driver;
    BoxSeen input;
    // Brackets, a ';' and a second '=' inside the entry are accepted, because none of them starts
    // the name. Saving and then loading shows the line reads back unchanged.
    driver.expect(test::answerInput(&input, QStringLiteral("a[b]=;c=d")));
    w.butAdd44->click();
    w.butSave->click();
    // Load reads the file again and rebuilds the lists from it, so the last row comes from the
    // file and not from memory.
    w.butLoad->click();
    EXPECT_EQ(rows(w.lstConversion44), before + QStringList{QStringLiteral("a[b]=;c=d")});
    EXPECT_TRUE(driver.unexpected().isEmpty());
}

TEST_F(EditorWindowTest, OperDateIsDayMonthYearInTheWindowAndFileWhateverTheLocale) {
    // The C locale replaces SetUp's Russian one. The field and the file must still use dd.MM.yyyy,
    // and TearDown restores the system locale.
    QLocale::setDefault(QLocale::c());
    writeIni(QStringLiteral("[QUB2]\r\nOperDate=05.03.2027\r\n"));
    TfrmEditor& w = showForm();
    EXPECT_EQ(w.edtOperDate->text(), QStringLiteral("05.03.2027"));
    w.edtOperDate->setText(QStringLiteral("17.12.2026"));
    w.butSave->click();
    EXPECT_TRUE(readFile(IniPath).contains("\r\nOperDate=17.12.2026\r\n")) << readFile(IniPath).toStdString();
}

TEST_F(EditorWindowTest, InputAndErrorBoxesSpeakRussian) {
    // Qt's own texts come from the distribution's Russian translations, as in the program.
    ASSERT_TRUE(InstallQtRussianTranslations())
        << "Qt's Russian translations (qt6-translations-l10n) are missing";
    {
        // A standalone box with standard buttons checks that the translations are in effect before
        // the editor's own boxes are examined.
        QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("?"),
                        QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
        const auto caption = [&](QMessageBox::StandardButton b) {
            return box.button(b)->text().remove(u'&');
        };
        EXPECT_EQ(caption(QMessageBox::Cancel), QStringLiteral("Отмена"));
        EXPECT_EQ(caption(QMessageBox::Yes), QStringLiteral("Да"));
        EXPECT_EQ(caption(QMessageBox::No), QStringLiteral("Нет"));
    }
    writeIni(kSample);
    TfrmEditor& w = showForm();
    test::ModalDriver driver;
    BoxSeen input, error, refused;
    input.shot = QStringLiteral("input-box-add");
    error.shot = QStringLiteral("error-box-no-equals-sign");
    driver.expect(test::answerInput(&input, QStringLiteral("БЕЗ ЗНАКА")));
    driver.expect(test::pressOk(&error));
    w.butAdd44->click();
    // The title exactly as designed, nothing appended; Russian buttons.
    EXPECT_EQ(input.title, QStringLiteral("Добавление|Соответствие видов выплат"));
    // The input box's OK and Cancel buttons must carry Russian captions.
    EXPECT_EQ(input.buttons, (QStringList{QStringLiteral("ОК"), QStringLiteral("Отмена")}));
    EXPECT_EQ(error.buttons, QStringList{QStringLiteral("ОК")});
    EXPECT_EQ(error.text, QStringLiteral("Не найдет символ '='"));

    refused.shot = QStringLiteral("message-box-protected-entry");
    // Row 0 is protected, so delete brings up the refusal box.
    w.lstConversion44->setCurrentRow(0);
    driver.expect(test::pressOk(&refused));
    w.butDelete44->click();
    EXPECT_EQ(refused.buttons, QStringList{QStringLiteral("ОК")});
    EXPECT_TRUE(driver.unexpected().isEmpty());
}

TEST_F(EditorWindowTest, LoadDropsUnsavedEditsAndClosingAsksAboutThem) {
    writeIni(kSample);
    const QByteArray original = readFile(IniPath);
    TfrmEditor& w = showForm();
    w.edtServer->setText(QStringLiteral("unsaved"));
    // Load reads the file again, which drops the unsaved server name.
    w.butLoad->click();
    EXPECT_EQ(w.edtServer->text(), QStringLiteral("appserver"));

    // Nothing changed: Escape closes at once.
    test::ModalDriver driver;
    // The window is made active so that the Escape key press reaches it.
    QApplication::setActiveWindow(&w);
    QTest::keyClick(w.edtServer, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(driver.unexpected().isEmpty());

    // Changed: "Отмена" keeps the window and the edit, "Нет" closes without writing.
    w.show();
    w.edtServer->setText(QStringLiteral("unsaved"));
    BoxSeen asked, again;
    asked.shot = QStringLiteral("question-unsaved-changes");
    driver.expect(test::pressButton(&asked, QStringLiteral("Отмена")));
    QApplication::setActiveWindow(&w);
    QTest::keyClick(w.edtServer, Qt::Key_Escape);
    EXPECT_EQ(asked.text, QStringLiteral("Параметры изменены и не записаны в файл. Записать их перед выходом?"));
    EXPECT_EQ(asked.icon, QMessageBox::Question);
    EXPECT_EQ(asked.buttons, (QStringList{"Да", "Нет", "Отмена"}));
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.edtServer->text(), QStringLiteral("unsaved"));
    driver.expect(test::pressButton(&again, QStringLiteral("Нет")));
    // The close button asks the same question as Escape; "Нет" closes the window and leaves the
    // file untouched.
    w.butClose->click();
    EXPECT_TRUE(again.shown);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(readFile(IniPath), original);

    // "Да" writes, then closes; a window just written closes without a question.
    w.show();
    w.edtServer->setText(QStringLiteral("written"));
    BoxSeen yes;
    driver.expect(test::pressButton(&yes, QStringLiteral("Да")));
    // A direct close() asks as well, and "Да" saves before the window closes.
    w.close();
    EXPECT_TRUE(yes.shown);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(test::iniValue(test::readIniWithPython(IniPath, QStringLiteral("cp1251")), "QUB2", "ServerName"),
              QStringLiteral("written"));
    w.show();
    w.edtUser->setText(QStringLiteral("other"));
    w.butSave->click();
    // After a save, lblSaved starts with "Записано в ", and the close that follows asks nothing.
    EXPECT_TRUE(w.lblSaved->text().startsWith(QStringLiteral("Записано в "))) << w.lblSaved->text().toStdString();
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(driver.unexpected().isEmpty());
}

TEST_F(EditorWindowTest, FileKeepsItsLineEndsWithAndWithoutAnEdit) {
    QString lf = kSample;
    lf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"lf", cp1251(lf)},
        {"crlf", cp1251(kSample)},
        {"lf-bom", "\xEF\xBB\xBF" + lf.toUtf8()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFile file(IniPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.bytes);
        }
        test::ModalDriver driver;
        TfrmEditor& w = showForm();
        w.butSave->click();
        EXPECT_EQ(readFile(IniPath), c.bytes);
        w.edtServer->setText(QStringLiteral("другой"));
        w.butSave->click();
        QByteArray expected = c.bytes;
        // A file with a byte-order mark is written back in UTF-8. The others stay in Windows-1251,
        // so the new value's expected bytes follow the same choice.
        const bool utf8 = expected.startsWith("\xEF\xBB\xBF");
        expected.replace("ServerName=appserver", "ServerName=" + (utf8 ? QStringLiteral("другой").toUtf8()
                                                                      : cp1251(QStringLiteral("другой"))));
        EXPECT_EQ(readFile(IniPath), expected);
        EXPECT_TRUE(driver.unexpected().isEmpty());
    }
}

TEST_F(EditorWindowTest, MissingFileIsToldOnceAndCreatedWithWindowsLineEnds) {
    test::ModalDriver driver;
    BoxSeen told;
    told.shot = QStringLiteral("message-box-missing-file");
    driver.expect(test::pressOk(&told));
    TfrmEditor& w = showForm();
    // The message names the missing path and says the file will be created on save.
    EXPECT_TRUE(told.text.contains(QStringLiteral("файл будет создан при сохранении"))) << told.text.toStdString();
    EXPECT_TRUE(told.text.contains(IniPath));
    EXPECT_EQ(told.icon, QMessageBox::Information);
    // Loading again shows no second box; the notice appears only once per window.
    w.butLoad->click(); // told once: no second box
    EXPECT_TRUE(driver.unexpected().isEmpty());
    // Loading never creates the file; only saving does.
    EXPECT_FALSE(QFile::exists(IniPath));
    w.butSave->click();
    const QByteArray written = readFile(IniPath);
    EXPECT_TRUE(written.startsWith("[Log]\r\n")) << written.left(40).toStdString();
    // Equal counts mean every '\n' in the new file is preceded by '\r'.
    EXPECT_EQ(written.count("\r\n"), written.count("\n"));
    w.butLoad->click();
    EXPECT_TRUE(driver.unexpected().isEmpty());
}

TEST_F(EditorWindowTest, ConverterThatCannotBeStartedIsReportedInRussian) {
    writeIni(kSample);
    const QString empty = sandbox.path(QStringLiteral("empty-path"));
    QDir().mkpath(empty);
    // PATH holds only an empty folder, so the converter can be found only beside the editor.
    qputenv("PATH", QFile::encodeName(empty));
    const QString beside = app_folder + QStringLiteral("/qub1to2.exe");
    const struct {
        const char* name;
        QByteArray content; // empty: no file
        QString tried;
        QString reason;
    } cases[] = {
        {"nowhere", {}, QStringLiteral("qub1to2.exe"), QStringLiteral("не найдена ни в папке")},
        {"not executable", "#!/bin/sh\n", beside, QStringLiteral("нет права на выполнение")},
        {"windows program without wine", "MZ\x90", beside, QStringLiteral("wine")},
    };
    TfrmEditor& w = showForm();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's file is removed first; a case with empty content leaves no file at
        // all.
        QFile::remove(beside);
        if (!c.content.isEmpty()) {
            QFile file(beside);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
        test::ModalDriver driver;
        BoxSeen error;
        if (c.content.isEmpty())
            error.shot = QStringLiteral("error-box-no-converter");
        driver.expect(test::pressOk(&error));
        w.butRun->click();
        // The message names what was tried: the bare name when nothing was found, otherwise the
        // full path beside the editor.
        EXPECT_TRUE(error.text.startsWith(QStringLiteral("Не удалось запустить конвертер \"") + c.tried + u'"'))
            << error.text.toStdString();
        EXPECT_TRUE(error.text.contains(c.reason)) << error.text.toStdString();
        EXPECT_EQ(error.icon, QMessageBox::Critical);
        // The file was written before the start was tried.
        EXPECT_TRUE(w.lblSaved->text().startsWith(QStringLiteral("Записано в ")));
    }
}

TEST_F(EditorWindowTest, TabOrderFollowsTheDesign) {
    // The window is built but never shown, so no file is read; only its focus chain is walked.
    TfrmEditor w;
    const QStringList want = {"butLoad",
                              "butSave",
                              "butRun",
                              "butClose",
                              "edtLogFileName",
                              "chkClearLog",
                              "edtDBName",
                              "edtDBuser",
                              "edtDBPassword",
                              "edtServer",
                              "edtPort",
                              "edtUser",
                              "edtPassword",
                              "edtBudgetID",
                              "edtOperDate",
                              "edtUFKRole",
                              "chkRestrictPacketProcess",
                              "chkPause",
                              "chkTest",
                              "chkQUB11",
                              "chkConvert42to78",
                              "lstObjects",
                              "lstConversion44",
                              "butAdd44",
                              "butEdit44",
                              "butDelete44",
                              "lstConversion45",
                              "butAdd45",
                              "butEdit45",
                              "butDelete45"};
    QStringList got;
    QWidget* current = w.butLoad;
    do {
        // Widgets that take no tab focus, such as labels and group boxes, are skipped.
        if (current->focusPolicy() & Qt::TabFocus)
            got.append(current->objectName());
        current = current->nextInFocusChain();
    } while (current != w.butLoad && got.size() <= want.size());
    EXPECT_EQ(got, want);
}

TEST_F(EditorWindowTest, DesignedSizesAreScaledToTheScreen) {
    TfrmEditor w;
    const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
    // The design is laid out for 120 dpi and scaled by dpi/120. At 96 dpi, for example, the 847 by
    // 634 window becomes 678 by 507.
    EXPECT_EQ(w.size(), QSize(qRound(847 * dpi / 120), qRound(634 * dpi / 120)));
    // Scaled applies the same factor to each design coordinate, so the expected rectangles follow
    // the screen as the window size does.
    EXPECT_EQ(w.butRun->geometry(), QRect(w.Scaled(576), w.Scaled(596), w.Scaled(159), w.Scaled(30)));
    EXPECT_EQ(w.edtDBName->geometry(), QRect(w.Scaled(133), w.Scaled(30), w.Scaled(149), w.Scaled(24)));
    // The window has a minimize button but no maximize button.
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(EditorWindowTest, Screenshot) {
    writeIni(kSample);
    TfrmEditor& w = showForm();
    w.lstConversion44->setCurrentRow(1);
    const QImage image = w.grab().toImage();
    const QString path = QStringLiteral(QUB_BINARY_DIR "/tests/qub1to2cfg/qub1to2cfg-editor.png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    // The grabbed image is measured in device pixels, which makes it the window size times the
    // pixel ratio.
    EXPECT_EQ(image.size(), w.size() * w.devicePixelRatio());
}

// The program itself, started without a display: it says why and ends.
TEST(EditorProgramTest, EndsWithoutADisplay) {
    const QString program = QStringLiteral(QUB_BIN_DIR "/qub1to2cfg");
    const struct {
        const char* display;
        const char* platform;
    } cases[] = {{nullptr, nullptr}, {":0", "offscreen"}};
    for (const auto& c : cases) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // All three display variables are first removed from the inherited environment, so only
        // each case's own settings reach the program.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (c.display)
            env.insert(QStringLiteral("DISPLAY"), QLatin1String(c.display));
        if (c.platform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(c.platform));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, {});
        // The wait lasts at most 60 seconds; a program that keeps running fails the test here.
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(err.contains(QStringLiteral("нет дисплея"))) << err.toStdString();
    }
}

} // namespace
} // namespace qub
