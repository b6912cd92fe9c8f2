#include "updater/engine/JournalFile.h"

#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"

#include <QFile>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qub {

namespace {

const QByteArray kHeader = "QUB-UPDATE-JOURNAL 1";
const QByteArray kCommit = "COMMIT";
const QByteArray kRollback = "ROLLBACK";

QString with_separator(const QString& folder) {
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/')))
        return folder;
    return folder + QLatin1Char('\\');
}

QByteArray native(const QString& path) {
    return QFile::encodeName(resolve_path(path));
}

[[noreturn]] void fail(const QString& text, int code) {
    const ENError error(text + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)), -1);
    LogException(error);
    throw error;
}

} // namespace

JournalFile::JournalFile(const QString& folder)
    : folder_(with_separator(folder)), path_(PathIn(folder)) {}

JournalFile::~JournalFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

const QString& JournalFile::FileName() {
    static const QString name = QStringLiteral(".~update-journal");
    return name;
}

QString JournalFile::PathIn(const QString& folder) {
    return with_separator(folder) + FileName();
}

QByteArray JournalFile::encode(const QString& name) const {
    // Names are kept relative to the folder, so a folder reached by another
    // spelling at the next start still finds them.
    const QString stored = name.startsWith(folder_) ? name.mid(folder_.size()) : name;
    return QUrl::toPercentEncoding(stored, "\\/.~_-");
}

void JournalFile::write_line(const QByteArray& line, bool durable) {
    const QByteArray data = line + '\n';
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(QStringLiteral("Не удалось записать журнал обновления ") + path_, errno);
        done += n;
    }
    if (durable && ::fdatasync(fd_) != 0)
        fail(QStringLiteral("Не удалось записать журнал обновления ") + path_, errno);
    if (durable && !folderFlushed_) {
        // The file's own entry in the folder must survive as well.
        flush_folder(folder_);
        folderFlushed_ = true;
    }
}

void JournalFile::Append(Kind kind, const QString& name, bool durable) {
    if (fd_ < 0) {
        fd_ = ::open(native(path_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            if (errno == EEXIST) {
                const ENError error(QStringLiteral("Не завершено прерванное обновление (журнал ") + path_ +
                                        QStringLiteral("). Запустите обновление ещё раз."),
                                    -1);
                LogException(error);
                throw error;
            }
            fail(QStringLiteral("Не удалось создать журнал обновления ") + path_, errno);
        }
        write_line(kHeader, false);
    }
    write_line(QByteArray(1, char(kind)) + ' ' + encode(name), durable);
}

void JournalFile::MarkCommit() {
    if (fd_ >= 0)
        write_line(kCommit, true);
}

void JournalFile::MarkRollback() {
    if (fd_ >= 0)
        write_line(kRollback, true);
}

void JournalFile::Adopt() {
    if (fd_ >= 0)
        return;
    fd_ = ::open(native(path_).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    folderFlushed_ = true;
}

void JournalFile::Remove() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    delete_file(path_);
    flush_folder(folder_);
}

std::optional<JournalFile::Contents> JournalFile::Read(const QString& folder) {
    const QString path = PathIn(folder);
    QFile file(resolve_path(path));
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Не удалось прочитать журнал обновления ") + path, errno ? errno : EACCES);
    const QByteArray data = file.readAll();
    Contents contents;
    // Only whole lines count: the last one may have been cut by the interruption.
    QList<QByteArray> lines = data.split('\n');
    lines.removeLast();
    if (lines.isEmpty()) {
        // Killed while the header was written: nothing was changed yet.
        return contents;
    }
    if (lines.first() != kHeader) {
        const ENError error(QStringLiteral("Неизвестный формат журнала обновления ") + path, -1);
        LogException(error);
        throw error;
    }
    const QString base = with_separator(folder);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line == kCommit) {
            contents.committed = true;
        } else if (line == kRollback) {
            contents.rolledBack = true;
        } else if (line.size() > 2 && line[1] == ' ' &&
                   (line[0] == char(Kind::Staged) || line[0] == char(Kind::Renamed) ||
                    line[0] == char(Kind::Linked))) {
            const QString stored = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(2)));
            const QString name = is_absolute_path(stored) ? stored : base + stored;
            contents.records.append({Kind(line[0]), name});
        } else {
            const ENError error(QStringLiteral("Повреждён журнал обновления ") + path, -1);
            LogException(error);
            throw error;
        }
    }
    return contents;
}

} // namespace qub
