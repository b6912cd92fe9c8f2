/*
 * Implements named mutexes as flock locks on files in the runtime folder. Each handle owns one
 * descriptor of the lock file, and ownership is an exclusive flock on it, tracked in owned_.
 * Whether anyone holds the mutex is found by probing with a non-blocking shared lock, which an
 * exclusive owner refuses; since such a probe also briefly refuses exclusive attempts, try_own
 * retries when only a probe is in the way. Lock files stay on disk; a lock ends when its
 * descriptor is closed.
 */
#include "platform/NamedMutex.h"

#include "common/Exceptions.h"
#include "platform/PlatformPrivate.h"
#include "platform/KnownFolders.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qub {

namespace {

// Longest encoded name kept as it is; longer ones are cut and given a digest.
constexpr qsizetype kMaxEncodedName = 180;

// Each UTF-8 byte outside the allowed set becomes "%XX" in upper-case hex, e.g. "a b" gives
// "a%20b" and "a/b" gives "a%2Fb", so no name can reach another folder.
QString encode_name(const QString& name) {
    QString out;
    for (const char ch : name.toUtf8()) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-')
            out += QLatin1Char(static_cast<char>(c));
        else
            out += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
    // "." and ".." are no file names.
    if (out == QLatin1String(".") || out == QLatin1String(".."))
        out.replace(QLatin1Char('.'), QStringLiteral("%2E"));
    // Keeps the first 139 characters, then "~" and the 40 hex digits of the SHA-1 of the whole
    // original name, 180 in total; names sharing a long prefix still get distinct files.
    if (out.size() > kMaxEncodedName) {
        const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex();
        out = out.left(kMaxEncodedName - 41) + QLatin1Char('~') + QString::fromLatin1(digest);
    }
    return out;
}

int open_lock_file(const QString& path, bool create) {
    int fd;
    do {
        // O_NOFOLLOW refuses a symbolic link at the lock path; O_CLOEXEC keeps spawned programs
        // from inheriting the descriptor and with it the lock.
        fd = ::open(QFile::encodeName(path).constData(),
                    O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int flock_retry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether an owner holds the lock of fd. Probes with a shared lock, which an
// owner's exclusive lock refuses; the probe is dropped at once.
bool someone_owns(int fd) {
    // The shared probe succeeds only when no exclusive lock is held; it is undone at once so it
    // never holds the mutex.
    if (flock_retry(fd, LOCK_SH | LOCK_NB) == 0) {
        flock_retry(fd, LOCK_UN);
        return false;
    }
    // Errors other than EWOULDBLOCK count as no owner seen.
    return errno == EWOULDBLOCK;
}

// Tries to own fd's lock without waiting. A refusal caused only by another
// process's short probe (a shared lock) is retried for a moment.
bool try_own(int fd) {
    // At most 50 tries 200 µs apart, about 10 ms, to ride out another process's momentary shared
    // probe.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // A real error, or an exclusive owner confirmed by the probe, ends the attempt at once.
        if (errno != EWOULDBLOCK || someone_owns(fd))
            return false;
        QThread::usleep(200);
    }
    return false;
}

} // namespace

QString NamedMutex::lock_file_path(const QString& name) {
    // E.g. the name "app" maps to "<runtime folder>/qub-mutex-app.lock".
    return runtime_folder() + QStringLiteral("/qub-mutex-") + encode_name(name) + QStringLiteral(".lock");
}

NamedMutex::NamedMutex(QString name, int fd) : name_(std::move(name)), fd_(fd) {}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0)
        ::close(fd_); // closing the last descriptor drops the lock
}

std::unique_ptr<NamedMutex> NamedMutex::create(const QString& name, bool* already_existed) {
    const QString path = lock_file_path(name);
    const int fd = open_lock_file(path, true);
    if (fd < 0) {
        const int code = errno;
        throw EOSError(
            platform_detail::os_message(
                QStringLiteral("Cannot create the lock file of mutex \"%1\"").arg(name), path, code),
            code);
    }
    // The handle is returned even when ownership fails, so the caller can wait later with acquire.
    std::unique_ptr<NamedMutex> m(new NamedMutex(name, fd));
    m->owned_ = try_own(fd);
    // Set whenever ownership was not won, which includes a flock failure other than a held lock.
    if (already_existed)
        *already_existed = !m->owned_;
    return m;
}

std::unique_ptr<NamedMutex> NamedMutex::open_existing(const QString& name) {
    // create is false, so a missing lock file yields nullptr and no file appears.
    const int fd = open_lock_file(lock_file_path(name), false);
    if (fd < 0)
        return nullptr;
    // A file left by an ended holder exists but is unlocked, so it counts as not held. The
    // returned handle does not own the mutex.
    if (!someone_owns(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(name, fd));
}

bool NamedMutex::is_held(const QString& name) {
    // The probing handle is closed again at once; flock locks belong to the open file, so this
    // process's own owning handle also refuses the probe and counts as held.
    return open_existing(name) != nullptr;
}

bool NamedMutex::acquire(int timeout_ms) {
    if (owned_)
        return true;
    if (timeout_ms < 0) {
        // Any negative timeout blocks in flock until the lock is won.
        owned_ = flock_retry(fd_, LOCK_EX) == 0;
        return owned_;
    }
    QElapsedTimer timer;
    timer.start();
    // Polls every 10 ms; with timeout 0 one try_own is made and, failing, elapsed() >= 0 returns
    // false at once.
    for (;;) {
        if (try_own(fd_)) {
            owned_ = true;
            return true;
        }
        if (timer.elapsed() >= timeout_ms)
            return false;
        QThread::msleep(10);
    }
}

void NamedMutex::release() {
    if (!owned_)
        return;
    // Only the lock is dropped; the descriptor stays open so acquire can take it again.
    flock_retry(fd_, LOCK_UN);
    owned_ = false;
}

} // namespace qub
