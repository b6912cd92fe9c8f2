#pragma once
// File inventories and the change journal of an update: the description of
// one file, the inventory of a folder by masks, the rule by which two files
// count as equal, the CRC-32 of a file, and the journal that stages every
// replacement and deletion and then commits or rolls back all of them.
#include "common/DateTime.h"
#include "common/NativePath.h"
#include "updater/engine/ChecksumCache.h"
#include "updater/engine/JournalFile.h"
#include "updater/engine/PmGenerics.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <future>
#include <map>
#include <memory>
#include <vector>

class QIODevice;

namespace qub {

class LocalTimeCache;

// One directory entry as a folder listing reports it.
struct TSearchRec {
    // The entry's name as the directory spells it.
    QString Name;
    // Size in bytes.
    qint64 Size = 0;
    // Last-write time, local, to the millisecond.
    TDateTime Time = 0;
    // What the listing's status said of the content: the key of a cached checksum.
    FileStamp Stamp;
};
} // namespace qub
Q_DECLARE_TYPEINFO(qub::TSearchRec, Q_RELOCATABLE_TYPE);
namespace qub {

// When true, TFileInfo::Equals also compares checksums. Set only by
// TFileInfo::CompareFilesEquals; main thread only.
extern bool UseCRC;

// One file: its folder, name, size, last-write time and (on demand) CRC-32.
// An inventory holds one per file, so it is kept small: no virtual functions,
// and an inventory's description shares the list's own text for its name.
class TFileInfo {
public:
    // A description from the given values; the checksum is not computed yet.
    TFileInfo(const QString& AFileName, const QString& AFilePath, qint64 ASize, TDateTime AFileTime);
    // A description of a directory entry found in folder APath.
    TFileInfo(const QString& APath, const TSearchRec& ASearchRec);
    // An inventory's description of a listed file: ARelative is its path
    // relative to the folder ARoot (the list's text, shared), the name
    // starting at ANameAt.
    TFileInfo(const QString& ARoot, const QString& ARelative, qsizetype ANameAt, qint64 ASize,
              TDateTime AFileTime, const FileStamp& AStamp);
    // Describes the file AFullFileName from its folder's listing; a missing file
    // or a file of size 0 gives an empty description (no name, size 0, time 0).
    explicit TFileInfo(const QString& AFullFileName);
    // True for the same object, or for two files of equal size and exactly equal
    // time (and equal checksums while UseCRC is set); names are not compared.
    bool Equals(const TFileInfo* Obj) const;
    // True when both files exist and their descriptions are Equals; sets UseCRC
    // to AUseCRC for this and every later comparison.
    static bool CompareFilesEquals(const QString& AFileName1, const QString& AFileName2, bool AUseCRC);

    QString FileName() const { return FNameAt == 0 ? FFileName : FFileName.mid(FNameAt); }
    qint64 Size() const { return FSize; }
    TDateTime FileTime() const { return FDT; }
    // The file's CRC-32, computed on first read; 0 for a file that is gone
    // (and read again at every access while it is 0).
    quint32 CRC32() const;
    // Path and name joined; raises Exception "Invalid characters in path" for
    // characters that no path may hold.
    QString FullPath() const;
    int Tag() const { return FTag; }
    void SetTag(int value) { FTag = value; }
    // Stores a checksum computed elsewhere (for example by TFilesList::ComputeCRC32).
    void SetCRC32(quint32 value) const { FCRC32 = value; }
    // The checksum as stored, without reading the file (0: not computed).
    quint32 StoredCRC32() const { return FCRC32; }
    // The listing's stamp of the file (empty for a description made otherwise);
    // not part of the description itself and never compared.
    const FileStamp& Stamp() const { return FStamp; }

private:
    // The folder, and the name in it (for an inventory's description: the
    // root, and the path beneath it whose name starts at FNameAt).
    QString FPath;
    QString FFileName;
    TDateTime FDT = 0;
    qint64 FSize = 0;
    mutable quint32 FCRC32 = 0;
    int FTag = 0;
    quint32 FNameAt = 0;
    FileStamp FStamp;
};

// The names a folder's listing holds, without their text: a hash of each
// case-folded name (a false match only makes a name seem to exist), and the
// case-folded names of its links. Tens of thousands of names cost 8 bytes each.
class FolderNames {
public:
    FolderNames() = default;
    explicit FolderNames(const QList<struct BeneathEntry>& listing);
    // From the hashes of the case-folded names (in any order) and the folded names of the links.
    FolderNames(std::vector<size_t> hashes, QSet<QString> links);
    // False only when no entry of this case-folded name is known.
    bool mayContain(const QString& folded) const;
    bool isLink(const QString& folded) const { return links_.contains(folded); }
    // Records an entry created since the listing.
    void add(const QString& folded);

private:
    std::vector<size_t> listed_; // sorted
    QSet<size_t> added_;
    QSet<QString> links_;
};

// The inventory of a folder by masks: entry texts are paths relative to the
// root ("Reports\a.txt"), compared without regard to case, each with its TFileInfo.
class TFilesList : public TStringList<TFileInfo> {
public:
    // An empty list comparing without regard to case.
    TFilesList();
    ~TFilesList() override;

    // Lists every file of ARootDir matching one of the masks (levels separated
    // by "\", each a file-name pattern). Answers true when something was found;
    // the list is then sorted. A missing root answers false. Raises Exception
    // "Invalid characters in search pattern" for an empty, blank or invalid mask level.
    bool BuildFileList(const QStringList& AMasks, const QString& ARootDir);
    // Creates a list and fills it; on false the list is freed and AList is empty.
    static bool BuildFileList(const QStringList& AMasks, const QString& ARootDir,
                              std::unique_ptr<TFilesList>& AList);
    // Links matching the masks that lead out of the root (relative names):
    // the last BuildFileList left them out and never followed them.
    const QStringList& Outside() const { return FOutside; }
    // Computes the checksum of every non-empty entry up front (with wanted:
    // of the entries whose flag is set), several files at a time, each opened
    // beneath the root the list was built from; a file that cannot be read
    // keeps 0 (and is read again on access). While the checksum cache is
    // enabled, a file unchanged since its cache entry is not read at all, and
    // the cache is brought up to date. Answers how many files were read.
    int ComputeCRC32(const std::vector<bool>* wanted = nullptr);
    // The root folder of the last BuildFileList.
    const QString& RootDir() const { return FRootDir; }
    // The names of every folder the last BuildFileList listed whole, by its
    // path relative to the root as listed ("" for the root); taken, not copied.
    QHash<QString, FolderNames> TakeListedNames() { return std::move(FListedNames); }

private:
    void Build(const QString& ADir, int AOffset, const QStringList& AMaskParts);
    // Lists ahead, on several threads, the folders that Build will visit for
    // one mask, and counts the visits.
    void ReadAhead(const QStringList& AMaskParts);

    // The time conversion and the root handle of the BuildFileList in progress.
    LocalTimeCache* FTimes = nullptr;
    // Listings read ahead for the BuildFileList in progress, by folder
    // relative to the root, with the number of visits of Build still to come.
    struct Ahead;
    QHash<QString, Ahead>* FReadAhead = nullptr;
    const class BeneathFolder* FRoot = nullptr;
    // The root of the last BuildFileList, and its handle, kept so that the
    // checksums are read beneath the very folder that was listed.
    QString FRootDir;
    std::unique_ptr<class BeneathFolder> FRootHandle;
    // The checksum cache of the root, read while the folders are listed.
    std::future<std::unique_ptr<class ChecksumCache>> FCacheAhead;
    QStringList FOutside;
    QHash<QString, FolderNames> FListedNames;
};

// NormalizePath is in common/NativePath.h, so that the transports below the engine share it.
// text + "\" unless text is empty or already ends with "\".
QString AddTrailingBackslash(const QString& text);
// The CRC-32 (the value of zlib's crc32) of a whole stream; 0 for no stream or
// an empty one. The stream's position is kept.
quint32 StreamCRC32(QIODevice* stream);
// The CRC-32 of a file; raises EFOpenError when it cannot be opened.
quint32 FileCRC32(const QString& AFileName);

// True when name matches the file-name pattern: "*" any run, "?" one
// character, "[set]" / "[!set]" one character of (not of) a set or range;
// "*.*" matches every name. Case is ignored.
bool MatchesMask(const QString& name, const QString& mask);

// Staged files at least this large start their write-back as soon as they are
// written; smaller ones wait for the commit's single flush of the file system.
inline constexpr qint64 kEarlyWriteBackBytes = 1024 * 1024;

// What a journal entry stands for: a staged new file or a set-aside one.
enum TActionUpdate { actCopy, actDelete };

// Clears a file's attributes down to "archive" (raising EOSError when that
// fails) and deletes it (a failing delete is ignored).
void ForceDeleteFile(const QString& AFileName);

// The change journal of one update run. Staged files are "<target>.~new"
// (actCopy) and set-aside files "<target>.~del" (actDelete); the commit puts
// every new file in place and deletes the set-aside ones, the rollback puts
// every set-aside file back.
//
// A journal made for a folder also keeps its entries in a journal file of
// that folder, written before the change they describe, so that a run killed
// at any instant is finished or rolled back at the next start (Recover). A
// file is set aside by a second name (a hard link), so the target keeps its
// old content until the commit renames the new one over it in one step; on a
// file system without hard links it is renamed aside, and the journal is
// flushed before each such rename.
class TUpdaterTransaction {
public:
    // A journal kept in memory only.
    TUpdaterTransaction();
    // A journal whose entries are also kept in the journal file of AFolder.
    explicit TUpdaterTransaction(const QString& AFolder);
    ~TUpdaterTransaction();

    // Records a staged or set-aside file; a name already recorded (without
    // regard to case) keeps its first action.
    void AddChange(const QString& AFileName, TActionUpdate AAction);
    // Sets AFileName aside as ABackup and records it (actDelete): a hard
    // link where the file system has them, else a rename. False (reason in
    // last_os_error_text) when neither worked; nothing is recorded then.
    bool SetAside(const QString& AFileName, const QString& ABackup);
    // Puts every staged file in place (each replacing its target in one
    // step; ENError "Не удалось скопировать файл: <target>" when one fails),
    // then deletes every set-aside file and every target to delete. Staged
    // data and the commit mark are made durable before the first rename. A
    // set-aside file that cannot be deleted does not fail the commit: it is
    // logged, listed by Leftovers and kept in the folder's file of pending
    // deletions, which the next Recover works through.
    void CommitChanges();
    // Moves every target put in place back to its ".~new" name and every
    // set-aside file back to its target. Never raises; a file that could not
    // be restored is logged and listed by RestoreFailures, and the journal
    // file stays for the next start. A target whose set-aside file was already
    // deleted by the commit keeps its new version, so that no target is left
    // without any version.
    void RollbackChanges();
    // What the commit left for later (see SetFinishCommitLater); never raises.
    void FinishCommit() noexcept;
    // The targets the last rollback could not restore.
    const QStringList& RestoreFailures() const { return FRestoreFailures; }
    // The set-aside files the last commit could not delete.
    const QStringList& Leftovers() const { return FLeftovers; }
    // Notes that the run failed for lack of space: its rollback then also
    // removes every file it staged, and APartial (a staged file being written,
    // not yet recorded) when it is one of the journal's staged names.
    void NoteDiskFull(const QString& APartial);
    // Records the CRC-32 announced for a staged file (0: none announced), which
    // the check after the commit reads back from the file put in place.
    void Announce(const QString& AStaged, quint32 ACRC);
    // What the folder showed after the last commit or rollback where it is
    // not what the run meant: "<name> (<reason>)" for a file to delete that is
    // still there, a copied file that is missing or has another size or
    // checksum, a restored file that is missing or not the one set aside.
    const QStringList& EndStateMismatches() const { return FMismatches; }
    // The recorded names in sorted order, with their actions.
    QList<QPair<QString, TActionUpdate>> Changes() const;

    // What Recover found and did.
    enum class TRecovery { NoJournal, Finished, RolledBack, Failed, KeptAside };
    // Finishes (commit mark present) or rolls back (absent) a run of AFolder
    // that was interrupted, from its journal file; logs the outcome. Failed
    // leaves the journal file for the next attempt. A journal that cannot be
    // taken as written (damaged, another format, not a regular file, too
    // large, naming files out of the folder) is moved aside under a dated
    // name and logged; its run is then treated as absent, unless the records
    // read show that its commit had begun: those are finished. Set-aside
    // files an earlier commit could not delete are deleted now
    // (LeftoversAfterRecover tells how many still could not).
    static TRecovery Recover(const QString& AFolder);
    // How many set-aside files the last Recover left undeleted. KeptAside:
    // the journal was moved aside and nothing of it needed doing.
    static int LeftoversAfterRecover();
    // The journal file of a folder (system form).
    static QString JournalFileName(const QString& AFolder);
    // True for the journal's own files: names ending in ".~new" or ".~del"
    // (any letter case), and the run's files in the folder itself (the journal
    // file, the lock files, journals kept aside), whose names begin ".~update-".
    static bool IsJournalName(const QString& ARelativeName);

    // The process-wide journal, or none.
    static TUpdaterTransaction* GlobalInstance();
    // Replaces the process-wide journal by a new, empty one (in memory only).
    static void GlobalInitInstance();
    // Replaces the process-wide journal by a new, empty one kept in AFolder.
    static void GlobalInitInstance(const QString& AFolder);
    // Frees the process-wide journal.
    static void GlobalFreeInstance();
    // AddChange on the process-wide journal; nothing when there is none.
    static void GlobalAddChange(const QString& AFileName, TActionUpdate AAction);
    // Whether a file (not a folder) of that name exists; a name inside the
    // process-wide journal's folder is looked at beneath its handle.
    static bool GlobalFileExists(const QString& AFileName);
    // Removes an older set-aside file ABackup before AFileName is set aside
    // again: a second name of the file itself is simply removed, anything else
    // goes as ForceDeleteFile does (beneath the journal's folder where it lies there).
    static void GlobalClearBackup(const QString& AFileName, const QString& ABackup);
    // SetAside on the process-wide journal; without one, a plain rename.
    static bool GlobalSetAside(const QString& AFileName, const QString& ABackup);
    // CommitChanges on the process-wide journal (created empty when there is none).
    static void GlobalCommitChanges();
    // With true, a commit (not a recovery) leaves deleting the previous versions
    // of replaced files, and removing its journal file, to GlobalFinishCommit:
    // for a run that starts the client again right after its commit.
    static void SetFinishCommitLater(bool later);
    // Deletes what the last commit left for later and removes its journal file
    // (nothing when there is nothing left). Never raises; what cannot be done
    // is left to the next start, as after an interrupted commit.
    static void GlobalFinishCommit();
    // NoteDiskFull on the process-wide journal; nothing when there is none.
    static void GlobalNoteDiskFull(const QString& APartial);
    // How many set-aside files commits of this process could not delete.
    static int LeftoversOfProcess();
    // RollbackChanges on the process-wide journal (created empty when there is none).
    static void GlobalRollbackChanges();
    // Announce on the process-wide journal; nothing when there is none.
    static void GlobalAnnounce(const QString& AStaged, quint32 ACRC);
    // Raises ENError naming the files of the process-wide journal's last
    // commit that the folder does not show as the run meant; nothing when
    // they are all in line (or there is no journal).
    static void GlobalCheckEndState();
    // How many files not in line the commits, rollbacks and recoveries of this process found.
    static int EndStateMismatchesOfProcess();

private:
    struct NoCaseLess {
        bool operator()(const QString& a, const QString& b) const {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        }
    };
    struct TEntry {
        TActionUpdate action = actCopy;
        // A set-aside file that is a second name of its target (not renamed).
        bool linked = false;
        // What the file was when recorded: a staged file once written, a
        // set-aside one as its target was (unknown for a journal kept in
        // memory only or of the first file format).
        JournalFile::Identity identity;
    };
    using ChangeMap = std::map<QString, TEntry, NoCaseLess>;
    using TargetSet = std::map<QString, bool, NoCaseLess>;

    void record(const QString& AFileName, const TEntry& entry, bool durable);
    void roll_forward(bool recovering);
    // Deletes one set-aside file after the commit (and the target of a file to
    // delete, unless targetDone); one that stays is logged and kept for the next start.
    void delete_set_aside(const QString& name, const TEntry& entry, bool staged, bool targetDone = false);
    // Deletes the target of a file to delete that was set aside by a second name.
    void delete_target(const QString& name, const TEntry& entry);
    // Logs a set-aside name that is not the file the run set aside; it stays.
    void not_proven(const QString& name);
    // The end of a commit: the deferred deletions, the pending list, the journal file's removal.
    void finish_commit();
    bool proven(const QString& ABackup, const TEntry& entry) const;
    JournalFile::Identity identity_of(const QString& AFileName) const;
    void keep_leftovers(const QList<JournalFile::Record>& leftovers);
    TRecovery finish_or_roll_back(const QString& path, bool finish, bool committed);
    static void retry_pending(const QString& AFolder);
    void discard_staged();
    void roll_back(bool committed_by_mark);
    void restore_target(const QString& target, bool committed);
    void restore_failed(const QString& target, const QString& reason);
    void flush_staged_files() const;
    // Compares the folder with what the commit (or the rollback) meant, into FMismatches.
    void check_committed();
    void check_rolled_back();
    void note_mismatches(const QString& when);
    bool beneath(const QString& AFileName, QString& relative) const;
    bool fs_exists(const QString& AFileName) const;
    // Status of a name (a link not followed); false with the reason in last_os_error.
    bool fs_lstat(const QString& AFileName, struct BeneathStat& out) const;
    // True when no entry of that name exists.
    bool fs_gone(const QString& AFileName) const;
    // fs_gone, else false with the reason noted for the step "what".
    bool shown_gone(const QString& AFileName, const QString& what) const;
    // True when the folder shows the two names as one file with two names.
    bool link_proven(const QString& existing, const QString& new_name) const;
    // True when two files hold the same bytes.
    bool same_content(const QString& a, const QString& b) const;
    bool fs_move(const QString& from, const QString& to) const;
    bool fs_replace(const QString& from, const QString& to) const;
    bool fs_link(const QString& existing, const QString& new_name) const;
    bool fs_delete(const QString& AFileName) const;
    bool fs_same(const QString& a, const QString& b) const;
    bool fs_make_writable(const QString& AFileName) const;
    void fs_force_delete(const QString& AFileName) const;
    bool fs_flush_folder(const QString& folder) const;
    [[noreturn]] void raise_refused(const QString& AFileName) const;

    ChangeMap FChangesList;
    TargetSet FCommitedChanges;
    QStringList FRestoreFailures;
    QString FFolder;
    std::unique_ptr<class JournalFile> FFile;
    // The journal's folder, beneath which every file it names is reached.
    std::unique_ptr<class BeneathFolder> FBeneath;
    // The folders (case-folded) whose files are set aside by renaming them:
    // hard links failed there or were not shown to be one file (logged once each).
    QSet<QString> FRenameFolders;
    // Per folder: whether its file system keeps inode numbers (asked once).
    mutable QHash<QString, bool> FInodesLast;
    QStringList FLeftovers;
    QList<JournalFile::Record> FPendingLeftovers;
    // Set-aside files whose deletion the commit left for GlobalFinishCommit.
    QStringList FDeferred;
    // CRC-32 announced per staged name.
    QHash<QString, quint32> FAnnounced;
    // Staged names a recovering commit did not put in place (not the run's own file).
    QSet<QString> FNotPlaced;
    // Targets whose rollback kept the new version (the commit had deleted the previous one).
    QSet<QString> FKeptNew;
    QStringList FMismatches;
    // Whether a commit checks the folder afterwards (not for a retry of old deletions only).
    bool FCheckEnd = true;
    // Set when the run failed for lack of space, with the staged file it was writing.
    bool FDiskFull = false;
    QString FPartial;
};

} // namespace qub
