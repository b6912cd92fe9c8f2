#include "platform/FolderLock.h"

#include "support/TestSandbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qub;
using qub::test::TestSandbox;

namespace {

QByteArray bootId() {
    QFile f("/proc/sys/kernel/random/boot_id");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// The start time of a process as its stat gives it (clock ticks since boot).
QByteArray startOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return "1";
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19);
}

QByteArray ownerText(const QByteArray& host, qint64 pid, const QByteArray& boot) {
    return "QUB-UPDATE-LOCK 1\nhost=" + host + "\npid=" + QByteArray::number(pid) +
           "\nstart=" + startOf(pid) + "\nboot=" + boot + "\nnonce=1\n";
}

// A process id that no process has now: a child that has ended and been reaped.
qint64 goneProcess() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

} // namespace

TEST(FolderLock, OneHolderAtATimeAndNothingLeftBehind) {
    TestSandbox box;
    const QString folder = box.path("client");
    QDir().mkpath(folder);
    FolderLock first(folder);
    ASSERT_EQ(first.Take(), FolderLock::Result::Taken);
    EXPECT_TRUE(QFile::exists(folder + "/.~update-lock"));
    EXPECT_TRUE(QFile::exists(folder + "/.~update-owner"));
    // Another open of the same folder (as another process would make) is kept out.
    FolderLock second(folder);
    EXPECT_EQ(second.Take(), FolderLock::Result::Busy);
    EXPECT_EQ(second.Holder(), QSysInfo::machineHostName());
    first.Release();
    EXPECT_FALSE(QFile::exists(folder + "/.~update-lock"));
    EXPECT_FALSE(QFile::exists(folder + "/.~update-owner"));
    EXPECT_EQ(second.Take(), FolderLock::Result::Taken);
    EXPECT_TRUE(second.TakenOver().isEmpty());
}

// The owner file alone, as another machine sees it (flock does not reach it):
// which holders are gone and which are alive.
TEST(FolderLock, OwnerFileOfAnotherRun) {
    const QByteArray here = QSysInfo::machineHostName().toUtf8();
    const QByteArray boot = bootId();
    struct Case {
        const char* name;
        QByteArray content;
        qint64 ageSeconds;
        bool takenOver;
    };
    const Case cases[] = {
        {"process gone on this host", ownerText(here, goneProcess(), boot), 0, true},
        {"process alive on this host", ownerText(here, ::getppid(), boot), 0, false},
        {"this host started again since", ownerText(here, ::getppid(), "other-boot"), 0, true},
        {"another host, touched lately", ownerText("far-away", 1, "x"), 60, false},
        {"another host, untouched past the bound", ownerText("far-away", 1, "x"),
         FolderLock::kStaleSeconds + 60, true},
        {"empty file of a run that ended before writing it", "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSandbox box;
        const QString folder = box.path("client");
        const QString owner = box.writeFile("client/.~update-owner", c.content);
        QFile f(owner);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-c.ageSeconds),
                                  QFileDevice::FileModificationTime));
        f.close();
        FolderLock lock(folder);
        if (c.takenOver) {
            ASSERT_EQ(lock.Take(), FolderLock::Result::Taken);
            EXPECT_FALSE(lock.TakenOver().isEmpty());
            EXPECT_NE(qub::test::readFile(owner), c.content);
            lock.Release();
            EXPECT_FALSE(QFile::exists(owner));
        } else {
            EXPECT_EQ(lock.Take(), FolderLock::Result::Busy);
            EXPECT_EQ(lock.Holder().toUtf8(), c.content.split('\n')[1].mid(5));
            EXPECT_EQ(qub::test::readFile(owner), c.content); // a live holder's file is never touched
            EXPECT_FALSE(QFile::exists(folder + "/.~update-lock"));
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).filter(".stale-"), QStringList());
    }
}

// A folder nobody may write: no lock can be made, and the caller is told so.
TEST(FolderLock, FolderThatCannotHoldTheFiles) {
    TestSandbox box;
    FolderLock missing(box.path("no-such-folder"));
    EXPECT_EQ(missing.Take(), FolderLock::Result::Unavailable);
    EXPECT_FALSE(missing.Reason().isEmpty());
}
