#pragma once
// Helpers shared by the sources of the platform layer; not part of its API.
#include <QByteArray>
#include <QString>

struct stat;

namespace qub::platform_detail {

// Records the failure of a bool-returning call for last_os_error_text().
void set_last_error(int code, const QString& text);
// Records success (clears the last error).
void clear_last_error();
// strerror text of an errno value, as QString.
QString errno_text(int code);
// The system's message for a failing call: "<what> \"<file>\": <errno text>".
QString os_message(const QString& what, const QString& file, int code);
// True when a file-system name is plain ASCII.
bool is_ascii(const char* s);
// ASCII names equal without regard to letter case (locale-independent, unlike strcasecmp).
bool ascii_equal_nocase(const char* name, const QByteArray& part);
// Whether a folder entry is the name looked up without regard to case;
// part_bytes is the name's file-system form, part_ascii whether it is plain ASCII.
bool entry_matches(const char* name, const QString& part, const QByteArray& part_bytes, bool part_ascii);

// Reports an entry this process added to (or removed from) a folder, so that
// the kept listings of folders whose changes the kernel does not report
// (WinPath.cpp) follow it. dirfd: the folder's handle; folder_status: its
// status when the caller has it.
void note_entry_changed(int dirfd, const QByteArray& name, bool added, const struct stat* folder_status = nullptr);
// The same for an entry named by its Linux path; when_gone: a removal is
// reported only when the name is gone (a rename between two names of one file
// does nothing).
void note_path_changed(const QString& linux_path, bool added, bool when_gone = false);

} // namespace qub::platform_detail
