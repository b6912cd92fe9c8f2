/*
 * Tests how the client starts the updater. Each test runs the client copied into a sandbox folder
 * with chosen switches, next to a shell script named "updater" that records its arguments one per
 * line. The script writes a temporary file and renames it, so updaterArgs, which waits for the
 * final name, never reads a half-written list. The tests also compare the client's own record of
 * how it was started.
 */
#include "updater/driver/ClientUpdateUtils.h"

#include "DriverFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

using namespace qub;
using qub::test::DriverFixture;

namespace {

// A client folder with a copy of the stand-in client and an "updater" that
// writes the arguments it was started with, one per line.
class StartUpdaterTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        folder_ = QFileInfo(sandbox_->path("client/Dravik.exe")).absolutePath();
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUB_BIN_DIR "/Dravik.exe"), folder_ + "/Dravik.exe"));
        const QString updater = sandbox_->writeFile(
            "client/updater",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/updater.args.tmp\"\n"
            "mv \"$(dirname \"$0\")/updater.args.tmp\" \"$(dirname \"$0\")/updater.args\"\n");
        // The script is made executable for its owner only, which is all the client needs to start
        // it.
        QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Runs the stand-in client to its end; answers its process id.
    qint64 runClient(const QStringList& args) {
        QProcess client;
        client.start(folder_ + "/Dravik.exe", args);
        EXPECT_TRUE(client.waitForStarted());
        // The process id is read while the client runs, because the updater's /ROOTPROCESS must
        // carry it.
        const qint64 pid = client.processId();
        EXPECT_TRUE(client.waitForFinished(20000));
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        return pid;
    }
    QStringList updaterArgs() {
        const QString file = folder_ + "/updater.args";
        // Polls for up to about 20 s. The placeholder line makes a failed comparison say that the
        // updater never ran.
        if (!waitFor([&] { return QFile::exists(file); }))
            return {"<updater not started>"};
        QStringList lines = QString::fromUtf8(qub::test::readFile(file)).split('\n');
        // The trailing newline leaves an empty last element, which is dropped here. Removing the
        // file lets a later run's arguments be waited for afresh.
        lines.removeAll(QString());
        QFile::remove(file);
        return lines;
    }
    QString folder_;
};

} // namespace

// In the automatic start, the client's /PREFIX and /INI are passed on, with the value containing a
// blank kept as one argument. Then come /ROOTPROCESS with the client's pid, /UPDATEMODE, and last
// the contents of --engine-params. The call record quotes the argument that contains a blank.
TEST_F(StartUpdaterTest, AutomaticStartHandsOnTheClientsSwitches) {
    const qint64 pid = runClient({"--start-updater=auto", "--engine-params=/UPDATESHAREPATH:\\\\srv\\share",
                                  "/PREFIX:p", "/INI:C:\\My Files\\a.ini"});
    EXPECT_EQ(updaterArgs(),
              QStringList({"/PREFIX:p", "/INI:C:\\My Files\\a.ini", "/ROOTPROCESS:" + QString::number(pid),
                           "/UPDATEMODE", "/UPDATESHAREPATH:\\\\srv\\share"}));
    // The client recorded how it was started.
    const QString calls = QString::fromUtf8(qub::test::readFile(folder_ + "/Dravik.exe.calls.log"));
    EXPECT_EQ(calls, "--start-updater=auto --engine-params=/UPDATESHAREPATH:\\\\srv\\share /PREFIX:p "
                     "\"/INI:C:\\My Files\\a.ini\"\n");
}

TEST_F(StartUpdaterTest, InteractiveStartAfterAnEarlierUpdate) {
    // Started again by an updater: its old /ROOTPROCESS, /UPDATEMODE and /AFTERUPDATE are not handed on.
    const qint64 pid =
        runClient({"/ROOTPROCESS:1", "/CACHE:c", "/AFTERUPDATE", "--start-updater=interactive"});
    // An interactive start adds no /UPDATEMODE. The earlier /ROOTPROCESS and /AFTERUPDATE are
    // dropped while /CACHE is kept.
    EXPECT_EQ(updaterArgs(), QStringList({"/CACHE:c", "/ROOTPROCESS:" + QString::number(pid)}));
    runClient({"/X"});
    const QStringList calls =
        QString::fromUtf8(qub::test::readFile(folder_ + "/Dravik.exe.calls.log")).split('\n');
    // Each run appends one line to the call record, so two runs give two lines plus an empty
    // element after the final newline.
    EXPECT_EQ(calls,
              QStringList({"/ROOTPROCESS:1 /CACHE:c /AFTERUPDATE --start-updater=interactive", "/X", ""}));
}
