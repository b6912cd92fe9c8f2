#include "platform/WinPath.h"

#include "common/NativePath.h"
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMutex>
#include <chrono>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qub {

namespace platform_detail {

bool is_ascii(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80)
            return false;
    return true;
}

// Locale-independent, unlike strcasecmp.
bool ascii_equal_nocase(const char* name, const QByteArray& part) {
    qsizetype i = 0;
    for (; name[i]; ++i) {
        if (i >= part.size())
            return false;
        char a = name[i], b = part[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return i == part.size();
}

// Matches a folder entry against the name looked up; part_bytes is the
// name's file-system form, part_ascii whether it is plain ASCII.
bool entry_matches(const char* name, const QString& part, const QByteArray& part_bytes, bool part_ascii) {
    if (part_ascii && is_ascii(name))
        return ascii_equal_nocase(name, part_bytes);
    return QFile::decodeName(name).compare(part, Qt::CaseInsensitive) == 0;
}

} // namespace platform_detail

using namespace platform_detail;

namespace {

// A folder below which nothing can ever be created (procfs), for unmapped drives and shares.
const QString kUnmappedRoot = QStringLiteral("/proc/qub-unmapped");

struct Mappings {
    std::map<QChar, QString> drives;   // upper-case letter -> folder ("" = unmapped)
    std::map<QString, QString> shares; // lower-case "server\share" -> folder ("" = unmapped)
};

QMutex g_mutex;
Mappings g_overrides;
// The settings file as last read, with the time it had then.
QString g_file_path;
qint64 g_file_mtime = -1;
Mappings g_file;

void reload_file_locked() {
    const QString path = path_mapping_file();
    struct stat st {};
    qint64 mtime = -1;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        mtime = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (path == g_file_path && mtime == g_file_mtime)
        return;
    g_file_path = path;
    g_file_mtime = mtime;
    g_file = Mappings();
    if (mtime < 0)
        return;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    IniFile ini;
    ini.load_bytes(f.readAll());
    for (const QString& key : ini.section_keys(QStringLiteral("Drives"))) {
        const QString k = key.trimmed();
        if (k.size() >= 1 && k[0].isLetter() && (k.size() == 1 || k.mid(1) == QLatin1String(":")))
            g_file.drives[k[0].toUpper()] = ini.read_string(QStringLiteral("Drives"), key);
    }
    for (const QString& key : ini.section_keys(QStringLiteral("Shares"))) {
        QString k = key.trimmed();
        k.replace(QLatin1Char('/'), QLatin1Char('\\'));
        while (k.startsWith(QLatin1Char('\\')))
            k.remove(0, 1);
        while (k.endsWith(QLatin1Char('\\')))
            k.chop(1);
        if (k.count(QLatin1Char('\\')) == 1)
            g_file.shares[k.toLower()] = ini.read_string(QStringLiteral("Shares"), key);
    }
}

QString home() {
    return QDir::homePath();
}

QString runtime_dir() {
    const QString env = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!env.isEmpty())
        return env;
    return QStringLiteral("/run/user/%1").arg(::getuid());
}

QString drive_folder(QChar letter) {
    const QChar up = letter.toUpper();
    QMutexLocker lock(&g_mutex);
    if (auto it = g_overrides.drives.find(up); it != g_overrides.drives.end())
        return it->second;
    reload_file_locked();
    if (auto it = g_file.drives.find(up); it != g_file.drives.end())
        return it->second;
    QString prefix = qEnvironmentVariable("WINEPREFIX");
    if (prefix.isEmpty())
        prefix = home() + QStringLiteral("/.wine");
    return prefix + QStringLiteral("/dosdevices/") + letter.toLower() + QLatin1Char(':');
}

QString share_folder(const QString& server, const QString& share) {
    const QString key = (server + QLatin1Char('\\') + share).toLower();
    QMutexLocker lock(&g_mutex);
    if (auto it = g_overrides.shares.find(key); it != g_overrides.shares.end())
        return it->second;
    reload_file_locked();
    if (auto it = g_file.shares.find(key); it != g_file.shares.end())
        return it->second;
    return runtime_dir() +
           QStringLiteral("/gvfs/smb-share:server=%1,share=%2").arg(server.toLower(), share.toLower());
}

bool is_sep(QChar c) {
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// Joins a mapped root folder and the rest of a path.
QString join_root(const QString& root, QString rest, const QString& unmapped_name) {
    while (!rest.isEmpty() && is_sep(rest.front()))
        rest.remove(0, 1);
    QString base = root.isEmpty() ? kUnmappedRoot + QLatin1Char('/') + unmapped_name : root;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return rest.isEmpty() ? base : base + QLatin1Char('/') + rest;
}

// A folder's entry names, indexed for lookups without regard to case: plain
// ASCII names by their lower-case form, others kept apart and compared in full.
class Names {
public:
    void insert(const char* name) {
        const QByteArray bytes(name);
        if (!is_ascii(name)) {
            other_.insert(bytes);
            return;
        }
        QList<QByteArray>& spellings = ascii_[bytes.toLower()];
        if (!spellings.contains(bytes))
            spellings.append(bytes);
    }

    void erase(const char* name) {
        const QByteArray bytes(name);
        if (!is_ascii(name)) {
            other_.erase(bytes);
            return;
        }
        const auto it = ascii_.find(bytes.toLower());
        if (it == ascii_.end())
            return;
        it->removeAll(bytes);
        if (it->isEmpty())
            ascii_.erase(it);
    }

    // Whether `part` names an entry; the first such name in name order in *found.
    bool pick(const QString& part, const QByteArray& part_bytes, bool part_ascii, QString* found) const {
        bool any = false;
        const auto consider = [&](const QByteArray& name) {
            if (!entry_matches(name.constData(), part, part_bytes, part_ascii))
                return;
            const QString text = QFile::decodeName(name);
            if (!any || text < *found)
                *found = text;
            any = true;
        };
        if (part_ascii) {
            // QByteArray::toLower changes ASCII letters only, as ascii_equal_nocase compares.
            const auto it = ascii_.constFind(part_bytes.toLower());
            if (it != ascii_.constEnd())
                for (const QByteArray& name : *it)
                    consider(name);
        } else {
            for (const QList<QByteArray>& spellings : ascii_)
                for (const QByteArray& name : spellings)
                    consider(name);
        }
        for (const QByteArray& name : other_)
            consider(name);
        return any;
    }

private:
    QHash<QByteArray, QList<QByteArray>> ascii_;
    std::set<QByteArray> other_;
};

// Folder listings kept between lookups. A name that exists under no spelling
// (a file about to be created, a staged copy) would otherwise cost a reading
// of its whole folder on every lookup: on a network file system a round trip
// or more each, and an update creating n files in a folder of n would read
// names n*n times. A kept listing follows the folder through inotify where
// the kernel reports every change (local file systems): it queues an event
// within the call that adds, removes or renames an entry, so draining the
// queue before each use makes the listing as current as a fresh reading.
// Elsewhere (network file systems, or no inotify) a kept listing follows this
// process's own changes, which the platform layer reports to it, and is read
// again after kUnwatchedSeconds. What another machine changes in between can
// be missing from it, and only ever matters for a spelling differing in case
// from the one asked for: the exact spelling is asked of the file system
// before anything is replaced or removed, and creates, links and renames
// that must not replace are exclusive in the kernel. A name such a listing
// offers is asked of the file system before it is used, and a name found
// gone makes the folder read again.
class ListingCache {
public:
    ListingCache() = default;
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;
    ~ListingCache() {
        if (inotify_ >= 0)
            ::close(inotify_);
    }

    // 1 or 0: whether `part` is in the folder (the first matching name in
    // name order in *found); -1: the folder cannot be opened.
    // known: the folder's status when the caller holds it already (saves a lookup).
    int find(const QString& folder, const QString& part, QString* found, const struct stat* known = nullptr) {
        const QByteArray path = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
        const QByteArray part_bytes = QFile::encodeName(part);
        const bool part_ascii = is_ascii(part_bytes.constData());
        QMutexLocker lock(&mutex_);
        drain();
        struct stat st {};
        if (known)
            st = *known;
        else if (::stat(path.constData(), &st) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode))
            return -1;
        const Key key{st.st_dev, st.st_ino};
        auto it = folders_.find(key);
        if (it != folders_.end() && it->second.wd < 0 && expired(it->second))
            forget(key);
        it = folders_.find(key);
        if (it == folders_.end() || !path.startsWith('/')) {
            Names names;
            if (!read(path, key, &names, &it))
                return -1;
            if (it == folders_.end())
                return names.pick(part, part_bytes, part_ascii, found) ? 1 : 0;
        }
        it->second.used = ++clock_;
        if (!it->second.names.pick(part, part_bytes, part_ascii, found))
            return 0;
        if (it->second.wd >= 0 || entry_exists(path, *found))
            return 1;
        // Gone behind this process's back: the folder changed elsewhere.
        forget(key);
        Names names;
        if (!read(path, key, &names, &it))
            return -1;
        return (it == folders_.end() ? names : it->second.names).pick(part, part_bytes, part_ascii, found) ? 1 : 0;
    }

    // This process added or removed an entry of the folder with that status.
    void note(const struct stat& folder, const QByteArray& name, bool added) {
        QMutexLocker lock(&mutex_);
        const auto it = folders_.find(Key{folder.st_dev, folder.st_ino});
        // Watched folders hear of it from the kernel.
        if (it == folders_.end() || it->second.wd >= 0)
            return;
        if (added)
            it->second.names.insert(name.constData());
        else
            it->second.names.erase(name.constData());
    }

    // Whether a listing is kept that only this process's reports keep up to date.
    bool keeps_unwatched() {
        QMutexLocker lock(&mutex_);
        return unwatched_ > 0;
    }

    void set_unwatched_for_tests(bool unwatched) {
        QMutexLocker lock(&mutex_);
        while (!folders_.empty())
            forget(folders_.begin()->first);
        unwatched_for_tests_ = unwatched;
    }

private:
    using Key = std::pair<dev_t, ino_t>;
    struct Folder {
        int wd; // the inotify watch; -1: kept up to date by this process's reports
        Names names;
        quint64 used;
        std::chrono::steady_clock::time_point read;
    };
    static constexpr size_t kMaxFolders = 256;
    // How long a listing without a watch is kept: what other machines change
    // is seen at the latest this much later.
    static constexpr std::chrono::seconds kUnwatchedSeconds{30};

    static bool expired(const Folder& folder) {
        return std::chrono::steady_clock::now() - folder.read >= kUnwatchedSeconds;
    }

    static bool entry_exists(const QByteArray& folder, const QString& name) {
        struct stat st {};
        return ::fstatat(AT_FDCWD, (folder + '/' + QFile::encodeName(name)).constData(), &st,
                         AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Reads the folder of `key` and keeps its listing (*kept; end() when it
    // is not kept, the names then in *names); false when it cannot be read.
    bool read(const QByteArray& path, const Key& key, Names* names, std::map<Key, Folder>::iterator* kept) {
        *kept = folders_.end();
        int wd = -1;
        bool same = false;
        if (!read_folder(path, key, names, &wd, &same))
            return false;
        // Not kept: a relative path (the working folder may change), or a
        // folder replaced since its status was taken.
        if (!same)
            return true;
        if (folders_.size() >= kMaxFolders)
            forget_oldest();
        auto it = folders_.insert_or_assign(key, Folder{wd, *names, 0, std::chrono::steady_clock::now()}).first;
        if (wd >= 0) {
            by_wd_[wd] = key;
            // Events queued while the folder was read are applied now; an
            // event that made the listing go leaves it to this reading alone.
            drain();
            it = folders_.find(key);
        } else {
            ++unwatched_;
        }
        *kept = it;
        return true;
    }

    static bool local_file_system(int fd) {
        struct statfs fs {};
        if (::fstatfs(fd, &fs) != 0)
            return false;
        switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:     // ext2, ext3, ext4
        case 0x58465342: // xfs
        case 0x9123683E: // btrfs
        case 0x01021994: // tmpfs
        case 0xF2F52010: // f2fs
            return true;
        default:
            return false;
        }
    }

    // Reads a folder, watching it first (wd >= 0) when it is the folder of
    // `key` on a local file system, so that no change after the reading is
    // missed; *same: the folder read is the folder of `key`.
    bool read_folder(const QByteArray& path, const Key& key, Names* names, int* wd, bool* same) {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st {};
        *same = path.startsWith('/') && ::fstat(fd, &st) == 0 && Key{st.st_dev, st.st_ino} == key;
        if (*same && !unwatched_for_tests_ && local_file_system(fd) && ensure_inotify()) {
            // Through the open descriptor, so the watch is on the folder just checked.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
            *wd = ::inotify_add_watch(inotify_, self.constData(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                          IN_MOVE_SELF | IN_ONLYDIR);
            if (*wd >= 0 && by_wd_.count(*wd) && by_wd_[*wd] != key) {
                *wd = -1; // not expected; read this folder each time rather than guess
                *same = false;
            }
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return false;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            names->insert(name);
        }
        ::closedir(dir);
        return true;
    }

    bool ensure_inotify() {
        if (inotify_ < 0 && !inotify_failed_) {
            inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            inotify_failed_ = inotify_ < 0;
        }
        return inotify_ >= 0;
    }

    void forget(const Key& key) {
        const auto it = folders_.find(key);
        if (it == folders_.end())
            return;
        if (it->second.wd >= 0) {
            by_wd_.erase(it->second.wd);
            ::inotify_rm_watch(inotify_, it->second.wd);
        } else {
            --unwatched_;
        }
        folders_.erase(it);
    }

    void forget_oldest() {
        auto oldest = folders_.begin();
        for (auto it = folders_.begin(); it != folders_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        forget(oldest->first);
    }

    // Applies the queued changes to the kept listings.
    void drain() {
        if (inotify_ < 0)
            return;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0)
                return; // EAGAIN: nothing more queued
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    // Changes were lost: nothing kept can be trusted.
                    while (!folders_.empty())
                        forget(folders_.begin()->first);
                    continue;
                }
                const auto wd = by_wd_.find(event->wd);
                if (wd == by_wd_.end())
                    continue;
                const Key key = wd->second;
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    forget(key);
                    continue;
                }
                Folder& folder = folders_[key];
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    folder.names.insert(event->name);
                else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                    folder.names.erase(event->name);
            }
            // A read stops only at an event that does not fit; with room left
            // for the largest one, everything queued before the read was taken
            // (what comes later is no older than this lookup): asking again
            // would only meet EAGAIN.
            if (size_t(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer)
                return;
        }
    }

    QMutex mutex_;
    int inotify_ = -1;
    bool inotify_failed_ = false;
    quint64 clock_ = 0;
    size_t unwatched_ = 0;
    bool unwatched_for_tests_ = false;
    std::map<Key, Folder> folders_;
    std::map<int, Key> by_wd_;
};

// Finds the entry of a folder whose name equals `part` without regard to case;
// the first in name order when several do. Compares ASCII names byte-wise,
// which gives the same answer as the full Unicode comparison for them.
ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

// The folder of a Linux path and its last name; false for a path without both.
bool split_last(const QString& linux_path, QByteArray* folder, QByteArray* name) {
    QString path = linux_path;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (cut < 0 || cut + 1 >= path.size())
        return false;
    *folder = QFile::encodeName(cut == 0 ? QStringLiteral("/") : path.left(cut));
    *name = QFile::encodeName(path.mid(cut + 1));
    return true;
}

bool find_entry_nocase(const QString& folder, const QString& part, QString* found) {
    return listing_cache().find(folder, part, found) == 1;
}

bool lexists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Installs the mapper of the common layer while this unit is linked in.
const bool g_mapper_installed = [] {
    install_native_path_mapper();
    return true;
}();

} // namespace

namespace platform_detail {

void note_entry_changed(int dirfd, const QByteArray& name, bool added, const struct stat* folder_status) {
    ListingCache& cache = listing_cache();
    // The folder's status costs a request on a network file system: asked
    // only while some listing depends on these reports.
    if (!cache.keeps_unwatched())
        return;
    struct stat st {};
    if (folder_status)
        st = *folder_status;
    else if (::fstat(dirfd, &st) != 0)
        return;
    cache.note(st, name, added);
}

void note_path_changed(const QString& linux_path, bool added, bool when_gone) {
    ListingCache& cache = listing_cache();
    QByteArray folder, name;
    if (!cache.keeps_unwatched() || !split_last(linux_path, &folder, &name))
        return;
    struct stat st {};
    if (!added && when_gone && ::lstat(QFile::encodeName(linux_path).constData(), &st) == 0)
        return;
    if (::stat(folder.constData(), &st) == 0)
        cache.note(st, name, added);
}

} // namespace platform_detail

void set_listings_unwatched_for_tests(bool unwatched) {
    listing_cache().set_unwatched_for_tests(unwatched);
}

QString to_linux_path(const QString& path) {
    if (path.isEmpty())
        return path;
    // Extended-length prefix "\\?\" adds nothing here.
    QString p = path;
    if (p.startsWith(QLatin1String("\\\\?\\")) || p.startsWith(QLatin1String("//?/")))
        p = p.mid(4);
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        // \\server\share\rest
        QString rest = p.mid(2);
        rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QStringList parts = rest.split(QLatin1Char('/'));
        const QString server = parts.value(0);
        const QString share = parts.value(1);
        if (server.isEmpty() || share.isEmpty())
            return join_root(QString(), QString(), QStringLiteral("unc"));
        const QString tail = parts.mid(2).join(QLatin1Char('/'));
        return join_root(share_folder(server, share), tail, QStringLiteral("unc/%1/%2").arg(server, share));
    }
    if (p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].isLetter() && p[0].unicode() < 128) {
        QString rest = p.mid(2);
        rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
        return join_root(drive_folder(p[0]), rest, QString(p[0].toUpper()));
    }
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p;
}

QString resolve_path(const QString& path) {
    QString linux_path = to_linux_path(path);
    if (linux_path.isEmpty())
        return linux_path;
    const bool had_trailing = linux_path.size() > 1 && linux_path.endsWith(QLatin1Char('/'));
    linux_path = QDir::cleanPath(linux_path);
    // A path that exists as written resolves to itself (each level then
    // exists under its exact name): one lookup instead of one per level.
    if (lexists(linux_path)) {
        if (had_trailing && !linux_path.endsWith(QLatin1Char('/')))
            linux_path += QLatin1Char('/');
        return linux_path;
    }
    // Likewise a missing name in a folder that exists as written (a file
    // about to be created): only the last level is looked up.
    const qsizetype cut = linux_path.lastIndexOf(QLatin1Char('/'));
    if (cut > 0) {
        const QString last = linux_path.mid(cut + 1);
        const QString parent = linux_path.left(cut);
        if (last != QLatin1String("..") && last != QLatin1String(".") && !last.isEmpty() && lexists(parent)) {
            QString name;
            QString result =
                find_entry_nocase(parent, last, &name) ? parent + QLatin1Char('/') + name : linux_path;
            if (had_trailing)
                result += QLatin1Char('/');
            return result;
        }
    }
    const bool absolute = linux_path.startsWith(QLatin1Char('/'));
    const QStringList parts = linux_path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = absolute ? QStringLiteral("/") : QString();
    bool missing = false; // once a folder is missing, nothing below it can be listed
    for (const QString& part : parts) {
        const QString base = current;
        QString candidate = base.isEmpty()                    ? part
                            : base.endsWith(QLatin1Char('/')) ? base + part
                                                              : base + QLatin1Char('/') + part;
        if (!missing && part != QLatin1String("..") && part != QLatin1String(".") && !lexists(candidate)) {
            QString name;
            const bool found = find_entry_nocase(base, part, &name);
            if (found)
                candidate = base.isEmpty()                    ? name
                            : base.endsWith(QLatin1Char('/')) ? base + name
                                                              : base + QLatin1Char('/') + name;
            missing = !found;
        }
        current = candidate;
    }
    if (current.isEmpty())
        current = QStringLiteral(".");
    if (had_trailing && !current.endsWith(QLatin1Char('/')))
        current += QLatin1Char('/');
    return current;
}

int find_entry_nocase_at(int dirfd, const QString& name, QString* found, const struct stat* folder_status) {
    // The handle's own folder, whatever its path: the listing is kept by the
    // folder's device and inode, so it is this folder's whichever name led here.
    return listing_cache().find(QStringLiteral("/proc/self/fd/%1").arg(dirfd), name, found, folder_status);
}

QString to_native_separators(const QString& linux_path) {
    QString s = linux_path;
    s.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return s;
}

bool is_absolute_path(const QString& path) {
    if (!path.isEmpty() && is_sep(path[0]))
        return true;
    return path.size() >= 3 && path[0].isLetter() && path[1] == QLatin1Char(':') && is_sep(path[2]);
}

void set_drive_mapping(QChar letter, const QString& linux_folder) {
    QMutexLocker lock(&g_mutex);
    g_overrides.drives[letter.toUpper()] = linux_folder;
}

void set_share_mapping(const QString& server, const QString& share, const QString& linux_folder) {
    QMutexLocker lock(&g_mutex);
    g_overrides.shares[(server + QLatin1Char('\\') + share).toLower()] = linux_folder;
}

void reset_path_mappings() {
    QMutexLocker lock(&g_mutex);
    g_overrides = Mappings();
    g_file_path.clear();
    g_file_mtime = -1;
    g_file = Mappings();
}

QString path_mapping_file() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = home() + QStringLiteral("/.config");
    return config + QStringLiteral("/qub/paths.ini");
}

void install_native_path_mapper() {
    SetNativePathMapper([](const QString& p) { return resolve_path(p); });
}

} // namespace qub
