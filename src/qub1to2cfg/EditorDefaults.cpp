/*
 * Reads the editor's own defaults (QUB1 DBName and Password, QUB2 ServerName and Password) from up
 * to two UTF-8 ini files named EditorConfigFileName: one in the user's config folder and one in
 * the program folder. The user's file takes precedence key by key, and a file that cannot be
 * opened is skipped.
 */
#include "qub1to2cfg/EditorDefaults.h"

#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <algorithm>

namespace qub {

namespace {

QString user_config_folder() {
    // An unset or empty XDG_CONFIG_HOME falls back to ~/.config.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/qub");
}

// The file as an ini document; the file is UTF-8 (a byte-order mark is allowed).
bool read_config(const QString& path, IniFile& ini) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    // The byte-order mark is dropped before decoding so that it does not become part of the first
    // line's text.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    ini.load_text(QString::fromUtf8(bytes));
    return true;
}

} // namespace

QStringList EditorConfigFiles(const QString& program_folder) {
    const QString name = QString::fromLatin1(EditorConfigFileName);
    return {user_config_folder() + u'/' + name, program_folder + u'/' + name};
}

EditorDefaults LoadEditorDefaults(const QString& program_folder) {
    EditorDefaults result;
    QStringList files = EditorConfigFiles(program_folder);
    // The file that wins is applied last.
    std::reverse(files.begin(), files.end());
    for (const QString& path : files) {
        IniFile ini;
        if (!read_config(path, ini))
            continue;
        result.QUB1DBName =
            ini.read_string(QStringLiteral("QUB1"), QStringLiteral("DBName"), result.QUB1DBName);
        result.QUB1Password =
            ini.read_string(QStringLiteral("QUB1"), QStringLiteral("Password"), result.QUB1Password);
        result.QUB2ServerName =
            ini.read_string(QStringLiteral("QUB2"), QStringLiteral("ServerName"), result.QUB2ServerName);
        result.QUB2Password =
            ini.read_string(QStringLiteral("QUB2"), QStringLiteral("Password"), result.QUB2Password);
    }
    return result;
}

} // namespace qub
