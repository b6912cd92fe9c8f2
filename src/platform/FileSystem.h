#pragma once
// Files and folders with the Windows calls' behaviour on Linux. Every path may
// be in the system's form ("\", drive letters, network names, any letter case):
// it is resolved with resolve_path (WinPath.h) first.
//
// Error convention: functions named after a Windows call that returns BOOL
// return bool and leave the reason in last_os_error_text() (a text naming the
// file); the others raise EOSError whose message names the file.
#include "common/DateTime.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace qub {

// Attribute bits as the Windows calls report them.
enum FileAttribute : quint32 {
    FILE_ATTRIBUTE_READONLY = 0x1,
    FILE_ATTRIBUTE_HIDDEN = 0x2,
    FILE_ATTRIBUTE_SYSTEM = 0x4,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
    FILE_ATTRIBUTE_NORMAL = 0x80,
};
// The value GetFileAttributes returns for a missing file.
constexpr quint32 INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Text of the last failure of a bool-returning call of this thread (with the file name).
QString last_os_error_text();
// errno-style code of the last failure of a bool-returning call of this thread (0: none).
int last_os_error_code();
// Raises EOSError with last_os_error_text() (RaiseLastOSError).
[[noreturn]] void raise_last_os_error();
// Records a failure found by a caller's own check (an operation the system
// reported done whose effect is not there) as the last one of this thread.
void note_os_error(int code, const QString& text);

// True when path names an existing file that is not a folder.
bool file_exists(const QString& path);
// True when path names an existing folder.
bool directory_exists(const QString& path);
// GetFileAttributes: the attribute bits, INVALID_FILE_ATTRIBUTES when missing.
// Read-only = no write bit for the owner; hidden = name starting with "."; every
// file (not folder) reports ARCHIVE.
quint32 get_file_attributes(const QString& path);
// SetFileAttributes: READONLY removes every write bit; without it the owner
// gets read and write ("archive only" = owner rw, group/others unchanged).
bool set_file_attributes(const QString& path, quint32 attributes);

// Last-write time of a file or folder to the millisecond (local time).
// Raises EOSError naming the file when it is missing.
QDateTime file_last_write(const QString& path);
// Last-write time as TDateTime days (local time, to the millisecond).
TDateTime file_last_write_days(const QString& path);
// Sets the last-write time to the millisecond; raises EOSError naming the file.
void set_file_last_write(const QString& path, const QDateTime& time);
// Sets the last-write time from TDateTime days; raises EOSError naming the file.
void set_file_last_write_days(const QString& path, TDateTime days);
// Size of a file in bytes; raises EOSError naming the file when it is missing.
qint64 file_size(const QString& path);

// MoveFile: renames a file or folder; fails when the target exists (under any
// letter case, unless it is the source itself: a change of case only is allowed).
bool move_file(const QString& from, const QString& to);
// MoveFileEx with replacement: renames a file over an existing target in one
// atomic step, so the target always exists with its old or its new content.
bool replace_file(const QString& from, const QString& to);
// CreateHardLink: gives an existing file a second name (never following a
// link at the end); fails when the new name exists. The error code tells a
// file system without hard links (EPERM, EOPNOTSUPP, EXDEV, EMLINK) apart.
bool link_file(const QString& existing, const QString& new_name);
// True when both names exist and are the same file (links are not followed).
bool is_same_file(const QString& a, const QString& b);
// Whether the file system holding path keeps a file's inode number for as
// long as the file exists. FUSE numbers a file only while the kernel keeps
// its node: after a new mount, or once the kernel dropped the node, the very
// file shows another number. True when it cannot be told.
bool inode_numbers_last(const QString& path);
// Makes the entries of a folder durable (fsync of the folder).
bool flush_folder(const QString& folder);
// Makes every written file and entry of the file system holding path durable.
bool flush_file_system(const QString& path);
// DeleteFile: removes a file; a read-only file or a folder fails, as on Windows.
bool delete_file(const QString& path);
// CopyFile: copies content, permissions and last-write time; with
// fail_if_exists an existing target fails. A read-only target fails.
bool copy_file(const QString& from, const QString& to, bool fail_if_exists);
// CreateDirectory: creates one folder (its parent must exist).
bool create_directory(const QString& path);
// ForceDirectories: creates the folder and every missing parent.
bool force_directories(const QString& path);
// RemoveDirectory: removes an empty folder.
bool remove_directory(const QString& path);

// Windows mask rule: '*' any run of characters, '?' one character (or none at
// the end of the name or before a '.'), a mask "*.*" or "*" matches every
// name, "*." matches names without a dot; case is ignored.
bool matches_mask(const QString& name, const QString& mask);

// What find_files returns.
enum class FindKind { Files = 1, Folders = 2, Both = 3 };
// Names (not paths) of the entries of folder that match mask, sorted without
// regard to case; "." and ".." never. A missing folder gives an empty list.
QStringList find_files(const QString& folder, const QString& mask, FindKind kind = FindKind::Files);
// Paths relative to folder (separated by "\") of every file matching mask in
// folder and all its subfolders, sorted; links to folders are not followed.
QStringList find_files_recursive(const QString& folder, const QString& mask);

// Writes every byte to an open descriptor, going on after interruptions;
// false (errno set) when the system refused or wrote nothing.
bool write_all(int fd, const QByteArray& data);

} // namespace qub
