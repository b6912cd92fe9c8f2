#pragma once
// Files beneath one folder, with every path resolved by the kernel on the
// handle that is then used. A BeneathFolder holds an open handle of its folder;
// each relative path is walked level by level from it: the name of a level is
// looked up on the handle of the level above (the exact name first, else an
// entry differing only in letter case) and opened on that same handle, so no
// check made under one spelling can be used by an operation under another,
// and no link swapped in between can lead the operation elsewhere. A link is
// followed only while it stays beneath the folder that holds it (openat2 with
// RESOLVE_BENEATH, or an equivalent walk of O_NOFOLLOW opens where the kernel
// lacks openat2); a link leading out fails with EXDEV.
//
// Relative paths use "\" or "/" between levels; a single leading separator is
// the folder itself; "." and ".." levels are refused (EXDEV). Functions
// returning bool leave the reason in last_os_error_code()/last_os_error_text()
// (FileSystem.h), the text naming the file as the folder and the relative
// path joined.
//
// The const operations keep no state of their own and may run on several
// threads over one BeneathFolder at once; last_os_error is per thread.
#include <QList>
#include <QString>
#include <cerrno>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace qub {

// A file descriptor closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor; false (errno set) when close reports a failure.
    bool close();

private:
    int fd_ = -1;
};

// The code with which an operation refuses a path that leads out of its folder.
inline constexpr int kOutsideFolderError = EXDEV;
// True for the codes of a refused path: a link leading out (EXDEV) or a link
// the kernel will not follow (ELOOP: too many links, or a /proc "magic" link).
inline bool is_outside_folder_error(int code) {
    return code == EXDEV || code == ELOOP;
}

// What a folder listing says of one entry.
struct BeneathEntry {
    enum Kind {
        File,    // a regular file, or a link to one beneath the folder
        Folder,  // a folder, or a link to one beneath the folder
        Other,   // a device, pipe or socket: never read
        Outside, // a link that leads out of the folder holding it (never followed)
        Dangling // a link to nothing
    };
    // The name as the folder spells it.
    QString name;
    Kind kind = Other;
    // The entry (or the link's target) as fstat reports it; zero for Outside and Dangling.
    qint64 size = 0;
    qint64 mtime_ms = 0;
    mode_t mode = 0;
    bool is_link = false;
    // Which file it is and when its content or status last changed (ns since
    // the epoch), from the same status: what tells a file unchanged since it was last read.
    dev_t device = 0;
    ino_t inode = 0;
    qint64 mtime_ns = 0;
    qint64 ctime_ns = 0;
};
} // namespace qub
// A listing grows entry by entry: its entries move as plain memory.
Q_DECLARE_TYPEINFO(qub::BeneathEntry, Q_RELOCATABLE_TYPE);
namespace qub {

// Status of an entry as the engines need it.
struct BeneathStat {
    dev_t device = 0;
    ino_t inode = 0;
    bool is_folder = false;
    bool is_file = false;
    bool is_link = false;
    qint64 size = 0;
    qint64 mtime_ms = 0;
    mode_t mode = 0;
    // How many names the file has, as the file system reports it.
    nlink_t links = 0;
};

class BeneathFolder {
public:
    // No folder: every operation fails with EBADF.
    BeneathFolder() = default;
    // Opens a handle of folder (the system's path form: "\", drive letters,
    // any letter case). The folder itself is taken as configured, links
    // included; valid() tells whether it could be opened.
    explicit BeneathFolder(const QString& folder);
    BeneathFolder(BeneathFolder&&) noexcept = default;
    BeneathFolder& operator=(BeneathFolder&&) noexcept = default;

    bool valid() const { return fd_.valid(); }
    // The folder as given, for messages.
    const QString& path() const { return path_; }
    // The folder handle (O_PATH), for callers that pass it to the kernel themselves.
    int handle() const { return fd_.get(); }

    // A handle of a sub-folder, resolved beneath this one; invalid (reason in
    // last_os_error) when it is missing, not a folder or leads out.
    BeneathFolder folder(const QString& relative) const;

    // Opens an existing file (flags of open(2) without O_CREAT). A link at the
    // last level is followed only beneath its folder. Invalid UniqueFd on failure.
    UniqueFd open(const QString& relative, int flags) const;
    // open of an entry of this very folder by the spelling its listing gave:
    // no other letter case is tried, so no lookup comes before the open. For
    // reading many files just listed; a name that has gone fails with ENOENT.
    UniqueFd open_listed(const QString& name, int flags) const;
    // Creates a new file that must not exist under any spelling (O_EXCL;
    // EEXIST otherwise), opened for writing; the missing folders on the way
    // are not created. Opened for reading too, so that it can be checked after it is written.
    UniqueFd create(const QString& relative, mode_t mode = 0644) const;
    // Status of an entry; follow: a link is followed beneath its folder (and
    // refused with EXDEV when it leads out), else the link itself is described.
    bool stat(const QString& relative, BeneathStat& out, bool follow = true) const;
    // True when an entry of that name exists under some spelling (a link counts, whatever it points to).
    bool exists(const QString& relative) const;
    // The relative path as the folder spells it, level by level (levels that
    // do not exist keep the spelling given), with "\" between levels.
    QString spelled(const QString& relative) const;

    // Renames an entry (a link is renamed, never followed); with no_replace an
    // existing target (under any spelling, unless it is the entry itself)
    // fails with EEXIST. A target differing from the source only in letter
    // case renames to the spelling given.
    bool rename(const QString& from, const QString& to, bool no_replace) const;
    // Gives the owner read and write permission (the "archive only"
    // attributes); a link is left as it is (links carry no permissions).
    bool make_writable(const QString& relative) const;
    // A second name for an existing file (a link is linked, never followed); an existing target fails.
    bool link(const QString& existing, const QString& new_name) const;
    // Removes an entry that is not a folder (a link is removed, never followed).
    bool unlink(const QString& relative) const;
    // make_writable, then unlink of the entry it found (one lookup for both).
    // False (reason in last_os_error) only when make_writable fails, and then
    // nothing is removed; a failed unlink is not reported (as callers ignore it).
    bool make_writable_and_unlink(const QString& relative) const;
    // Creates the folder and every missing level on the way; an existing
    // folder succeeds. A level that is a link must stay beneath its folder.
    bool make_folders(const QString& relative) const;
    // Flushes a folder's entries (the folder itself for an empty path).
    bool sync_folder(const QString& relative = QString()) const;
    // The entries of a sub-folder ("" = this folder), "." and ".." left out,
    // each link followed only beneath the listed folder.
    bool list(const QString& relative, QList<BeneathEntry>& out) const;
    // The same entries, each handed over as it is read: a folder of tens of
    // thousands of names need not be held whole.
    bool list(const QString& relative, const std::function<void(BeneathEntry&&)>& each) const;
    // Records the refusal (EXDEV) of a name that callers found not to lie
    // beneath this folder at all; answers false.
    bool refuse(const QString& name) const {
        return fail(kOutsideFolderError, QStringLiteral("Cannot reach"), name);
    }
    // Bytes available to an unprivileged user on the folder's file system; -1 on failure.
    qint64 free_space() const;

    // Tests only: resolve without openat2 (the O_NOFOLLOW walk), as on a kernel that lacks it.
    static void set_fallback_for_tests(bool fallback);
    // Whether openat2 is used on this machine (false after it reported ENOSYS).
    static bool kernel_resolves_beneath();

private:
    struct Parent;
    struct HandleCache;
    struct KeptFolder;
    // How many folder handles one folder object keeps at most.
    static constexpr int kMaxKeptFolders = 64;
    // The handle of the folder at levels (created when asked), from the cache when it is there.
    int walk_cached(const QStringList& levels, bool create, std::shared_ptr<const KeptFolder>& out) const;
    // Drops the cached handles of a folder and of everything below it.
    void forget_folder(const QStringList& levels) const;
    // listed_only: the kept listing alone says whether the last level exists
    // (in some spelling), as the operation about to be made either is refused
    // by the kernel when the exact name exists (O_EXCL, link) or replaces it
    // as it would replace a known one (rename over a target).
    bool resolve_parent(const QString& relative, Parent& out, bool create_missing, bool listed_only = false) const;
    // make_writable and unlink of an entry already looked up.
    bool make_writable(const Parent& parent, const QString& relative) const;
    bool unlink(const Parent& parent, const QString& relative) const;
    // Reports a rename done to the kept listings; true.
    bool renamed(const Parent& from, const Parent& to) const;
    bool fail(int code, const QString& what, const QString& relative) const;
    QString display(const QString& relative) const;

    UniqueFd fd_;
    QString path_;
    std::shared_ptr<HandleCache> cache_;
};

// Sets the last-write time of an open file to the millisecond (last access kept).
bool set_fd_last_write_ms(int fd, qint64 ms);
// Flushes an open file's data and size to the disk.
bool sync_fd(int fd);
// True for the errors that mean the disk (or the user's quota) is full.
bool is_disk_full_error(int code);

} // namespace qub
