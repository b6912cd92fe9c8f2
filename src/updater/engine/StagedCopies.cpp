/*
 * Keeps the process-wide staging flag, settings and pace, the folder's list of staged names, and
 * the checksum records of staged copies. A staging run turns Staging on, calls PaceStagedBytes
 * after each piece of content, adds each name to the list before making its copy, and ends with
 * StagedSums::Record. An update reads the list, asks a StagedSumsReader whether an open copy is
 * proven by a record, and drops copies with RemoveStagedCopy. Every file here goes through a
 * BeneathFolder handle, and what is read back from the list or the records is screened before use.
 */
#include "updater/engine/StagedCopies.h"

#include "common/EndOfSession.h"
#include "common/Utils.h"
#include "platform/BeneathFolder.h"
#include "platform/FileSystem.h"
#include "updater/engine/ChecksumCache.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/FileChecksum.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qub {

namespace {

// Process-wide state, read and set only through Staging, SetStaging and the settings accessors
// below.
bool g_staging = false;
StageSettings g_settings;
// The clock starts with the first paced bytes after ResetStagePace, and g_paced_bytes sums every
// byte since, so the cap holds the run's average rate, not each piece's.
QElapsedTimer g_pace_clock;
qint64 g_paced_bytes = 0;

// Read takes a list only when it begins with this line and a line end.
const QByteArray kListHeader = "QUB-STAGED 1";
// A list longer than this was not written by a staging run.
constexpr qint64 kMaxListBytes = 4 * 1024 * 1024;

// A name from the list as the engines accept one: relative, inside the
// folder, no control characters, and not one of the run's own files.
bool plausible(const QString& name) {
    // Refuses empty and absolute names, any colon, and the journal's own names, so a name never
    // points outside the folder or at the run's own files.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
        name.contains(QLatin1Char(':')) || TUpdaterTransaction::IsJournalName(name))
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20)
            return false;
    // Both slash kinds count as separators, so "a/../b" and "a\..\b" are refused alike; an empty
    // level also refuses doubled or trailing separators.
    QString levels = name;
    levels.replace(QLatin1Char('/'), QLatin1Char('\\'));
    for (const QString& level : levels.split(QLatin1Char('\\')))
        if (level.isEmpty() || level == QLatin1String("..") || level == QLatin1String("."))
            return false;
    return true;
}

} // namespace

bool Staging() {
    return g_staging;
}

void SetStaging(bool staging) {
    g_staging = staging;
}

const StageSettings& CurrentStageSettings() {
    return g_settings;
}

void SetStageSettings(const StageSettings& settings) {
    g_settings = settings;
}

void ResetStagePace() {
    g_paced_bytes = 0;
    g_pace_clock.invalidate();
}

void PaceStagedBytes(qint64 bytes) {
    const qint64 cap = g_settings.maxBytesPerSecond;
    if (!g_staging || cap <= 0 || bytes <= 0)
        return;
    if (!g_pace_clock.isValid())
        g_pace_clock.start();
    g_paced_bytes += bytes;
    // The moment by which the bytes so far may have arrived at the cap.
    const qint64 due_ms = g_paced_bytes * 1000 / cap;
    // Elapsed time is measured again after each sleep of at most 50 ms, and the end of the session
    // is checked before each one.
    for (qint64 left = due_ms - g_pace_clock.elapsed(); left > 0; left = due_ms - g_pace_clock.elapsed()) {
        CheckEndOfSession();
        QThread::msleep(ulong(qMin<qint64>(left, 50)));
    }
    // Checked even when no wait was needed, so every paced piece is a point at which a run can be
    // stopped.
    CheckEndOfSession();
}

namespace StagedList {

const QString& FileName() {
    static const QString name = QStringLiteral(".~update-staged");
    return name;
}

void Add(const BeneathFolder& folder, const QString& relative) {
    if (!folder.valid())
        return;
    // O_APPEND puts each line at the current end. O_NOFOLLOW refuses a link under the list's name,
    // and O_NONBLOCK keeps a FIFO from hanging the open.
    UniqueFd fd(::openat(folder.handle(), FileName().toUtf8().constData(),
                         O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        // A new list gets its header first; when that write fails no name is added.
        fd = folder.create(FileName(), 0644);
        if (!fd.valid() || !write_all(fd.get(), kListHeader + '\n'))
            return;
    }
    write_all(fd.get(), relative.toUtf8() + '\n');
}

QStringList Read(const BeneathFolder& folder) {
    QStringList names;
    const UniqueFd fd = folder.open(FileName(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid())
        return names;
    QByteArray data;
    // One byte beyond the limit, so an oversized list shows as total > kMaxListBytes without
    // reading all of it.
    data.resize(kMaxListBytes + 1);
    qint64 total = 0;
    for (;;) {
        // EINTR is retried; end of file or any other error ends the reading with what came so far.
        const ssize_t n = ::read(fd.get(), data.data() + total, size_t(data.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
        if (total > kMaxListBytes)
            break;
    }
    data.resize(total);
    if (total > kMaxListBytes || !data.startsWith(kListHeader + '\n')) {
        WriteLog(QStringLiteral("The list of staged copies %1 is not one this program wrote: ignored")
                     .arg(FileName()));
        return names;
    }
    // A line cut short by a kill has no line end and is left out.
    const QList<QByteArray> lines = data.mid(kListHeader.size() + 1).split('\n');
    QSet<QString> seen;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString name = QString::fromUtf8(lines[i]);
        // Duplicates are compared case-folded, so "Data/x" and "data/X" count once and the first
        // one seen is kept.
        if (!plausible(name) || seen.contains(name.toCaseFolded()))
            continue;
        seen.insert(name.toCaseFolded());
        names.append(name);
    }
    return names;
}

void Write(const BeneathFolder& folder, const QStringList& names) {
    if (!folder.valid())
        return;
    if (names.isEmpty()) {
        folder.unlink(FileName());
        return;
    }
    // The new list is written under a temporary name and renamed over the old one, so a kill
    // leaves either the old list or the whole new one.
    const QString temporary = FileName() + QStringLiteral(".tmp");
    // Removes a temporary left by a killed run before creating a fresh one.
    folder.unlink(temporary);
    UniqueFd fd = folder.create(temporary, 0644);
    if (!fd.valid())
        return;
    QByteArray data = kListHeader + '\n';
    for (const QString& name : names)
        data += name.toUtf8() + '\n';
    // The close result counts too, so a write error reported only at close also stops the rename;
    // on any failure the temporary goes and the previous list stays.
    const bool written = write_all(fd.get(), data) && fd.close();
    if (!written || !folder.rename(temporary, FileName(), false))
        folder.unlink(temporary);
}

} // namespace StagedList

namespace StagedSums {

QString FileFor(const QString& linuxRoot) {
    QString file = ChecksumCache::FileFor(linuxRoot);
    // The cache file name ends in ".crc"; for "x.crc" the result is "x.staged.crc".
    file.chop(4); // ".crc"
    return file + QStringLiteral(".staged.crc");
}

namespace {

// A staged copy opened as itself (never through a link) when it is a regular file.
UniqueFd open_copy(const BeneathFolder& folder, const QString& relative, struct stat& st) {
    // A folder, FIFO or device under the name gives an invalid handle; O_NONBLOCK keeps a FIFO
    // from hanging the open.
    UniqueFd fd = folder.open(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd = UniqueFd();
    return fd;
}

// The CRC-32 and length of an open file, read a buffer at a time so that a
// request to stop is met within one buffer even on a slow disk.
bool read_back(int fd, quint32& crc, qint64& length) {
    // crc and length add to the values the caller passes in (zero here), so a call starts a fresh
    // checksum.
    char* const buffer = ChecksumBuffer();
    for (;;) {
        CheckEndOfSession();
        const ssize_t n = ::read(fd, buffer, kChecksumBufferSize);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        crc = Crc32Update(crc, buffer, size_t(n));
        length += n;
    }
}

} // namespace

void Record(const BeneathFolder& folder, const QString& linuxRoot, const QList<Copy>& copies) {
    if (!ChecksumCacheEnabled() || !folder.valid())
        return;
    ChecksumCache cache(linuxRoot, FileFor(linuxRoot));
    cache.Load();
    QStringList names;
    struct Unread {
        const Copy* copy;
        FileStamp stamp;
    };
    std::vector<Unread> unread;
    // A copy is read back only once its last change is older than the
    // granularity: a change within the same tick would leave its times as they are.
    qint64 settled = 0;
    // First pass: every name is kept for Retain, and a copy whose record for the same stamp
    // already holds the announced crc is not read again.
    for (const Copy& copy : copies) {
        names.append(copy.relative);
        struct stat st {};
        const UniqueFd fd = open_copy(folder, copy.relative, st);
        if (!fd.valid())
            continue;
        const FileStamp stamp = FileStamp::of(st);
        quint32 crc = 0;
        if (cache.Lookup(copy.relative, stamp, crc) && crc == copy.crc)
            continue;
        unread.push_back({&copy, stamp});
        settled = qMax(settled, qMax(stamp.mtimeNs, stamp.ctimeNs) + cache.GranularityNs());
    }
    // Runs only while some copy is unread. Example: 120,000,000 ns left gives 121 ms, capped to
    // 50, and the time is measured again after each sleep.
    for (qint64 left = settled - ChecksumCache::NowNs(); !unread.empty() && left >= 0;
         left = settled - ChecksumCache::NowNs()) {
        CheckEndOfSession();
        QThread::msleep(ulong(qMin<qint64>(left / 1000000 + 1, 50)));
    }
    int recorded = 0;
    for (const Unread& u : unread) {
        CheckEndOfSession();
        // Taken before reading, so the stored record is timed from before the content was read.
        const qint64 started = ChecksumCache::NowNs();
        struct stat st {};
        const UniqueFd fd = open_copy(folder, u.copy->relative, st);
        // A copy whose stamp changed since the first pass, during the wait, is skipped and gets no
        // record.
        if (!fd.valid() || !(FileStamp::of(st) == u.stamp))
            continue;
        AdviseSequential(fd.get(), st.st_size);
        quint32 crc = 0;
        qint64 length = 0;
        struct stat after {};
        // Only content that is the one announced, and a file that did not change while it was read.
        if (!read_back(fd.get(), crc, length) || length != st.st_size || crc != u.copy->crc ||
            (u.copy->size >= 0 && length != u.copy->size) || ::fstat(fd.get(), &after) != 0 ||
            !(FileStamp::of(after) == u.stamp))
            continue;
        cache.Store(u.copy->relative, u.stamp, crc, started);
        ++recorded;
    }
    names.sort();
    // Drops the records of names not among this run's copies.
    cache.Retain(names);
    // When saving fails the copies stay; the update then reads each one again.
    if (!cache.Save())
        WriteLog(QStringLiteral("The checksums of the staged copies could not be written: ") + cache.FileName());
    else if (recorded > 0)
        WriteLog(QStringLiteral("Staged copies read back and their checksums kept: %1").arg(recorded));
}

void Forget(const QString& linuxRoot) {
    const QString file = FileFor(linuxRoot);
    if (QFile::exists(file))
        QFile::remove(file);
}

} // namespace StagedSums

// The cache loads when Loaded is built, which Proven does only on its first call that gets past
// the cheap checks, so an update that never asks reads nothing.
struct StagedSumsReader::Loaded {
    explicit Loaded(const QString& root) : cache(root, StagedSums::FileFor(root)) { cache.Load(); }
    ChecksumCache cache;
};

StagedSumsReader::StagedSumsReader(QString linuxRoot) : root_(std::move(linuxRoot)) {}

StagedSumsReader::~StagedSumsReader() = default;

// A crc of 0 is never proven. A handle that is not a regular file, or has the wrong size, answers
// false without loading the records.
bool StagedSumsReader::Proven(const QString& relative, int fd, quint32 crc, qint64 size) {
    if (!ChecksumCacheEnabled() || crc == 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size >= 0 && st.st_size != size))
        return false;
    if (!loaded_)
        loaded_ = std::make_unique<Loaded>(root_);
    quint32 recorded = 0;
    // The lookup uses the open file's stamp now, so a copy changed since it was recorded does not
    // match.
    if (!loaded_->cache.Lookup(relative, FileStamp::of(st), recorded) || recorded != crc)
        return false;
    ++proven_;
    return true;
}

bool RemoveStagedCopy(const BeneathFolder& folder, const QString& relative, const QString& why) {
    const QString staged = relative + QStringLiteral(".~new");
    BeneathStat st;
    // A missing name or a folder answers false and logs nothing.
    if (!folder.stat(staged, st, false) || st.is_folder)
        return false;
    if (!folder.make_writable_and_unlink(staged))
        return false;
    WriteLog(QStringLiteral("Staged copy removed (%1): %2").arg(why, staged));
    return true;
}

} // namespace qub
