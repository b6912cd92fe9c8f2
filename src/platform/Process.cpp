/*
 * Provides the process id, waits for other processes to end, detached program starts and the
 * quoting rules of command-line text. ProcessHandle keeps a pidfd when pidfd_open works and waits
 * with poll on it; otherwise, or when poll fails, it polls existence through kill and the state
 * letter in /proc/<pid>/stat. start_detached encodes program and arguments, launches with
 * posix_spawn or posix_spawnp in a new session, and reaps the child on a detached thread.
 * split_command_line and join_command_line are inverses of each other.
 */
#include "platform/Process.h"

#include "platform/WinPath.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace qub {

namespace {

// Calls the system call directly; when the headers lack SYS_pidfd_open it fails with ENOSYS, and
// open falls back to polling.
int pidfd_open_call(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// True while the process exists and has not ended (a zombie has ended).
bool process_alive(qint64 pid) {
    // Signal 0 only checks existence; EPERM means the process exists under another user and is not
    // taken as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // The command name in parentheses may hold ")" or blanks, so the last ")" is used; the
        // state letter sits two characters after it, e.g. "42 (a) b) S ..." gives 'S'.
        const qsizetype close = line.lastIndexOf(')');
        if (close >= 0 && close + 2 < line.size()) {
            const char state = line.at(close + 2);
            // Z (zombie) and X (dead) have ended even though the id still exists.
            if (state == 'Z' || state == 'X')
                return false;
        }
    }
    // An unreadable stat file leaves the process counted as alive.
    return true;
}

} // namespace

qint64 current_process_id() {
    return ::getpid();
}

std::unique_ptr<ProcessHandle> ProcessHandle::open(qint64 pid) {
    // pid_t is int, so larger ids are refused before the cast.
    if (pid <= 0 || pid > INT_MAX)
        return nullptr;
    const int fd = pidfd_open_call(static_cast<pid_t>(pid));
    if (fd >= 0) {
        return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
    }
    // ESRCH means no such process; other errors such as ENOSYS fall back to a handle without
    // pidfd.
    if (errno == ESRCH)
        return nullptr;
    if (!process_alive(pid))
        return nullptr;
    return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, -1));
}

ProcessHandle::~ProcessHandle() {
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

bool ProcessHandle::wait(int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    // Time left for the next wait: -1 for an endless wait, which poll takes as no timeout, else
    // clamped at 0, e.g. timeout 100 with 130 ms elapsed gives 0.
    const auto remaining = [&]() -> int {
        if (timeout_ms < 0)
            return -1;
        const qint64 left = timeout_ms - timer.elapsed();
        return left > 0 ? static_cast<int>(left) : 0;
    };
    if (pidfd_ >= 0) {
        for (;;) {
            // A pidfd becomes readable when its process ends.
            pollfd p{pidfd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, remaining());
            if (rc > 0)
                return true;
            if (rc == 0)
                return false;
            // EINTR repeats poll with the time recomputed; other errors use the polling loop
            // below.
            if (errno != EINTR)
                break; // fall back to polling
        }
    }
    for (;;) {
        if (!process_alive(pid_))
            return true;
        const int left = remaining();
        if (left == 0)
            return false;
        // Sleeps at most 50 ms between checks, e.g. 20 ms left sleeps 20 ms.
        QThread::msleep(static_cast<unsigned long>(left < 0 || left > 50 ? 50 : left));
    }
}

bool start_detached(const QString& program, const QStringList& arguments, const QString& working_folder,
                    qint64* pid) {
    QString exe = program;
    // Names holding a separator or a drive colon go through resolve_path; bare names are kept for
    // the PATH search below.
    if (exe.contains(QLatin1Char('\\')) || exe.contains(QLatin1Char('/')) || exe.contains(QLatin1Char(':')))
        exe = resolve_path(program);
    const QString folder = working_folder.isEmpty() ? QString() : resolve_path(working_folder);
    // Spawned without copying this process (a fork of a large process costs
    // tens of milliseconds): a new session, default signal handling, an empty
    // signal mask, standard input from /dev/null.
    const QByteArray exe_bytes = QFile::encodeName(exe);
    // Holds the encoded bytes that argv points into; it must live until the spawn call returns.
    std::vector<QByteArray> arg_bytes;
    arg_bytes.reserve(size_t(arguments.size()) + 1);
    // argv[0] is the program as given after resolving.
    arg_bytes.push_back(exe_bytes);
    for (const QString& a : arguments)
        arg_bytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& a : arg_bytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Declared outside the condition so its buffer outlives the spawn call.
    const QByteArray folder_bytes = QFile::encodeName(folder);
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, folder_bytes.constData());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal gets default handling and the mask is emptied in the child, so ignored or
    // blocked signals of this process do not carry over.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    // With no slash posix_spawnp searches PATH; otherwise the path is run as it is.
    const bool search = !exe_bytes.contains('/');
    const int rc = search ? ::posix_spawnp(&child, exe_bytes.constData(), &actions, &attr, argv.data(), environ)
                          : ::posix_spawn(&child, exe_bytes.constData(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno; copying it lets callers
        // read errno.
        errno = rc;
        return false;
    }
    // Reaped when it ends, so that no finished child lingers while this
    // process goes on; a process that ends first leaves it to the system.
    std::thread([child] {
        // waitpid is repeated only when a signal interrupts it; the child id is captured by value.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (pid)
        *pid = child;
    return true;
}

bool start_detached_cmdline(const QString& program, const QString& parameters, const QString& working_folder,
                            qint64* pid) {
    return start_detached(program, split_command_line(parameters), working_folder, pid);
}

// E.g. a "b c" "x""y" gives three arguments: a, b c and x"y; "" alone gives one empty argument.
QStringList split_command_line(const QString& command_line) {
    QStringList out;
    QString current;
    bool in_argument = false;
    bool quoted = false;
    const qsizetype n = command_line.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = command_line[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // A doubled quote inside a quoted part adds one quote and skips the second.
                if (i + 1 < n && command_line[i + 1] == QLatin1Char('"')) {
                    current += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                current += c;
            }
            continue;
        }
        // Outside quotes, blanks and control characters end the current argument; runs of them
        // produce no empty arguments.
        if (c.unicode() <= 0x20) {
            if (in_argument) {
                out.append(current);
                current.clear();
                in_argument = false;
            }
            continue;
        }
        // A quote also starts an argument, which is how "" yields an empty argument.
        in_argument = true;
        if (c == QLatin1Char('"'))
            quoted = true;
        else
            current += c;
    }
    // Ends the last argument when the text ends without a separator, even inside an unclosed
    // quote.
    if (in_argument)
        out.append(current);
    return out;
}

QString join_command_line(const QStringList& arguments) {
    QStringList parts;
    for (const QString& arg : arguments) {
        // An empty argument must be quoted or it would vanish when split again.
        bool needs_quotes = arg.isEmpty();
        for (QChar c : arg)
            if (c.unicode() <= 0x20 || c == QLatin1Char('"'))
                needs_quotes = true;
        if (!needs_quotes) {
            parts.append(arg);
            continue;
        }
        QString quoted = arg;
        // E.g. x"y becomes "x""y", which split_command_line reads back as x"y.
        quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
        parts.append(QLatin1Char('"') + quoted + QLatin1Char('"'));
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace qub
