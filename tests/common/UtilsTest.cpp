/*
 * Covers the application-data and log folders, the log writer, LogException, and the messages and
 * codes of the exception classes. Each log test runs in a TestSandbox, and TearDown clears the log
 * folder and client variables so that these process-wide values do not leak into later tests.
 * logLines reads the current log file and splits it on CRLF, so the line count equals the number
 * of writes.
 */
#include "common/Utils.h"

#include "common/ClientVars.h"
#include "common/Exceptions.h"
#include "common/UiHooks.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace qub;
using namespace qub::test;

namespace {

// The system's own error class, as another layer derives it.
class ENErrorLike : public Exception {
public:
    using Exception::Exception;
    // LogException prints this name rather than the C++ type, as the first expected line below
    // shows.
    QString className() const override { return "ENError"; }
};

// A sandbox with the process-wide values put back afterwards.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetLogDir(QString());
        ResetClientVars();
    }
    QStringList logLines() const {
        const QString text = QString::fromUtf8(readFile(LogFileName()));
        QStringList lines = text.split("\r\n");
        // Every line ends in CRLF, so splitting leaves one empty piece at the end that must not
        // count as a line.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    TestSandbox sandbox;
};

} // namespace

TEST_F(LogTest, AppDataAndLogFoldersFollowXdgAndProductKey) {
    // The data folder is the data home plus the product key, with a trailing slash; SetProductKey
    // changes the last part until ResetClientVars.
    EXPECT_EQ(GetAppDataDir(), sandbox.root() + "/home/.local/share/ClientUpdater/");
    SetProductKey("OtherKey");
    EXPECT_EQ(GetAppDataDir(), sandbox.root() + "/home/.local/share/OtherKey/");

    ResetClientVars();
    qunsetenv("XDG_DATA_HOME"); // the default below HOME
    EXPECT_EQ(GetAppDataDir(), sandbox.root() + "/home/.local/share/ClientUpdater/");

    // LogDir stays empty until InitLogDir, which adds ClientLog below the data folder and creates
    // it.
    EXPECT_EQ(LogDir(), "");
    InitLogDir();
    EXPECT_EQ(LogDir(), sandbox.root() + "/home/.local/share/ClientUpdater/ClientLog/");
    EXPECT_TRUE(QDir(LogDir()).exists());
}

TEST_F(LogTest, LinesCarryDateTimeAndCrLf) {
    InitLogDir();
    WriteLog("Updater is starting..");
    WriteLog("Копируется файл: Dravik.exe");
    const QByteArray raw = readFile(LogDir() + "QubBoot.log");
    EXPECT_TRUE(raw.endsWith("Dravik.exe\r\n"));
    EXPECT_TRUE(raw.contains(QString("Копируется файл").toUtf8())); // UTF-8 on disk
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    // A line is day.month.year with a four-digit year, a time to the second, a blank and the text.
    const QRegularExpression shape(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Updater is starting\.\.$)");
    EXPECT_TRUE(shape.match(lines[0]).hasMatch()) << lines[0].toStdString();

    WriteLog("fresh", true); // rewrite starts the file anew
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines()[0].endsWith(" fresh"));
}

TEST_F(LogTest, SuffixChoosesTheFile) {
    InitLogDir();
    SetLogSuffix("test");
    // A suffix adds an underscore and itself to the base name; an empty suffix goes back to
    // QubBoot.log.
    EXPECT_EQ(LogFileName(), LogDir() + "QubBoot_test.log");
    WriteLog("with prefix");
    SetLogSuffix("");
    WriteLog("without prefix");
    EXPECT_TRUE(readFile(LogDir() + "QubBoot_test.log").contains("with prefix"));
    EXPECT_FALSE(readFile(LogDir() + "QubBoot.log").contains("with prefix"));
    EXPECT_TRUE(readFile(LogDir() + "QubBoot.log").contains("without prefix"));
}

TEST_F(LogTest, ALogRemovedDuringTheRunIsStartedAnew) {
    // The file stays open between lines; a removed one must not swallow the next lines.
    InitLogDir();
    WriteLog("first");
    // After removal the next write recreates the file, holding only that line.
    ASSERT_TRUE(QFile::remove(LogFileName()));
    WriteLog("second");
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines()[0].endsWith(" second"));
    // Written by someone else meanwhile: lines are appended after theirs.
    {
        QFile other(LogFileName());
        ASSERT_TRUE(other.open(QIODevice::Append));
        other.write("someone else\r\n");
    }
    WriteLog("third");
    // The three lines are "second", the other writer's line and "third", so the writer appends at
    // the file's current end.
    EXPECT_EQ(logLines().size(), 3);
    EXPECT_TRUE(logLines()[2].endsWith(" third"));
}

TEST_F(LogTest, WriteLogNeverFails) {
    // Before InitLogDir there is no folder and the line is dropped; after the folder is deleted,
    // WriteLog neither throws nor recreates it.
    WriteLog("before InitLogDir"); // no folder yet: nothing written, no error
    InitLogDir();
    ASSERT_TRUE(QDir(LogDir()).removeRecursively());
    EXPECT_NO_THROW(WriteLog("after the folder was deleted"));
    EXPECT_FALSE(QDir(LogDir()).exists());
}

TEST_F(LogTest, LogExceptionWritesClassNameAndMessage) {
    InitLogDir();
    LogException(ENErrorLike("Сервер недоступен"));
    LogException(EConvertError("'x' is not a valid integer value"));
    // Logged through a std::exception reference, EAbort still gives its own class name and default
    // message; a plain standard exception is named by its std:: type.
    const std::exception& asStd = EAbort();
    LogException(asStd);
    LogException(std::runtime_error("plain"));
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(" ENError: Сервер недоступен"));
    EXPECT_TRUE(lines[1].endsWith(" EConvertError: 'x' is not a valid integer value"));
    EXPECT_TRUE(lines[2].endsWith(" EAbort: Operation aborted"));
    EXPECT_TRUE(lines[3].endsWith(" std::runtime_error: plain"));
}

TEST_F(LogTest, ShowMessageBoxGoesThroughTheHostWithTheTitle) {
    InitLogDir();
    SetApplicationTitle("Обновление клиентской части");
    // With the default headless host the box answers mrOk and is logged as the title, a colon and
    // the text.
    EXPECT_EQ(ShowMessageBox("Обновление завершено", MB_ICONINFORMATION), mrOk);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines()[0].endsWith(" Обновление клиентской части: Обновление завершено"));
    SetApplicationTitle(QString());
}

TEST(Exceptions, MessagesClassNamesAndCodes) {
    // The message is a Russian prefix with the code, then CRLF, then the description; a code
    // without a description gets a generic text with the number.
    const EOSError os = EOSError::fromErrorCode(2);
    EXPECT_EQ(os.ErrorCode, 2);
    // The system's description is Russian whatever the process locale says.
    EXPECT_EQ(os.Message(), QStringLiteral("Системная ошибка. Код: 2.\r\nНе удается найти указанный файл"));
    EXPECT_EQ(SysErrorDescription(EACCES), QStringLiteral("Отказано в доступе"));
    EXPECT_EQ(SysErrorDescription(ENOSPC), QStringLiteral("Недостаточно места на диске"));
    EXPECT_EQ(SysErrorDescription(100000), QStringLiteral("Системная ошибка 100000"));
    EXPECT_EQ(os.className(), "EOSError");

    const EOleException ole("Class not registered", qint32(0x80040154), "Korvel");
    // Seen as an EOleSysError, the object keeps the code it was given, and className still reports
    // the most derived class.
    const EOleSysError& asSys = ole;
    EXPECT_EQ(asSys.ErrorCode, qint32(0x80040154));
    EXPECT_EQ(asSys.className(), "EOleException");

    EXPECT_THROW(Abort(), EAbort);

    Exception e("первое");
    // SetMessage also changes what(), so the standard view and the library view of the message
    // agree.
    e.SetMessage("второе");
    EXPECT_STREQ(e.what(), "второе");
}
