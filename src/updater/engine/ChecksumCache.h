#pragma once
// The checksums of one installation's files, kept between runs in the user's
// cache folder, so that the check at every client start reads only the files
// that changed since the last one.
#include <QHash>
#include <QString>
#include <QStringList>
#include <sys/stat.h>
#include <vector>

namespace qub {

// What the file system says of a file's content: which file it is, its size,
// and its modification and change times to the nanosecond.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp& other) const = default;
};

// Whether inventories take checksums from the cache. Off until the driver
// turns it on at start-up (on unless the client ini says otherwise, see
// ChecksumCacheSettingKey), so that a program using the engine otherwise
// leaves the user's cache folder alone.
bool ChecksumCacheEnabled();
void SetChecksumCacheEnabled(bool enabled);
// The key of the client ini ([COMMON]) whose value 0, FALSE, NO or OFF turns the cache off.
QString ChecksumCacheSettingKey();
// Whether a value of that key leaves the cache on (an empty value does).
bool ChecksumCacheSettingOn(const QString& value);

// The cache of one installation folder. A checksum is taken from it only when
// the file's stamp is exactly the one recorded with it and the file had last
// changed more than the file system's time granularity before the checksum
// was read (a file written again within the same tick keeps its times, so a
// younger entry proves nothing). A missing, damaged or foreign cache file
// counts as empty and is written anew.
class ChecksumCache {
public:
    // The cache of the folder root (a Linux path) in the given file; nothing is read yet.
    ChecksumCache(const QString& root, const QString& cacheFile);
    // The cache file of an installation folder: $XDG_CACHE_HOME (default
    // ~/.cache)/qub/checksums/<digest of the folder's canonical path>.crc.
    static QString FileFor(const QString& root);

    // Reads the cache file; answers false (and holds nothing) when it is
    // missing, damaged or belongs to another folder.
    bool Load();
    // The recorded checksum of a relative name, when the entry is valid for the file's stamp.
    bool Lookup(const QString& relative, const FileStamp& stamp, quint32& crc) const;
    // Records a checksum read from a file of this stamp; readStartNs is the
    // real time (ns since the epoch) taken before the file was opened.
    void Store(const QString& relative, const FileStamp& stamp, quint32 crc, qint64 readStartNs);
    // Writes the cache file when something changed (a new file renamed over
    // the old one, so a reader never sees half of it). False when it cannot be written.
    bool Save();
    // Drops the entries of every name but those given: the files of a whole
    // inventory, so that the entries of removed files do not pile up.
    void Retain(const QStringList& relatives);

    int Count() const { return int(loaded_.size()) + int(added_.size()); }
    // The cache file, for messages.
    const QString& FileName() const { return file_; }
    // The time granularity assumed for the folder's file system, in ns.
    qint64 GranularityNs() const { return granularityNs_; }
    // The real time now, in ns since the epoch (the clock Store expects).
    static qint64 NowNs();
    // Replaces the clock behind NowNs (null: the real time again), so that a
    // test places a read at the distance it wants from a file's last change
    // instead of racing the granularity on a busy machine.
    static void SetClockForTesting(qint64 (*clock)());

private:
    struct Entry {
        FileStamp stamp;
        qint64 readNs = 0;
        quint32 crc = 0;
    };
    // An entry read from the file: its name is a stretch of names_ (UTF-8).
    // The cache of an installation holds an entry per file, and a run keeps it
    // beside the inventory: no text object per name.
    struct Loaded {
        size_t hash = 0;
        quint32 nameAt = 0;
        quint32 nameSize = 0;
        Entry entry;
    };
    // The index in loaded_ of a name, -1 when none.
    qsizetype findLoaded(const QString& relative) const;
    Entry* find(const QString& relative);
    const Entry* find(const QString& relative) const {
        return const_cast<ChecksumCache*>(this)->find(relative);
    }

    QString root_;
    QString file_;
    qint64 granularityNs_ = 0;
    // Sorted by hash.
    std::vector<Loaded> loaded_;
    QByteArray names_;
    // Names stored since the file was read.
    QHash<QString, Entry> added_;
    bool dirty_ = false;
};

} // namespace qub
