/*
 * Provides Windows-style file operations on Linux. Each call maps the caller's path through
 * resolve_path and then runs POSIX calls. Calls that return a value throw EOSError on failure.
 * Bool calls instead record errno and a message in thread-local state, which last_os_error_code,
 * last_os_error_text and raise_last_os_error read back, and success clears that state. Successful
 * changes to the tree are reported through note_path_changed. Attributes are derived from the file
 * mode and dot names. move_file never replaces an existing target and falls back to
 * copy-and-unlink across devices. Searches use a DOS-style wildcard matcher and sort results
 * case-insensitively.
 */
#include "platform/FileSystem.h"

#include "common/DateTime.h"
#include "common/Exceptions.h"
#include "platform/PlatformPrivate.h"
#include "platform/WinPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qub {

namespace platform_detail {

namespace {
// Each thread keeps its own last error. The bool calls set it on failure and clear it on success,
// so reading it right after such a call reflects that call. Calls that throw leave it untouched.
thread_local int t_error_code = 0;
thread_local QString t_error_text;
} // namespace

void set_last_error(int code, const QString& text) {
    t_error_code = code;
    t_error_text = text;
}

void clear_last_error() {
    t_error_code = 0;
    t_error_text.clear();
}

QString errno_text(int code) {
    return SysErrorDescription(code);
}

// The message names the path as the caller wrote it, not the resolved one. For example, "Cannot
// delete", "a.txt" and ENOENT give: Cannot delete "a.txt": followed by the system text for ENOENT.
QString os_message(const QString& what, const QString& file, int code) {
    return QStringLiteral("%1 \"%2\": %3").arg(what, file, errno_text(code));
}

} // namespace platform_detail

using namespace platform_detail;

namespace {

// Converts the path to the local 8-bit encoding that system calls expect.
QByteArray enc(const QString& path) {
    return QFile::encodeName(path);
}

// Records a failure of a bool call and answers false.
bool fail(const QString& what, const QString& file, int code) {
    set_last_error(code, os_message(what, file, code));
    return false;
}

bool succeed() {
    clear_last_error();
    return true;
}

// Throws without touching the thread's last-error state.
[[noreturn]] void raise(const QString& what, const QString& file, int code) {
    throw EOSError(os_message(what, file, code), code);
}

// stat follows links, so a link is judged by its target, and a dangling link counts as missing.
bool stat_path(const QString& resolved, struct stat& st) {
    return ::stat(enc(resolved).constData(), &st) == 0;
}

// Gives the text after the last '/', or the whole string when there is no '/'. A trailing slash
// gives an empty name.
QString file_name_of(const QString& resolved) {
    const qsizetype slash = resolved.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? resolved : resolved.mid(slash + 1);
}

// The target of a rename or copy: its folder resolved without regard to case,
// its last name as written unless an entry of another case already exists.
QString resolve_target(const QString& path) {
    return resolve_path(path);
}

// Reports a rename done to the kept folder listings (WinPath.cpp).
void moved(const QString& from, const QString& to) {
    note_path_changed(from, false);
    note_path_changed(to, true);
}

// Uses lstat, so a link is compared as itself and not as its target, and a missing path answers
// false. Equal device and inode mean the two names refer to one file.
bool same_file(const QString& a, const QString& b) {
    struct stat sa {
    }, sb{};
    if (::lstat(enc(a).constData(), &sa) != 0 || ::lstat(enc(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copies content and mode of src into dst through a temporary file in dst's folder.
int copy_content(const QString& src, const QString& dst, const struct stat& src_st) {
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly))
        return errno ? errno : EACCES;
    QSaveFile out(dst);
    if (!out.open(QIODevice::WriteOnly))
        return errno ? errno : EACCES;
    QByteArray buffer;
    while (!in.atEnd()) {
        // Reads in 1 MiB chunks. An empty read with no error means the end of the file.
        buffer = in.read(1 << 20);
        if (buffer.isEmpty() && in.error() != QFile::NoError)
            return EIO;
        if (out.write(buffer) != buffer.size())
            return errno ? errno : EIO;
    }
    if (!out.commit())
        return errno ? errno : EIO;
    ::chmod(enc(dst).constData(), src_st.st_mode & 07777);
    // times[0], the access time, is kept through UTIME_OMIT. times[1] copies the source's
    // modification time down to the nanosecond.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = src_st.st_mtim;
    ::utimensat(AT_FDCWD, enc(dst).constData(), times, 0);
    return 0;
}

} // namespace

QString last_os_error_text() {
    return t_error_text;
}

int last_os_error_code() {
    return t_error_code;
}

void note_os_error(int code, const QString& text) {
    set_last_error(code, text);
}

// With no recorded failure (code 0, which is also the state after a success), it throws a generic
// message with code 0.
void raise_last_os_error() {
    if (t_error_code == 0)
        throw EOSError(QStringLiteral("A call to an OS function failed"), 0);
    throw EOSError(t_error_text, t_error_code);
}

// An empty path answers false without being resolved. A link to a folder counts as a folder, and a
// dangling link counts as missing.
bool file_exists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && stat_path(resolve_path(path), st) && !S_ISDIR(st.st_mode);
}

bool directory_exists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && stat_path(resolve_path(path), st) && S_ISDIR(st.st_mode);
}

// Every entry that is not a folder gets ARCHIVE. READONLY reflects only the owner write bit.
// HIDDEN marks dot names other than "." and "..". For example, /home/u/.cfg with mode 0444 gives
// ARCHIVE|READONLY|HIDDEN. cleanPath ensures that a trailing slash still yields the last name.
quint32 get_file_attributes(const QString& path) {
    if (path.isEmpty())
        return INVALID_FILE_ATTRIBUTES;
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (!stat_path(resolved, st))
        return INVALID_FILE_ATTRIBUTES;
    quint32 attrs = 0;
    if (S_ISDIR(st.st_mode))
        attrs |= FILE_ATTRIBUTE_DIRECTORY;
    else
        attrs |= FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR))
        attrs |= FILE_ATTRIBUTE_READONLY;
    const QString name = file_name_of(QDir::cleanPath(resolved));
    if (name.startsWith(QLatin1Char('.')) && name != QLatin1String(".") && name != QLatin1String(".."))
        attrs |= FILE_ATTRIBUTE_HIDDEN;
    return attrs;
}

bool set_file_attributes(const QString& path, quint32 attributes) {
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (!stat_path(resolved, st))
        return fail(QStringLiteral("Cannot set attributes of"), path, errno);
    // Read-only clears the write bits for owner, group and others. Clearing read-only adds only
    // owner read and write, so 0444 becomes 0644 and 0664 set read-only becomes 0444. Other
    // attribute bits are ignored, and chmod runs only when the mode actually changes.
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IRUSR | S_IWUSR;
    if ((st.st_mode & 07777) != mode && ::chmod(enc(resolved).constData(), mode) != 0)
        return fail(QStringLiteral("Cannot set attributes of"), path, errno);
    return succeed();
}

QDateTime file_last_write(const QString& path) {
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (path.isEmpty() || !stat_path(resolved, st))
        raise(QStringLiteral("Cannot get the time of"), path, path.isEmpty() ? ENOENT : errno);
    // Nanoseconds are cut down to whole milliseconds. An empty path reports ENOENT, since the stat
    // errno would say nothing about it.
    const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms);
}

TDateTime file_last_write_days(const QString& path) {
    return FileTimeToDateTime(file_last_write(path).toMSecsSinceEpoch());
}

// Only the modification time is set; the access time is kept through UTIME_OMIT.
void set_file_last_write(const QString& path, const QDateTime& time) {
    if (!time.isValid())
        raise(QStringLiteral("Cannot set the time of"), path, EINVAL);
    const QString resolved = resolve_path(path);
    const qint64 ms = time.toMSecsSinceEpoch();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Floor division, so times before 1970 keep their milliseconds.
    qint64 sec = ms / 1000;
    qint64 rem = ms % 1000;
    // For example, ms = -1500 gives sec -1 and rem -500, which is corrected to sec -2 and rem 500,
    // that is -2 s + 0.5 s = -1.5 s.
    if (rem < 0) {
        rem += 1000;
        --sec;
    }
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(rem * 1000000);
    if (path.isEmpty() || ::utimensat(AT_FDCWD, enc(resolved).constData(), times, 0) != 0)
        raise(QStringLiteral("Cannot set the time of"), path, path.isEmpty() ? ENOENT : errno);
}

void set_file_last_write_days(const QString& path, TDateTime days) {
    set_file_last_write(path, QDateTime::fromMSecsSinceEpoch(DateTimeToFileTime(days)));
}

// Links are followed, so this is the size of the target. A folder raises EISDIR.
qint64 file_size(const QString& path) {
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (path.isEmpty() || !stat_path(resolved, st))
        raise(QStringLiteral("Cannot get the size of"), path, path.isEmpty() ? ENOENT : errno);
    if (S_ISDIR(st.st_mode))
        raise(QStringLiteral("Cannot get the size of"), path, EISDIR);
    return st.st_size;
}

// Never replaces a target. An existing entry at the target fails with EEXIST unless it is the same
// file as the source, which is treated as a rename that changes letter case. Every failure names
// the target path and carries the code of the first step that failed.
bool move_file(const QString& from, const QString& to) {
    const QString what = QStringLiteral("Cannot rename \"%1\" to").arg(from);
    if (from.isEmpty() || to.isEmpty())
        return fail(what, to, ENOENT);
    const QString src = resolve_path(from);
    QString dst = resolve_target(to);
    struct stat st {};
    // lstat, so a link, even a dangling one, is moved as itself.
    if (::lstat(enc(src).constData(), &st) != 0)
        return fail(what, to, errno);
    if (::lstat(enc(dst).constData(), &st) == 0) {
        if (!same_file(src, dst))
            return fail(what, to, EEXIST);
        // A change of letter case only: rename to the name as written.
        dst = QFileInfo(dst).path() + QLatin1Char('/') + file_name_of(to_linux_path(to));
        if (dst == src)
            return succeed();
        if (::rename(enc(src).constData(), enc(dst).constData()) != 0)
            return fail(what, to, errno);
        // Between two names of one file a rename does nothing: both stay.
        if (::lstat(enc(src).constData(), &st) != 0)
            moved(src, dst);
        return succeed();
    }
    // With RENAME_NOREPLACE, the kernel itself refuses an existing target during the rename.
    if (::renameat2(AT_FDCWD, enc(src).constData(), AT_FDCWD, enc(dst).constData(), RENAME_NOREPLACE) == 0) {
        moved(src, dst);
        return succeed();
    }
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
        // The file system cannot refuse to replace: the check above stands in.
        if (::rename(enc(src).constData(), enc(dst).constData()) == 0) {
            moved(src, dst);
            return succeed();
        }
        code = errno;
    }
    // Across devices, only a source that resolves to a regular file is copied; stat follows links.
    // The source is unlinked after the copy. If that unlink fails, the copy is removed and the
    // unlink's errno is reported. Folders fail with EXDEV.
    if (code == EXDEV) {
        struct stat sst {};
        if (::stat(enc(src).constData(), &sst) == 0 && S_ISREG(sst.st_mode)) {
            code = copy_content(src, dst, sst);
            if (code == 0) {
                if (::unlink(enc(src).constData()) == 0) {
                    moved(src, dst);
                    return succeed();
                }
                code = errno;
                ::unlink(enc(dst).constData());
            }
        }
    }
    return fail(what, to, code);
}

// A plain rename, which replaces an existing target. There is no existence check and no
// cross-device fallback, so EXDEV is reported as it is.
bool replace_file(const QString& from, const QString& to) {
    const QString what = QStringLiteral("Cannot rename \"%1\" to").arg(from);
    if (from.isEmpty() || to.isEmpty())
        return fail(what, to, ENOENT);
    const QString src = resolve_path(from);
    const QString dst = resolve_target(to);
    if (::rename(enc(src).constData(), enc(dst).constData()) != 0)
        return fail(what, to, errno);
    note_path_changed(src, false, true);
    note_path_changed(dst, true);
    return succeed();
}

// Makes a hard link. linkat with flags 0 does not follow a link given as existing.
bool link_file(const QString& existing, const QString& new_name) {
    const QString what = QStringLiteral("Cannot link \"%1\" as").arg(existing);
    if (existing.isEmpty() || new_name.isEmpty())
        return fail(what, new_name, ENOENT);
    const QString dst = resolve_target(new_name);
    if (::linkat(AT_FDCWD, enc(resolve_path(existing)).constData(), AT_FDCWD, enc(dst).constData(), 0) != 0)
        return fail(what, new_name, errno);
    note_path_changed(dst, true);
    return succeed();
}

bool is_same_file(const QString& a, const QString& b) {
    return same_file(resolve_path(a), resolve_path(b));
}

// Answers true when statfs fails or when the file system type differs from kFuseMagic. Only a file
// system that reports that type answers false.
bool inode_numbers_last(const QString& path) {
    constexpr unsigned long kFuseMagic = 0x65735546UL;
    struct statfs fs {};
    if (::statfs(enc(resolve_path(path)).constData(), &fs) != 0)
        return true;
    return static_cast<unsigned long>(fs.f_type) != kFuseMagic;
}

// fsync on a folder descriptor writes its entries to storage. errno is saved before close, so
// close cannot overwrite it.
bool flush_folder(const QString& folder) {
    const QString what = QStringLiteral("Cannot flush");
    const int fd = ::open(enc(resolve_path(folder)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(what, folder, errno);
    const bool ok = ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    return ok ? succeed() : fail(what, folder, code);
}

// syncfs flushes the whole file system that holds path, not only that file.
bool flush_file_system(const QString& path) {
    const QString what = QStringLiteral("Cannot flush");
    const int fd = ::open(enc(resolve_path(path)).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(what, path, errno);
    const bool ok = ::syncfs(fd) == 0;
    const int code = errno;
    ::close(fd);
    return ok ? succeed() : fail(what, path, code);
}

// lstat, so a link is deleted and its target is left alone. A file without the owner write bit is
// refused with EACCES, as a read-only file would be. A folder is refused with EISDIR.
bool delete_file(const QString& path) {
    const QString what = QStringLiteral("Cannot delete");
    if (path.isEmpty())
        return fail(what, path, ENOENT);
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (::lstat(enc(resolved).constData(), &st) != 0)
        return fail(what, path, errno);
    if (S_ISDIR(st.st_mode))
        return fail(what, path, EISDIR);
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        return fail(what, path, EACCES);
    if (::unlink(enc(resolved).constData()) != 0)
        return fail(what, path, errno);
    note_path_changed(resolved, false);
    return succeed();
}

// An existing target is refused when fail_if_exists is set, when it is a folder, when it lacks the
// owner write bit, or when it is the source itself (same device and inode). The last case gives
// EBUSY.
bool copy_file(const QString& from, const QString& to, bool fail_if_exists) {
    const QString what = QStringLiteral("Cannot copy \"%1\" to").arg(from);
    if (from.isEmpty() || to.isEmpty())
        return fail(what, to, ENOENT);
    const QString src = resolve_path(from);
    const QString dst = resolve_target(to);
    struct stat sst {};
    if (!stat_path(src, sst))
        return fail(what, to, errno);
    if (S_ISDIR(sst.st_mode))
        return fail(what, to, EISDIR);
    struct stat dst_st {};
    if (stat_path(dst, dst_st)) {
        if (fail_if_exists)
            return fail(what, to, EEXIST);
        if (S_ISDIR(dst_st.st_mode))
            return fail(what, to, EISDIR);
        if (!(dst_st.st_mode & S_IWUSR))
            return fail(what, to, EACCES);
        if (sst.st_dev == dst_st.st_dev && sst.st_ino == dst_st.st_ino)
            return fail(what, to, EBUSY);
    }
    // Write through a link to its target.
    QFileInfo dinfo(dst);
    // A link to an existing file is written through to its canonical target, so the link itself is
    // kept. A dangling link is written at dst.
    const QString target = dinfo.isSymLink() && dinfo.exists() ? dinfo.canonicalFilePath() : dst;
    const int code = copy_content(src, target, sst);
    if (code != 0)
        return fail(what, to, code);
    note_path_changed(target, true);
    return succeed();
}

// lstat, so even a dangling link at path gives EEXIST. The mode 0777 is reduced by the process
// umask.
bool create_directory(const QString& path) {
    const QString what = QStringLiteral("Cannot create folder");
    if (path.isEmpty())
        return fail(what, path, ENOENT);
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (::lstat(enc(resolved).constData(), &st) == 0)
        return fail(what, path, EEXIST);
    if (::mkdir(enc(resolved).constData(), 0777) != 0)
        return fail(what, path, errno);
    note_path_changed(resolved, true);
    return succeed();
}

bool force_directories(const QString& path) {
    const QString what = QStringLiteral("Cannot create folder");
    if (path.isEmpty())
        return fail(what, path, ENOENT);
    const QString resolved = QDir::cleanPath(resolve_path(path));
    struct stat st {};
    if (stat_path(resolved, st))
        return S_ISDIR(st.st_mode) ? succeed() : fail(what, path, ENOTDIR);
    // Create each missing level, so that the failing one gives its own reason.
    const QStringList parts = resolved.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // For example, /a/b/c is built as /a, then /a/b, then /a/b/c. A relative path starts from its
    // first part instead.
    QString current = resolved.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    for (const QString& part : parts) {
        current = current.isEmpty()                    ? part
                  : current.endsWith(QLatin1Char('/')) ? current + part
                                                       : current + QLatin1Char('/') + part;
        if (stat_path(current, st)) {
            if (!S_ISDIR(st.st_mode))
                return fail(what, path, ENOTDIR);
            continue;
        }
        // EEXIST is tolerated, since another process may have created the level after the stat.
        if (::mkdir(enc(current).constData(), 0777) == 0)
            note_path_changed(current, true);
        else if (errno != EEXIST)
            return fail(what, path, errno);
    }
    return succeed();
}

// lstat, so a link to a folder gives ENOTDIR. rmdir removes only empty folders.
bool remove_directory(const QString& path) {
    const QString what = QStringLiteral("Cannot remove folder");
    if (path.isEmpty())
        return fail(what, path, ENOENT);
    const QString resolved = resolve_path(path);
    struct stat st {};
    if (::lstat(enc(resolved).constData(), &st) != 0)
        return fail(what, path, errno);
    if (!S_ISDIR(st.st_mode))
        return fail(what, path, ENOTDIR);
    if (::rmdir(enc(resolved).constData()) != 0)
        return fail(what, path, errno);
    note_path_changed(resolved, false);
    return succeed();
}

namespace {

// True when the mask from index from onward holds only '*' and '?', and also when nothing is left.
bool only_wildcards(const QString& mask, qsizetype from) {
    for (qsizetype i = from; i < mask.size(); ++i)
        if (mask[i] != QLatin1Char('*') && mask[i] != QLatin1Char('?'))
            return false;
    return true;
}

// A backtracking matcher over name from n and mask from m; both strings were already case-folded
// by matches_mask. '*' tries every split, from an empty match up to the end of the name. For
// example, "a?.txt" matches "a.txt" because '?' matches nothing before the dot.
bool match_from(const QString& name, qsizetype n, const QString& mask, qsizetype m) {
    while (m < mask.size()) {
        const QChar c = mask[m];
        if (c == QLatin1Char('*')) {
            while (m < mask.size() && mask[m] == QLatin1Char('*'))
                ++m;
            if (m == mask.size())
                return true;
            for (qsizetype k = n; k <= name.size(); ++k)
                if (match_from(name, k, mask, m))
                    return true;
            return false;
        }
        if (c == QLatin1Char('?')) {
            // At the end of the name or before its dot, '?' may match nothing.
            if (n == name.size() || name[n] == QLatin1Char('.')) {
                if (match_from(name, n, mask, m + 1))
                    return true;
                if (n == name.size())
                    return false;
            }
            ++n;
            ++m;
            continue;
        }
        // For example, "readme" against "readme.*" reaches the '.' at the end of the name, and
        // only "*" remains.
        if (c == QLatin1Char('.') && n == name.size()) {
            // "name.*" and "name.???" also match "name" without extension.
            return only_wildcards(mask, m + 1);
        }
        if (n == name.size())
            return false;
        if (QString::compare(QString(name[n]), QString(c), Qt::CaseInsensitive) != 0)
            return false;
        ++n;
        ++m;
    }
    // The mask is used up, so the match holds only if the name is used up too.
    return n == name.size();
}

} // namespace

// "*" and "*.*" match every name, including names without a dot. "*." matches only names without a
// dot. An empty mask matches nothing.
bool matches_mask(const QString& name, const QString& mask) {
    if (mask.isEmpty())
        return false;
    if (mask == QLatin1String("*") || mask == QLatin1String("*.*"))
        return true;
    if (mask == QLatin1String("*."))
        return !name.contains(QLatin1Char('.'));
    return match_from(name.toCaseFolded(), 0, mask.toCaseFolded(), 0);
}

// An empty folder means the current folder, and a missing folder gives an empty list. Results are
// bare names, sorted case-insensitively. A tie is broken case-sensitively, so "a" and "A" always
// come out in one fixed order.
QStringList find_files(const QString& folder, const QString& mask, FindKind kind) {
    QStringList out;
    const QString resolved = resolve_path(folder.isEmpty() ? QStringLiteral(".") : folder);
    QDir dir(resolved);
    if (!dir.exists())
        return out;
    QDir::Filters filters = QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (kind == FindKind::Files || kind == FindKind::Both)
        filters |= QDir::Files;
    if (kind == FindKind::Folders || kind == FindKind::Both)
        filters |= QDir::Dirs;
    for (const QString& name : dir.entryList(filters))
        if (matches_mask(name, mask))
            out.append(name);
    std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return out;
}

namespace {

// Collects matching files as paths relative to root with '\' separators, for example "sub\x.txt",
// while folder is built with '/'. Subfolders that are links are skipped, so a link cannot lead the
// walk into a loop.
void walk(const QString& root, const QString& relative, const QString& mask, QStringList& out) {
    const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    QDir dir(folder);
    const QString prefix =
        relative.isEmpty() ? QString() : to_native_separators(relative) + QLatin1Char('\\');
    for (const QString& name :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (matches_mask(name, mask))
            out.append(prefix + name);
    for (const QString& name :
         dir.entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString child = folder + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(enc(child).constData(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        walk(root, relative.isEmpty() ? name : relative + QLatin1Char('/') + name, mask, out);
    }
}

} // namespace

// Returns paths relative to folder, sorted as find_files sorts. A folder that is not a directory
// gives an empty list.
QStringList find_files_recursive(const QString& folder, const QString& mask) {
    QStringList out;
    const QString resolved = resolve_path(folder.isEmpty() ? QStringLiteral(".") : folder);
    if (!QFileInfo(resolved).isDir())
        return out;
    walk(QDir::cleanPath(resolved), QString(), mask, out);
    std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return out;
}

// Loops because write may write fewer bytes than asked, and retries after EINTR. A write of 0
// bytes counts as failure, so the loop cannot spin forever. errno stays as the failing write left
// it, and the last-error state is not touched. Empty data answers true at once.
bool write_all(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace qub
