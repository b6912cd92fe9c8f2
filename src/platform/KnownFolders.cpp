/*
 * Works out per-user folder paths from the XDG and TMPDIR environment variables, falling back to
 * fixed places below the home folder or to /tmp, and always drops trailing slashes except from a
 * lone "/". The private temporary folder is created on demand with mode 0700 and checked with
 * lstat, so a link or another user's folder is refused, and permissions found widened are narrowed
 * again. runtime_folder takes XDG_RUNTIME_DIR only when it passes the same private-folder test,
 * else the temporary folder. The program's own path is read from the /proc/self/exe link.
 */
#include "platform/KnownFolders.h"

#include "common/Exceptions.h"
#include "platform/PlatformPrivate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace qub {

namespace {

// An empty or relative value is treated like an unset one. Trailing slashes are cut but a lone "/"
// is kept, e.g. "/data//" gives "/data" and "/" stays "/".
QString env_folder(const char* name, const QString& fallback_below_home) {
    QString value = qEnvironmentVariable(name);
    if (value.isEmpty() || !value.startsWith(QLatin1Char('/')))
        value = QDir::homePath() + fallback_below_home;
    while (value.size() > 1 && value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

// True when path is a real folder (no link) owned by us and closed to others.
bool is_private_folder(const QString& path, struct stat& st) {
    // lstat rather than stat, so a symbolic link to a folder is reported as a link and fails
    // S_ISDIR.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // 077 covers all group and other bits, e.g. mode 0755 leaves 055 and the folder is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

} // namespace

QString app_data_folder() {
    return env_folder("XDG_DATA_HOME", QStringLiteral("/.local/share"));
}

QString config_folder() {
    return env_folder("XDG_CONFIG_HOME", QStringLiteral("/.config"));
}

QString private_temp_folder() {
    QString base = qEnvironmentVariable("TMPDIR");
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/')))
        base = QStringLiteral("/tmp");
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // A base of "/" yields "/qub-<uid>" instead of "//qub-<uid>".
    const QString folder =
        (base == QLatin1String("/") ? QString() : base) + QStringLiteral("/qub-%1").arg(::getuid());
    const QByteArray name = QFile::encodeName(folder);
    // EEXIST is accepted because an existing entry is checked by the lstat and tests that follow.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        const int code = errno;
        throw EOSError(
            platform_detail::os_message(QStringLiteral("Cannot create the temporary folder"), folder, code),
            code);
    }
    struct stat st {};
    // lstat, so a symbolic link placed at this name is seen as a link and rejected below, not
    // followed.
    if (::lstat(name.constData(), &st) != 0) {
        const int code = errno;
        throw EOSError(
            platform_detail::os_message(QStringLiteral("Cannot use the temporary folder"), folder, code),
            code);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw EOSError(QStringLiteral("The temporary folder \"%1\" is not a folder of this user; "
                                      "remove it or set TMPDIR to a private folder")
                           .arg(folder),
                       EPERM);
    // Ours, but opened up by someone: close it again.
    if ((st.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0) {
        const int code = errno;
        throw EOSError(
            platform_detail::os_message(QStringLiteral("Cannot protect the temporary folder"), folder, code),
            code);
    }
    return folder;
}

QString runtime_folder() {
    QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    while (value.size() > 1 && value.endsWith(QLatin1Char('/')))
        value.chop(1);
    struct stat st {};
    // An unset variable is empty and fails the leading-slash test, so it falls through to the
    // temporary folder.
    if (value.startsWith(QLatin1Char('/')) && is_private_folder(value, st))
        return value;
    return private_temp_folder();
}

QString program_path() {
    char buffer[PATH_MAX + 1];
    // readlink writes no terminating NUL; the returned length n bounds the bytes used, and a
    // failure gives an empty path, which program_folder passes on as empty.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return {};
    return QFile::decodeName(QByteArray(buffer, n));
}

QString program_folder() {
    const QString path = program_path();
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

} // namespace qub
