#include "updater/engine/ClientUpdateUtils.h"

#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/NXMLUtils.h"
#include "common/SysUtils.h"
#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "settings/Updater_Params.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/FileChecksum.h"
#include "updater/engine/StagedCopies.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qub {

bool ShowProgress = false;
std::unique_ptr<IProgressWindow> ProgressForm;

namespace {

const QChar kBackslash = QLatin1Char('\\');
int g_retry_delay = 500;

// Logs a message and raises it as the system's error with code -1.
[[noreturn]] void log_and_raise(const QString& message) {
    WriteLog(message);
    throw ENError(message, -1);
}

[[noreturn]] void refuse_name(const QString& name, const QString& folder) {
    log_and_raise(
        QStringLiteral("Недопустимое имя файла \"%1\": оно указывает за пределы папки %2").arg(name, folder));
}

// The hourglass for the life of the object, when there is a GUI at all.
class WaitCursor {
public:
    WaitCursor() : active_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (active_)
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~WaitCursor() {
        if (active_)
            QGuiApplication::restoreOverrideCursor();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    bool active_;
};

bool ends_with_journal_suffix(const QString& name) {
    return TUpdaterTransaction::IsJournalName(name);
}

// Drops the journal's own staged and set-aside files from an inventory: they
// are never part of the reference copy nor client files to delete. The
// client names of the staged copies among them go to staged.
void drop_journal_files(TFilesList& list, QStringList* staged = nullptr) {
    for (int i = list.Count() - 1; i >= 0; --i) {
        if (!ends_with_journal_suffix(list[i]))
            continue;
        if (staged && list[i].endsWith(QStringLiteral(".~new"), Qt::CaseInsensitive))
            staged->append(list[i].chopped(5));
        list.Delete(i);
    }
}

} // namespace

// What the engine knows of one folder tree during a run: whether names stay
// inside it (the folder holding each name must resolve beneath the folder's
// handle, and an entry of that name that is a link must lead beneath it),
// and which names exist. Each sub-folder is listed once; names the run
// creates are noted, so a name unknown to the index certainly does not exist
// (unless something outside the run creates it meanwhile). This is the early
// refusal that keeps a bad name from changing anything; every operation is
// still resolved beneath the folder on its own when it runs.
class FolderIndex {
public:
    explicit FolderIndex(const QString& folder) : folder_(AddTrailingBackslash(folder)), handle_(folder) {}

    // Takes the names of folders the inventory listed (by path relative to
    // the folder, as listed), so that those are not listed again.
    void adopt(QHash<QString, FolderNames>&& listed) {
        for (auto it = listed.begin(); it != listed.end(); ++it)
            listed_.insert(folder_key(it.key()), std::move(it.value()));
    }

    // relative has passed CheckRelativeName; each suffix names a sibling to check as well.
    void check(const QString& relative, std::initializer_list<const char*> suffixes) {
        if (!handle_.valid())
            return; // a missing folder holds nothing to escape through
        const qsizetype cut = name_start(relative);
        const Folder& folder = lookup(relative.left(cut));
        if (folder.outside)
            refuse_name(relative, folder_);
        const QString name = relative.mid(cut);
        for (const char* suffix : suffixes) {
            if (!folder.names.isLink((name + QLatin1String(suffix)).toCaseFolded()))
                continue;
            BeneathStat st;
            if (!handle_.stat(relative + QLatin1String(suffix), st, true) &&
                is_outside_folder_error(last_os_error_code()))
                refuse_name(relative + QLatin1String(suffix), folder_);
        }
    }

    // False only when no entry of this name (in any letter case) exists.
    bool may_exist(const QString& relative) {
        if (!handle_.valid())
            return true;
        const qsizetype cut = name_start(relative);
        const Folder& folder = lookup(relative.left(cut));
        return !folder.known || folder.names.mayContain(relative.mid(cut).toCaseFolded());
    }

    // Records an entry the run has created.
    void note_created(const QString& relative) {
        if (!handle_.valid())
            return;
        const qsizetype cut = name_start(relative);
        lookup(relative.left(cut)).names.add(relative.mid(cut).toCaseFolded());
    }

private:
    struct Folder {
        // The folder leads out (through a link on the way).
        bool outside = false;
        // Its names are known: it was listed, or it does not exist yet.
        bool known = false;
        FolderNames names;
    };

    static qsizetype name_start(const QString& relative) {
        qsizetype cut = relative.size();
        while (cut > 0 && relative[cut - 1] != kBackslash && relative[cut - 1] != QLatin1Char('/'))
            --cut;
        return cut;
    }

    // One key per spelling of a folder's path, separators aside ("a/b/" is
    // "a\b"). Spellings that differ in letter case are looked up apart: one
    // of them may be a link planted beside the real folder.
    static QString folder_key(const QString& parent) {
        QString key = parent;
        key.replace(QLatin1Char('/'), kBackslash);
        while (key.endsWith(kBackslash))
            key.chop(1);
        return key;
    }

    Folder& lookup(const QString& parent) {
        const QString key = folder_key(parent);
        auto it = cache_.find(key);
        if (it != cache_.end())
            return *it;
        Folder folder;
        if (auto listed = listed_.find(key); listed != listed_.end()) {
            folder.known = true;
            folder.names = std::move(*listed);
            listed_.erase(listed);
            return *cache_.insert(key, std::move(folder));
        }
        QList<BeneathEntry> entries;
        if (handle_.list(parent, entries)) {
            folder.known = true;
            folder.names = FolderNames(entries);
        } else {
            const int code = last_os_error_code();
            folder.outside = is_outside_folder_error(code);
            folder.known = code == ENOENT;
        }
        return *cache_.insert(key, std::move(folder));
    }

    QString folder_;
    BeneathFolder handle_;
    QHash<QString, Folder> cache_;
    // Names the inventory listed, by folder key (its spelling as listed), until a lookup takes them.
    QHash<QString, FolderNames> listed_;
};

namespace {

// Checksums the entries of both lists whose names match and whose sizes and
// times are equal: the only ones whose comparison reads checksums.
void checksum_undecided_pairs(TFilesList& source, TFilesList& local) {
    std::vector<bool> wanted_source(size_t(source.Count()), false);
    std::vector<bool> wanted_local(size_t(local.Count()), false);
    for (int i = 0; i < source.Count(); ++i) {
        const TFileInfo* a = source.GetData(i);
        int index = -1;
        if (!a || !local.Find(source[i], index))
            continue;
        for (; index < local.Count() && local.Compare(local[index], source[i]) == 0; ++index) {
            const TFileInfo* b = local.GetData(index);
            if (b && a->Size() == b->Size() && a->FileTime() == b->FileTime()) {
                wanted_source[size_t(i)] = true;
                wanted_local[size_t(index)] = true;
            }
        }
    }
    source.ComputeCRC32(&wanted_source);
    local.ComputeCRC32(&wanted_local);
}

// The CRC-32 and length of the rest of an open file from its current offset;
// false when reading fails.
bool checksum_of(int fd, quint32& crc, qint64& size) {
    return Crc32OfDescriptor(fd, crc, &size);
}

// True when a staged copy left by an earlier run has the source's size, time
// and content, so that it may stand for a fresh copy; crc then holds the
// content's CRC-32. The copy is not read again when sums prove it.
bool staged_copy_matches(const BeneathFolder& share, const QString& source, const BeneathFolder& client,
                         const QString& staged, StagedSumsReader& sums, quint32& crc) {
    BeneathStat a, b;
    if (!share.stat(source, a) || !client.stat(staged, b, false) || !a.is_file || !b.is_file || b.is_link)
        return false;
    // An empty staged file always "equals" an empty source, whatever its time,
    // so only a staged copy with content is taken as the source's.
    if (a.size == 0 || a.size != b.size || a.mtime_ms != b.mtime_ms)
        return false;
    const UniqueFd in = share.open(source, O_RDONLY);
    const UniqueFd copy = client.open(staged, O_RDONLY | O_NOFOLLOW);
    quint32 crc_in = 0, crc_copy = 0;
    qint64 size_in = 0, size_copy = 0;
    if (!in.valid() || !copy.valid() || !checksum_of(in.get(), crc_in, size_in) || size_in != a.size)
        return false;
    crc = crc_in;
    return sums.Proven(staged, copy.get(), crc_in, size_in) ||
           (checksum_of(copy.get(), crc_copy, size_copy) && size_copy == size_in && crc_copy == crc_in);
}

// Copies a share file to its staged name beneath the client folder: any file
// of that name is replaced (never written through), permissions and the
// last-write time (to the millisecond) are kept, and the copy is read back
// and compared with what was read from the source before it counts. The data
// is made durable once for the whole journal at commit.
quint32 copy_to_staged(const BeneathFolder& share, const QString& source, const BeneathFolder& client,
                       const QString& staged, bool staged_may_exist, const QString& name,
                       TransferMeter* meter = nullptr) {
    const UniqueFd in = share.open(source, O_RDONLY);
    struct stat st {};
    if (!in.valid())
        TUpdateEngine::RaiseFileError(share, source, last_os_error_code());
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        TUpdateEngine::RaiseFileError(share, source, S_ISREG(st.st_mode) ? errno : EINVAL);
    if (staged_may_exist && client.exists(staged) && !client.unlink(staged))
        TUpdateEngine::RaiseFileError(client, staged, last_os_error_code());
    UniqueFd out = client.create(staged, 0600);
    if (!out.valid())
        TUpdateEngine::RaiseFileError(client, staged, last_os_error_code(), st.st_size);
    DropStagedOnFailure drop{client, staged};
    // The thread's checksum buffer: the read-back below comes after the copy is done with it.
    char* const buffer = ChecksumBuffer();
    AdviseSequential(in.get(), st.st_size);
    quint32 read_crc = 0;
    qint64 copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, kChecksumBufferSize);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            TUpdateEngine::RaiseFileError(share, source, errno);
        }
        read_crc = Crc32Update(read_crc, buffer, size_t(n));
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                TUpdateEngine::RaiseFileError(client, staged, w < 0 ? errno : ENOSPC,
                                              qMax<qint64>(st.st_size - copied - done, 0));
            done += w;
        }
        copied += n;
        PaceStagedBytes(n);
        if (meter)
            meter->Moved(n);
    }
    // A large file starts going to the disk now, so the commit's flush has
    // little left to wait for; small ones are left to that one flush, which
    // writes them together instead of one disk request each.
    if (copied >= kEarlyWriteBackBytes)
        ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // The last-write time is kept to the millisecond, the last-access time is left as it is.
    const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (!set_fd_last_write_ms(out.get(), ms) || ::fchmod(out.get(), st.st_mode & 0777) != 0)
        TUpdateEngine::RaiseFileError(client, staged, errno);
    quint32 copy_crc = 0;
    qint64 copy_size = 0;
    if (::lseek(out.get(), 0, SEEK_SET) != 0 || !checksum_of(out.get(), copy_crc, copy_size))
        TUpdateEngine::RaiseFileError(client, staged, errno);
    if (copied != st.st_size || copy_size != copied || copy_crc != read_crc) {
        const QString message =
            QStringLiteral("Файл %1 скопирован с ошибкой: копия — размер %2 байт, контрольная сумма %3, "
                           "исходный файл — размер %4 байт, контрольная сумма %5. Изменения не применены.")
                .arg(name)
                .arg(copy_size)
                .arg(TUpdateEngine::CrcText(copy_crc))
                .arg(qint64(st.st_size))
                .arg(TUpdateEngine::CrcText(quint32(read_crc)));
        log_and_raise(message);
    }
    if (!out.close())
        TUpdateEngine::RaiseFileError(client, staged, errno, copied);
    drop.keep = true;
    return read_crc;
}

} // namespace

int MoveFileAsideRetryDelay() {
    return g_retry_delay;
}
void SetMoveFileAsideRetryDelay(int milliseconds) {
    g_retry_delay = qMax(0, milliseconds);
}

// ---------------------------------------------------------------- TUpdateEngine

TUpdateEngine::TUpdateEngine(const QString& AExePath)
    : FExePath(AExePath.isEmpty() ? GetExePath() : AddTrailingBackslash(AExePath)) {
    if (!GlobalUpdaterParams)
        throw Exception(QStringLiteral("The updater's parameters are not loaded"));
    FResData = GlobalUpdaterParams->GetResData();
    FResNames = TUpdaterParams::GetResNames(FResData, true);
}

TUpdateEngine::~TUpdateEngine() = default;

QStringList TUpdateEngine::GetNames() const {
    return FResNames;
}

QString TUpdateEngine::GetExePath() {
    return AddTrailingBackslash(to_native_separators(QCoreApplication::applicationDirPath()));
}

QString TUpdateEngine::LookupPath(const QString& Pathes, bool RaiseException) {
    const WaitCursor cursor;
    for (const QString& raw : split_delimited(Pathes)) {
        const QString item = Trim(raw);
        if (item.isEmpty())
            continue;
        if (directory_exists(NormalizePath(item)))
            return item;
    }
    const QString message =
        QStringLiteral("Ни один путь из списка ") + Pathes + QStringLiteral(" не доступен. ");
    WriteLog(message);
    if (RaiseException)
        throw ENError(message, -1);
    return QString();
}

QStringList TUpdateEngine::GetResPathes(const QStringList& Names) const {
    QStringList result;
    const XmlNode container = XMLPr::GetChildNode(FResData, QStringLiteral("RESOURCE"));
    for (const XmlNode& resource : XMLPr::ChildElements(container)) {
        if (resource.nodeName() != QLatin1String("RESOURCE"))
            continue;
        QString name;
        if (!XMLPr::FindAttrStr(resource, QStringLiteral("NAME"), name) ||
            !Names.contains(name, Qt::CaseInsensitive))
            continue;
        const XmlNode items = XMLPr::GetChildNode(resource, QStringLiteral("ITEM"));
        for (const XmlNode& item : XMLPr::ChildElements(items)) {
            QString path;
            XMLPr::FindAttrStr(item, QStringLiteral("PATH"), path);
            if (!path.isEmpty() && !result.contains(path, Qt::CaseInsensitive))
                result.append(path);
        }
    }
    return result;
}

void TUpdateEngine::RollbackAndRethrow() {
    TUpdaterTransaction::GlobalRollbackChanges();
    const TUpdaterTransaction* journal = TUpdaterTransaction::GlobalInstance();
    const QStringList lost = journal ? journal->RestoreFailures() : QStringList();
    if (lost.isEmpty())
        throw;
    const QString note = QStringLiteral("Не удалось восстановить файлы: ") + lost.join(QStringLiteral(", ")) +
                         QStringLiteral(". Восстановление будет повторено при следующем запуске.");
    WriteLog(note);
    try {
        throw;
    } catch (const EAbort&) {
        throw;
    } catch (const ENError& e) {
        throw ENError(e.Msg() + QStringLiteral("\r\r") + note, -1);
    } catch (const Exception& e) {
        throw ENError(e.Message() + QStringLiteral("\r\r") + note, -1);
    } catch (const std::exception& e) {
        throw ENError(QString::fromUtf8(e.what()) + QStringLiteral("\r\r") + note, -1);
    }
}

bool TUpdateEngine::MoveFileAside(const QString& AFileName) {
    if (!TUpdaterTransaction::GlobalFileExists(AFileName))
        return false;
    move_aside(AFileName, true);
    return true;
}

void TUpdateEngine::CheckAndKeepClientNames(const QStringList& relatives) {
    auto index = std::make_unique<FolderIndex>(FExePath);
    index->adopt(std::move(FInventoryNames));
    FInventoryNames.clear();
    for (const QString& relative : relatives)
        index->check(relative, {""});
    FKeptClientNames = std::move(index);
}

void TUpdateEngine::ForgetClientNames() {
    FKeptClientNames.reset();
}

bool TUpdateEngine::ClientNameMayExist(const QString& relative) {
    return !FKeptClientNames || FKeptClientNames->may_exist(relative);
}

bool TUpdateEngine::SetAsideClientFile(const QString& target, const QString& relative) {
    if (!FKeptClientNames)
        return MoveFileAside(target);
    // A name the listing did not show cannot exist unless this run made it,
    // and the run notes what it makes.
    const QString backup = relative + QStringLiteral(".~del");
    bool moved = false;
    if (FKeptClientNames->may_exist(relative) && TUpdaterTransaction::GlobalFileExists(target)) {
        move_aside(target, FKeptClientNames->may_exist(backup));
        moved = true;
    }
    FKeptClientNames->note_created(backup);
    return moved;
}

void TUpdateEngine::StartMeter() {
    // Nobody sees the window without a display: the log tells how a long run goes.
    FSummary.clear();
    FMeter = std::make_unique<TransferMeter>(!GetUiHost().IsInteractive());
}

void TUpdateEngine::FinishMeter(bool committed) {
    if (!FMeter)
        return;
    const std::unique_ptr<TransferMeter> meter = std::move(FMeter);
    meter->Flush();
    if (!committed)
        return;
    FSummary = SummaryLine(meter->Summary());
    WriteLog(FSummary);
}

void TUpdateEngine::move_aside(const QString& AFileName, bool backup_may_exist) {
    const QString backup = AFileName + QStringLiteral(".~del");
    if (backup_may_exist && TUpdaterTransaction::GlobalFileExists(backup))
        TUpdaterTransaction::GlobalClearBackup(AFileName, backup);
    bool moved = false;
    for (int attempt = 1; attempt <= 3 && !moved; ++attempt) {
        CheckEndOfSession();
        moved = TUpdaterTransaction::GlobalSetAside(AFileName, backup);
        if (moved)
            break;
        QThread::msleep(ulong(attempt) * ulong(g_retry_delay));
        for (int pass = 0; pass < 101; ++pass)
            QCoreApplication::processEvents();
    }
    if (!moved) {
        QString shown = AFileName;
        shown.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        log_and_raise(QStringLiteral("Не удалось обновить файл: ") + shown);
    }
}

QString TUpdateEngine::CheckRelativeName(const QString& name, const QString& folder) {
    QString result = name;
    if (result.startsWith(kBackslash) &&
        !(result.size() > 1 && (result[1] == kBackslash || result[1] == QLatin1Char('/'))))
        result.remove(0, 1);
    // No control character: the client's platform allows none in a file name,
    // and a NUL would cut the name short at the file-system call.
    bool bad = result.startsWith(kBackslash) || result.startsWith(QLatin1Char('/')) ||
               result.contains(QLatin1Char(':')) ||
               std::any_of(result.cbegin(), result.cend(), [](QChar c) { return c.unicode() < 0x20; });
    if (!bad) {
        QString levels = result;
        levels.replace(QLatin1Char('/'), kBackslash);
        for (const QString& level : levels.split(kBackslash))
            bad = bad || level == QLatin1String("..");
    }
    if (bad)
        refuse_name(name, folder);
    return result;
}

void TUpdateEngine::CheckInsideFolder(const QString& folder, const QString& relative) {
    FolderIndex(folder).check(relative, {""});
}

void TUpdateEngine::CheckInsideFolder(const QString& folder, const QStringList& relatives) {
    FolderIndex index(folder);
    for (const QString& relative : relatives)
        index.check(relative, {""});
}

QString TUpdateEngine::ClientFileName(const QString& name) const {
    if (name.startsWith(kBackslash) && FExePath.endsWith(kBackslash))
        return FExePath + name.mid(1);
    return AddTrailingBackslash(FExePath) + name;
}

const BeneathFolder& TUpdateEngine::ClientFolder() {
    if (!FClientFolder.valid())
        FClientFolder = BeneathFolder(FExePath);
    return FClientFolder;
}

QString TUpdateEngine::CrcText(quint32 crc) {
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

void TUpdateEngine::RaiseFileError(const BeneathFolder& folder, const QString& relative, int code,
                                   qint64 needed) {
    if (is_outside_folder_error(code))
        refuse_name(relative, folder.path());
    QString shown = AddTrailingBackslash(folder.path()) + relative;
    if (is_disk_full_error(code)) {
        // The rollback then also removes what the run staged, so that the
        // space is there again for the next run.
        TUpdaterTransaction::GlobalNoteDiskFull(AddTrailingBackslash(folder.path()) + relative);
        const qint64 free = folder.free_space();
        QString message = QStringLiteral("Диск заполнен: не удалось записать файл ") + shown;
        if (needed >= 0)
            message +=
                QStringLiteral(" (нужно %1 байт, свободно %2 байт)").arg(needed).arg(qMax<qint64>(free, 0));
        else
            message += QStringLiteral(" (свободно %1 байт)").arg(qMax<qint64>(free, 0));
        log_and_raise(message);
    }
    shown.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    QString reason = last_os_error_code() == code ? last_os_error_text() : QString();
    if (reason.isEmpty())
        reason = QString::fromLocal8Bit(std::strerror(code));
    log_and_raise(QStringLiteral("Не удалось обновить файл: ") + shown + QStringLiteral(" (") + reason +
                  QStringLiteral(")"));
}

void TUpdateEngine::CheckFreeSpace(const BeneathFolder& folder, qint64 needed) {
    const qint64 free = folder.free_space();
    if (free < 0 || needed <= free)
        return;
    log_and_raise(
        QStringLiteral("Недостаточно места на диске для обновления: нужно %1 байт, свободно %2 байт "
                       "(папка %3). Файлы не изменены.")
            .arg(needed)
            .arg(free)
            .arg(folder.path()));
}

QStringList TUpdateEngine::CheckMasks(const QStringList& masks) const {
    QStringList result;
    for (const QString& mask : masks)
        result.append(mask.isEmpty() ? mask : CheckRelativeName(mask, FExePath));
    return result;
}

void TUpdateEngine::RemoveUnwantedStaged(const QHash<QString, qint64>& wanted) {
    const BeneathFolder& folder = ClientFolder();
    if (!folder.valid())
        return;
    QStringList candidates;
    QSet<QString> seen;
    for (const QStringList& names : {FStagedFound, StagedList::Read(folder)})
        for (const QString& name : names) {
            const QString key = name.toCaseFolded();
            if (seen.contains(key))
                continue;
            seen.insert(key);
            // Put in place by the commit: no copy is left under that name.
            if (FTakenStaged.contains(key + QStringLiteral(".~new")))
                continue;
            candidates.append(name);
        }
    QStringList kept;
    for (const QString& name : candidates) {
        const auto it = wanted.constFind(name.toCaseFolded());
        if (it == wanted.constEnd()) {
            RemoveStagedCopy(folder, name, QStringLiteral("no longer wanted"));
            continue;
        }
        BeneathStat st;
        if (!folder.stat(name + QStringLiteral(".~new"), st, false))
            continue;
        if (*it >= 0 && st.is_file && st.size != *it) {
            RemoveStagedCopy(folder, name, QStringLiteral("the file changed again"));
            continue;
        }
        kept.append(name);
    }
    StagedList::Write(folder, kept);
}

void TUpdateEngine::RemoveStagedLeftovers() {
    try {
        RemoveUnwantedStaged({});
        qub::StagedSums::Forget(resolve_path(FExePath));
    } catch (const std::exception& e) {
        LogException(e);
    }
    FTakenStaged.clear();
    FStagedReused = 0;
}

StagedSumsReader& TUpdateEngine::StagedSumsOfFolder() {
    if (!FStagedSums)
        FStagedSums = std::make_unique<StagedSumsReader>(resolve_path(FExePath));
    return *FStagedSums;
}

void TUpdateEngine::LogStagedTaken() const {
    if (FStagedReused > 0)
        WriteLog(QStringLiteral("Staged copies taken: %1 (not read again: %2)")
                     .arg(FStagedReused)
                     .arg(FStagedSums ? FStagedSums->ProvenCount() : 0));
}

bool TUpdateEngine::StageRoomFor(const QString& name, qint64 size) {
    const qint64 free = ClientFolder().free_space();
    const qint64 floor = CurrentStageSettings().minFreeBytes;
    if (free < 0 || free - qMax<qint64>(size, 0) >= floor)
        return true;
    WriteLog(QStringLiteral("Staging stops before %1: %2 bytes would leave less than %3 bytes free "
                            "(%4 bytes free)")
                 .arg(name)
                 .arg(size)
                 .arg(floor)
                 .arg(free));
    FStageFloorReached = true;
    return false;
}

// ---------------------------------------------------------------- TUpdateFromShare

TUpdateFromShare::TUpdateFromShare(const QString& AUpdatePath, bool AExShare, const QString& AExePath)
    : TUpdateEngine(AExePath), FUpdatePath(NormalizePath(AUpdatePath)), FExShare(AExShare) {}

TUpdateFromShare::~TUpdateFromShare() = default;

bool TUpdateFromShare::IsUpdateNeeded() {
    const QStringList masks = GetResPathes(FResNames);
    CompareFolders(masks, [this](const QString& name, int kind) { SetUpdateFlag(name, kind); });
    ForgetClientNames(); // only an Update keeps them, for its own steps
    return FIsUpdate;
}

void TUpdateFromShare::Update(const QStringList& Names) {
    ProgressForm.reset();
    struct Cleanup {
        TUpdateFromShare* engine;
        std::unique_ptr<FolderIndex>& index;
        bool& updating;
        ~Cleanup() {
            engine->FinishMeter(false);
            index.reset();
            updating = false;
            TUpdaterTransaction::GlobalFreeInstance();
            if (ProgressForm)
                ProgressForm->Hide();
            ProgressForm.reset();
        }
    };
    const QStringList masks = GetResPathes(Names);
    if (ShowProgress) {
        ProgressForm = GetUiHost().CreateProgressWindow();
        ProgressForm->SetCaption(QStringLiteral("Обновление файлов программы"));
        ProgressForm->SetStatusText(QStringLiteral("Процесс обновления.."));
        ProgressForm->Show();
        QCoreApplication::processEvents();
    }
    TUpdaterTransaction::GlobalInitInstance(FExePath);
    const Cleanup cleanup{this, FKeptClientNames, FUpdating};
    StartMeter();
    FUpdating = true;
    try {
        CompareFolders(masks, [this](const QString& name, int kind) { ProcessFile(name, kind); });
        LogStagedTaken();
        if (FMeter)
            FMeter->Flush();
        CheckEndOfSession();
        if (ProgressForm)
            ProgressForm->CommitBegins();
        TUpdaterTransaction::GlobalCommitChanges();
    } catch (...) {
        FTakenStaged.clear();
        FStagedReused = 0;
        RollbackAndRethrow();
    }
    // Committed: a folder that does not show the run done fails it, without undoing it.
    TUpdaterTransaction::GlobalCheckEndState();
    RemoveStagedLeftovers();
    FinishMeter(true);
}

void TUpdateFromShare::Stage(const QStringList& Names) {
    WriteLog(QStringLiteral("Staging the next update from ") + FUpdatePath);
    FStageFloorReached = false;
    struct Cleanup {
        std::unique_ptr<FolderIndex>& index;
        ~Cleanup() { index.reset(); }
    } cleanup{FKeptClientNames};
    QStringList changed;
    CompareFolders(GetResPathes(Names), [&changed](const QString& name, int kind) {
        if (kind == 0)
            changed.append(name);
    });
    WriteLog(QStringLiteral("Files to stage: ") + QString::number(changed.size()));
    const BeneathFolder& client = ClientFolder();
    if (!client.valid())
        RaiseFileError(client, QString(), last_os_error_code());
    if (!FShareFolder.valid())
        FShareFolder = BeneathFolder(FUpdatePath);
    QHash<QString, qint64> wanted;
    for (const QString& name : changed)
        wanted.insert(CheckRelativeName(name, FExePath).toCaseFolded(), -1);
    RemoveUnwantedStaged(wanted);

    int staged = 0;
    qint64 bytes = 0;
    QList<qub::StagedSums::Copy> copies;
    for (const QString& name : changed) {
        CheckEndOfSession();
        const QString relative = CheckRelativeName(name, FExePath);
        const QString source = CheckRelativeName(name, FUpdatePath);
        const QString staged_relative = relative + QStringLiteral(".~new");
        quint32 crc = 0;
        if (ClientNameMayExist(staged_relative) &&
            staged_copy_matches(FShareFolder, source, client, staged_relative, StagedSumsOfFolder(), crc)) {
            WriteLog(QStringLiteral("Already staged: ") + name);
            copies.append({staged_relative, crc, -1});
            continue;
        }
        BeneathStat st;
        if (!FShareFolder.stat(source, st) || !st.is_file)
            RaiseFileError(FShareFolder, source, last_os_error_code());
        if (!StageRoomFor(name, st.size))
            break;
        const qsizetype cut = qMax(relative.lastIndexOf(kBackslash), relative.lastIndexOf(QLatin1Char('/')));
        if (cut > 0 && !client.make_folders(relative.left(cut)))
            RaiseFileError(client, relative.left(cut), last_os_error_code());
        WriteLog(QStringLiteral("Staging file: ") + name);
        StagedList::Add(client, relative);
        crc = copy_to_staged(FShareFolder, source, client, staged_relative, ClientNameMayExist(staged_relative),
                             name);
        copies.append({staged_relative, crc, -1});
        if (FKeptClientNames)
            FKeptClientNames->note_created(staged_relative);
        ++staged;
        bytes += st.size;
    }
    WriteLog(QStringLiteral("Staged files: %1 (%2 bytes)").arg(staged).arg(bytes));
    qub::StagedSums::Record(client, resolve_path(FExePath), copies);
}

QString TUpdateFromShare::GetEngineParams() {
    return QStringLiteral("/UPDATESHAREPATH:") + FUpdatePath;
}

void TUpdateFromShare::CompareFolders(const QStringList& masks, const TCompareStep& step) {
    if (FUpdatePath.isEmpty())
        return;
    FIsUpdate = false;
    if (!directory_exists(FUpdatePath))
        log_and_raise(QStringLiteral("Указанный путь: ") + FUpdatePath + QStringLiteral(" не доступен. "));
    const QString not_update_folder =
        QStringLiteral("Папка: ") + FUpdatePath + QStringLiteral(" не содержит необходимых файлов.");
    if (!file_exists(FUpdatePath + QStringLiteral("\\korvel.dll")))
        log_and_raise(not_update_folder);

    const QStringList checked = CheckMasks(masks);
    std::unique_ptr<TFilesList> source;
    const bool found = TFilesList::BuildFileList(checked, FUpdatePath, source);
    // A share file that leads out of the share is never read: the run is refused.
    if (source && !source->Outside().isEmpty())
        refuse_name(source->Outside().first(), AddTrailingBackslash(FUpdatePath));
    if (!found)
        log_and_raise(not_update_folder);
    // The journal's own names in the share would be taken for the journal's
    // files in the client folder: refused before anything changes.
    for (int i = 0; i < source->Count(); ++i)
        if (TUpdaterTransaction::IsJournalName((*source)[i]))
            log_and_raise(QStringLiteral("Недопустимое имя файла в папке обновления: ") + (*source)[i]);
    std::unique_ptr<TFilesList> local;
    if (!TFilesList::BuildFileList(checked, FExePath, local))
        local = std::make_unique<TFilesList>();
    FStagedFound.clear();
    drop_journal_files(*local, &FStagedFound);

    // Where checksums count, the pairs that size and time cannot tell apart are
    // checksummed up front, beneath both folders and several files at a time.
    if (UseCRC)
        checksum_undecided_pairs(*source, *local);

    // Local entries found in the share are marked rather than removed one by one.
    std::vector<bool> matched(size_t(local->Count()), false);
    QStringList changed;
    for (int i = 0; i < source->Count(); ++i) {
        const QString& name = (*source)[i];
        int index = -1;
        if (local->Find(name, index)) {
            while (index < local->Count() && matched[size_t(index)] &&
                   local->Compare((*local)[index], name) == 0)
                ++index;
            if (index < local->Count() && local->Compare((*local)[index], name) == 0) {
                if (!source->GetData(i)->Equals(local->GetData(index)))
                    changed.append(name);
                matched[size_t(index)] = true;
                continue;
            }
        }
        changed.append(name);
    }
    QStringList removed;
    for (int i = 0; i < local->Count(); ++i)
        if (!matched[size_t(i)])
            removed.append((*local)[i]);

    // Every name is checked before the first step, so a refused one changes nothing.
    const QString share_folder = AddTrailingBackslash(FUpdatePath);
    FolderIndex share_index(share_folder);
    auto client_index = std::make_unique<FolderIndex>(FExePath);
    for (const QString& name : changed) {
        share_index.check(CheckRelativeName(name, share_folder), {""});
        client_index->check(CheckRelativeName(name, FExePath), {"", ".~new", ".~del"});
    }
    for (const QString& name : removed)
        client_index->check(CheckRelativeName(name, FExePath), {"", ".~del"});
    FKeptClientNames = std::move(client_index);

    if (FUpdating) {
        // The copies must fit beside the files they replace until the commit.
        qint64 needed = 0;
        for (const QString& name : changed) {
            int index = -1;
            if (source->Find(name, index))
                needed += source->GetData(index)->Size();
        }
        if (needed > 0 && ClientFolder().valid())
            CheckFreeSpace(ClientFolder(), needed);
        if (FMeter)
            FMeter->SetTotal(needed);
    }

    if (ProgressForm)
        ProgressForm->SetMax(int(changed.size() + removed.size()));
    for (const QString& name : changed)
        step(name, 0);
    for (const QString& name : removed)
        step(name, 1);
}

void TUpdateFromShare::SetUpdateFlag(const QString&, int) {
    FIsUpdate = true;
}

void TUpdateFromShare::ProcessFile(const QString& name, int kind) {
    const QString status =
        (kind == 0 ? QStringLiteral("Копируется файл: ") : QStringLiteral("Удаляется файл: ")) + name;
    if (ProgressForm)
        ProgressForm->SetStatus(status);
    WriteLog(status);
    CheckEndOfSession();
    if (kind == 0) {
        CopyUpdateFile(name);
    } else if (kind == 1) {
        // The file was listed a moment ago; whether an older set-aside copy exists is known too.
        if (SetAsideClientFile(ClientFileName(name), CheckRelativeName(name, FExePath)) && FMeter)
            FMeter->CountDelete();
    }
}

void TUpdateFromShare::CopyUpdateFile(const QString& name) {
    const QString target = ClientFileName(name);
    const QString staged = target + QStringLiteral(".~new");
    const QString relative = CheckRelativeName(name, FExePath);
    const QString source = CheckRelativeName(name, FUpdatePath);
    const BeneathFolder& client = ClientFolder();
    if (!client.valid())
        RaiseFileError(client, relative, last_os_error_code());
    if (!FShareFolder.valid())
        FShareFolder = BeneathFolder(FUpdatePath);
    const qsizetype cut = qMax(relative.lastIndexOf(kBackslash), relative.lastIndexOf(QLatin1Char('/')));
    if (cut > 0 && !client.make_folders(relative.left(cut)))
        RaiseFileError(client, relative.left(cut), last_os_error_code());
    // What the comparison learnt of the client folder spares looking up names
    // that cannot exist; without it every name is looked up.
    const QString staged_relative = relative + QStringLiteral(".~new");
    const bool staged_may_exist = ClientNameMayExist(staged_relative);
    quint32 crc = 0;
    const bool reuse = staged_may_exist && staged_copy_matches(FShareFolder, source, client, staged_relative,
                                                               StagedSumsOfFolder(), crc);
    // The comparison of a staged copy with its source leaves checksums out of later comparisons.
    UseCRC = false;
    const bool replaced = SetAsideClientFile(target, relative);
    if (FMeter)
        FMeter->CountCopy(replaced);
    if (!reuse) {
        copy_to_staged(FShareFolder, source, client, staged_relative, staged_may_exist, name, FMeter.get());
    } else if (FMeter) {
        BeneathStat st;
        if (FShareFolder.stat(source, st))
            FMeter->Skipped(st.size);
    }
    if (FKeptClientNames)
        FKeptClientNames->note_created(staged_relative);
    FTakenStaged.insert(staged_relative.toCaseFolded());
    FStagedReused += reuse ? 1 : 0;
    TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

void RunEngine(IUpdateEngine& engine, const std::function<void(const QStringList&)>& work) {
    engine.Prepare();
    try {
        QStringList names = engine.GetNames();
        const qsizetype own = names.indexOf(QStringLiteral("UPDATER"));
        if (own >= 0)
            names.removeAt(own);
        work(names);
    } catch (...) {
        try {
            engine.Finish();
        } catch (const std::exception& e) {
            LogException(e);
        }
        throw;
    }
    engine.Finish();
}

} // namespace qub
