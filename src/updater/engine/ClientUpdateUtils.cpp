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

// Splits a list as the platform's delimited-text reader does in non-strict
// mode with ";" as delimiter: items also end at blanks and control
// characters, and an item in double quotes may hold both ("" is one quote).
QStringList split_delimited(const QString& text) {
    QStringList items;
    const qsizetype n = text.size();
    auto is_blank = [&](qsizetype i) { return i < n && text[i].unicode() >= 1 && text[i].unicode() <= 32; };
    qsizetype p = 0;
    while (is_blank(p))
        ++p;
    while (p < n) {
        QString item;
        if (text[p] == QLatin1Char('"')) {
            ++p;
            while (p < n) {
                if (text[p] == QLatin1Char('"')) {
                    if (p + 1 < n && text[p + 1] == QLatin1Char('"')) {
                        item.append(QLatin1Char('"'));
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item.append(text[p++]);
            }
        } else {
            const qsizetype start = p;
            while (p < n && text[p].unicode() > 32 && text[p] != QLatin1Char(';'))
                ++p;
            item = text.mid(start, p - start);
        }
        items.append(item);
        while (is_blank(p))
            ++p;
        if (p < n && text[p] == QLatin1Char(';')) {
            if (p + 1 == n)
                items.append(QString());
            do
                ++p;
            while (is_blank(p));
        }
    }
    return items;
}

// A path inside or equal to a folder (both canonical Linux paths).
bool is_within(const QString& path, const QString& folder) {
    if (path == folder)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

bool lexists(const QString& linux_path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(linux_path).constData(), &st) == 0;
}

bool ends_with_journal_suffix(const QString& name) {
    return TUpdaterTransaction::IsJournalName(name);
}

// Drops the journal's own staged and set-aside files from an inventory: they
// are never part of the reference copy nor client files to delete.
void drop_journal_files(TFilesList& list) {
    for (int i = list.Count() - 1; i >= 0; --i)
        if (ends_with_journal_suffix(list[i]))
            list.Delete(i);
}

} // namespace

// What the engine knows of one folder tree during a run: whether names stay
// inside it (the folder holding each name must resolve inside, and an entry
// of that name that is a link must point inside), and which names exist.
// Each sub-folder is resolved and listed once; names the run creates are
// noted, so a name unknown to the index certainly does not exist (unless
// something outside the run creates it meanwhile).
class FolderIndex {
public:
    explicit FolderIndex(const QString& folder)
        : folder_(AddTrailingBackslash(folder)), root_(QFileInfo(resolve_path(folder)).canonicalFilePath()) {}

    // relative has passed CheckRelativeName; each suffix names a sibling to check as well.
    void check(const QString& relative, std::initializer_list<const char*> suffixes) {
        if (root_.isEmpty())
            return; // a missing folder holds nothing to escape through
        const qsizetype cut = name_start(relative);
        const Folder& folder = lookup(relative.left(cut));
        if (!folder.inside)
            refuse_name(relative, folder_);
        const QString name = relative.mid(cut).toCaseFolded();
        for (const char* suffix : suffixes) {
            const auto link = folder.links.constFind(name + QString::fromLatin1(suffix).toCaseFolded());
            if (link != folder.links.constEnd() && (link->isEmpty() || !is_within(*link, root_)))
                refuse_name(relative + QLatin1String(suffix), folder_);
        }
    }

    // False only when no entry of this name (in any letter case) exists.
    bool may_exist(const QString& relative) {
        if (root_.isEmpty())
            return true;
        const qsizetype cut = name_start(relative);
        return lookup(relative.left(cut)).names.contains(relative.mid(cut).toCaseFolded());
    }

    // Records an entry the run has created.
    void note_created(const QString& relative) {
        if (root_.isEmpty())
            return;
        const qsizetype cut = name_start(relative);
        lookup(relative.left(cut)).names.insert(relative.mid(cut).toCaseFolded());
    }

    // The Linux path of a name that does not exist yet, once its folder
    // exists: the folder as resolved, the name as written.
    QString new_entry_path(const QString& relative) {
        const qsizetype cut = name_start(relative);
        Folder& folder = lookup(relative.left(cut));
        if (!folder.exists) {
            folder.linux_path = resolve_path(folder_ + relative.left(cut));
            folder.exists = lexists(folder.linux_path);
        }
        return folder.linux_path + QLatin1Char('/') + relative.mid(cut);
    }

private:
    struct Folder {
        bool inside = false;
        bool exists = false;
        QString linux_path;
        // Case-folded names of the entries.
        QSet<QString> names;
        // Links among the entries: case-folded name -> canonical target ("" when dangling).
        QHash<QString, QString> links;
    };

    static qsizetype name_start(const QString& relative) {
        qsizetype cut = relative.size();
        while (cut > 0 && relative[cut - 1] != kBackslash && relative[cut - 1] != QLatin1Char('/'))
            --cut;
        return cut;
    }

    Folder& lookup(const QString& parent) {
        const QString key = parent.toCaseFolded();
        auto it = cache_.find(key);
        if (it != cache_.end())
            return *it;
        Folder folder;
        folder.linux_path = resolve_path(folder_ + parent);
        if (folder.linux_path.size() > 1 && folder.linux_path.endsWith(QLatin1Char('/')))
            folder.linux_path.chop(1);
        QString existing = folder.linux_path;
        while (!existing.isEmpty() && existing != QLatin1String("/") && !lexists(existing))
            existing = QFileInfo(existing).path();
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        folder.inside = !canonical.isEmpty() && is_within(canonical, root_);
        folder.exists = existing == folder.linux_path;
        if (folder.inside && folder.exists) {
            // The entry types come with the listing; only links are looked at further.
            if (DIR* d = ::opendir(QFile::encodeName(folder.linux_path).constData())) {
                const int fd = ::dirfd(d);
                while (const struct dirent* entry = ::readdir(d)) {
                    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                        continue;
                    const QString name = QFile::decodeName(entry->d_name).toCaseFolded();
                    folder.names.insert(name);
                    bool link = entry->d_type == DT_LNK;
                    if (entry->d_type == DT_UNKNOWN) {
                        struct stat st {};
                        link = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(st.st_mode);
                    }
                    if (link)
                        folder.links.insert(name, QFileInfo(folder.linux_path + QLatin1Char('/') +
                                                            QFile::decodeName(entry->d_name))
                                                      .canonicalFilePath());
                }
                ::closedir(d);
            }
        }
        return *cache_.insert(key, folder);
    }

    QString folder_;
    QString root_;
    QHash<QString, Folder> cache_;
};

namespace {

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies the whole of in to out at their current offsets: in the kernel where
// the file systems allow it, else through a buffer.
bool copy_contents(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// Copies a file to a staged name: any file of that name is replaced (never
// written through), permissions and the last-write time (to the millisecond)
// are kept. The data is made durable once for the whole journal at commit.
bool copy_to_staged(const QString& source, const QString& staged, const QString& new_path) {
    const FdCloser in{::open(QFile::encodeName(resolve_path(source)).constData(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const QString target = new_path.isEmpty() ? resolve_path(staged) : new_path;
    const QByteArray target_name = QFile::encodeName(target);
    // A name the caller knows to be free is created at once; otherwise any leftover goes first.
    FdCloser out{new_path.isEmpty()
                     ? -1
                     : ::open(target_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) {
        if (lexists(target) && !QFile::remove(target)) {
            // A read-only leftover: clear the attribute and try again.
            set_file_attributes(staged, FILE_ATTRIBUTE_ARCHIVE);
            if (!QFile::remove(target))
                return false;
        }
        out.fd = ::open(target_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (out.fd < 0)
        return false;
    bool ok = copy_contents(in.fd, out.fd);
    // Start writing the data out now; the commit waits for it once for all files.
    if (ok)
        ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // The last-write time is kept to the millisecond, the last-access time is left as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {st.st_mtim.tv_sec, st.st_mtim.tv_nsec - st.st_mtim.tv_nsec % 1000000}};
    ok = ok && ::futimens(out.fd, times) == 0;
    ok = ok && ::fchmod(out.fd, st.st_mode & 0777) == 0;
    ok = ::close(out.fd) == 0 && ok;
    out.fd = -1;
    if (!ok)
        ::unlink(target_name.constData());
    return ok;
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

void TUpdateEngine::MoveFileAside(const QString& AFileName) {
    if (!file_exists(AFileName))
        return;
    move_aside(AFileName, true);
}

void TUpdateEngine::move_aside(const QString& AFileName, bool backup_may_exist) {
    const QString backup = AFileName + QStringLiteral(".~del");
    if (backup_may_exist && file_exists(backup)) {
        // A second name of the file itself (left by an interrupted run) goes
        // without touching the attributes the two names share.
        if (!is_same_file(AFileName, backup) || !delete_file(backup))
            ForceDeleteFile(backup);
    }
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

QStringList TUpdateEngine::CheckMasks(const QStringList& masks) const {
    QStringList result;
    for (const QString& mask : masks)
        result.append(mask.isEmpty() ? mask : CheckRelativeName(mask, FExePath));
    return result;
}

// ---------------------------------------------------------------- TUpdateFromShare

TUpdateFromShare::TUpdateFromShare(const QString& AUpdatePath, bool AExShare, const QString& AExePath)
    : TUpdateEngine(AExePath), FUpdatePath(NormalizePath(AUpdatePath)), FExShare(AExShare) {}

TUpdateFromShare::~TUpdateFromShare() = default;

bool TUpdateFromShare::IsUpdateNeeded() {
    const QStringList masks = GetResPathes(FResNames);
    CompareFolders(masks, [this](const QString& name, int kind) { SetUpdateFlag(name, kind); });
    FClientIndex.reset(); // only an Update keeps it, for its own steps
    return FIsUpdate;
}

void TUpdateFromShare::Update(const QStringList& Names) {
    ProgressForm.reset();
    struct Cleanup {
        std::unique_ptr<FolderIndex>& index;
        ~Cleanup() {
            index.reset();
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
    const Cleanup cleanup{FClientIndex};
    try {
        CompareFolders(masks, [this](const QString& name, int kind) { ProcessFile(name, kind); });
        CheckEndOfSession();
        TUpdaterTransaction::GlobalCommitChanges();
    } catch (...) {
        RollbackAndRethrow();
    }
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
    if (!TFilesList::BuildFileList(checked, FUpdatePath, source))
        log_and_raise(not_update_folder);
    // The journal's own names in the share would be taken for the journal's
    // files in the client folder: refused before anything changes.
    for (int i = 0; i < source->Count(); ++i)
        if (TUpdaterTransaction::IsJournalName((*source)[i]))
            log_and_raise(QStringLiteral("Недопустимое имя файла в папке обновления: ") + (*source)[i]);
    std::unique_ptr<TFilesList> local;
    if (!TFilesList::BuildFileList(checked, FExePath, local))
        local = std::make_unique<TFilesList>();
    drop_journal_files(*local);
    // When checksums take part in the comparison, both sides are checksummed
    // up front, several files at a time, the client's from its checksum cache.
    if (UseCRC) {
        source->ComputeCRC32();
        local->ComputeCRC32();
    }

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
    FClientIndex = std::move(client_index);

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
        if (FClientIndex) {
            // The file was listed a moment ago; whether an older set-aside copy exists is known too.
            const QString relative = CheckRelativeName(name, FExePath);
            if (FClientIndex->may_exist(relative) && file_exists(ClientFileName(name)))
                move_aside(ClientFileName(name), FClientIndex->may_exist(relative + QStringLiteral(".~del")));
            FClientIndex->note_created(relative + QStringLiteral(".~del"));
        } else {
            MoveFileAside(ClientFileName(name));
        }
    }
}

void TUpdateFromShare::CopyUpdateFile(const QString& name) {
    const QString source = FUpdatePath + kBackslash + name;
    const QString target = ClientFileName(name);
    const QString staged = target + QStringLiteral(".~new");
    const QString folder =
        target.left(qMax(target.lastIndexOf(kBackslash), target.lastIndexOf(QLatin1Char('/'))));
    if (!folder.isEmpty())
        force_directories(folder);
    // What the comparison learnt of the client folder spares looking up names
    // that cannot exist; without it every name is looked up.
    const QString relative = FClientIndex ? CheckRelativeName(name, FExePath) : QString();
    const bool staged_may_exist =
        !FClientIndex || FClientIndex->may_exist(relative + QStringLiteral(".~new"));
    // An empty staged file always "equals" an empty source, whatever its time,
    // so only a staged copy with content is taken as the source's.
    const bool reuse = staged_may_exist && TFileInfo::CompareFilesEquals(source, staged, false) &&
                       TFileInfo(source).Size() > 0;
    if (!FClientIndex) {
        MoveFileAside(target);
    } else if (FClientIndex->may_exist(relative) && file_exists(target)) {
        move_aside(target, FClientIndex->may_exist(relative + QStringLiteral(".~del")));
        FClientIndex->note_created(relative + QStringLiteral(".~del"));
    }
    if (!reuse) {
        const QString new_path =
            staged_may_exist ? QString() : FClientIndex->new_entry_path(relative + QStringLiteral(".~new"));
        if (!copy_to_staged(source, staged, new_path))
            log_and_raise(QStringLiteral("Не удалось обновить файл: ") + name);
    }
    if (FClientIndex)
        FClientIndex->note_created(relative + QStringLiteral(".~new"));
    TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

} // namespace qub
