#pragma once
// Windows-style path texts on Linux. The system's texts keep "\" and may carry
// drive letters ("C:\...") or network names ("\\server\share\..."); every
// file-system call of this layer turns them into Linux paths here:
//  - "\" becomes "/"; a leading single "\" (or "/") is the Linux root;
//  - a drive letter maps through the path table (default: the folder
//    $WINEPREFIX/dosdevices/<letter>: , WINEPREFIX defaulting to ~/.wine);
//  - \\server\share maps through the path table (default: the GVFS mount
//    $XDG_RUNTIME_DIR/gvfs/smb-share:server=<server>,share=<share>);
//  - an unmapped drive or share gives a path below a folder that never exists.
// File names match without regard to case: when an exact name is missing, an
// entry of the same folder whose name differs only in case is that file.
#include <QString>

struct stat;

namespace qub {

// Converts a path text (Windows or Linux form) to a Linux path, mapping drive
// letters and network shares; no case resolution, no file-system access.
QString to_linux_path(const QString& path);

// Converts a path text to a Linux path and resolves every component without
// regard to case: the exact name when it exists, else the first entry (in
// sorted order) of the same folder whose name differs only in case. Components
// that exist under no spelling are kept as written. This is the path every
// file-system call of this layer uses.
QString resolve_path(const QString& path);

// Looks a name up without regard to case in the folder of an open handle
// (O_PATH will do), through the same kept listings as resolve_path: 1 with
// the first matching entry (in name order) in *found, 0 when none matches,
// -1 when the folder cannot be read that way. folder_status: the handle's
// status when the caller has it (the folder's identity is not looked up again).
int find_entry_nocase_at(int dirfd, const QString& name, QString* found,
                         const struct stat* folder_status = nullptr);

// Tests only: keeps every folder's listing as on a file system whose changes
// the kernel does not report (a network file system): up to date with this
// process's own changes only. Forgets every kept listing.
void set_listings_unwatched_for_tests(bool unwatched);

// Turns a Linux path into the system's form: "/" becomes "\". A path inside a
// drive mapping is not turned back into its drive letter.
QString to_native_separators(const QString& linux_path);

// True for "C:\...", "C:/...", "\\server\share...", "\..." and "/...".
bool is_absolute_path(const QString& path);

// Maps a drive letter to a Linux folder (overrides the default for this
// process); an empty folder makes the letter unmapped.
void set_drive_mapping(QChar letter, const QString& linux_folder);
// Maps \\server\share (compared without regard to case) to a Linux folder for
// this process; an empty folder makes the share unmapped.
void set_share_mapping(const QString& server, const QString& share, const QString& linux_folder);
// Forgets all mappings set in this process and rereads the settings file.
void reset_path_mappings();
// The settings file of the path table: $XDG_CONFIG_HOME/qub/paths.ini, with
// sections [Drives] (C=/some/folder) and [Shares] (\\server\share=/some/folder).
// It is read on first use; process overrides win over it.
QString path_mapping_file();

} // namespace qub

namespace qub {

// Makes ToNativePath of the common layer use resolve_path. Done automatically
// when this unit is linked in; calling it again is harmless.
void install_native_path_mapper();

} // namespace qub
