#pragma once
// Copies staged ahead of an update: a staging run downloads or copies every
// file the next update will bring into "<file>.~new" beside the client file,
// verified, without touching any client file and without a journal; the next
// update takes each one whose content is the file announced. What a staging
// run leaves is kept track of in a list of the folder, so that copies no
// longer wanted are removed by the next run of either kind.
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>

namespace qub {

class BeneathFolder;

// How a staging run behaves (the client ini's [COMMON] keys in brackets).
struct StageSettings {
    // Bytes of file content per second at most; 0 = no cap (StageMaxKBps, in KiB/s).
    qint64 maxBytesPerSecond = 0;
    // Free space a staged copy never takes: a file is staged only when the
    // file system keeps at least this much free after it (StageMinFreeMB).
    qint64 minFreeBytes = 1024LL * 1024 * 1024;
};

// The settings of the running staging run; when Staging() is false the
// engines update as usual.
bool Staging();
void SetStaging(bool staging);
const StageSettings& CurrentStageSettings();
void SetStageSettings(const StageSettings& settings);

// Keeps a staging run's transfer at or below StageSettings::maxBytesPerSecond:
// after bytes arrived, waits until the run's average rate is back at the cap,
// in short slices that meet the end of the session (or a request to stop) at
// once. Nothing while no cap is set.
void PaceStagedBytes(qint64 bytes);
// Forgets the transfer so far (a new run).
void ResetStagePace();

// The folder's list of staged copies: the relative names of client files
// (not of their ".~new" copies) a staging run staged, one per line.
namespace StagedList {
// The list's name in the client folder.
const QString& FileName();
// Adds a name before its copy is made, so that a run killed while making it
// still leaves the copy known.
void Add(const BeneathFolder& folder, const QString& relative);
// The names of the list, each one a plain relative name; a list that is not
// ours, too large or damaged yields what of it can be trusted (nothing when
// none) and the rest is ignored.
QStringList Read(const BeneathFolder& folder);
// Replaces the list by names (removes it when names is empty).
void Write(const BeneathFolder& folder, const QStringList& names);
} // namespace StagedList

// The checksums of staged copies, kept beside the folder's checksum cache
// (same rule: a checksum counts only for the very file it was read from,
// unchanged since by identity, size, modification and change time, and read
// after its last change was more than the file system's time granularity
// old). A staging run reads each copy back once it has settled and records
// it; the update takes a copy whose recorded checksum is the announced one
// without reading it again. Nothing is recorded or trusted while the
// checksum cache is turned off.
namespace StagedSums {
// One staged copy: its relative name ("<file>.~new") and what it must hold.
struct Copy {
    QString relative;
    quint32 crc = 0;
    qint64 size = -1;
};
// The file that keeps them for a client folder (its Linux path).
QString FileFor(const QString& linuxRoot);
// Reads back the copies a staging run made or kept, after waiting (in short
// slices that meet the end of the session at once) until the last change of
// each is older than the time granularity, and records those that hold the
// content announced; the records of any other copy are dropped. A copy that
// does not is left as it is (the update reads it and replaces it).
void Record(const BeneathFolder& folder, const QString& linuxRoot, const QList<Copy>& copies);
// Forgets every record of the folder (no staged copy is left).
void Forget(const QString& linuxRoot);
} // namespace StagedSums

// What an update knows of the staged copies of its folder: loaded once.
class StagedSumsReader {
public:
    explicit StagedSumsReader(QString linuxRoot);
    ~StagedSumsReader();
    // Whether the open staged copy fd (named relative) is proven by a record
    // to hold crc and, when size >= 0, size bytes.
    bool Proven(const QString& relative, int fd, quint32 crc, qint64 size);
    // How many copies were proven so.
    int ProvenCount() const { return proven_; }

private:
    QString root_;
    struct Loaded;
    std::unique_ptr<Loaded> loaded_;
    int proven_ = 0;
};

// Removes the staged copy "<relative>.~new" when it is a regular file;
// answers whether one was removed and logs it with why.
bool RemoveStagedCopy(const BeneathFolder& folder, const QString& relative, const QString& why);

} // namespace qub
