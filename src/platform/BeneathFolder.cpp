#include "platform/BeneathFolder.h"

#include "platform/FileSystem.h"
#include "platform/PlatformPrivate.h"
#include "platform/WinPath.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace qub {

using namespace platform_detail;

namespace {

std::atomic<bool> g_openat2{true};
std::atomic<bool> g_fallback_for_tests{false};

// At most this many links are followed in one resolution, as the kernel does.
constexpr int kMaxLinks = 40;

bool is_separator(QChar c) {
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// The levels of a relative path; false for a "." or ".." level.
bool split_levels(const QString& relative, QStringList& out) {
    QString level;
    const auto flush = [&] {
        if (!level.isEmpty())
            out.append(level);
        level.clear();
    };
    for (QChar c : relative) {
        if (is_separator(c))
            flush();
        else
            level.append(c);
    }
    flush();
    for (const QString& l : out)
        if (l == QLatin1String(".") || l == QLatin1String(".."))
            return false;
    return true;
}

// Reads the folder of dirfd for an entry differing from name only in letter case.
int lookup_listing(int dirfd, const QByteArray& bytes, const QString& name, QByteArray& found) {
    const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return errno;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int code = errno;
        ::close(listing);
        return code;
    }
    const bool ascii = is_ascii(bytes.constData());
    bool any = false;
    QString best;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray candidate(entry->d_name);
        if (candidate == "." || candidate == "..")
            continue;
        if (!entry_matches(candidate.constData(), name, bytes, ascii))
            continue;
        const QString text = QFile::decodeName(candidate);
        if (!any || text < best) {
            best = text;
            found = candidate;
        }
        any = true;
    }
    ::closedir(dir);
    return any ? 0 : ENOENT;
}

// Looks a level's name up in the folder of dirfd: the exact spelling when it
// exists, else the first entry (in name order) differing only in letter case.
// 0 with the spelling in found; ENOENT when no spelling exists; else the errno.
// An entry found under the exact spelling leaves its status (link not
// followed) in *status and sets *status_known, so callers need not ask again.
int lookup(int dirfd, const QString& name, QByteArray& found, const struct stat* folder_status = nullptr,
           struct stat* status = nullptr, bool* status_known = nullptr) {
    const QByteArray bytes = QFile::encodeName(name);
    struct stat st {};
    if (::fstatat(dirfd, bytes.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        found = bytes;
        if (status && status_known) {
            *status = st;
            *status_known = true;
        }
        return 0;
    }
    if (errno != ENOENT)
        return errno;
    QString kept;
    switch (find_entry_nocase_at(dirfd, name, &kept, folder_status)) {
    case 1:
        found = QFile::encodeName(kept);
        return 0;
    case 0:
        return ENOENT;
    default:
        return lookup_listing(dirfd, bytes, name, found);
    }
}

// openat2 beneath dirfd, or -1 with errno ENOSYS when the kernel lacks it.
int open_beneath_kernel(int dirfd, const char* path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = quint64(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0)
            return int(fd);
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

// The same resolution without openat2: one O_NOFOLLOW open per level from
// dirfd, each link read and its target walked in its place; an absolute
// target or a ".." above dirfd is refused.
int open_beneath_walk(int dirfd, const QByteArray& path, int flags, mode_t mode) {
    if (path.startsWith('/')) {
        errno = EXDEV;
        return -1;
    }
    std::deque<QByteArray> levels;
    for (const QByteArray& level : path.split('/'))
        if (!level.isEmpty())
            levels.push_back(level);
    std::vector<UniqueFd> entered;
    const auto current = [&] { return entered.empty() ? dirfd : entered.back().get(); };
    int links = 0;
    while (!levels.empty()) {
        const QByteArray level = levels.front();
        levels.pop_front();
        if (level == ".")
            continue;
        if (level == "..") {
            if (entered.empty()) {
                errno = EXDEV;
                return -1;
            }
            entered.pop_back();
            continue;
        }
        const bool last = levels.empty();
        UniqueFd entry(::openat(current(), level.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) {
            if (errno == ENOENT && last && (flags & O_CREAT)) {
                const int fd = ::openat(current(), level.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
                if (fd < 0 && errno == ELOOP)
                    errno = EXDEV; // a link planted in the meantime
                return fd;
            }
            return -1;
        }
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0)
            return -1;
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            char target[4096];
            const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target - 1);
            if (n < 0)
                return -1;
            const QByteArray text(target, n);
            if (text.startsWith('/')) {
                errno = EXDEV;
                return -1;
            }
            const QList<QByteArray> parts = text.split('/');
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                if (!it->isEmpty())
                    levels.push_front(*it);
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            entered.push_back(std::move(entry));
            continue;
        }
        if ((flags & O_CREAT) && (flags & O_EXCL)) {
            errno = EEXIST;
            return -1;
        }
        if (flags & O_PATH) {
            if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            return entry.release();
        }
        const int fd = ::openat(current(), level.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == ELOOP)
            errno = EXDEV; // swapped for a link since it was looked at
        return fd;
    }
    // The path named dirfd itself (or a folder reached through ".."/links).
    return ::openat(current(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
}

// Opens a name (or relative path) of the folder dirfd without leaving it.
int open_beneath(int dirfd, const QByteArray& path, int flags, mode_t mode = 0) {
    if (g_openat2.load() && !g_fallback_for_tests.load()) {
        const int fd = open_beneath_kernel(dirfd, path.constData(), flags, mode);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        g_openat2.store(false);
    }
    return open_beneath_walk(dirfd, path, flags, mode);
}

qint64 mtime_ms(const struct stat& st) {
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Walks folder levels from dirfd (creating missing ones when asked); the
// handle of the last in out. 0 or the errno.
int walk_folders(int dirfd, const QStringList& levels, bool create, UniqueFd& out) {
    UniqueFd current;
    for (const QString& level : levels) {
        const int at = current ? current.get() : dirfd;
        QByteArray name;
        int code = lookup(at, level, name);
        if (code == ENOENT && create) {
            name = QFile::encodeName(level);
            if (::mkdirat(at, name.constData(), 0777) == 0)
                note_entry_changed(at, name, true);
            else if (errno != EEXIST)
                return errno;
            code = 0;
        }
        if (code != 0)
            return code;
        UniqueFd next(open_beneath(at, name, O_PATH | O_DIRECTORY));
        if (!next)
            return errno;
        current = std::move(next);
    }
    if (!current) {
        current = UniqueFd(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current)
            return errno;
    }
    out = std::move(current);
    return 0;
}

void fill_stat(const struct stat& st, BeneathStat& out) {
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.is_folder = S_ISDIR(st.st_mode);
    out.is_file = S_ISREG(st.st_mode);
    out.size = st.st_size;
    out.mtime_ms = mtime_ms(st);
    out.mode = st.st_mode;
    out.links = st.st_nlink;
}

} // namespace

// ---------------------------------------------------------------- UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UniqueFd::close() {
    if (fd_ < 0)
        return true;
    const int fd = release();
    return ::close(fd) == 0;
}

// ---------------------------------------------------------------- BeneathFolder

struct BeneathFolder::KeptFolder {
    UniqueFd fd;
    // The folder's status when its handle was opened (its identity), when known.
    struct stat status {};
    bool known = false;
};

struct BeneathFolder::Parent {
    // The handle of the folder holding the last level; shared with the
    // folder-handle cache when it came from there.
    std::shared_ptr<const KeptFolder> dir;
    int dirfd() const { return dir ? dir->fd.get() : -1; }
    const struct stat* folder_status() const { return dir && dir->known ? &dir->status : nullptr; }
    // Reports the entry added to or removed from the folder (kept listings follow it).
    void note(bool added) const { note_entry_changed(dirfd(), name, added, folder_status()); }
    // The last level: the folder's spelling when it exists, else as written.
    QByteArray name;
    QString written;
    // The folder levels above the last one.
    QStringList levels;
    bool exists = false;
    // The last level's status (link not followed) when the lookup found it
    // under the exact spelling; an entry matched by letter case alone is asked anew.
    struct stat status {};
    bool status_known = false;
    // The last level's status, from the lookup when it has it; false with errno.
    bool entry_status(struct stat& out) const {
        if (status_known) {
            out = status;
            return true;
        }
        return ::fstatat(dirfd(), name.constData(), &out, AT_SYMLINK_NOFOLLOW) == 0;
    }
};

// The handles of the folders that operations reached, by their levels as
// written. An update works file after file in the same few folders; walking
// each path level by level again for every operation costs a lookup, an open
// and a close per level. A cached handle stays the folder it was resolved to
// beneath this one (a link swapped in later is never followed through it); a
// folder renamed through this object leaves the cache.
struct BeneathFolder::HandleCache {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<const KeptFolder>> handles;
};

namespace {
QString levels_key(const QStringList& levels) {
    return levels.join(QLatin1Char('\\'));
}
} // namespace

int BeneathFolder::walk_cached(const QStringList& levels, bool create,
                               std::shared_ptr<const KeptFolder>& out) const {
    const QString key = levels_key(levels);
    if (cache_) {
        std::lock_guard lock(cache_->mutex);
        const auto it = cache_->handles.constFind(key);
        if (it != cache_->handles.constEnd()) {
            out = *it;
            return 0;
        }
    }
    auto kept = std::make_shared<KeptFolder>();
    const int code = walk_folders(fd_.get(), levels, create, kept->fd);
    if (code != 0)
        return code;
    kept->known = ::fstat(kept->fd.get(), &kept->status) == 0;
    out = kept;
    if (cache_) {
        std::lock_guard lock(cache_->mutex);
        // Each kept handle is an open descriptor: an update reaching more
        // folders than this starts keeping them anew rather than running out
        // of descriptors. Handles still in use stay open until they are done.
        if (cache_->handles.size() >= kMaxKeptFolders)
            cache_->handles.clear();
        cache_->handles.insert(key, out);
    }
    return 0;
}

void BeneathFolder::forget_folder(const QStringList& levels) const {
    if (!cache_)
        return;
    const QString key = levels_key(levels);
    const QString below = key + QLatin1Char('\\');
    std::lock_guard lock(cache_->mutex);
    for (auto it = cache_->handles.begin(); it != cache_->handles.end();) {
        if (it.key() == key || it.key().startsWith(below))
            it = cache_->handles.erase(it);
        else
            ++it;
    }
}

BeneathFolder::BeneathFolder(const QString& folder) : path_(folder), cache_(std::make_shared<HandleCache>()) {
    const QString linux_path = resolve_path(folder);
    fd_ = UniqueFd(::open(QFile::encodeName(linux_path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_)
        fail(errno, QStringLiteral("Cannot open folder"), QString());
    else
        clear_last_error();
}

QString BeneathFolder::display(const QString& relative) const {
    QString rest = relative;
    while (!rest.isEmpty() && is_separator(rest.front()))
        rest.remove(0, 1);
    if (rest.isEmpty())
        return path_;
    if (path_.isEmpty() || is_separator(path_.back()))
        return path_ + rest;
    return path_ + QLatin1Char('\\') + rest;
}

bool BeneathFolder::fail(int code, const QString& what, const QString& relative) const {
    set_last_error(code, os_message(what, display(relative), code));
    errno = code;
    return false;
}

bool BeneathFolder::resolve_parent(const QString& relative, Parent& out, bool create_missing,
                                   bool listed_only) const {
    if (!fd_)
        return fail(EBADF, QStringLiteral("Cannot open"), relative);
    QStringList levels;
    if (!split_levels(relative, levels))
        return fail(EXDEV, QStringLiteral("Cannot open"), relative);
    if (levels.isEmpty())
        return fail(EINVAL, QStringLiteral("Cannot open"), relative);
    out.written = levels.takeLast();
    out.levels = levels;
    const int code = walk_cached(levels, create_missing, out.dir);
    if (code != 0)
        return fail(code, QStringLiteral("Cannot open"), relative);
    out.status_known = false;
    int found = -1;
    if (listed_only) {
        // The kept listing answers for every spelling; one that appeared
        // since without it (made on another machine) is refused by the
        // kernel or replaced, as the operation is: no request for the exact name.
        QString kept;
        switch (find_entry_nocase_at(out.dirfd(), out.written, &kept, out.folder_status())) {
        case 1:
            out.name = QFile::encodeName(kept);
            found = 0;
            break;
        case 0:
            found = ENOENT;
            break;
        default:
            break;
        }
    }
    if (found < 0)
        found = lookup(out.dirfd(), out.written, out.name, out.folder_status(), &out.status, &out.status_known);
    if (found == ENOENT) {
        out.name = QFile::encodeName(out.written);
        out.exists = false;
    } else if (found != 0) {
        return fail(found, QStringLiteral("Cannot open"), relative);
    } else {
        out.exists = true;
    }
    return true;
}

BeneathFolder BeneathFolder::folder(const QString& relative) const {
    BeneathFolder result;
    result.path_ = display(relative);
    result.cache_ = std::make_shared<HandleCache>();
    if (!fd_) {
        fail(EBADF, QStringLiteral("Cannot open folder"), relative);
        return result;
    }
    QStringList levels;
    if (!split_levels(relative, levels)) {
        fail(EXDEV, QStringLiteral("Cannot open folder"), relative);
        return result;
    }
    const int code = walk_folders(fd_.get(), levels, false, result.fd_);
    if (code != 0)
        fail(code, QStringLiteral("Cannot open folder"), relative);
    else
        clear_last_error();
    return result;
}

UniqueFd BeneathFolder::open(const QString& relative, int flags) const {
    Parent parent;
    if (!resolve_parent(relative, parent, false))
        return UniqueFd();
    if (!parent.exists) {
        fail(ENOENT, QStringLiteral("Cannot open"), relative);
        return UniqueFd();
    }
    UniqueFd fd(open_beneath(parent.dirfd(), parent.name, flags & ~(O_CREAT | O_EXCL | O_TRUNC)));
    if (!fd) {
        fail(errno, QStringLiteral("Cannot open"), relative);
        return fd;
    }
    if (flags & O_TRUNC) {
        // Truncated only once the open file is known to be the one beneath.
        if (::ftruncate(fd.get(), 0) != 0) {
            fail(errno, QStringLiteral("Cannot open"), relative);
            return UniqueFd();
        }
    }
    clear_last_error();
    return fd;
}

UniqueFd BeneathFolder::open_listed(const QString& name, int flags) const {
    // Anything but one plain level takes the whole resolution.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || (flags & O_TRUNC))
        return open(name, flags);
    if (!fd_) {
        fail(EBADF, QStringLiteral("Cannot open"), name);
        return UniqueFd();
    }
    UniqueFd fd(open_beneath(fd_.get(), QFile::encodeName(name), flags & ~(O_CREAT | O_EXCL)));
    if (!fd) {
        fail(errno, QStringLiteral("Cannot open"), name);
        return fd;
    }
    clear_last_error();
    return fd;
}

UniqueFd BeneathFolder::create(const QString& relative, mode_t mode) const {
    Parent parent;
    if (!resolve_parent(relative, parent, false, true))
        return UniqueFd();
    if (parent.exists) {
        fail(EEXIST, QStringLiteral("Cannot create"), relative);
        return UniqueFd();
    }
    UniqueFd fd(open_beneath(parent.dirfd(), parent.name, O_RDWR | O_CREAT | O_EXCL, mode));
    if (!fd) {
        fail(errno, QStringLiteral("Cannot create"), relative);
        return fd;
    }
    parent.note(true);
    clear_last_error();
    return fd;
}

bool BeneathFolder::stat(const QString& relative, BeneathStat& out, bool follow) const {
    out = BeneathStat();
    Parent parent;
    if (!resolve_parent(relative, parent, false))
        return false;
    if (!parent.exists)
        return fail(ENOENT, QStringLiteral("Cannot get the status of"), relative);
    struct stat st {};
    if (!parent.entry_status(st))
        return fail(errno, QStringLiteral("Cannot get the status of"), relative);
    const bool link = S_ISLNK(st.st_mode);
    if (link && follow) {
        const UniqueFd target(open_beneath(parent.dirfd(), parent.name, O_PATH));
        if (!target || ::fstat(target.get(), &st) != 0)
            return fail(errno, QStringLiteral("Cannot get the status of"), relative);
    }
    fill_stat(st, out);
    out.is_link = link;
    clear_last_error();
    return true;
}

bool BeneathFolder::exists(const QString& relative) const {
    Parent parent;
    return resolve_parent(relative, parent, false) && parent.exists;
}

QString BeneathFolder::spelled(const QString& relative) const {
    QStringList levels;
    if (!fd_ || !split_levels(relative, levels))
        return relative;
    QStringList out;
    UniqueFd current;
    bool missing = false;
    for (const QString& level : levels) {
        if (missing) {
            out.append(level);
            continue;
        }
        const int at = current ? current.get() : fd_.get();
        QByteArray name;
        if (lookup(at, level, name) != 0) {
            missing = true;
            out.append(level);
            continue;
        }
        out.append(QFile::decodeName(name));
        UniqueFd next(open_beneath(at, name, O_PATH | O_DIRECTORY));
        if (!next)
            missing = true;
        current = std::move(next);
    }
    return out.join(QLatin1Char('\\'));
}

bool BeneathFolder::rename(const QString& from, const QString& to, bool no_replace) const {
    const QString what = QStringLiteral("Cannot rename \"%1\" to").arg(display(from));
    Parent src, dst;
    if (!resolve_parent(from, src, false))
        return false;
    if (!src.exists)
        return fail(ENOENT, what, to);
    // A folder moved away must not be reached through its old handle (nor one replaced).
    forget_folder(src.levels + QStringList{src.written});
    // A replacing rename asks only the kept listing which spelling the target
    // has: an exact name made since on another machine is replaced, as it
    // would be if it were known. A network file system saves a request per file.
    if (!resolve_parent(to, dst, false, !no_replace))
        return false;
    if (dst.exists) {
        forget_folder(dst.levels + QStringList{dst.written});
        struct stat a {
        }, b{};
        const bool same =
            src.entry_status(a) && dst.entry_status(b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        if (same) {
            // A change of letter case only: the spelling given.
            dst.name = QFile::encodeName(dst.written);
            if (dst.name == src.name) {
                clear_last_error();
                return true;
            }
            if (::renameat(src.dirfd(), src.name.constData(), dst.dirfd(), dst.name.constData()) != 0)
                return fail(errno, what, to);
            // Between two names of one file a rename does nothing: both stay.
            struct stat left {};
            if (::fstatat(src.dirfd(), src.name.constData(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
                clear_last_error();
                return true;
            }
            return renamed(src, dst);
        }
        if (no_replace)
            return fail(EEXIST, what, to);
        if (::renameat(src.dirfd(), src.name.constData(), dst.dirfd(), dst.name.constData()) != 0)
            return fail(errno, what, to);
        return renamed(src, dst);
    }
    if (no_replace) {
        if (::renameat2(src.dirfd(), src.name.constData(), dst.dirfd(), dst.name.constData(),
                        RENAME_NOREPLACE) == 0)
            return renamed(src, dst);
        if (errno != EINVAL && errno != ENOSYS)
            return fail(errno, what, to);
        // The file system cannot refuse to replace: the lookup above stands in.
    }
    if (::renameat(src.dirfd(), src.name.constData(), dst.dirfd(), dst.name.constData()) != 0)
        return fail(errno, what, to);
    return renamed(src, dst);
}

bool BeneathFolder::renamed(const Parent& from, const Parent& to) const {
    from.note(false);
    to.note(true);
    clear_last_error();
    return true;
}

bool BeneathFolder::make_writable(const QString& relative) const {
    Parent parent;
    return resolve_parent(relative, parent, false) && make_writable(parent, relative);
}

bool BeneathFolder::make_writable_and_unlink(const QString& relative) const {
    Parent parent;
    if (!resolve_parent(relative, parent, false) || !make_writable(parent, relative))
        return false;
    unlink(parent, relative);
    return true;
}

bool BeneathFolder::make_writable(const Parent& parent, const QString& relative) const {
    const QString what = QStringLiteral("Cannot set attributes of");
    if (!parent.exists)
        return fail(ENOENT, what, relative);
    struct stat st {};
    if (!parent.entry_status(st))
        return fail(errno, what, relative);
    const mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (S_ISLNK(st.st_mode) || mode == (st.st_mode & 07777)) {
        clear_last_error();
        return true;
    }
    if (::fchmodat(parent.dirfd(), parent.name.constData(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        // Without the no-follow form the entry is known not to be a link.
        if ((errno != EOPNOTSUPP && errno != ENOTSUP) ||
            ::fchmodat(parent.dirfd(), parent.name.constData(), mode, 0) != 0)
            return fail(errno, what, relative);
    }
    clear_last_error();
    return true;
}

bool BeneathFolder::link(const QString& existing, const QString& new_name) const {
    const QString what = QStringLiteral("Cannot link \"%1\" as").arg(display(existing));
    Parent src, dst;
    if (!resolve_parent(existing, src, false))
        return false;
    if (!src.exists)
        return fail(ENOENT, what, new_name);
    if (!resolve_parent(new_name, dst, false, true))
        return false;
    if (dst.exists)
        return fail(EEXIST, what, new_name);
    if (::linkat(src.dirfd(), src.name.constData(), dst.dirfd(), dst.name.constData(), 0) != 0)
        return fail(errno, what, new_name);
    dst.note(true);
    clear_last_error();
    return true;
}

bool BeneathFolder::unlink(const QString& relative) const {
    Parent parent;
    return resolve_parent(relative, parent, false) && unlink(parent, relative);
}

bool BeneathFolder::unlink(const Parent& parent, const QString& relative) const {
    const QString what = QStringLiteral("Cannot delete");
    if (!parent.exists)
        return fail(ENOENT, what, relative);
    if (::unlinkat(parent.dirfd(), parent.name.constData(), 0) != 0)
        return fail(errno == EISDIR || errno == EPERM ? EISDIR : errno, what, relative);
    parent.note(false);
    clear_last_error();
    return true;
}

bool BeneathFolder::make_folders(const QString& relative) const {
    if (!fd_)
        return fail(EBADF, QStringLiteral("Cannot create folder"), relative);
    QStringList levels;
    if (!split_levels(relative, levels))
        return fail(EXDEV, QStringLiteral("Cannot create folder"), relative);
    std::shared_ptr<const KeptFolder> last;
    const int code = walk_cached(levels, true, last);
    if (code != 0)
        return fail(code, QStringLiteral("Cannot create folder"), relative);
    clear_last_error();
    return true;
}

bool BeneathFolder::sync_folder(const QString& relative) const {
    if (!fd_)
        return fail(EBADF, QStringLiteral("Cannot flush folder"), relative);
    QStringList levels;
    if (!split_levels(relative, levels))
        return fail(EXDEV, QStringLiteral("Cannot flush folder"), relative);
    UniqueFd folder;
    const int code = walk_folders(fd_.get(), levels, false, folder);
    if (code != 0)
        return fail(code, QStringLiteral("Cannot flush folder"), relative);
    const UniqueFd readable(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable || ::fsync(readable.get()) != 0)
        return fail(errno, QStringLiteral("Cannot flush folder"), relative);
    clear_last_error();
    return true;
}

bool BeneathFolder::list(const QString& relative, QList<BeneathEntry>& out) const {
    out.clear();
    return list(relative, [&out](BeneathEntry&& e) { out.append(std::move(e)); });
}

bool BeneathFolder::list(const QString& relative, const std::function<void(BeneathEntry&&)>& each) const {
    if (!fd_)
        return fail(EBADF, QStringLiteral("Cannot list folder"), relative);
    QStringList levels;
    if (!split_levels(relative, levels))
        return fail(EXDEV, QStringLiteral("Cannot list folder"), relative);
    UniqueFd folder;
    const int code = walk_folders(fd_.get(), levels, false, folder);
    if (code != 0)
        return fail(code, QStringLiteral("Cannot list folder"), relative);
    const int listing = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return fail(errno, QStringLiteral("Cannot list folder"), relative);
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int error = errno;
        ::close(listing);
        return fail(error, QStringLiteral("Cannot list folder"), relative);
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Straight from the entry: a folder of an installation holds thousands of names.
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat st {};
        if (::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since it was listed
        BeneathEntry e;
        e.name = QFile::decodeName(name);
        if (S_ISLNK(st.st_mode)) {
            e.is_link = true;
            const UniqueFd target(open_beneath(folder.get(), QByteArray(name), O_PATH));
            if (!target || ::fstat(target.get(), &st) != 0) {
                e.kind = errno == EXDEV || errno == ELOOP ? BeneathEntry::Outside : BeneathEntry::Dangling;
                each(std::move(e));
                continue;
            }
        }
        e.kind = S_ISREG(st.st_mode)   ? BeneathEntry::File
                 : S_ISDIR(st.st_mode) ? BeneathEntry::Folder
                                       : BeneathEntry::Other;
        e.size = st.st_size;
        e.mtime_ms = mtime_ms(st);
        e.mode = st.st_mode;
        e.device = st.st_dev;
        e.inode = st.st_ino;
        e.mtime_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        e.ctime_ns = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        each(std::move(e));
    }
    ::closedir(dir);
    clear_last_error();
    return true;
}

qint64 BeneathFolder::free_space() const {
    struct statvfs vfs {};
    if (!fd_ || ::fstatvfs(fd_.get(), &vfs) != 0)
        return -1;
    return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
}

void BeneathFolder::set_fallback_for_tests(bool fallback) {
    g_fallback_for_tests.store(fallback);
}

bool BeneathFolder::kernel_resolves_beneath() {
    if (!g_openat2.load())
        return false;
    // Probe once: openat2 of "." beneath the current folder.
    const int fd = open_beneath_kernel(AT_FDCWD, ".", O_PATH, 0);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == ENOSYS)
        g_openat2.store(false);
    return errno != ENOSYS;
}

// ---------------------------------------------------------------- open files

bool set_fd_last_write_ms(int fd, qint64 ms) {
    qint64 sec = ms / 1000;
    qint64 rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        --sec;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(sec);
    times[1].tv_nsec = long(rem * 1000000);
    return ::futimens(fd, times) == 0;
}

bool sync_fd(int fd) {
    return ::fsync(fd) == 0;
}

bool is_disk_full_error(int code) {
    return code == ENOSPC || code == EDQUOT;
}

} // namespace qub
