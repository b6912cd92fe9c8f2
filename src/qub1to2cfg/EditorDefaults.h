#pragma once
// The editor's own settings: the values qub1to2.ini starts from before it is
// read (the database location, the application-server host and the two
// default passwords). They live in qub1to2cfg.conf, a UTF-8 ini file:
//   [QUB1] DBName=..., Password=...
//   [QUB2] ServerName=..., Password=...
// The user's $XDG_CONFIG_HOME/qub/qub1to2cfg.conf (default ~/.config) wins key
// by key over the file beside the program, which the installation provides.
#include <QString>
#include <QStringList>

namespace qub {

// The configurable starting values of the converter settings.
struct EditorDefaults {
    QString QUB1DBName;
    QString QUB1Password;
    QString QUB2ServerName = QStringLiteral("localhost");
    QString QUB2Password;
};

// Name of the editor's settings file.
inline constexpr const char* EditorConfigFileName = "qub1to2cfg.conf";

// The settings files read for program_folder, the one that wins first:
// the user's file, then the file beside the program.
QStringList EditorConfigFiles(const QString& program_folder);

// Reads the editor's settings for program_folder. Missing files and keys keep
// the values of EditorDefaults{}; a file that cannot be read counts as missing.
EditorDefaults LoadEditorDefaults(const QString& program_folder);

} // namespace qub
