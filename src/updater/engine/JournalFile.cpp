/*
 * Keeps a journal of the file changes an update makes in a folder, so that an interrupted run can
 * be finished or rolled back at the next start. Append creates the journal exclusively on its
 * first record and writes the header, then one checksummed line per record: kind, percent-encoded
 * name relative to the folder, inode, size and time. MarkCommit and MarkRollback add the outcome,
 * and Remove deletes the file. Read opens an existing journal without following links, caps its
 * size and hands the bytes to Parse, which reports damage instead of guessing. KeepAside moves a
 * damaged journal out of the way, and WriteWhole replaces a journal through a temporary file.
 */
#include "updater/engine/JournalFile.h"

#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"

#include <QDateTime>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace qub {

namespace {

// Version 1 lines hold only the kind and the name; version 2 adds the file's identity and a CRC
// per line. Both are read, but only version 2 is written.
const QByteArray kHeaderV1 = "QUB-UPDATE-JOURNAL 1";
const QByteArray kHeader = "QUB-UPDATE-JOURNAL 2";
const QByteArray kCommit = "COMMIT";
const QByteArray kRollback = "ROLLBACK";
// Allows each name character four UTF-8 bytes, each percent-encoded as three characters, plus 128
// for the kind, the numbers and the checksum.
constexpr qsizetype kMaxLineBytes = 3 * JournalFile::kMaxNameChars * 4 + 128;

// An empty folder stays empty, so PathIn of an empty folder is the bare file name.
QString with_separator(const QString& folder) {
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/')))
        return folder;
    return folder + QLatin1Char('\\');
}

QByteArray native(const QString& path) {
    return QFile::encodeName(resolve_path(path));
}

// An exhausted quota counts as a full disk, just like a lack of space.
bool disk_full(int code) {
    return code == ENOSPC || code == EDQUOT;
}

// The code is passed in rather than read from errno, because building and logging the error may
// change errno.
[[noreturn]] void fail(const QString& text, int code) {
    const ENError error(text + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)), -1);
    LogException(error);
    throw error;
}

// Eight lower-case hexadecimal digits, zero-padded: a CRC of 0x1a2b gives "00001a2b".
QByteArray crc_text(const QByteArray& payload) {
    const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(payload.constData()), uInt(payload.size()));
    return QByteArray::number(quint32(crc), 16).rightJustified(8, '0');
}

QByteArray with_crc(const QByteArray& payload) {
    return payload + ' ' + crc_text(payload);
}

// This also catches NUL bytes, so a zero-filled line fails here and reaches the cut-record test in
// Parse.
bool has_control(const QByteArray& line) {
    for (const char c : line)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return true;
    return false;
}

// A stored name the journal may act on: relative, beneath the folder (no
// "." or ".." level, no empty level, no drive or network prefix), without
// control characters, ending in the suffix its kind needs, with a target.
bool acceptable_name(const QString& name, JournalFile::Kind kind) {
    if (name.isEmpty() || name.size() > JournalFile::kMaxNameChars)
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isNull())
            return false;
    // A ":" excludes drive letters and stream names; a leading separator excludes absolute and
    // network forms.
    if (name.contains(QLatin1Char(':')) || name.startsWith(QLatin1Char('\\')) ||
        name.startsWith(QLatin1Char('/')))
        return false;
    const QString suffix =
        kind == JournalFile::Kind::Staged ? QStringLiteral(".~new") : QStringLiteral(".~del");
    // A name that is only the suffix has no target file and is refused.
    if (!name.endsWith(suffix) || name.size() == suffix.size())
        return false;
    QString target = name.chopped(suffix.size());
    target.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // Each level of the target is checked: "a\..\b.dll.~del" fails on "..", and "a\\b.~del" fails
    // on the empty level.
    for (const QString& level : target.split(QLatin1Char('\\'))) {
        if (level.isEmpty() || level == QLatin1String(".") || level == QLatin1String(".."))
            return false;
    }
    return true;
}

// Negative numbers and a leading "+" are refused, and overflow fails the conversion, so each
// number has a single accepted spelling.
bool read_number(const QByteArray& text, qint64& value) {
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value >= 0 && !text.startsWith('+');
}

// One record line (without its line end), as its format writes it.
std::optional<JournalFile::Record> parse_record(const QByteArray& line, bool v2, const QString& base) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 2 || fields[0].size() != 1)
        return std::nullopt;
    const char k = fields[0][0];
    if (k != char(JournalFile::Kind::Staged) && k != char(JournalFile::Kind::Renamed) &&
        k != char(JournalFile::Kind::Linked))
        return std::nullopt;
    const auto kind = JournalFile::Kind(k);
    JournalFile::Record record{kind, QString(), {}};
    // Version 2 needs exactly five fields and version 1 exactly two. Spaces inside names are
    // percent-encoded, so they never add fields.
    if (v2) {
        // "<kind> <name> <inode> <size> <time ms>".
        qint64 inode = 0;
        if (fields.size() != 5 || !read_number(fields[2], inode) ||
            !read_number(fields[3], record.identity.size) || !read_number(fields[4], record.identity.mtimeMs))
            return std::nullopt;
        record.identity.inode = quint64(inode);
    } else if (fields.size() != 2) {
        return std::nullopt;
    }
    // The decoded bytes must survive a UTF-8 round trip. Otherwise invalid sequences would turn
    // into replacement characters and name another file.
    const QByteArray decoded = QByteArray::fromPercentEncoding(fields[1]);
    const QString stored = QString::fromUtf8(decoded);
    // Bytes that are no UTF-8 would name another file once decoded.
    if (stored.toUtf8() != decoded || !acceptable_name(stored, kind))
        return std::nullopt;
    // Records carry the full path: the folder given to Parse joined with the stored relative name.
    record.name = base + stored;
    return record;
}

} // namespace

JournalFile::JournalFile(const QString& folder, const QString& fileName)
    : folder_(with_separator(folder)), path_(PathIn(folder, fileName)) {}

JournalFile::~JournalFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

const QString& JournalFile::FileName() {
    static const QString name = QStringLiteral(".~update-journal");
    return name;
}

const QString& JournalFile::PendingFileName() {
    static const QString name = QStringLiteral(".~update-pending");
    return name;
}

QString JournalFile::PathIn(const QString& folder, const QString& fileName) {
    return with_separator(folder) + fileName;
}

namespace {

// Strips any trailing separators from the folder. For folder "C:\app\" and name
// "C:\app\lib\x.dll.~del" it stores "lib\x.dll.~del". A name outside the folder is stored as
// given.
QByteArray record_line(const QString& folder, JournalFile::Kind kind, const QString& name,
                       const JournalFile::Identity& identity) {
    // Names are kept relative to the folder, so a folder reached by another
    // spelling at the next start still finds them.
    QString bare = folder;
    while (bare.endsWith(QLatin1Char('\\')) || bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    const bool beneath = name.size() > bare.size() + 1 && name.startsWith(bare) &&
                         (name[bare.size()] == QLatin1Char('\\') || name[bare.size()] == QLatin1Char('/'));
    const QString stored = beneath ? name.mid(bare.size() + 1) : name;
    // Separators, dots, "~", "_" and "-" stay readable; everything else, spaces included, is
    // percent-encoded. A negative size is written as 0.
    const QByteArray line = QByteArray(1, char(kind)) + ' ' + QUrl::toPercentEncoding(stored, "\\/.~_-") +
                            ' ' + QByteArray::number(identity.inode) + ' ' +
                            QByteArray::number(qMax<qint64>(identity.size, 0)) + ' ' +
                            QByteArray::number(identity.mtimeMs);
    return with_crc(line);
}

} // namespace

// Loops over partial writes and EINTR. A durable line is synced to disk, and the first durable
// line also flushes the folder entry.
void JournalFile::write_line(const QByteArray& line, bool durable) {
    const QByteArray data = line + '\n';
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // diskFull_ stays set once any write has met a full disk.
            diskFull_ = diskFull_ || disk_full(errno);
            fail(QStringLiteral("Не удалось записать журнал обновления ") + path_, errno);
        }
        done += n;
    }
    if (durable && ::fdatasync(fd_) != 0) {
        diskFull_ = diskFull_ || disk_full(errno);
        fail(QStringLiteral("Не удалось записать журнал обновления ") + path_, errno);
    }
    if (durable && !folderFlushed_) {
        // The file's own entry in the folder must survive as well.
        flush_folder(folder_);
        folderFlushed_ = true;
    }
}

// O_EXCL makes an existing journal a hard stop: a previous run is unfinished and must be resolved
// before a new one starts. The header is not synced on its own; it becomes durable with the first
// durable record.
void JournalFile::Append(Kind kind, const QString& name, bool durable, const Identity& identity) {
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
            diskFull_ = diskFull_ || disk_full(errno);
            fail(QStringLiteral("Не удалось создать журнал обновления ") + path_, errno);
        }
        write_line(kHeader, false);
    }
    write_line(record_line(folder_, kind, name, identity), durable);
}

// Without an open journal nothing was recorded, so there is nothing to mark.
void JournalFile::MarkCommit() {
    if (fd_ >= 0)
        write_line(with_crc(kCommit), true);
}

void JournalFile::MarkRollback() {
    if (fd_ >= 0)
        write_line(with_crc(kRollback), true);
}

// Opens an existing journal for appending, for example to mark the outcome of one found at start.
// If the file is not a regular file, fd_ stays -1 and later marks do nothing. The folder entry
// already exists, so it needs no flush.
void JournalFile::Adopt() {
    if (fd_ >= 0)
        return;
    // Never through a link planted under the journal's name, never waiting on a FIFO.
    fd_ = ::open(native(path_).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    folderFlushed_ = true;
}

// Only a journal this object opened is deleted.
void JournalFile::Remove() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    // Not flushed: should a power loss bring the file back, finishing or
    // rolling back its run again at the next start changes nothing.
    delete_file(path_);
}

// The element after the last newline is an unfinished line and is left out of the records.
JournalFile::Contents JournalFile::Parse(const QByteArray& data, const QString& folder) {
    Contents contents;
    // Only whole lines count: the last one may have been cut by the interruption.
    QList<QByteArray> lines = data.split('\n');
    const QByteArray rest = lines.takeLast();
    // Only a partial header was written. It is accepted when it is a prefix of either known
    // header.
    if (lines.isEmpty()) {
        // Killed while the header was written: nothing was changed yet.
        if (!kHeader.startsWith(rest) && !kHeaderV1.startsWith(rest))
            contents.damage = QStringLiteral("неизвестный формат");
        return contents;
    }
    const bool v2 = lines.first() == kHeader;
    if (!v2 && lines.first() != kHeaderV1) {
        contents.damage = QStringLiteral("неизвестный формат");
        return contents;
    }
    // A write cut by a power loss may leave zeros where its text should be:
    // such a last line, with nothing but zeros after it, is the cut record.
    const bool zeros_after = std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
    const QString base = with_separator(folder);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // The CRC covers everything before the last space. The line is then cut down to that
        // payload for matching.
        bool ok = line.size() <= kMaxLineBytes && !has_control(line);
        if (ok && v2) {
            const qsizetype space = line.lastIndexOf(' ');
            ok = space > 0 && line.mid(space + 1) == crc_text(line.left(space));
            line.truncate(qMax<qsizetype>(space, 0));
        }
        std::optional<Record> record;
        if (ok && line == kCommit) {
            contents.committed = true;
        } else if (ok && line == kRollback) {
            contents.rolledBack = true;
        } else if (ok && (record = parse_record(line, v2, base))) {
            contents.records.append(*record);
        } else {
            // When the last whole line holds a NUL and only zeros follow it, it is taken as the
            // cut record. The records before it are kept, and no damage is reported.
            if (i == lines.size() - 1 && zeros_after && lines[i].contains('\0'))
                break;
            contents.damage = QStringLiteral("строка %1 не читается").arg(i + 1);
            break;
        }
    }
    return contents;
}

// Returns no value when there is no journal. A link, a non-regular file or an oversized file comes
// back as Contents with damage set, so the caller can set it aside.
std::optional<JournalFile::Contents> JournalFile::Read(const QString& folder, const QString& fileName) {
    const QString path = PathIn(folder, fileName);
    // Never through a link planted under the journal's name, never waiting on a FIFO.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return std::nullopt;
    Contents damaged;
    if (fd < 0 && errno == ELOOP) {
        damaged.damage = QStringLiteral("символьная ссылка вместо файла");
        return damaged;
    }
    if (fd < 0)
        fail(QStringLiteral("Не удалось прочитать журнал обновления ") + path, errno);
    QFile file;
    // The QFile takes over the descriptor and closes it on every return below.
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(QStringLiteral("Не удалось прочитать журнал обновления ") + path, errno);
    if (!S_ISREG(st.st_mode)) {
        damaged.damage = QStringLiteral("не обычный файл");
        return damaged;
    }
    if (st.st_size > kMaxBytes) {
        damaged.damage = QStringLiteral("размер %1 байт").arg(qint64(st.st_size));
        return damaged;
    }
    // Reads one byte past the limit, so a file that grew after fstat is still caught.
    const QByteArray data = file.read(kMaxBytes + 1);
    if (data.size() > kMaxBytes) {
        damaged.damage = QStringLiteral("размер больше %1 байт").arg(kMaxBytes);
        return damaged;
    }
    return Parse(data, folder);
}

// Tries the stamped name first, then the suffixes "-1" to "-99". Returns the new name, or empty
// when the rename fails for another reason or every name is taken.
QString JournalFile::KeepAside(const QString& folder, const QString& fileName) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 0; n < 100; ++n) {
        const QString aside =
            fileName + QStringLiteral(".damaged-") + stamp + (n ? QStringLiteral("-%1").arg(n) : QString());
        const QByteArray from = native(PathIn(folder, fileName));
        const QByteArray to = native(PathIn(folder, aside));
        // Never over a name that is there already.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return aside;
        // This path is for file systems without RENAME_NOREPLACE: the rename is tried only when
        // the target name is absent.
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st {};
            if (::lstat(to.constData(), &st) != 0 && errno == ENOENT &&
                ::rename(from.constData(), to.constData()) == 0)
                return aside;
        }
        if (errno != EEXIST)
            return QString();
    }
    return QString();
}

// An empty list deletes the journal. Otherwise the whole content is written to "<journal>.~tmp",
// synced and renamed over the journal, so a reader sees either the old journal or the new one
// complete.
void JournalFile::WriteWhole(const QString& folder, const QString& fileName, const QList<Record>& records,
                             bool committed) {
    const QString path = PathIn(folder, fileName);
    if (records.isEmpty()) {
        delete_file(path);
        return;
    }
    const QString base = with_separator(folder);
    QByteArray data = kHeader + '\n';
    for (const Record& r : records)
        data += record_line(base, r.kind, r.name, r.identity) + '\n';
    if (committed)
        data += with_crc(kCommit) + '\n';
    const QString temporary = path + QStringLiteral(".~tmp");
    const QByteArray tmp = native(temporary);
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(QStringLiteral("Не удалось записать журнал обновления ") + temporary, errno);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(tmp.constData());
            fail(QStringLiteral("Не удалось записать журнал обновления ") + temporary, code);
        }
        done += n;
    }
    const bool synced = ::fdatasync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (!synced || ::rename(tmp.constData(), native(path).constData()) != 0) {
        // Reports the code of the step that actually failed, the sync or the rename.
        const int c = synced ? errno : code;
        ::unlink(tmp.constData());
        fail(QStringLiteral("Не удалось записать журнал обновления ") + path, c);
    }
    flush_folder(with_separator(folder));
}

} // namespace qub
