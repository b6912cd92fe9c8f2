#pragma once
// The well-known folders of the Windows platform on Linux. Folders are Linux
// paths without a trailing separator.
#include <QString>

namespace qub {

// Application-data folder: $XDG_DATA_HOME, default ~/.local/share.
QString app_data_folder();
// Per-user configuration folder: $XDG_CONFIG_HOME, default ~/.config.
QString config_folder();
// The private temporary folder qub-<uid> (mode 0700) under $TMPDIR or /tmp,
// created when missing. Raises EOSError when it exists but belongs to another
// user, is no folder (or a link), or is open to others.
QString private_temp_folder();
// The private runtime folder for locks: $XDG_RUNTIME_DIR when it is an owned
// folder, else private_temp_folder().
QString runtime_folder();
// Full path of the running program file.
QString program_path();
// Folder of the running program file.
QString program_folder();

} // namespace qub
