#include "platform/WinPath.h"

#include "common/NativePath.h"
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace qub {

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

// Finds the entry of a folder whose name equals `part` without regard to case;
// the first in name order when several do. Reads the raw folder entries (no
// stat per entry) and compares ASCII names byte-wise, which gives the same
// answer as the full Unicode comparison for them.
bool find_entry_nocase(const QString& folder, const QString& part, QString* found) {
    DIR* dir = ::opendir(QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder).constData());
    if (!dir)
        return false;
    const QByteArray part_bytes = QFile::encodeName(part);
    const bool part_ascii = is_ascii(part_bytes.constData());
    bool any = false;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool match;
        if (part_ascii && is_ascii(name))
            match = ascii_equal_nocase(name, part_bytes);
        else
            match = QFile::decodeName(name).compare(part, Qt::CaseInsensitive) == 0;
        if (!match)
            continue;
        const QString text = QFile::decodeName(name);
        if (!any || text < *found)
            *found = text;
        any = true;
    }
    ::closedir(dir);
    return any;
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
