#pragma once
// File inventories and the change journal of an update: the description of
// one file, the inventory of a folder by masks, the rule by which two files
// count as equal, the CRC-32 of a file, and the journal that stages every
// replacement and deletion and then commits or rolls back all of them.
#include "common/DateTime.h"
#include "updater/engine/ChecksumCache.h"
#include "updater/engine/PmGenerics.h"

#include <QString>
#include <QStringList>
#include <map>
#include <memory>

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
    // The file system's word on the content (what a cached checksum is checked against).
    FileStamp Stamp;
    // The entry's Linux path as the listing reached it (empty when not listed).
    QByteArray LinuxPath;
};

// When true, TFileInfo::Equals also compares checksums. Set only by
// TFileInfo::CompareFilesEquals; main thread only.
extern bool UseCRC;

// One file: its folder, name, size, last-write time and (on demand) CRC-32.
class TFileInfo {
public:
    // A description from the given values; the checksum is not computed yet.
    TFileInfo(const QString& AFileName, const QString& AFilePath, qint64 ASize, TDateTime AFileTime);
    // A description of a directory entry found in folder APath.
    TFileInfo(const QString& APath, const TSearchRec& ASearchRec);
    // Describes the file AFullFileName from its folder's listing; a missing file
    // or a file of size 0 gives an empty description (no name, size 0, time 0).
    explicit TFileInfo(const QString& AFullFileName);
    virtual ~TFileInfo() = default;

    // True for the same object, or for two files of equal size and exactly equal
    // time (and equal checksums while UseCRC is set); names are not compared.
    virtual bool Equals(const TFileInfo* Obj) const;
    // True when both files exist and their descriptions are Equals; sets UseCRC
    // to AUseCRC for this and every later comparison.
    static bool CompareFilesEquals(const QString& AFileName1, const QString& AFileName2, bool AUseCRC);

    const QString& FileName() const { return FFileName; }
    const QString& Path() const { return FPath; }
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
    // The stamp and Linux path from the folder listing (empty for a description made otherwise).
    const FileStamp& Stamp() const { return FStamp; }
    const QByteArray& LinuxPath() const { return FLinuxPath; }

private:
    QString FPath;
    QString FFileName;
    TDateTime FDT = 0;
    mutable quint32 FCRC32 = 0;
    qint64 FSize = 0;
    int FTag = 0;
    FileStamp FStamp;
    QByteArray FLinuxPath;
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
    // Computes the checksum of every non-empty entry up front, several files
    // at a time; a file that cannot be read keeps 0 (and is read again on
    // access). While the checksum cache is enabled, a file unchanged since
    // the cache's entry is not read at all, and the cache is brought up to
    // date. Answers how many files were read.
    int ComputeCRC32();
    // The root folder of the last BuildFileList.
    const QString& RootDir() const { return FRootDir; }

private:
    void Build(const QString& ARoot, const QString& ADir, int AOffset, const QStringList& AMaskParts);

    // The time conversion of the BuildFileList in progress.
    LocalTimeCache* FTimes = nullptr;
    QString FRootDir;
};

// The path with "/" turned into "\", doubled backslashes after the first
// character made single, and trailing backslashes removed (one character stays).
QString NormalizePath(const QString& text);
// text + "\" unless text is empty or already ends with "\".
QString AddTrailingBackslash(const QString& text);
// The CRC-32 (zlib's function) of a whole stream; 0 for no stream or an empty one. The
// stream's position is kept.
quint32 StreamCRC32(QIODevice* stream);
// The CRC-32 of a file; raises EFOpenError when it cannot be opened.
quint32 FileCRC32(const QString& AFileName);

// True when name matches the file-name pattern: "*" any run, "?" one
// character, "[set]" / "[!set]" one character of (not of) a set or range;
// "*.*" matches every name. Case is ignored.
bool MatchesMask(const QString& name, const QString& mask);

// What a journal entry stands for: a staged new file or a set-aside one.
enum TActionUpdate { actCopy, actDelete };

// Clears a file's attributes down to "archive" (raising EOSError when that
// fails) and deletes it (a failing delete is ignored).
void ForceDeleteFile(const QString& AFileName);

// The change journal of one update run. Staged files are "<target>.~new"
// (actCopy) and set-aside files "<target>.~del" (actDelete); the commit puts
// every new file in place and deletes the set-aside ones, the rollback puts
// every set-aside file back.
class TUpdaterTransaction {
public:
    TUpdaterTransaction();
    ~TUpdaterTransaction();

    // Records a staged or set-aside file; a name already recorded (without
    // regard to case) keeps its first action.
    void AddChange(const QString& AFileName, TActionUpdate AAction);
    // Renames every staged file to its target (raising ENError "Не удалось
    // скопировать файл: <target>" when one fails), then deletes every
    // set-aside file (raising the system error when its attributes cannot be reset).
    void CommitChanges();
    // Moves every target put in place back to its ".~new" name and every
    // set-aside file back to its target. Never raises. A target whose set-aside
    // file was already deleted by the commit keeps its new version, so that no
    // target is left without any version.
    void RollbackChanges();

    // The recorded names in sorted order, with their actions.
    QList<QPair<QString, TActionUpdate>> Changes() const;

    // The process-wide journal, or none.
    static TUpdaterTransaction* GlobalInstance();
    // Replaces the process-wide journal by a new, empty one.
    static void GlobalInitInstance();
    // Frees the process-wide journal.
    static void GlobalFreeInstance();
    // AddChange on the process-wide journal; nothing when there is none.
    static void GlobalAddChange(const QString& AFileName, TActionUpdate AAction);
    // CommitChanges on the process-wide journal (created empty when there is none).
    static void GlobalCommitChanges();
    // RollbackChanges on the process-wide journal (created empty when there is none).
    static void GlobalRollbackChanges();

private:
    void flush_staged_files() const;

    struct NoCaseLess {
        bool operator()(const QString& a, const QString& b) const {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        }
    };
    using ChangeMap = std::map<QString, TActionUpdate, NoCaseLess>;

    ChangeMap FChangesList;
    ChangeMap FCommitedChanges;
};

} // namespace qub
