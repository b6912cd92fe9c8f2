/*
 * Exercises the process helpers: starting programs detached and getting their pid, waiting on them
 * through ProcessHandle, the state a started program inherits, and splitting and joining command
 * lines. The tests run real programs (sleep, sh, cp) and read what they leave behind or what /proc
 * shows of them.
 */
#include "platform/Process.h"

#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace qub;
using qub::test::readFile;
using qub::test::TestSandbox;

TEST(Process, WaitForAnotherProcess) {
    EXPECT_EQ(current_process_id(), ::getpid());
    qint64 pid = 0;
    ASSERT_TRUE(start_detached("sleep", {"0.3"}, {}, &pid));
    auto handle = ProcessHandle::open(pid);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->wait(30000));

    ASSERT_TRUE(start_detached("sleep", {"60"}, {}, &pid));
    handle = ProcessHandle::open(pid);
    ASSERT_NE(handle, nullptr);
    // wait(0) only polls: the 60 s sleeper is still running, so it reports false until the SIGKILL
    // below ends it.
    EXPECT_FALSE(handle->wait(0));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(handle->wait(30000));
}

TEST(Process, OpenFailsForAMissingProcess) {
    EXPECT_EQ(ProcessHandle::open(0), nullptr);
    EXPECT_EQ(ProcessHandle::open(-5), nullptr);
    QFile pid_max("/proc/sys/kernel/pid_max");
    ASSERT_TRUE(pid_max.open(QIODevice::ReadOnly));
    EXPECT_EQ(ProcessHandle::open(pid_max.readAll().trimmed().toLongLong()), nullptr); // above every pid
}

TEST(Process, StartDetachedInAFolderWithTheSystemsPathForm) {
    TestSandbox box;
    box.path("Work Folder/x");
    // The folder is given in lower case with backslashes, although it was made as Work Folder, so
    // start_detached_cmdline has to resolve the spelling before changing into it.
    QString folder = box.root() + "/work folder";
    folder.replace('/', '\\');
    qint64 pid = 0;
    ASSERT_TRUE(start_detached_cmdline("/bin/sh",
                                       "-c \"pwd > out.txt; printf %s \"\"$0|$1\"\" > args.txt\" "
                                       "\"C:\\My Files\\\" two",
                                       folder, &pid));
    auto handle = ProcessHandle::open(pid);
    if (handle)
        handle->wait(30000);
    EXPECT_EQ(readFile(box.root() + "/Work Folder/out.txt").trimmed(),
              (box.root() + "/Work Folder").toUtf8());
    EXPECT_EQ(readFile(box.root() + "/Work Folder/args.txt"), "C:\\My Files\\|two");
    EXPECT_FALSE(start_detached(box.root() + "/no-such-program", {}));
}

TEST(Process, StartedProgramOwnsItsSessionWithDefaultSignalsAndNoInput) {
    // What this process ignores or blocks is not handed to the client it starts.
    TestSandbox box;
    struct sigaction old_pipe {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    // The started program copies what the kernel says of itself. It is not a
    // shell: a shell blocks every signal for a moment around each child it
    // starts and clears its mask after it, which would hide or fake what the
    // program was given.
    const QString seen = box.root() + "/seen";
    ASSERT_TRUE(QDir().mkpath(seen));
    qint64 pid = 0;
    // cp -P copies /proc/self/fd/0 as the link itself, so its target records what standard input
    // was.
    const bool started = start_detached(
        "/bin/cp", {"-P", "/proc/self/status", "/proc/self/stat", "/proc/self/fd/0", seen}, box.root(), &pid);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    // The mask and the SIGPIPE action were restored just above, before this assert, so a failed
    // start cannot leave this process blocking SIGUSR1 or ignoring SIGPIPE.
    ASSERT_TRUE(started);
    // No handle when it has ended and been reaped already.
    if (auto handle = ProcessHandle::open(pid)) {
        ASSERT_TRUE(handle->wait(-1));
    }
    // All ones as the start value, so a status file lacking either line fails the checks below.
    quint64 blocked = ~0ULL, ignored = ~0ULL;
    for (const QByteArray& line : readFile(seen + "/status").split('\n')) {
        const QByteArray value = line.mid(line.indexOf('\t') + 1);
        if (line.startsWith("SigBlk:"))
            blocked = value.toULongLong(nullptr, 16);
        else if (line.startsWith("SigIgn:"))
            ignored = value.toULongLong(nullptr, 16);
    }
    // In the hex masks of /proc status, signal n is bit n-1.
    EXPECT_EQ(blocked & (1ULL << (SIGUSR1 - 1)), 0u);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(QFile::symLinkTarget(seen + "/0"), "/dev/null");
    // "pid (cp) state ppid pgrp session ...": its own session.
    const QList<QByteArray> stat = readFile(seen + "/stat").split(' ');
    ASSERT_GE(stat.size(), 6);
    EXPECT_EQ(stat[0].toLongLong(), pid);
    // Field six (index 5) is the session id, and it equals the pid only when the program leads its
    // own session.
    EXPECT_EQ(stat[5], stat[0]);
}

TEST(Process, CommandLineSplitAndJoin) {
    struct Case {
        QString text;
        QStringList args;
    };
    // Quotes toggle anywhere in a word, so /A:"b c"d stays one argument, /A:b cd. A quote left
    // open runs to the end of the text.
    const Case cases[] = {
        {"", {}},
        {"  /UPDATEMODE   /ROOTPROCESS:12 ", {"/UPDATEMODE", "/ROOTPROCESS:12"}},
        {"\"/INI:C:\\My Files\\a.ini\" /PREFIX:x", {"/INI:C:\\My Files\\a.ini", "/PREFIX:x"}},
        {"\"C:\\Program Files\\\" next", {"C:\\Program Files\\", "next"}},
        {"/A:\"b c\"d", {"/A:b cd"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"\" x", {"", "x"}},
        {"a\tb\r\nc", {"a", "b", "c"}},
        {"\"unterminated text", {"unterminated text"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_command_line(c.text), c.args) << c.text.toStdString();
    // Joining quotes only where needed, and splitting gives the list back.
    EXPECT_EQ(join_command_line({"/INI:C:\\My Files\\a.ini", "/PREFIX:x"}),
              "\"/INI:C:\\My Files\\a.ini\" /PREFIX:x");
    EXPECT_EQ(join_command_line({""}), "\"\"");
    const QStringList lists[] = {{"a b", "", "q\"uote", "C:\\dir\\", "tab\there", "plain"}, {"\""}, {}};
    for (const QStringList& list : lists)
        EXPECT_EQ(split_command_line(join_command_line(list)), list);
}
