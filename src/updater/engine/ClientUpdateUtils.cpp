#include "updater/engine/ClientUpdateUtils.h"

#include "common/Exceptions.h"
#include "common/NXMLUtils.h"
#include "common/SysUtils.h"
#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/settings/Updater_Params.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QCursor>
#include <QGuiApplication>
#include <QThread>
#include <sys/stat.h>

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
    log_and_raise(QStringLiteral("Недопустимое имя файла \"%1\": оно указывает за пределы папки %2")
                      .arg(name, folder));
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
    return name.endsWith(QStringLiteral(".~new"), Qt::CaseInsensitive) ||
           name.endsWith(QStringLiteral(".~del"), Qt::CaseInsensitive);
}

// Drops the journal's own staged and set-aside files from an inventory: they
// are never part of the reference copy nor client files to delete.
void drop_journal_files(TFilesList& list) {
    for (int i = list.Count() - 1; i >= 0; --i)
        if (ends_with_journal_suffix(list[i]))
            list.Delete(i);
}

} // namespace

int MoveFileAsideRetryDelay() { return g_retry_delay; }
void SetMoveFileAsideRetryDelay(int milliseconds) { g_retry_delay = qMax(0, milliseconds); }

// ---------------------------------------------------------------- TUpdateEngine

TUpdateEngine::TUpdateEngine(const QString& AExePath)
    : FExePath(AExePath.isEmpty() ? GetExePath() : AddTrailingBackslash(AExePath)) {
    if (!GlobalUpdaterParams)
        throw Exception(QStringLiteral("The updater's parameters are not loaded"));
    FResData = GlobalUpdaterParams->GetResData();
    FResNames = TUpdaterParams::GetResNames(FResData, true);
}

TUpdateEngine::~TUpdateEngine() = default;

QStringList TUpdateEngine::GetNames() const { return FResNames; }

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
    const QString message = QStringLiteral("Ни один путь из списка ") + Pathes + QStringLiteral(" не доступен. ");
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

void TUpdateEngine::MoveFileAside(const QString& AFileName) {
    if (!file_exists(AFileName))
        return;
    const QString backup = AFileName + QStringLiteral(".~del");
    if (file_exists(backup))
        ForceDeleteFile(backup);
    bool moved = false;
    for (int attempt = 1; attempt <= 3 && !moved; ++attempt) {
        moved = move_file(AFileName, backup);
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
    TUpdaterTransaction::GlobalAddChange(backup, actDelete);
}

QString TUpdateEngine::CheckRelativeName(const QString& name, const QString& folder) {
    QString result = name;
    if (result.startsWith(kBackslash) && !(result.size() > 1 && (result[1] == kBackslash || result[1] == QLatin1Char('/'))))
        result.remove(0, 1);
    bool bad = result.startsWith(kBackslash) || result.startsWith(QLatin1Char('/')) ||
               result.contains(QLatin1Char(':')) || result.contains(QChar(0));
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
    const QString root = QFileInfo(resolve_path(folder)).canonicalFilePath();
    if (root.isEmpty())
        return; // a missing folder holds nothing to escape through
    const QString path = resolve_path(AddTrailingBackslash(folder) + relative);
    // The deepest folder on the way that exists must lie inside the root...
    QString existing = QFileInfo(path).path();
    while (!existing.isEmpty() && !lexists(existing) && existing != QLatin1String("/"))
        existing = QFileInfo(existing).path();
    const QString canonical_folder = QFileInfo(existing).canonicalFilePath();
    if (canonical_folder.isEmpty() || !is_within(canonical_folder, root))
        refuse_name(relative, folder);
    // ...and so must the entry itself when it is a link.
    const QFileInfo entry(path);
    if (entry.isSymLink()) {
        const QString target = entry.canonicalFilePath();
        if (target.isEmpty() || !is_within(target, root))
            refuse_name(relative, folder);
    }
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

bool TUpdateFromShare::IsUpdateNeeded() {
    const QStringList masks = GetResPathes(FResNames);
    CompareFolders(masks, [this](const QString& name, int kind) { SetUpdateFlag(name, kind); });
    return FIsUpdate;
}

void TUpdateFromShare::Update(const QStringList& Names) {
    ProgressForm.reset();
    struct Cleanup {
        ~Cleanup() {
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
    TUpdaterTransaction::GlobalInitInstance();
    const Cleanup cleanup;
    try {
        CompareFolders(masks, [this](const QString& name, int kind) { ProcessFile(name, kind); });
        TUpdaterTransaction::GlobalCommitChanges();
    } catch (...) {
        TUpdaterTransaction::GlobalRollbackChanges();
        throw;
    }
}

QString TUpdateFromShare::GetEngineParams() { return QStringLiteral("/UPDATESHAREPATH:") + FUpdatePath; }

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
    drop_journal_files(*source);
    std::unique_ptr<TFilesList> local;
    if (!TFilesList::BuildFileList(checked, FExePath, local))
        local = std::make_unique<TFilesList>();
    drop_journal_files(*local);

    QStringList changed;
    for (int i = 0; i < source->Count(); ++i) {
        const QString& name = (*source)[i];
        int index = -1;
        if (local->Find(name, index)) {
            if (!source->GetData(i)->Equals(local->GetData(index)))
                changed.append(name);
            local->Delete(index);
        } else {
            changed.append(name);
        }
    }

    // Every name is checked before the first step, so a refused one changes nothing.
    const QString share_folder = AddTrailingBackslash(FUpdatePath);
    for (const QString& name : changed) {
        CheckInsideFolder(share_folder, CheckRelativeName(name, share_folder));
        const QString relative = CheckRelativeName(name, FExePath);
        for (const char* suffix : {"", ".~new", ".~del"})
            CheckInsideFolder(FExePath, relative + QLatin1String(suffix));
    }
    for (int i = 0; i < local->Count(); ++i) {
        const QString relative = CheckRelativeName((*local)[i], FExePath);
        for (const char* suffix : {"", ".~del"})
            CheckInsideFolder(FExePath, relative + QLatin1String(suffix));
    }

    if (ProgressForm)
        ProgressForm->SetMax(int(changed.size()) + local->Count());
    for (const QString& name : changed)
        step(name, 0);
    for (int i = 0; i < local->Count(); ++i)
        step((*local)[i], 1);
}

void TUpdateFromShare::SetUpdateFlag(const QString&, int) { FIsUpdate = true; }

void TUpdateFromShare::ProcessFile(const QString& name, int kind) {
    const QString status =
        (kind == 0 ? QStringLiteral("Копируется файл: ") : QStringLiteral("Удаляется файл: ")) + name;
    if (ProgressForm)
        ProgressForm->SetStatus(status);
    WriteLog(status);
    if (kind == 0)
        CopyUpdateFile(name);
    else if (kind == 1)
        MoveFileAside(ClientFileName(name));
}

void TUpdateFromShare::CopyUpdateFile(const QString& name) {
    const QString source = FUpdatePath + kBackslash + name;
    const QString target = ClientFileName(name);
    const QString staged = target + QStringLiteral(".~new");
    const QString folder = target.left(qMax(target.lastIndexOf(kBackslash), target.lastIndexOf(QLatin1Char('/'))));
    if (!folder.isEmpty())
        force_directories(folder);
    // An empty staged file always "equals" an empty source, whatever its time,
    // so only a staged copy with content is taken as the source's.
    const bool reuse = TFileInfo::CompareFilesEquals(source, staged, false) && TFileInfo(source).Size() > 0;
    MoveFileAside(target);
    if (!reuse) {
        // A staged copy left read-only by an earlier run must not block this one.
        if (file_exists(staged))
            set_file_attributes(staged, FILE_ATTRIBUTE_ARCHIVE);
        if (!copy_file(source, staged, false))
            log_and_raise(QStringLiteral("Не удалось обновить файл: ") + name);
    }
    TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

} // namespace qub
