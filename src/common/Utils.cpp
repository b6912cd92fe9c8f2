/*
 * Finds the per-user data folder and the log folder under it, and writes timestamped UTF-8 log
 * lines from any thread into one file kept open for the run. The log folder must be set, by
 * InitLogDir or SetLogDir, before WriteLog writes anything. The logging calls swallow every
 * failure.
 */
#include "common/Utils.h"

#include "common/NativePath.h"

#include "common/ClientVars.h"
#include "common/DateTime.h"
#include "common/Exceptions.h"
#include "common/UiHooks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

namespace qub {

namespace {
QMutex& logMutex() {
    static QMutex m;
    return m;
}
QString& logDirValue() {
    static QString dir;
    return dir;
}

// An empty text stays empty, so an unset log folder remains recognisable.
QString withSlash(const QString& dir) {
    return dir.isEmpty() || dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

QString demangledName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // If demangling fails, the mangled name is used, and free accepts the null pointer returned in
    // that case.
    QString result = QString::fromLatin1(status == 0 && name ? name : type.name());
    std::free(name);
    return result;
}
} // namespace

QString GetAppDataDir() {
    QString base = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    // A relative XDG_DATA_HOME is ignored like an unset one, and the base then falls back to
    // HOME/.local/share.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = QFile::decodeName(qgetenv("HOME"));
        if (home.isEmpty())
            throw EOSError(
                QStringLiteral("The application-data folder cannot be determined: HOME is not set"), ENOENT);
        base = home + QStringLiteral("/.local/share");
    }
    if (!QDir().mkpath(base))
        throw EOSError::fromErrorCode(EACCES);
    // Only the base is created here; the product folder below it is not, and InitLogDir's mkpath
    // creates it together with ClientLog.
    return withSlash(base) + ProductKey() + QLatin1Char('/');
}

void InitLogDir() {
    const QString dir = GetAppDataDir() + QStringLiteral("ClientLog/");
    if (!QDir().mkpath(dir))
        throw EOSError(QStringLiteral("Cannot create the folder %1").arg(dir), EACCES);
    SetLogDir(dir);
}

QString LogDir() {
    QMutexLocker lock(&logMutex());
    return logDirValue();
}

void SetLogDir(const QString& dir) {
    QMutexLocker lock(&logMutex());
    logDirValue() = withSlash(dir);
}

QString LogFileName() {
    const QString suffix = LogSuffix();
    // With an empty suffix the log is QubBoot.log, otherwise QubBoot_<suffix>.log.
    const QString name = suffix.isEmpty() ? QStringLiteral("QubBoot.log")
                                          : QStringLiteral("QubBoot_") + suffix + QStringLiteral(".log");
    return LogDir() + name;
}

namespace {

// The log file stays open for the run: opening and closing it per line cost
// more than the line. It is opened again when the log's name changes or the
// file was removed meanwhile (so a removed log is started anew, as before).
class OpenLog {
public:
    ~OpenLog() { close(); }

    // Appends one line; the caller holds the log's lock.
    void append(const QString& path, const QByteArray& line, bool rewrite) {
        // An st_nlink of 0 means the open file was unlinked, so writes would reach no visible
        // file; a new file is therefore opened at the same path.
        if (fd_ >= 0 && (path != path_ || removed()))
            close();
        if (fd_ < 0) {
            fd_ =
                ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (fd_ < 0)
                return;
            path_ = path;
        }
        // Truncating before an O_APPEND write makes the file hold only this line.
        if (rewrite && ::ftruncate(fd_, 0) != 0)
            return;
        for (qsizetype done = 0; done < line.size();) {
            // Partial writes are continued and an interrupted one is retried; any other error
            // silently drops the rest of the line.
            const ssize_t n = ::write(fd_, line.constData() + done, size_t(line.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += n;
        }
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        path_.clear();
    }

private:
    bool removed() const {
        struct stat st {};
        return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
    }

    int fd_ = -1;
    QString path_;
};

// The time stamp of a log line (to the second), formatted once per second
// of each thread rather than per line: an update writes a line per file.
QString log_time_stamp() {
    // The minimum never equals a real second, so the first call in each thread always formats.
    thread_local qint64 second = std::numeric_limits<qint64>::min();
    thread_local QString text;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // Floor division: ms -1 gives second -1, not 0, so each second before the epoch is one bucket
    // too.
    const qint64 now = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (now != second) {
        text = DateTimeToLogText(DateTimeFromQDateTime(QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime)));
        second = now;
    }
    return text;
}

} // namespace

void WriteLog(const QString& text, bool rewrite) noexcept {
    try {
        // Without a log folder nothing is written.
        if (LogDir().isEmpty())
            return;
        const QString path = LogFileName();
        // ShownPath turns backslashes in the text into slashes, and each line ends with CR LF.
        const QByteArray line =
            (log_time_stamp() + QLatin1Char(' ') + ShownPath(text) + QStringLiteral("\r\n")).toUtf8();
        static QMutex fileMutex; // lines of several threads never interleave
        static OpenLog log;
        QMutexLocker lock(&fileMutex);
        log.append(path, line, rewrite);
    } catch (...) {
    }
}

void LogException(const Exception& e) noexcept {
    try {
        WriteLog(e.className() + QStringLiteral(": ") + e.Message());
    } catch (...) {
    }
}

void LogException(const std::exception& e) noexcept {
    try {
        // The program's own exceptions log their own class name; all others log the demangled type
        // name.
        if (const auto* own = dynamic_cast<const Exception*>(&e)) {
            LogException(*own);
            return;
        }
        WriteLog(demangledName(typeid(e)) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    } catch (...) {
    }
}

int ShowMessageBox(const QString& text, int flags) {
    return GetUiHost().MessageBox(text, flags);
}

} // namespace qub
