#include "platform/FolderLock.h"

#include "platform/FileSystem.h"
#include "platform/WinPath.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QSysInfo>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qub {

namespace {

const QByteArray kOwnerHeader = "QUB-UPDATE-LOCK 1";
constexpr qint64 kMaxOwnerBytes = 4096;

QByteArray field(const QByteArray& content, const QByteArray& key) {
    for (const QByteArray& line : content.split('\n')) {
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return QByteArray();
}

QByteArray read_small(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(256).trimmed();
}

QByteArray boot_id() {
    static const QByteArray id = read_small(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return id;
}

// The start time of a process in clock ticks since boot (field 22 of its
// stat), which tells a process from a later one given the same id.
QByteArray start_time(long long pid) {
    const QByteArray stat = read_small(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return QByteArray();
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Fields from the state on: the start time is the 20th of them.
    return fields.size() > 19 ? fields[19] : QByteArray();
}

QByteArray host_name() {
    static const QByteArray name = QSysInfo::machineHostName().toUtf8();
    return name.isEmpty() ? QByteArrayLiteral("localhost") : name;
}

long long mtime_ns(const struct stat& st) {
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Reads a small regular file beneath dir without following a link or blocking
// on a planted FIFO; an empty result for anything else.
QByteArray read_owner(int dir, const char* name, long long* mtime = nullptr) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat st {};
    QByteArray data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxOwnerBytes) {
        data.resize(kMaxOwnerBytes);
        ssize_t n;
        do
            n = ::read(fd, data.data(), size_t(data.size()));
        while (n < 0 && errno == EINTR);
        data.resize(n < 0 ? 0 : n);
        if (mtime)
            *mtime = mtime_ns(st);
    }
    ::close(fd);
    return data;
}

} // namespace

struct FolderLock::Refresh {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

FolderLock::FolderLock(const QString& folder, Purpose purpose) : folder_(folder), purpose_(purpose) {}

FolderLock::~FolderLock() {
    Release();
}

const QString& FolderLock::LockFileName() {
    static const QString name = QStringLiteral(".~update-lock");
    return name;
}

const QString& FolderLock::StopFileName() {
    static const QString name = QStringLiteral(".~update-stop");
    return name;
}

const QString& FolderLock::OwnerFileName() {
    static const QString name = QStringLiteral(".~update-owner");
    return name;
}

FolderLock::Result FolderLock::Take() {
    if (ownerFd_ >= 0)
        return Result::Taken;
    holder_.clear();
    holderStaging_ = false;
    holderOwner_.clear();
    takenOver_.clear();
    reason_.clear();
    if (dirFd_ < 0) {
        dirFd_ =
            ::open(QFile::encodeName(resolve_path(folder_)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) {
            reason_ = QString::fromLocal8Bit(std::strerror(errno));
            return Result::Unavailable;
        }
    }
    Result result = take_flock();
    if (result == Result::Taken)
        result = take_owner();
    if (result != Result::Taken) {
        // Nothing of a run that does not go on stays held or behind.
        if (flockHeld_)
            ::unlinkat(dirFd_, QFile::encodeName(LockFileName()).constData(), 0);
        if (lockFd_ >= 0)
            ::close(lockFd_);
        lockFd_ = -1;
        flockHeld_ = false;
        ::close(dirFd_);
        dirFd_ = -1;
        return result;
    }
    start_refresh();
    return Result::Taken;
}

FolderLock::Result FolderLock::take_flock() {
    const QByteArray name = QFile::encodeName(LockFileName());
    // A holder removes the file as it lets go: the lock taken must be on the
    // file that still has the name, or a third run could lock a new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::openat(dirFd_, name.constData(),
                                O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EACCES || errno == EROFS || errno == EPERM) {
                reason_ = QString::fromLocal8Bit(std::strerror(errno));
                return Result::Unavailable;
            }
            // Something else under the name (a folder, a link): the owner file alone keeps runs apart.
            return Result::Taken;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return Result::Taken;
        }
        // Whoever creates the file lets every user who may update the folder lock it.
        if (st.st_uid == ::geteuid())
            ::fchmod(fd, 0644);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code == EWOULDBLOCK) {
                const QByteArray owner = read_owner(dirFd_, QFile::encodeName(OwnerFileName()).constData());
                const QByteArray host = field(owner, "host");
                holder_ = QString::fromUtf8(host.isEmpty() ? host_name() : host);
                holderStaging_ = field(owner, "purpose") == "stage";
                holderOwner_ = owner;
                ::close(fd);
                return Result::Busy;
            }
            // A file system without flock: the owner file alone keeps runs apart.
            lockFd_ = fd;
            return Result::Taken;
        }
        struct stat now {};
        if (::fstatat(dirFd_, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            lockFd_ = fd;
            flockHeld_ = true;
            return Result::Taken;
        }
        ::close(fd);
    }
    return Result::Taken;
}

bool FolderLock::owner_is_stale(const QByteArray& content, long long owner_mtime) {
    const QByteArray host = field(content, "host");
    // A file without its text was left by a run that ended between creating
    // and writing it; the lock this run holds proves that run gone.
    if (!content.startsWith(kOwnerHeader) && flockHeld_)
        return true;
    if (content.startsWith(kOwnerHeader) && host == host_name() && !field(content, "pid").isEmpty()) {
        if (field(content, "boot") != boot_id())
            return true; // this machine was started again since
        bool ok = false;
        const long long pid = field(content, "pid").toLongLong(&ok);
        if (!ok || pid <= 0)
            return true;
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            return true;
        // The same id given to a later process.
        const QByteArray start = start_time(pid);
        return !start.isEmpty() && start != field(content, "start");
    }
    // Another machine (or a file being written right now): stale once nobody
    // touched it for the bound. Its age is read against a time stamp the same
    // file server has just given, so the machines' clocks need not agree.
    long long now = 0;
    struct stat st {};
    if (lockFd_ >= 0 && ::futimens(lockFd_, nullptr) == 0 && ::fstat(lockFd_, &st) == 0) {
        now = mtime_ns(st);
    } else {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        now = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
    return now - owner_mtime > (long long)kStaleSeconds * 1000000000LL;
}

FolderLock::Result FolderLock::take_owner() {
    const QByteArray name = QFile::encodeName(OwnerFileName());
    const QByteArray nonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    ownerContent_ = kOwnerHeader + "\nhost=" + host_name() + "\npid=" + QByteArray::number(::getpid()) +
                    "\nstart=" + start_time(::getpid()) + "\nboot=" + boot_id() + "\nnonce=" + nonce + '\n';
    if (purpose_ == Purpose::Stage)
        ownerContent_ += "purpose=stage\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            ::openat(dirFd_, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);
            // Should the disk be full, the empty file still keeps others out.
            write_all(fd, ownerContent_);
            struct stat st {};
            ::fstat(fd, &st);
            ownerDevice_ = st.st_dev;
            ownerInode_ = st.st_ino;
            ownerFd_ = fd;
            return Result::Taken;
        }
        if (errno != EEXIST) {
            reason_ = QString::fromLocal8Bit(std::strerror(errno));
            return errno == EACCES || errno == EROFS || errno == EPERM ? Result::Unavailable : Result::Busy;
        }
        long long mtime = 0;
        const QByteArray found = read_owner(dirFd_, name.constData(), &mtime);
        const QByteArray host = field(found, "host");
        holder_ = QString::fromUtf8(host.isEmpty() ? QByteArrayLiteral("?") : host);
        holderStaging_ = field(found, "purpose") == "stage";
        holderOwner_ = found;
        if (attempt > 0 || !owner_is_stale(found, mtime))
            return Result::Busy;
        // Taken over by moving that very file out of the way: of two runs that
        // found it stale, only one moves the file it read, and a run never
        // moves a live holder's file for good.
        const QByteArray aside = name + ".stale-" + nonce;
        if (::renameat(dirFd_, name.constData(), dirFd_, aside.constData()) != 0)
            return Result::Busy;
        if (read_owner(dirFd_, aside.constData()) != found) {
            if (::renameat2(dirFd_, aside.constData(), dirFd_, name.constData(), RENAME_NOREPLACE) != 0 &&
                ::linkat(dirFd_, aside.constData(), dirFd_, name.constData(), 0) == 0)
                ::unlinkat(dirFd_, aside.constData(), 0);
            else
                ::unlinkat(dirFd_, aside.constData(), 0);
            return Result::Busy;
        }
        ::unlinkat(dirFd_, aside.constData(), 0);
        takenOver_ = holder_ + QStringLiteral(", процесс ") + QString::fromUtf8(field(found, "pid"));
    }
    return Result::Busy;
}

void FolderLock::start_refresh() {
    refresh_ = std::make_unique<Refresh>();
    Refresh* r = refresh_.get();
    const int fd = ownerFd_;
    r->thread = std::thread([r, fd] {
        std::unique_lock<std::mutex> lock(r->mutex);
        while (!r->wake.wait_for(lock, std::chrono::seconds(kRefreshSeconds), [r] { return r->stop; }))
            ::futimens(fd, nullptr);
    });
}

bool FolderLock::StopRequested(int dir_fd) {
    struct stat st {};
    return ::fstatat(dir_fd, QFile::encodeName(StopFileName()).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void FolderLock::ClearStopRequest() {
    const int dir = dirFd_ >= 0 ? dirFd_
                                : ::open(QFile::encodeName(resolve_path(folder_)).constData(),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    ::unlinkat(dir, QFile::encodeName(StopFileName()).constData(), 0);
    if (dir != dirFd_)
        ::close(dir);
}

FolderLock::Result FolderLock::TakeFromStaging(int timeout_ms) {
    const int dir =
        ::open(QFile::encodeName(resolve_path(folder_)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return Result::Busy;
    const QByteArray stop = QFile::encodeName(StopFileName());
    struct timespec started {};
    ::clock_gettime(CLOCK_MONOTONIC, &started);
    auto elapsed_ms = [&started] {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000;
    };
    // After a staging run of this machine was ended, the folder is taken over within this much more.
    constexpr long long kAfterEnd = 10000;
    Result result = Result::Busy;
    // The staging run as last seen: while it lets go, its owner file is gone before its lock.
    QByteArray owner = holderOwner_;
    for (;;) {
        // Made again each round: the holder removes a request it finds as it takes the folder.
        const int fd = ::openat(dir, stop.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        // A process of this machine is signalled only when it is the very
        // holder (same boot, same start), never a later one given its id.
        bool ok = false;
        const long long pid = field(owner, "pid").toLongLong(&ok);
        const bool local = ok && pid > 0 && field(owner, "host") == host_name() &&
                           field(owner, "boot") == boot_id() && !field(owner, "start").isEmpty() &&
                           start_time(pid) == field(owner, "start");
        const long long waited = elapsed_ms();
        if (local)
            ::kill(pid_t(pid), waited > timeout_ms ? SIGKILL : kStopSignal);
        result = Take();
        if (result != Result::Busy)
            break;
        // Another kind of run took the folder meanwhile: it is not to be stopped.
        if (!holderOwner_.isEmpty() && !holderStaging_)
            break;
        if (holderStaging_)
            owner = holderOwner_;
        if (waited > timeout_ms + kAfterEnd)
            break;
        const struct timespec pause = {0, 20 * 1000000};
        ::nanosleep(&pause, nullptr);
    }
    if (result == Result::Taken)
        ::unlinkat(dir, stop.constData(), 0);
    ::close(dir);
    return result;
}

void FolderLock::Release() {
    if (refresh_) {
        {
            std::lock_guard<std::mutex> lock(refresh_->mutex);
            refresh_->stop = true;
        }
        refresh_->wake.notify_all();
        refresh_->thread.join();
        refresh_.reset();
    }
    if (ownerFd_ >= 0) {
        ::close(ownerFd_);
        ownerFd_ = -1;
        // Only the file this run made: a run that took over a file thought
        // stale must not lose its own to this one.
        const QByteArray name = QFile::encodeName(OwnerFileName());
        struct stat st {};
        if (::fstatat(dirFd_, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == ownerDevice_ &&
            st.st_ino == ownerInode_)
            ::unlinkat(dirFd_, name.constData(), 0);
    }
    if (lockFd_ >= 0) {
        // Removed while still locked: a run waiting on the old file finds the name gone and starts again.
        ::unlinkat(dirFd_, QFile::encodeName(LockFileName()).constData(), 0);
        ::close(lockFd_);
        lockFd_ = -1;
        flockHeld_ = false;
    }
    if (dirFd_ >= 0) {
        ::close(dirFd_);
        dirFd_ = -1;
    }
}

} // namespace qub
