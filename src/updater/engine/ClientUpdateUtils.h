#pragma once
// Update engines: the contract through which the driver runs an update, the
// common base with the operations every engine and the settings window need,
// and the engine that takes the reference copy from a shared folder.
#include "common/UiHooks.h"
#include "common/XmlNode.h"
#include "platform/BeneathFolder.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/TransferMeter.h"

#include <QHash>
#include <QString>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>

namespace qub {

class FolderIndex;
class StagedSumsReader;

// Engines show the progress window only while this is true (the driver sets
// it at start-up). Main thread only.
extern bool ShowProgress;
// The progress window of the running update, or none.
extern std::unique_ptr<IProgressWindow> ProgressForm;

// The pause after failed attempt n of MoveFileAside is n times this many
// milliseconds (500 unless changed; tests make it short).
int MoveFileAsideRetryDelay();
void SetMoveFileAsideRetryDelay(int milliseconds);

// What the driver sees of an update engine.
class IUpdateEngine {
public:
    virtual ~IUpdateEngine() = default;
    // The names of the required components the engine was created for.
    virtual QStringList GetNames() const = 0;
    // Called before an update; a failure here means Finish is not called.
    virtual void Prepare() = 0;
    // Called after an update, also when it failed.
    virtual void Finish() = 0;
    // True when the reference copy differs from the client folder for the engine's components.
    virtual bool IsUpdateNeeded() = 0;
    // Brings the files of the named components up to date, all or nothing.
    virtual void Update(const QStringList& Names) = 0;
    // The switches that hand this engine's source on to a new updater process.
    virtual QString GetEngineParams() = 0;
    // The summary line of the last update that committed (what it replaced,
    // added, deleted and moved, and how long it took); empty before one did.
    virtual QString Summary() const { return QString(); }
};
using IUpdateEnginePtr = std::shared_ptr<IUpdateEngine>;

// Prepares the engine, hands work the names of its components without the
// updater's own (a run never replaces the updater's files), and finishes the
// engine whatever work did; when both fail, work's failure is raised and
// Finish's is logged.
void RunEngine(IUpdateEngine& engine, const std::function<void(const QStringList&)>& work);

// Removes a staged file on the way out of a failed copy or download (unless
// keep was set), so that a bad copy is never taken for a good one by a later run.
struct DropStagedOnFailure {
    const BeneathFolder& folder;
    const QString& name;
    bool keep = false;
    ~DropStagedOnFailure() {
        if (!keep)
            folder.unlink(name);
    }
};

// The common base of the engines.
class TUpdateEngine : public IUpdateEngine {
public:
    // Reads the resource description of GlobalUpdaterParams once and takes its
    // required component names; the client folder is AExePath when given,
    // else GetExePath. Fails when the description does not parse.
    explicit TUpdateEngine(const QString& AExePath = QString());
    ~TUpdateEngine() override;

    QStringList GetNames() const override;
    // Nothing to prepare in the base.
    void Prepare() override {}
    // Nothing to finish in the base.
    void Finish() override {}
    // No switches in the base.
    QString GetEngineParams() override { return QString(); }
    QString Summary() const override { return FSummary; }

    // The folder of the running program, in the system's form, with a trailing "\".
    static QString GetExePath();
    // The first item of a ";"-separated folder list (blanks also separate,
    // double quotes group) that is an existing folder, as written. When none
    // exists, logs "Ни один путь из списка <list> не доступен. " and raises it
    // as ENError, or answers an empty text when RaiseException is false.
    static QString LookupPath(const QString& Pathes, bool RaiseException);

    // Starting a new updater process is StartUpdater in the driver (the client
    // side links it); LoadParamsFromServer and GetUpdateServerConnection are
    // in UpdateFromServer.h, beside the engine that needs the server session.

    // The file masks of the named components (first appearance, no duplicates
    // without regard to case). Raises the XML format error when the description
    // lacks its RESOURCE container or a named component lacks ITEM.
    QStringList GetResPathes(const QStringList& Names) const;
    // Sets a client file aside as "<file>.~del" (an older one is deleted first)
    // and journals it for deletion; a missing file is left alone. Three
    // attempts with growing pauses that keep windows alive; then ENError
    // "Не удалось обновить файл: <file>". True when a file was set aside.
    static bool MoveFileAside(const QString& AFileName);

    // The client folder with a trailing "\".
    const QString& ExePath() const { return FExePath; }

    // The staging run: compares as Update does and makes a verified
    // "<file>.~new" copy of every file Update would bring, and nothing else:
    // no client file is changed, set aside or deleted, and no journal is
    // written. Staged copies no longer wanted are removed first; a copy
    // already staged with the content announced is kept. Stops (logging it)
    // before a file that would leave less free space than the stage settings'
    // floor: StageFloorReached then tells.
    virtual void Stage(const QStringList& Names) = 0;
    // The last Stage stopped at the free-space floor.
    bool StageFloorReached() const { return FStageFloorReached; }

    // The name of a file relative to a folder as the engines accept it from
    // outside (resource masks, listings, server answers): a single leading "\"
    // stands for the folder itself and is dropped. Raises ENError for a name
    // that could reach outside the folder (drive letter or ":", network or
    // absolute form, a ".." level) or that holds a control character.
    static QString CheckRelativeName(const QString& name, const QString& folder);
    // Raises ENError when folder joined with the relative name resolves,
    // through a link on the way or at the end, to a place outside the folder.
    static void CheckInsideFolder(const QString& folder, const QString& relative);
    // The same for many names at once, each folder resolved and listed once.
    static void CheckInsideFolder(const QString& folder, const QStringList& relatives);
    // The client folder joined with a relative name by a single "\".
    QString ClientFileName(const QString& name) const;
    // A handle of the client folder beneath which every client file is
    // resolved (opened on first use; invalid while the folder is missing).
    const BeneathFolder& ClientFolder();

    // Raises the ENError of a failed operation on relative (a name inside
    // folder): the refusal of a name that leads out of the folder, the plain
    // message of a full disk (naming the file, the needed bytes when known,
    // else -1, and the free space), or "Не удалось обновить файл: " with the reason.
    [[noreturn]] static void RaiseFileError(const BeneathFolder& folder, const QString& relative, int code,
                                            qint64 needed = -1);
    // Fails the run before anything changes when needed bytes cannot fit in
    // the free space of folder's file system.
    static void CheckFreeSpace(const BeneathFolder& folder, qint64 needed);
    // The CRC-32 as the messages show it: eight upper-case hexadecimal digits.
    static QString CrcText(quint32 crc);

protected:
    // Rolls the process-wide journal back and raises the error being handled
    // again; files the rollback could not restore are named in its message
    // (the silent abort stays silent). Call only from a catch block.
    [[noreturn]] static void RollbackAndRethrow();
    // Every mask checked with CheckRelativeName against the client folder.
    QStringList CheckMasks(const QStringList& masks) const;
    // MoveFileAside of an existing file; the older set-aside copy is looked
    // for only when backup_may_exist.
    static void move_aside(const QString& AFileName, bool backup_may_exist);
    // CheckInsideFolder of names in the client folder, keeping what the check
    // listed of its folders for the run's own steps until ForgetClientNames.
    void CheckAndKeepClientNames(const QStringList& relatives);
    void ForgetClientNames();
    // False only when the kept listing shows no entry of the name (in any letter case).
    bool ClientNameMayExist(const QString& relative);
    // MoveFileAside of a client file (target; relative: the same name relative
    // to the client folder) that looks up only the names the kept listing does
    // not show missing. True when a file was set aside.
    bool SetAsideClientFile(const QString& target, const QString& relative);
    // Starts the meter of an update (a new FMeter; progress lines go to the
    // log when no user sees the window).
    void StartMeter();
    // Shows the last state of the meter and, the update being committed,
    // logs its summary line and keeps it for Summary; frees the meter.
    void FinishMeter(bool committed);

    // Removes the staged copies the listing of the client folder showed
    // (FStagedFound) or the folder's list of staged copies names, whose
    // client name is not a key of wanted (case-folded relative names), or
    // whose size differs from the size wanted gives (-1: any size); the list
    // then names the copies left.
    void RemoveUnwantedStaged(const QHash<QString, qint64>& wanted);
    // After a commit every staged copy still there is no longer wanted:
    // removed, and the folder's list with them. The copies the commit put in
    // place (FTakenStaged) are gone and are not looked for.
    void RemoveStagedLeftovers();
    // The checksums the staging run recorded for the folder's staged copies (read on first use).
    StagedSumsReader& StagedSumsOfFolder();
    // Logs how many staged copies the update took and how many of them it did not read again.
    void LogStagedTaken() const;
    // True when a file of size bytes may be staged above the free-space
    // floor; otherwise logs why staging stops and sets FStageFloorReached.
    bool StageRoomFor(const QString& name, qint64 size);

    QString FExePath;
    // The client names of staged copies ("<name>.~new") the last listing of the client folder showed.
    QStringList FStagedFound;
    bool FStageFloorReached = false;
    IXMLNode FResData;
    QStringList FResNames;
    BeneathFolder FClientFolder;
    std::unique_ptr<StagedSumsReader> FStagedSums;
    // The staged names ("<name>.~new", relative, case-folded) the running
    // update handed to its journal, and how many of them were copies found there.
    QSet<QString> FTakenStaged;
    int FStagedReused = 0;
    // What the check of an update's names listed of the client folder (see
    // CheckAndKeepClientNames); none outside an update.
    std::unique_ptr<FolderIndex> FKeptClientNames;
    // The names of the client folders the last inventory listed, for the
    // next CheckAndKeepClientNames (which takes them).
    QHash<QString, FolderNames> FInventoryNames;
    // The meter of the running update; none outside Update (a staging run has none).
    std::unique_ptr<TransferMeter> FMeter;
    QString FSummary;
};

// The engine that brings the client folder into line with a shared folder.
class TUpdateFromShare : public TUpdateEngine {
public:
    // A step of a comparison: a relative file name and 0 (copy from the share) or 1 (delete).
    using TCompareStep = std::function<void(const QString& name, int kind)>;

    // AUpdatePath is kept normalised (no trailing "\"); AExShare marks the
    // folder as one chosen from the folder list.
    TUpdateFromShare(const QString& AUpdatePath, bool AExShare, const QString& AExePath = QString());
    ~TUpdateFromShare() override;

    // Compares the share with the client folder for the engine's components.
    bool IsUpdateNeeded() override;
    // Copies every new or changed file and deletes every file the share no
    // longer has, under one journal; on any failure every change is rolled back.
    void Update(const QStringList& Names) override;
    // "/UPDATESHAREPATH:" followed by the share folder.
    QString GetEngineParams() override;
    // Copies every new or changed file of the share to its staged name, each
    // read back and verified; deletions are left to the update.
    void Stage(const QStringList& Names) override;

    // Lists the masks in the share and in the client folder and calls step for
    // each file to copy (kind 0), then each file to delete (kind 1). Raises
    // ENError before anything happens when the share is missing, lacks
    // korvel.dll or matching files, or a name would reach outside either folder.
    void CompareFolders(const QStringList& masks, const TCompareStep& step);
    // The comparison step of IsUpdateNeeded.
    void SetUpdateFlag(const QString& name, int kind);
    // The comparison step of Update: reports the file and copies or sets it aside.
    void ProcessFile(const QString& name, int kind);
    // Stages the share's file as "<target>.~new" (reusing an equal staged
    // copy), setting the current client file aside first.
    void CopyUpdateFile(const QString& name);

    const QString& UpdatePath() const { return FUpdatePath; }
    bool ExShare() const { return FExShare; }

private:
    QString FUpdatePath;
    bool FExShare = false;
    bool FIsUpdate = false;
    // The share, beneath which every file is read.
    BeneathFolder FShareFolder;
    // True while Update runs (the comparison then also checks the free space).
    bool FUpdating = false;
};

} // namespace qub
