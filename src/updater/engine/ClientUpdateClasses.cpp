#include "updater/engine/ClientUpdateClasses.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "common/Utils.h"
#include "platform/BeneathFolder.h"
#include "platform/FileSystem.h"
#include "platform/HeapPages.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "updater/engine/FileChecksum.h"
#include "updater/engine/JournalFile.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qub {

bool UseCRC = false;

namespace {

const QChar kBackslash = QLatin1Char('\\');

bool is_separator(QChar c) {
    return c == kBackslash || c == QLatin1Char('/');
}

// Joins a folder and a name the way the platform's path combination does,
// without the check for invalid characters.
QString join_path(const QString& folder, const QString& name) {
    if (folder.isEmpty())
        return name;
    if (name.isEmpty())
        return folder;
    if (is_separator(folder.back()))
        return folder + name;
    return folder + kBackslash + name;
}

// Characters that no path may hold on the client's platform.
bool is_invalid_path_char(QChar c) {
    return c.unicode() < 32 || c == QLatin1Char('"') || c == QLatin1Char('<') || c == QLatin1Char('>') ||
           c == QLatin1Char('|');
}

// Characters that no file name, and so no pattern, may hold (wildcards aside).
bool is_invalid_pattern_char(QChar c) {
    return is_invalid_path_char(c) || c == QLatin1Char(':');
}

void check_pattern(const QString& part) {
    bool ok = !Trim(part).isEmpty();
    for (QChar c : part)
        ok = ok && !is_invalid_pattern_char(c);
    if (!ok)
        throw Exception(QStringLiteral("Invalid characters in search pattern"));
}

QChar fold(QChar c) {
    return c.toCaseFolded();
}

// Matches one character against a bracketed set starting after "[" at mask[m];
// answers the index after "]" in next, or -1 in next when the set is not closed.
bool match_set(QChar c, const QString& mask, qsizetype m, qsizetype& next) {
    bool negate = false;
    if (m < mask.size() && mask[m] == QLatin1Char('!')) {
        negate = true;
        ++m;
    }
    const QChar fc = fold(c);
    bool found = false;
    bool first = true;
    while (m < mask.size() && (first || mask[m] != QLatin1Char(']'))) {
        first = false;
        QChar lo = mask[m];
        QChar hi = lo;
        if (m + 2 < mask.size() && mask[m + 1] == QLatin1Char('-') && mask[m + 2] != QLatin1Char(']')) {
            hi = mask[m + 2];
            m += 3;
        } else {
            ++m;
        }
        if (lo == hi) {
            found = found || fold(lo) == fc;
        } else {
            for (QChar x : {c, c.toUpper(), c.toLower()})
                found = found || (x >= lo && x <= hi);
        }
    }
    if (m >= mask.size()) {
        next = -1;
        return false;
    }
    next = m + 1;
    return found != negate;
}

// Tries to match one pattern element (literal, "?" or a set) at mask[m]
// against c; answers whether it matched and the index after the element.
bool match_one(QChar c, const QString& mask, qsizetype m, qsizetype& next) {
    const QChar p = mask[m];
    if (p == QLatin1Char('?')) {
        next = m + 1;
        return true;
    }
    if (p == QLatin1Char('[')) {
        qsizetype after = 0;
        const bool ok = match_set(c, mask, m + 1, after);
        if (after >= 0) {
            next = after;
            return ok;
        }
        // An unclosed "[" stands for itself.
    }
    next = m + 1;
    return fold(p) == fold(c);
}

qint64 floor_div(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace

// Turns file times into local day counts exactly as FileTimeToDateTime does,
// asking the time-zone rules once per hour of file times instead of once per
// file (that question re-reads the zone file every time).
class LocalTimeCache {
public:
    TDateTime days(qint64 ms) {
        const qint64 hour = floor_div(ms, kHour);
        auto it = offsets_.constFind(hour);
        if (it == offsets_.constEnd()) {
            const qint64 start = hour * kHour;
            const int a = QDateTime::fromMSecsSinceEpoch(start, Qt::LocalTime).offsetFromUtc();
            const int b = QDateTime::fromMSecsSinceEpoch(start + kHour - 1, Qt::LocalTime).offsetFromUtc();
            // An hour with a change of the offset is converted value by value.
            it = offsets_.insert(hour, a == b ? std::optional<int>(a) : std::nullopt);
        }
        if (!it->has_value())
            return FileTimeToDateTime(ms);
        const qint64 local = ms + qint64(**it) * 1000;
        const qint64 day = floor_div(local, MSecsPerDay);
        const qint64 msec = local - day * MSecsPerDay;
        return ComposeDateTime(double(day + kUnixEpochDay), double(msec) / double(MSecsPerDay));
    }

private:
    static constexpr qint64 kHour = 3600000;
    // 1 January 1970 as a day count.
    static constexpr qint64 kUnixEpochDay = 25569;
    QHash<qint64, std::optional<int>> offsets_;
};

namespace {

qint64 mtime_ms(const struct stat& st) {
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The checksum cache of a client folder (its Linux path), read from its file.
std::unique_ptr<ChecksumCache> load_checksum_cache(const QString& linux_root) {
    auto cache = std::make_unique<ChecksumCache>(linux_root, ChecksumCache::FileFor(linux_root));
    cache->Load();
    return cache;
}

} // namespace

bool MatchesMask(const QString& name, const QString& mask) {
    if (mask == QLatin1String("*.*") || mask == QLatin1String("*"))
        return true;
    qsizetype n = 0, m = 0;
    qsizetype star = -1, star_n = 0;
    while (n < name.size()) {
        qsizetype next = 0;
        if (m < mask.size() && mask[m] == QLatin1Char('*')) {
            star = ++m;
            star_n = n;
        } else if (m < mask.size() && match_one(name[n], mask, m, next)) {
            m = next;
            ++n;
        } else if (star >= 0) {
            m = star;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == QLatin1Char('*'))
        ++m;
    return m == mask.size();
}

// ---------------------------------------------------------------- TFileInfo

TFileInfo::TFileInfo(const QString& AFileName, const QString& AFilePath, qint64 ASize, TDateTime AFileTime)
    : FPath(AFilePath), FFileName(AFileName), FDT(AFileTime), FSize(ASize) {}

TFileInfo::TFileInfo(const QString& APath, const TSearchRec& ASearchRec)
    : FPath(APath), FFileName(ASearchRec.Name), FDT(ASearchRec.Time), FSize(ASearchRec.Size),
      FStamp(ASearchRec.Stamp) {}

TFileInfo::TFileInfo(const QString& ARoot, const QString& ARelative, qsizetype ANameAt, qint64 ASize,
                     TDateTime AFileTime, const FileStamp& AStamp)
    : FPath(ARoot), FFileName(ARelative), FDT(AFileTime), FSize(ASize), FNameAt(quint32(ANameAt)),
      FStamp(AStamp) {}

TFileInfo::TFileInfo(const QString& AFullFileName) {
    qsizetype cut = AFullFileName.size();
    while (cut > 0 && !is_separator(AFullFileName[cut - 1]))
        --cut;
    if (cut == AFullFileName.size())
        return;
    const QString linux_path = resolve_path(AFullFileName);
    struct stat st {};
    if (::stat(QFile::encodeName(linux_path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0)
        return;
    FPath = AFullFileName.left(cut);
    FFileName = QFileInfo(linux_path).fileName();
    FSize = st.st_size;
    FDT = FileTimeToDateTime(mtime_ms(st));
}

bool TFileInfo::Equals(const TFileInfo* Obj) const {
    if (Obj == this)
        return true;
    if (!Obj)
        return false;
    if (FSize != Obj->FSize || FDT != Obj->FDT)
        return false;
    if (UseCRC && CRC32() != Obj->CRC32())
        return false;
    return true;
}

bool TFileInfo::CompareFilesEquals(const QString& AFileName1, const QString& AFileName2, bool AUseCRC) {
    if (AFileName1.isEmpty() || AFileName2.isEmpty() || !file_exists(AFileName1) || !file_exists(AFileName2))
        return false;
    const TFileInfo a(AFileName1);
    const TFileInfo b(AFileName2);
    UseCRC = AUseCRC;
    return a.Equals(&b);
}

quint32 TFileInfo::CRC32() const {
    if (FCRC32 == 0) {
        const QString full = FullPath();
        if (!full.isEmpty() && file_exists(full))
            FCRC32 = FileCRC32(full);
    }
    return FCRC32;
}

QString TFileInfo::FullPath() const {
    for (const QString* part : {&FPath, &FFileName})
        for (QChar c : *part)
            if (is_invalid_path_char(c))
                throw Exception(QStringLiteral("Invalid characters in path"));
    if (!FFileName.isEmpty() && is_absolute_path(FFileName))
        return FFileName;
    return join_path(FPath, FFileName);
}

// ---------------------------------------------------------------- FolderNames

FolderNames::FolderNames(const QList<BeneathEntry>& listing) {
    listed_.reserve(size_t(listing.size()));
    for (const BeneathEntry& e : listing) {
        const QString folded = e.name.toCaseFolded();
        listed_.push_back(qHash(folded));
        if (e.is_link)
            links_.insert(folded);
    }
    std::sort(listed_.begin(), listed_.end());
}

FolderNames::FolderNames(std::vector<size_t> hashes, QSet<QString> links)
    : listed_(std::move(hashes)), links_(std::move(links)) {
    std::sort(listed_.begin(), listed_.end());
}

bool FolderNames::mayContain(const QString& folded) const {
    const size_t hash = qHash(folded);
    return std::binary_search(listed_.begin(), listed_.end(), hash) || added_.contains(hash);
}

void FolderNames::add(const QString& folded) {
    added_.insert(qHash(folded));
}

// ---------------------------------------------------------------- TFilesList

TFilesList::TFilesList() {
    SetCaseSensitive(false);
}

TFilesList::~TFilesList() = default;

namespace {

// A folder's listing as an inventory holds it until it is built: each entry
// about a third of a listing's own, its name in a shared block of text, and
// no single large block that grows by copying itself.
class CompactListing {
public:
    struct Entry {
        quint32 block = 0;
        quint32 at = 0;
        quint32 length = 0;
        BeneathEntry::Kind kind = BeneathEntry::Other;
        qint64 size = 0;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 mtime_ns = 0;
        qint64 ctime_ns = 0;

        qint64 mtime_ms() const { return floor_div(mtime_ns, 1000000); }
        FileStamp stamp() const { return FileStamp{device, inode, size, mtime_ns, ctime_ns}; }
    };

    // Lists a folder beneath the root, recording what the names tell for the
    // run's checks of names on the way.
    bool list(const BeneathFolder& root, const QString& dir, FolderNames* names) {
        std::vector<size_t> hashes;
        QSet<QString> links;
        const bool ok = root.list(dir, [&](BeneathEntry&& e) {
            if (names) {
                const QString folded = e.name.toCaseFolded();
                hashes.push_back(qHash(folded));
                if (e.is_link)
                    links.insert(folded);
            }
            add(e);
        });
        if (ok && names)
            *names = FolderNames(std::move(hashes), std::move(links));
        return ok;
    }
    const std::deque<Entry>& entries() const { return entries_; }
    QStringView name(const Entry& e) const { return QStringView(blocks_[e.block]).mid(e.at, e.length); }

private:
    void add(const BeneathEntry& e) {
        const qsizetype length = e.name.size();
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < length) {
            // Small folders take small blocks, large ones blocks of up to 64 KB.
            const qsizetype last = blocks_.empty() ? 0 : blocks_.back().capacity();
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(length, std::clamp<qsizetype>(last * 2, 256, 32768)));
        }
        QString& block = blocks_.back();
        Entry entry;
        entry.block = quint32(blocks_.size() - 1);
        entry.at = quint32(block.size());
        entry.length = quint32(length);
        entry.kind = e.kind;
        entry.size = e.size;
        entry.device = quint64(e.device);
        entry.inode = quint64(e.inode);
        entry.mtime_ns = e.mtime_ns;
        entry.ctime_ns = e.ctime_ns;
        block.append(e.name);
        entries_.push_back(entry);
    }

    std::deque<Entry> entries_;
    std::vector<QString> blocks_;
};

} // namespace

struct TFilesList::Ahead {
    std::shared_ptr<const CompactListing> listing;
    FolderNames names;
    int visits = 0;
};

bool TFilesList::BuildFileList(const QStringList& AMasks, const QString& ARootDir) {
    Clear();
    FOutside.clear();
    FListedNames.clear();
    LocalTimeCache times;
    FTimes = &times;
    QHash<QString, Ahead> read_ahead;
    FReadAhead = &read_ahead;
    FRootHandle = std::make_unique<BeneathFolder>(ARootDir);
    FRoot = FRootHandle.get();
    FRootDir = ARootDir;
    struct Reset {
        LocalTimeCache*& pointer;
        const BeneathFolder*& root;
        QHash<QString, Ahead>*& ahead;
        ~Reset() {
            pointer = nullptr;
            root = nullptr;
            ahead = nullptr;
        }
    } reset{FTimes, FRoot, FReadAhead};
    SetSorted(false);
    if (ARootDir.isEmpty() || !directory_exists(ARootDir))
        return false;
    QList<QStringList> masks;
    for (const QString& mask : AMasks) {
        if (mask.isEmpty())
            continue;
        const QStringList parts = NormalizePath(mask).split(kBackslash);
        for (const QString& part : parts)
            check_pattern(part);
        masks.append(parts);
    }
    // Every mask's folders are listed first, so that Build can let go of each
    // listing as soon as the last mask visiting it is done with it: a listing
    // costs far more per file than the inventory's entry.
    for (const QStringList& parts : std::as_const(masks))
        ReadAhead(parts);
    qsizetype files = 0;
    for (const Ahead& ahead : std::as_const(read_ahead))
        for (const CompactListing::Entry& entry : ahead.listing->entries())
            files += entry.kind == BeneathEntry::File ? 1 : 0;
    Reserve(int(std::min<qsizetype>(files, std::numeric_limits<int>::max())));
    for (const QStringList& parts : std::as_const(masks))
        Build(QString(), 0, parts);
    read_ahead.clear();
    // The checksum cache is read while the list is sorted, not beside the
    // listings: the two would take up memory at once.
    if (ChecksumCacheEnabled() && FRootHandle->valid()) {
        const QString linux_root = resolve_path(ARootDir);
        FCacheAhead = std::async(std::launch::async, [linux_root] {
            UseLargePagesForThreadHeap();
            return load_checksum_cache(linux_root);
        });
    }
    if (IsEmpty())
        return false;
    SetSorted(true);
    return true;
}

bool TFilesList::BuildFileList(const QStringList& AMasks, const QString& ARootDir,
                               std::unique_ptr<TFilesList>& AList) {
    AList = std::make_unique<TFilesList>();
    if (AList->BuildFileList(AMasks, ARootDir))
        return true;
    AList.reset();
    return false;
}

void TFilesList::ReadAhead(const QStringList& AMaskParts) {
    // The folders a mask reaches are listed level by level, those of one
    // level on several threads: each entry's status is a system call, and an
    // installation holds tens of thousands. Build then takes the listings in
    // its own order, so the result, its order and the log are unchanged.
    QStringList level{QString()};
    for (int offset = 0; offset < AMaskParts.size() && !level.isEmpty(); ++offset) {
        QStringList unread;
        QSet<QString> seen;
        for (const QString& dir : level)
            if (!FReadAhead->contains(dir) && !seen.contains(dir)) {
                seen.insert(dir);
                unread.append(dir);
            }
        if (!unread.isEmpty()) {
            std::vector<Ahead> listed(size_t(unread.size()));
            std::vector<char> ok(size_t(unread.size()), 0);
            ForEachParallel(size_t(unread.size()), ChecksumThreads(size_t(unread.size()) * 32, 0), [&](size_t i) {
                auto listing = std::make_shared<CompactListing>();
                ok[i] = listing->list(*FRoot, unread[qsizetype(i)], &listed[i].names) ? 1 : 0;
                listed[i].listing = std::move(listing);
            });
            // A folder that could not be listed is left to Build, which meets it as before.
            for (size_t i = 0; i < listed.size(); ++i)
                if (ok[i])
                    FReadAhead->insert(unread[qsizetype(i)], std::move(listed[i]));
        }
        // Build visits each folder of a level once for this mask.
        QSet<QString> visited;
        for (const QString& dir : level) {
            const auto it = FReadAhead->find(dir);
            if (it != FReadAhead->end() && !visited.contains(dir)) {
                visited.insert(dir);
                ++it->visits;
            }
        }
        if (offset + 1 >= AMaskParts.size())
            break;
        QStringList next;
        for (const QString& dir : level) {
            const auto it = FReadAhead->constFind(dir);
            if (it == FReadAhead->constEnd())
                continue;
            const CompactListing& listing = *it->listing;
            for (const CompactListing::Entry& entry : listing.entries())
                if (entry.kind == BeneathEntry::Folder) {
                    const QString name = listing.name(entry).toString();
                    if (MatchesMask(name, AMaskParts[offset]))
                        next.append(join_path(dir, name));
                }
        }
        level = next;
    }
}

void TFilesList::Build(const QString& ADir, int AOffset, const QStringList& AMaskParts) {
    const QString& pattern = AMaskParts[AOffset];
    std::shared_ptr<const CompactListing> shared;
    const auto ahead = FReadAhead->find(ADir);
    if (ahead != FReadAhead->end()) {
        // What the listing tells of the names outlives it, for the run's checks of names.
        if (!FListedNames.contains(ADir))
            FListedNames.insert(ADir, std::move(ahead->names));
        shared = ahead->listing;
        // The last visit lets go of the listing.
        if (--ahead->visits <= 0)
            FReadAhead->erase(ahead);
    } else {
        auto listed = std::make_shared<CompactListing>();
        if (!listed->list(*FRoot, ADir, nullptr))
            return;
        shared = std::move(listed);
    }
    const CompactListing& listing = *shared;
    for (const CompactListing::Entry& entry : listing.entries())
        if (entry.kind == BeneathEntry::Outside)
            WriteLog(QStringLiteral("Ссылка ведёт за пределы папки и пропущена: ") +
                     AddTrailingBackslash(FRoot->path()) + (ADir.isEmpty() ? QString() : ADir + kBackslash) +
                     listing.name(entry).toString());
    if (AOffset + 1 < AMaskParts.size()) {
        for (const CompactListing::Entry& entry : listing.entries())
            if (entry.kind == BeneathEntry::Folder) {
                const QString name = listing.name(entry).toString();
                if (MatchesMask(name, pattern))
                    Build(join_path(ADir, name), AOffset + 1, AMaskParts);
            }
    }
    for (const CompactListing::Entry& entry : listing.entries())
        if (entry.kind == BeneathEntry::Outside) {
            const QString name = listing.name(entry).toString();
            if (MatchesMask(name, pattern))
                FOutside.append(join_path(ADir, name));
        }
    const qsizetype name_at = ADir.isEmpty() ? 0 : ADir.size() + 1;
    QString name;
    for (const CompactListing::Entry& entry : listing.entries()) {
        // Only regular files (or links to them): pipes and devices are never read.
        if (entry.kind != BeneathEntry::File)
            continue;
        name = listing.name(entry).toString();
        if (!MatchesMask(name, pattern))
            continue;
        const QString relative = join_path(ADir, name);
        AddData(relative, std::make_unique<TFileInfo>(FRootDir, relative, name_at, entry.size,
                                                      FTimes->days(entry.mtime_ms()), entry.stamp()));
    }
}

namespace {

// One file to read: its entry, and what the reading found.
struct CrcJob {
    int index = 0;
    // The folder (relative to the root, "" for the root) and the name in it.
    QString folder;
    QString name;
    // The listing's stamp of the file.
    FileStamp listed;
    // The real time taken before the file was opened.
    qint64 started = 0;
    quint32 crc = 0;
    bool ok = false;
    // The opened file is the one the listing described (same stamp).
    bool as_listed = false;
};

// Reads the files of one folder beneath the root: the folder is resolved once,
// each file is opened on its handle (a link followed only while it stays
// beneath), read into the thread's buffer and checksummed. Runs on a worker
// thread: touches nothing but its jobs and the per-thread error state.
void read_folder_jobs(const BeneathFolder& root, CrcJob* jobs, size_t count) {
    const BeneathFolder sub = jobs[0].folder.isEmpty() ? BeneathFolder() : root.folder(jobs[0].folder);
    const BeneathFolder& folder = jobs[0].folder.isEmpty() ? root : sub;
    if (!folder.valid())
        return;
    for (size_t k = 0; k < count; ++k) {
        CrcJob& job = jobs[k];
        job.started = ChecksumCache::NowNs();
        // O_NONBLOCK: a pipe put in the file's place since the listing must not block the run.
        // By the spelling just listed: no lookup of the name before the open.
        const UniqueFd fd = folder.open_listed(job.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd.valid())
            continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        AdviseSequential(fd.get(), st.st_size);
        job.ok = Crc32OfDescriptor(fd.get(), job.crc);
        job.as_listed = FileStamp::of(st) == job.listed;
    }
}

} // namespace

int TFilesList::ComputeCRC32(const std::vector<bool>* wanted) {
    // Read beneath the root the list was built from, never through a link out of it.
    if (!FRootHandle || !FRootHandle->valid())
        FRootHandle = std::make_unique<BeneathFolder>(FRootDir);
    const BeneathFolder& root = *FRootHandle;
    std::unique_ptr<ChecksumCache> cache;
    if (ChecksumCacheEnabled() && !FRootDir.isEmpty() && root.valid()) {
        cache = FCacheAhead.valid() ? FCacheAhead.get() : load_checksum_cache(resolve_path(FRootDir));
    }
    std::vector<CrcJob> jobs;
    qint64 bytes = 0;
    for (int i = 0; i < Count(); ++i) {
        const TFileInfo* info = GetData(i);
        if (!info || info->Size() <= 0 || (wanted && (size_t(i) >= wanted->size() || !(*wanted)[size_t(i)])))
            continue;
        quint32 crc = 0;
        if (cache && cache->Lookup((*this)[i], info->Stamp(), crc)) {
            info->SetCRC32(crc);
            continue;
        }
        const QString& relative = (*this)[i];
        const qsizetype cut = relative.lastIndexOf(kBackslash);
        CrcJob job;
        job.index = i;
        job.folder = cut < 0 ? QString() : relative.left(cut);
        job.name = relative.mid(cut + 1);
        job.listed = info->Stamp();
        jobs.push_back(std::move(job));
        bytes += info->Size();
    }
    // Work goes out by folder (each resolved once), large folders in parts so
    // that the threads stay busy to the end.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const CrcJob& a, const CrcJob& b) { return a.folder < b.folder; });
    constexpr size_t kPart = 64;
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t k = 0; k < jobs.size();) {
        size_t end = k + 1;
        while (end < jobs.size() && end - k < kPart && jobs[end].folder == jobs[k].folder)
            ++end;
        parts.emplace_back(k, end);
        k = end;
    }
    ForEachParallel(parts.size(), ChecksumThreads(jobs.size(), bytes), [&](size_t p) {
        read_folder_jobs(root, jobs.data() + parts[p].first, parts[p].second - parts[p].first);
    });
    for (const CrcJob& job : jobs) {
        if (!job.ok)
            continue;
        GetData(job.index)->SetCRC32(job.crc);
        // A file that changed between the listing and the reading is read again next time.
        if (cache && job.as_listed)
            cache->Store((*this)[job.index], GetData(job.index)->Stamp(), job.crc, job.started);
    }
    if (cache && !wanted) {
        QStringList names;
        names.reserve(Count());
        for (int i = 0; i < Count(); ++i)
            names.append((*this)[i]);
        cache->Retain(names);
    }
    if (cache && !cache->Save())
        WriteLog(QStringLiteral("The checksum cache could not be written: ") + cache->FileName());
    return int(jobs.size());
}

// ---------------------------------------------------------------- paths and checksums

QString AddTrailingBackslash(const QString& text) {
    if (text.isEmpty() || text.endsWith(kBackslash))
        return text;
    return text + kBackslash;
}

quint32 StreamCRC32(QIODevice* stream) {
    if (!stream || stream->size() == 0)
        return 0;
    const qint64 position = stream->pos();
    stream->seek(0);
    quint32 crc = 0;
    char* buffer = ChecksumBuffer();
    for (;;) {
        const qint64 n = stream->read(buffer, qint64(kChecksumBufferSize));
        if (n <= 0)
            break;
        crc = Crc32Update(crc, buffer, size_t(n));
    }
    stream->seek(position);
    return crc;
}

quint32 FileCRC32(const QString& AFileName) {
    const auto raise = [&](int code) {
        throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2")
                              .arg(AFileName, QString::fromLocal8Bit(std::strerror(code ? code : ENOENT))));
    };
    const UniqueFd fd(
        ::open(QFile::encodeName(resolve_path(AFileName)).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        raise(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        raise(errno);
    if (S_ISDIR(st.st_mode))
        raise(EISDIR);
    AdviseSequential(fd.get(), st.st_size);
    quint32 crc = 0;
    // A read that fails half-way gives the checksum of what was read, as a stream would.
    Crc32OfDescriptor(fd.get(), crc);
    return crc;
}

// ---------------------------------------------------------------- journal

void ForceDeleteFile(const QString& AFileName) {
    if (!set_file_attributes(AFileName, FILE_ATTRIBUTE_ARCHIVE))
        raise_last_os_error();
    delete_file(AFileName);
}

namespace {

std::unique_ptr<TUpdaterTransaction>& global_instance() {
    static std::unique_ptr<TUpdaterTransaction> instance;
    return instance;
}

int& leftovers_of_process() {
    static int count = 0;
    return count;
}

bool& finish_commit_later() {
    static bool later = false;
    return later;
}

// A committed journal whose set-aside copies are deleted once the client runs again.
std::unique_ptr<TUpdaterTransaction>& finishing_instance() {
    static std::unique_ptr<TUpdaterTransaction> instance;
    return instance;
}

int& mismatches_of_process() {
    static int count = 0;
    return count;
}

QString target_of(const QString& staged) {
    return staged.left(staged.size() - 5);
}

QString folder_of(const QString& path) {
    qsizetype cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1]))
        --cut;
    return cut > 0 ? path.left(cut) : QStringLiteral(".");
}

} // namespace

// Every file of the journal's folder is reached beneath a handle of that
// folder; names elsewhere (a journal kept in memory only) go by their path.
bool TUpdaterTransaction::beneath(const QString& AFileName, QString& relative) const {
    // The folder as the journal was given it, followed by either separator.
    qsizetype start = FFolder.size();
    const bool separated = FFolder.endsWith(QLatin1Char('\\')) || FFolder.endsWith(QLatin1Char('/'));
    if (!separated) {
        if (AFileName.size() <= start ||
            (AFileName[start] != QLatin1Char('\\') && AFileName[start] != QLatin1Char('/')))
            return FBeneath->refuse(AFileName);
        ++start;
    }
    if (!FBeneath->valid() || !AFileName.startsWith(FFolder) || AFileName.size() <= start)
        return FBeneath->refuse(AFileName);
    relative = AFileName.mid(start);
    return true;
}

bool TUpdaterTransaction::fs_exists(const QString& AFileName) const {
    if (!FBeneath)
        return file_exists(AFileName);
    // A name that cannot be looked at beneath the folder is not "missing":
    // taking it for missing would skip restoring it.
    QString rel;
    BeneathStat st;
    if (beneath(AFileName, rel) && FBeneath->stat(rel, st, false))
        return !st.is_folder;
    if (!is_outside_folder_error(last_os_error_code()))
        return false;
    raise_refused(AFileName);
}

void TUpdaterTransaction::raise_refused(const QString& AFileName) const {
    const ENError error(QStringLiteral("Недопустимое имя файла \"%1\": оно указывает за пределы папки %2")
                            .arg(AFileName, FFolder),
                        -1);
    LogException(error);
    throw error;
}

bool TUpdaterTransaction::fs_lstat(const QString& AFileName, BeneathStat& out) const {
    out = BeneathStat();
    if (FBeneath) {
        QString rel;
        return beneath(AFileName, rel) && FBeneath->stat(rel, out, false);
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(resolve_path(AFileName)).constData(), &st) != 0) {
        note_os_error(errno, AFileName + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.is_folder = S_ISDIR(st.st_mode);
    out.is_file = S_ISREG(st.st_mode);
    out.is_link = S_ISLNK(st.st_mode);
    out.size = st.st_size;
    out.mode = st.st_mode;
    out.links = st.st_nlink;
    return true;
}

bool TUpdaterTransaction::fs_gone(const QString& AFileName) const {
    BeneathStat st;
    return !fs_lstat(AFileName, st) && last_os_error_code() == ENOENT;
}

// A network file system may report an operation done that did not happen (a
// rename between two names of one file does nothing, a deletion reported done
// while the name stays): the name meant to go must be gone.
bool TUpdaterTransaction::shown_gone(const QString& AFileName, const QString& what) const {
    if (fs_gone(AFileName))
        return true;
    note_os_error(EEXIST, AFileName + QStringLiteral(": ") + what +
                              QStringLiteral(" reported done, but the name is still there"));
    return false;
}

bool TUpdaterTransaction::fs_move(const QString& from, const QString& to) const {
    QString a, b;
    const bool done =
        FBeneath ? beneath(from, a) && beneath(to, b) && FBeneath->rename(a, b, true) : move_file(from, to);
    return done && shown_gone(from, QStringLiteral("renaming to ") + to);
}

bool TUpdaterTransaction::fs_replace(const QString& from, const QString& to) const {
    QString a, b;
    const bool done =
        FBeneath ? beneath(from, a) && beneath(to, b) && FBeneath->rename(a, b, false) : replace_file(from, to);
    return done && shown_gone(from, QStringLiteral("renaming to ") + to);
}

bool TUpdaterTransaction::link_proven(const QString& existing, const QString& new_name) const {
    BeneathStat a, b;
    // The link count is read from the new name, whose status the link itself
    // returned: a network client may show the existing name's status from its
    // cache, with the count from before the link.
    return fs_lstat(existing, a) && fs_lstat(new_name, b) && a.is_file && b.is_file && a.device == b.device &&
           a.inode == b.inode && b.links >= 2;
}

bool TUpdaterTransaction::same_content(const QString& a, const QString& b) const {
    BeneathStat sa, sb;
    if (!fs_lstat(a, sa) || !fs_lstat(b, sb) || !sa.is_file || !sb.is_file || sa.size != sb.size)
        return false;
    const auto open_file = [this](const QString& name) {
        QString rel;
        if (FBeneath)
            return beneath(name, rel) ? FBeneath->open(rel, O_RDONLY) : UniqueFd();
        return UniqueFd(::open(QFile::encodeName(resolve_path(name)).constData(), O_RDONLY | O_CLOEXEC));
    };
    const UniqueFd fa = open_file(a), fb = open_file(b);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
        if (na < 0)
            return false;
        ssize_t nb = 0;
        while (nb < na) {
            const ssize_t n = ::read(fb.get(), bb.data() + nb, size_t(na - nb));
            if (n <= 0)
                return false;
            nb += n;
        }
        if (na == 0) {
            char extra;
            return ::read(fb.get(), &extra, 1) == 0;
        }
        if (std::memcmp(ba.data(), bb.data(), size_t(na)) != 0)
            return false;
    }
}

bool TUpdaterTransaction::fs_link(const QString& existing, const QString& new_name) const {
    if (!FBeneath)
        return link_file(existing, new_name);
    QString a, b;
    return beneath(existing, a) && beneath(new_name, b) && FBeneath->link(a, b);
}

bool TUpdaterTransaction::fs_delete(const QString& AFileName) const {
    if (!FBeneath)
        return delete_file(AFileName) && shown_gone(AFileName, QStringLiteral("deleting"));
    QString rel;
    if (!beneath(AFileName, rel))
        return false;
    BeneathStat st;
    // A read-only file is not deleted, as on the client's platform.
    if (FBeneath->stat(rel, st, false) && st.is_file && !(st.mode & S_IWUSR))
        return false;
    return FBeneath->unlink(rel) && shown_gone(AFileName, QStringLiteral("deleting"));
}

bool TUpdaterTransaction::fs_same(const QString& a, const QString& b) const {
    if (!FBeneath)
        return is_same_file(a, b);
    QString ra, rb;
    BeneathStat sa, sb;
    return beneath(a, ra) && beneath(b, rb) && FBeneath->stat(ra, sa, false) &&
           FBeneath->stat(rb, sb, false) && sa.device == sb.device && sa.inode == sb.inode;
}

bool TUpdaterTransaction::fs_make_writable(const QString& AFileName) const {
    if (!FBeneath)
        return set_file_attributes(AFileName, FILE_ATTRIBUTE_ARCHIVE);
    QString rel;
    return beneath(AFileName, rel) && FBeneath->make_writable(rel);
}

void TUpdaterTransaction::fs_force_delete(const QString& AFileName) const {
    if (!FBeneath) {
        ForceDeleteFile(AFileName);
        return;
    }
    QString rel;
    if (!beneath(AFileName, rel) || !FBeneath->make_writable_and_unlink(rel)) {
        if (is_outside_folder_error(last_os_error_code()))
            raise_refused(AFileName);
        raise_last_os_error();
    }
}

bool TUpdaterTransaction::fs_flush_folder(const QString& folder) const {
    if (!FBeneath)
        return flush_folder(folder);
    const auto bare = [](QString f) {
        while (f.size() > 1 && (f.endsWith(QLatin1Char('\\')) || f.endsWith(QLatin1Char('/'))))
            f.chop(1);
        return f;
    };
    if (bare(folder) == bare(FFolder))
        return FBeneath->sync_folder();
    QString rel;
    return beneath(folder, rel) && FBeneath->sync_folder(rel);
}

bool TUpdaterTransaction::GlobalFileExists(const QString& AFileName) {
    return global_instance() ? global_instance()->fs_exists(AFileName) : file_exists(AFileName);
}

void TUpdaterTransaction::GlobalClearBackup(const QString& AFileName, const QString& ABackup) {
    const TUpdaterTransaction* journal = global_instance().get();
    if (!journal) {
        if (!is_same_file(AFileName, ABackup) || !delete_file(ABackup))
            ForceDeleteFile(ABackup);
        return;
    }
    // A second name of the file itself (left by an interrupted run) goes
    // without touching the attributes the two names share.
    if (!journal->fs_same(AFileName, ABackup) || !journal->fs_delete(ABackup))
        journal->fs_force_delete(ABackup);
}

void TUpdaterTransaction::flush_staged_files() const {
    // Staged files are written without a flush each; one flush of every file
    // system that holds some makes their content (and the set-aside names and
    // journal records) durable before any rename, so that a crash during the
    // commit never leaves an empty file in place.
    QSet<QString> folders;
    QSet<dev_t> devices;
    for (const auto& [name, entry] : FChangesList) {
        const QString folder = folder_of(name);
        if (folders.contains(folder))
            continue;
        folders.insert(folder);
        struct stat st {};
        if (::stat(QFile::encodeName(resolve_path(folder)).constData(), &st) != 0 ||
            devices.contains(st.st_dev))
            continue;
        devices.insert(st.st_dev);
        flush_file_system(folder);
    }
}

TUpdaterTransaction::TUpdaterTransaction() = default;

TUpdaterTransaction::TUpdaterTransaction(const QString& AFolder)
    : FFolder(AFolder), FFile(std::make_unique<JournalFile>(AFolder)),
      FBeneath(std::make_unique<BeneathFolder>(AFolder)) {}

TUpdaterTransaction::~TUpdaterTransaction() = default;

void TUpdaterTransaction::record(const QString& AFileName, const TEntry& entry, bool durable) {
    if (FChangesList.count(AFileName))
        return;
    if (FFile) {
        const JournalFile::Kind kind = entry.action == actCopy ? JournalFile::Kind::Staged
                                       : entry.linked          ? JournalFile::Kind::Linked
                                                               : JournalFile::Kind::Renamed;
        FFile->Append(kind, AFileName, durable, entry.identity);
    }
    FChangesList.emplace(AFileName, entry);
}

void TUpdaterTransaction::AddChange(const QString& AFileName, TActionUpdate AAction) {
    record(AFileName, TEntry{AAction, false, identity_of(AFileName)}, false);
}

bool TUpdaterTransaction::SetAside(const QString& AFileName, const QString& ABackup) {
    const QString folder = folder_of(AFileName).toCaseFolded();
    if (FChangesList.count(ABackup)) {
        // Set aside before in this run: its record stands, the name is taken again.
        if (!FChangesList[ABackup].linked)
            return fs_move(AFileName, ABackup);
        if (!fs_link(AFileName, ABackup))
            return false;
        if (link_proven(AFileName, ABackup))
            return true;
        // The record says "second name", which this one is not: it goes, and so does this attempt.
        if (fs_delete(ABackup))
            note_os_error(EXDEV, ABackup + QStringLiteral(": the file system does not show it as a second "
                                                          "name of ") +
                                     AFileName);
        FRenameFolders.insert(folder);
        return false;
    }
    const TEntry entry{actDelete, true, identity_of(AFileName)};
    if (!FRenameFolders.contains(folder)) {
        // The record goes first: a run killed right after the change still finds it.
        record(ABackup, entry, false);
        const bool linked = fs_link(AFileName, ABackup);
        const int code = last_os_error_code();
        if (linked && link_proven(AFileName, ABackup))
            return true;
        FChangesList.erase(ABackup);
        QString why;
        if (linked) {
            // A second name that the folder does not show as the same file is
            // no set-aside copy: deleting one name may leave the other, and
            // renaming one over the other may do nothing. It goes again.
            if (!fs_delete(ABackup))
                return false;
            why = QStringLiteral("the file system does not show two names of one file as one file");
        } else {
            // Refused beneath the folder (a link leading out): no other way is tried.
            if (FBeneath && is_outside_folder_error(code))
                return false;
            if (code != EPERM && code != EOPNOTSUPP && code != EXDEV && code != EMLINK && code != ENOSYS)
                return false;
            why = QStringLiteral("hard links are not available");
        }
        FRenameFolders.insert(folder);
        WriteLog(QStringLiteral("In ") + folder_of(AFileName) + QStringLiteral(" ") + why +
                 QStringLiteral(": files there are set aside by renaming them, in the order of the journal"));
    }
    // Renamed aside, the target is absent until the commit: the record must be
    // on disk before the rename.
    if (FFile)
        FFile->Append(JournalFile::Kind::Renamed, ABackup, true, entry.identity);
    FChangesList.emplace(ABackup, TEntry{actDelete, false, entry.identity});
    if (fs_move(AFileName, ABackup))
        return true;
    FChangesList.erase(ABackup);
    return false;
}

void TUpdaterTransaction::CommitChanges() {
    flush_staged_files();
    if (FFile)
        FFile->MarkCommit();
    roll_forward(false);
}

void TUpdaterTransaction::Announce(const QString& AStaged, quint32 ACRC) {
    if (ACRC != 0)
        FAnnounced.insert(AStaged.toCaseFolded(), ACRC);
}

void TUpdaterTransaction::note_mismatches(const QString& when) {
    if (FMismatches.isEmpty())
        return;
    mismatches_of_process() += int(FMismatches.size());
    WriteLog(QStringLiteral("Папка клиента не совпадает с ожидаемой ") + when + QStringLiteral(": ") +
             FMismatches.join(QStringLiteral(", ")));
}

// Read back from the folder itself, not taken from what the calls answered:
// a network file system may report done what did not happen.
void TUpdaterTransaction::check_committed() {
    FMismatches.clear();
    struct Copy {
        QString target;
        qint64 size;
        quint32 crc;
        QString problem;
    };
    std::vector<Copy> copies;
    for (const auto& [name, entry] : FChangesList) {
        const QString target = target_of(name);
        if (entry.action == actCopy) {
            if (!FNotPlaced.contains(name))
                copies.push_back({target, entry.identity.known() ? entry.identity.size : -1,
                                  FAnnounced.value(name.toCaseFolded()), QString()});
            continue;
        }
        // Replaced by a staged file, or left in place by a recovery that could not prove it the run's own.
        if (FChangesList.count(target + QStringLiteral(".~new")) || FNotPlaced.contains(name))
            continue;
        if (!fs_gone(target))
            FMismatches.append(target + QStringLiteral(" (файл не удалён)"));
    }
    qint64 bytes = 0;
    for (const Copy& c : copies)
        bytes += qMax<qint64>(c.size, 0);
    ForEachParallel(copies.size(), ChecksumThreads(copies.size(), bytes), [&](size_t i) {
        Copy& c = copies[i];
        BeneathStat st;
        if (!fs_lstat(c.target, st) || !st.is_file) {
            c.problem = QStringLiteral("файла нет");
            return;
        }
        if (c.size >= 0 && st.size != c.size) {
            c.problem = QStringLiteral("размер %1 байт вместо %2").arg(st.size).arg(c.size);
            return;
        }
        if (c.crc == 0)
            return;
        QString rel;
        const UniqueFd fd = FBeneath ? (beneath(c.target, rel) ? FBeneath->open(rel, O_RDONLY) : UniqueFd())
                                     : UniqueFd(::open(QFile::encodeName(resolve_path(c.target)).constData(),
                                                       O_RDONLY | O_CLOEXEC));
        quint32 crc = 0;
        if (!fd || !Crc32OfDescriptor(fd.get(), crc)) {
            c.problem = QStringLiteral("файл не читается");
            return;
        }
        if (crc != c.crc)
            c.problem = QStringLiteral("контрольная сумма %1 вместо %2")
                            .arg(QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper(),
                                 QStringLiteral("%1").arg(c.crc, 8, 16, QLatin1Char('0')).toUpper());
    });
    for (const Copy& c : copies)
        if (!c.problem.isEmpty())
            FMismatches.append(c.target + QStringLiteral(" (") + c.problem + QStringLiteral(")"));
    FMismatches.sort(Qt::CaseInsensitive);
    note_mismatches(QStringLiteral("после обновления"));
}

void TUpdaterTransaction::check_rolled_back() {
    FMismatches.clear();
    for (const auto& [name, entry] : FChangesList) {
        const QString target = target_of(name);
        if (entry.action != actDelete || FKeptNew.contains(target) ||
            FRestoreFailures.contains(target, Qt::CaseInsensitive))
            continue;
        BeneathStat st;
        if (!fs_lstat(target, st) || !st.is_file)
            FMismatches.append(target + QStringLiteral(" (файл не восстановлен)"));
        else if (entry.identity.known() && entry.identity.size != st.size)
            FMismatches.append(target + QStringLiteral(" (размер %1 байт вместо %2)")
                                            .arg(st.size)
                                            .arg(entry.identity.size));
        else if (!fs_gone(name))
            FMismatches.append(name + QStringLiteral(" (отложенная копия осталась)"));
    }
    note_mismatches(QStringLiteral("после отката"));
}

void TUpdaterTransaction::roll_forward(bool recovering) {
    QSet<QString> folders;
    for (const auto& [name, entry] : FChangesList) {
        if (entry.action != actCopy)
            continue;
        const QString target = target_of(name);
        // An interrupted commit put this one in place already.
        if (recovering && !fs_exists(name))
            continue;
        // Only the very file the run staged goes in place of a client file.
        if (recovering && !proven(name, entry)) {
            WriteLog(QStringLiteral("Файл не перенесён: ") + name +
                     QStringLiteral(" (он не совпадает с файлом, подготовленным обновлением)"));
            FNotPlaced.insert(name);
            continue;
        }
        if (!fs_replace(name, target)) {
            ENError error(QStringLiteral("Не удалось скопировать файл: ") + target, -1);
            LogException(error);
            throw error;
        }
        FCommitedChanges.emplace(target, true);
        folders.insert(folder_of(target));
    }
    for (const QString& folder : folders)
        fs_flush_folder(folder);
    FLeftovers.clear();
    FPendingLeftovers.clear();
    FDeferred.clear();
    const bool later = !recovering && finish_commit_later();
    for (const auto& [name, entry] : FChangesList) {
        // An interrupted commit may have deleted this one already.
        if (entry.action != actDelete || (recovering && !fs_exists(name)))
            continue;
        const QString target = target_of(name);
        const bool staged = FChangesList.count(target + QStringLiteral(".~new")) > 0;
        if (!later) {
            delete_set_aside(name, entry, staged);
            continue;
        }
        // With the client started again right after the commit, the set-aside
        // copies go once it runs (the journal stays until then); a file to
        // delete goes now, as the client must not find it.
        if (!staged) {
            if (!proven(name, entry)) {
                not_proven(name);
                continue;
            }
            delete_target(name, entry);
        }
        FDeferred.append(name);
    }
    if (FCheckEnd)
        check_committed();
    if (FDeferred.isEmpty())
        finish_commit();
}

void TUpdaterTransaction::not_proven(const QString& name) {
    WriteLog(QStringLiteral("Файл не удалён: ") + name +
             QStringLiteral(" (он не совпадает с отложенной обновлением копией)"));
    FNotPlaced.insert(name);
}

void TUpdaterTransaction::delete_target(const QString& name, const TEntry& entry) {
    // A file to delete that was only given a second name goes now.
    const QString target = target_of(name);
    if (entry.linked && fs_same(target, name) && !fs_delete(target)) {
        // Read-only: cleared as the set-aside file would be; a failing delete is ignored.
        if (fs_make_writable(target))
            fs_delete(target);
    }
}

void TUpdaterTransaction::delete_set_aside(const QString& name, const TEntry& entry, bool staged,
                                           bool targetDone) {
    // Only the very file this run set aside is deleted.
    if (!proven(name, entry)) {
        not_proven(name);
        return;
    }
    if (!staged && !targetDone)
        delete_target(name, entry);
    QString reason;
    try {
        fs_force_delete(name);
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    }
    if (!fs_exists(name))
        return;
    // Every new file is in place: a set-aside copy that stays is no reason
    // to undo the run. It is tried again at the next start.
    if (reason.isEmpty())
        reason = last_os_error_text();
    WriteLog(QStringLiteral("Не удалось удалить файл: ") + name + QStringLiteral(" (") + reason +
             QStringLiteral("); удаление будет повторено при следующем запуске"));
    FLeftovers.append(name);
    FPendingLeftovers.append(
        {entry.linked ? JournalFile::Kind::Linked : JournalFile::Kind::Renamed, name, entry.identity});
}

void TUpdaterTransaction::finish_commit() {
    const QStringList deferred = std::exchange(FDeferred, {});
    for (const QString& name : deferred) {
        const auto it = FChangesList.find(name);
        if (it != FChangesList.end())
            delete_set_aside(name, it->second, false, true);
    }
    leftovers_of_process() += int(FLeftovers.size());
    if (FFile) {
        keep_leftovers(std::exchange(FPendingLeftovers, {}));
        FFile->Remove();
    }
}

bool TUpdaterTransaction::proven(const QString& ABackup, const TEntry& entry) const {
    if (!FBeneath || !entry.identity.known())
        return true;
    QString rel;
    BeneathStat st;
    if (!beneath(ABackup, rel) || !FBeneath->stat(rel, st, false) || !st.is_file ||
        st.size != entry.identity.size || st.mtime_ms != entry.identity.mtimeMs)
        return false;
    if (quint64(st.inode) == entry.identity.inode)
        return true;
    // Where inode numbers do not last (a FUSE mount made again after a
    // restart), the very file shows another one: its size and time prove it.
    // The identity that no file has (number 0) proves nothing anywhere.
    if (entry.identity.inode == 0)
        return false;
    const QString folder = folder_of(ABackup);
    auto known = FInodesLast.constFind(folder);
    if (known == FInodesLast.constEnd())
        known = FInodesLast.insert(folder, inode_numbers_last(folder));
    return !*known;
}

JournalFile::Identity TUpdaterTransaction::identity_of(const QString& AFileName) const {
    if (!FBeneath)
        return {};
    QString rel;
    BeneathStat st;
    // Something that is no file is never deleted by the journal: an identity no file has.
    if (!beneath(AFileName, rel) || !FBeneath->stat(rel, st, false) || !st.is_file)
        return {0, 0, 0};
    return {quint64(st.inode), st.size, st.mtime_ms};
}

void TUpdaterTransaction::keep_leftovers(const QList<JournalFile::Record>& leftovers) {
    if (leftovers.isEmpty())
        return;
    QList<JournalFile::Record> all;
    try {
        const auto pending = JournalFile::Read(FFolder, JournalFile::PendingFileName());
        if (pending && pending->damage.isEmpty())
            all = pending->records;
    } catch (const std::exception&) {
        // Logged by the reader; the new list replaces it.
    }
    for (const JournalFile::Record& r : leftovers) {
        const bool known = std::any_of(all.begin(), all.end(), [&](const JournalFile::Record& k) {
            return k.name.compare(r.name, Qt::CaseInsensitive) == 0;
        });
        if (!known)
            all.append(r);
    }
    try {
        JournalFile::WriteWhole(FFolder, JournalFile::PendingFileName(), all, true);
    } catch (const std::exception&) {
        // Logged by the writer: the files are still named in the log.
    }
}

void TUpdaterTransaction::NoteDiskFull(const QString& APartial) {
    FDiskFull = true;
    FPartial = APartial;
}

void TUpdaterTransaction::discard_staged() {
    // Called after a complete rollback: every target has its previous version
    // again, so the new versions are only copies that hold the space the
    // next run needs to start at all.
    int removed = 0;
    QStringList names;
    for (const auto& [name, entry] : FChangesList)
        if (entry.action == actCopy)
            names.append(name);
    if (FPartial.endsWith(QStringLiteral(".~new")) && !FChangesList.count(FPartial))
        names.append(FPartial);
    for (const QString& name : names) {
        try {
            if (fs_exists(name) && fs_delete(name))
                ++removed;
        } catch (const std::exception&) {
            // Refused beneath the folder: logged, left alone.
        }
    }
    WriteLog(QStringLiteral("Не хватило места на диске: загруженные файлы этого обновления удалены (%1)")
                 .arg(removed));
}

void TUpdaterTransaction::restore_failed(const QString& target, const QString& reason) {
    WriteLog(QStringLiteral("Не удалось восстановить файл: ") + target + QStringLiteral(" (") + reason +
             QStringLiteral(")"));
    if (!FRestoreFailures.contains(target, Qt::CaseInsensitive))
        FRestoreFailures.append(target);
}

void TUpdaterTransaction::restore_target(const QString& target, bool committed) {
    const QString staged = target + QStringLiteral(".~new");
    const QString backup = target + QStringLiteral(".~del");
    const auto set_aside = FChangesList.find(backup);
    const bool has_backup = set_aside != FChangesList.end() && set_aside->second.action == actDelete;
    if (committed) {
        if (has_backup && !fs_exists(backup)) {
            // The commit already deleted the previous version: the new one is
            // the only one left, so it stays.
            FKeptNew.insert(target);
            return;
        }
        // The new version goes back to its staged name. Where a previous
        // version replaces it, a second name keeps the target present until
        // the replacing rename.
        if (fs_exists(target) && !fs_exists(staged)) {
            const bool kept = (has_backup && fs_link(target, staged)) || fs_move(target, staged);
            if (!kept) {
                restore_failed(target, last_os_error_text());
                return;
            }
        }
    }
    if (!has_backup || !fs_exists(backup))
        return;
    // The target was never replaced (its second name is all there is to
    // undo), or holds the very bytes set aside: the set-aside name only goes.
    // Where the file system does not show two names of one file as one, the
    // bytes tell; renaming one such name over the other would do nothing.
    if (set_aside->second.linked && fs_exists(target) &&
        (fs_same(target, backup) || same_content(target, backup))) {
        if (!fs_delete(backup))
            restore_failed(target, last_os_error_text());
        return;
    }
    if (!proven(backup, set_aside->second)) {
        restore_failed(target, QStringLiteral("файл ") + backup + QStringLiteral(" не тот, что был отложен"));
        return;
    }
    if (!fs_replace(backup, target))
        restore_failed(target, last_os_error_text());
}

void TUpdaterTransaction::roll_back(bool committed_by_mark) {
    FRestoreFailures.clear();
    try {
        // Only a journal file of this run (or one adopted by Recover) gets the mark.
        if (FFile)
            FFile->MarkRollback();
    } catch (const std::exception&) {
        // Already logged; restoring the files matters more than the mark.
    }
    // Each target stands alone: one failure must not keep the others from running.
    TargetSet targets;
    for (const auto& [name, entry] : FChangesList)
        targets.emplace(target_of(name), true);
    QSet<QString> folders;
    for (const auto& [target, unused] : targets) {
        Q_UNUSED(unused);
        try {
            bool committed = FCommitedChanges.count(target) > 0;
            // After an interruption, a staged file missing while its target is
            // present was put in place by the commit.
            if (committed_by_mark && FChangesList.count(target + QStringLiteral(".~new")))
                committed = committed || (!fs_exists(target + QStringLiteral(".~new")) && fs_exists(target));
            restore_target(target, committed);
            folders.insert(folder_of(target));
        } catch (const std::exception& e) {
            restore_failed(target, QString::fromUtf8(e.what()));
        }
    }
    for (const QString& folder : folders)
        fs_flush_folder(folder);
    FCommitedChanges.clear();
    check_rolled_back();
    if ((FDiskFull || (FFile && FFile->DiskFull())) && FRestoreFailures.isEmpty())
        discard_staged();
    if (FFile && FRestoreFailures.isEmpty())
        FFile->Remove();
}

void TUpdaterTransaction::RollbackChanges() {
    roll_back(false);
}

QList<QPair<QString, TActionUpdate>> TUpdaterTransaction::Changes() const {
    QList<QPair<QString, TActionUpdate>> result;
    for (const auto& [name, entry] : FChangesList)
        result.append({name, entry.action});
    return result;
}

QString TUpdaterTransaction::JournalFileName(const QString& AFolder) {
    return JournalFile::PathIn(AFolder);
}

bool TUpdaterTransaction::IsJournalName(const QString& ARelativeName) {
    // The journal file, the folder's lock files and journals kept aside all
    // sit in the folder itself under names beginning ".~update-".
    return ARelativeName.endsWith(QStringLiteral(".~new"), Qt::CaseInsensitive) ||
           ARelativeName.endsWith(QStringLiteral(".~del"), Qt::CaseInsensitive) ||
           ARelativeName.startsWith(QStringLiteral(".~update-"), Qt::CaseInsensitive);
}

namespace {

int& leftovers_after_recover() {
    static int count = 0;
    return count;
}

} // namespace

int TUpdaterTransaction::LeftoversAfterRecover() {
    return leftovers_after_recover();
}

int TUpdaterTransaction::LeftoversOfProcess() {
    return leftovers_of_process();
}

TUpdaterTransaction::TRecovery TUpdaterTransaction::Recover(const QString& AFolder) {
    std::optional<JournalFile::Contents> contents;
    try {
        contents = JournalFile::Read(AFolder);
    } catch (const std::exception&) {
        return TRecovery::Failed; // logged by the reader; the file stays for a look
    }
    const QString path = JournalFileName(AFolder);
    TRecovery outcome = TRecovery::NoJournal;
    if (contents) {
        TUpdaterTransaction journal(AFolder);
        for (const JournalFile::Record& r : contents->records) {
            const TEntry entry{r.kind == JournalFile::Kind::Staged ? actCopy : actDelete,
                               r.kind == JournalFile::Kind::Linked, r.identity};
            // A set-aside file recorded again (a rename after a failed link) keeps its last form.
            journal.FChangesList[r.name] = entry;
        }
        if (contents->damage.isEmpty()) {
            // A name that leads out of the folder through a link was never written by a run.
            for (const auto& [name, entry] : journal.FChangesList) {
                try {
                    journal.fs_exists(name);
                } catch (const std::exception&) {
                    contents->damage = QStringLiteral("имя за пределами папки");
                    break;
                }
            }
        }
        const bool damaged = !contents->damage.isEmpty();
        if (damaged) {
            const QString aside = JournalFile::KeepAside(AFolder, JournalFile::FileName());
            if (aside.isEmpty()) {
                WriteLog(QStringLiteral("Журнал обновления ") + path + QStringLiteral(" повреждён (") +
                         contents->damage + QStringLiteral(") и не может быть перемещён: ") +
                         last_os_error_text());
                return TRecovery::Failed;
            }
            WriteLog(QStringLiteral("Журнал обновления ") + path + QStringLiteral(" повреждён (") +
                     contents->damage + QStringLiteral("): он сохранён как ") + aside +
                     QStringLiteral(" и не используется"));
            // What it says is acted on only where the run had begun to put its files in place.
            journal.FFile.reset();
            if (!contents->committed)
                contents.reset();
            outcome = TRecovery::KeptAside;
        } else {
            journal.FFile->Adopt();
        }
        if (contents) {
            const TRecovery acted = journal.finish_or_roll_back(
                path, contents->committed && !contents->rolledBack, contents->committed);
            if (acted == TRecovery::Failed || !damaged)
                outcome = acted;
        }
    }
    retry_pending(AFolder);
    return outcome;
}

TUpdaterTransaction::TRecovery TUpdaterTransaction::finish_or_roll_back(const QString& path, bool finish,
                                                                        bool committed) {
    if (finish) {
        WriteLog(QStringLiteral("An interrupted update was found (") + path +
                 QStringLiteral("): its commit is finished"));
        try {
            roll_forward(true);
            WriteLog(QStringLiteral("The interrupted update is complete"));
            return TRecovery::Finished;
        } catch (const std::exception& e) {
            WriteLog(QStringLiteral("The interrupted update could not be finished: ") +
                     QString::fromUtf8(e.what()) + QStringLiteral("; rolling it back"));
        }
    } else {
        WriteLog(QStringLiteral("An interrupted update was found (") + path +
                 QStringLiteral("): its changes are rolled back"));
    }
    roll_back(committed);
    if (!FRestoreFailures.isEmpty()) {
        WriteLog(QStringLiteral("The interrupted update could not be rolled back; the journal stays for the "
                                "next start. Files not restored: ") +
                 FRestoreFailures.join(QStringLiteral(", ")));
        return TRecovery::Failed;
    }
    WriteLog(QStringLiteral("The interrupted update is rolled back"));
    return TRecovery::RolledBack;
}

void TUpdaterTransaction::retry_pending(const QString& AFolder) {
    leftovers_after_recover() = 0;
    const QString& name = JournalFile::PendingFileName();
    std::optional<JournalFile::Contents> pending;
    try {
        pending = JournalFile::Read(AFolder, name);
    } catch (const std::exception&) {
        return; // logged by the reader
    }
    if (!pending)
        return;
    if (!pending->damage.isEmpty()) {
        const QString aside = JournalFile::KeepAside(AFolder, name);
        WriteLog(QStringLiteral("Список отложенных удалений ") + JournalFile::PathIn(AFolder, name) +
                 QStringLiteral(" повреждён (") + pending->damage + QStringLiteral("): он сохранён как ") +
                 aside);
        return;
    }
    TUpdaterTransaction journal(AFolder);
    journal.FFile.reset();
    // The targets of these copies were replaced long ago: only the copies go.
    journal.FCheckEnd = false;
    for (const JournalFile::Record& r : pending->records)
        if (r.kind != JournalFile::Kind::Staged)
            journal.FChangesList[r.name] = TEntry{actDelete, false, r.identity};
    QList<JournalFile::Record> left;
    try {
        journal.roll_forward(true);
        for (const JournalFile::Record& r : pending->records)
            if (journal.FLeftovers.contains(r.name))
                left.append(r);
    } catch (const std::exception& e) {
        LogException(e);
        left = pending->records;
    }
    leftovers_of_process() -= int(journal.FLeftovers.size());
    leftovers_after_recover() = int(left.size());
    WriteLog(QStringLiteral("Отложенные копии прежнего обновления: удалено %1, осталось %2")
                 .arg(pending->records.size() - left.size())
                 .arg(left.size()));
    try {
        JournalFile::WriteWhole(AFolder, name, left, true);
    } catch (const std::exception&) {
        // Logged by the writer; the list stays as it was and is tried again.
    }
}

TUpdaterTransaction* TUpdaterTransaction::GlobalInstance() {
    return global_instance().get();
}

void TUpdaterTransaction::GlobalInitInstance() {
    GlobalFinishCommit();
    global_instance().reset();
    global_instance() = std::make_unique<TUpdaterTransaction>();
}

void TUpdaterTransaction::GlobalInitInstance(const QString& AFolder) {
    GlobalFinishCommit();
    global_instance().reset();
    global_instance() = std::make_unique<TUpdaterTransaction>(AFolder);
}

namespace {

void finish(std::unique_ptr<TUpdaterTransaction> journal) {
    if (journal)
        journal->FinishCommit();
}

} // namespace

void TUpdaterTransaction::GlobalFreeInstance() {
    if (global_instance() && !global_instance()->FDeferred.isEmpty()) {
        finish(std::move(finishing_instance()));
        finishing_instance() = std::move(global_instance());
    }
    global_instance().reset();
}

void TUpdaterTransaction::SetFinishCommitLater(bool later) {
    finish_commit_later() = later;
}

void TUpdaterTransaction::GlobalFinishCommit() {
    finish(std::move(finishing_instance()));
    if (global_instance() && !global_instance()->FDeferred.isEmpty())
        global_instance()->FinishCommit();
}

void TUpdaterTransaction::FinishCommit() noexcept {
    try {
        finish_commit();
    } catch (const std::exception& e) {
        // The journal stays: the next start deletes what is left.
        LogException(e);
    } catch (...) {
    }
}

void TUpdaterTransaction::GlobalAddChange(const QString& AFileName, TActionUpdate AAction) {
    if (global_instance())
        global_instance()->AddChange(AFileName, AAction);
}

bool TUpdaterTransaction::GlobalSetAside(const QString& AFileName, const QString& ABackup) {
    if (global_instance())
        return global_instance()->SetAside(AFileName, ABackup);
    return move_file(AFileName, ABackup);
}

void TUpdaterTransaction::GlobalNoteDiskFull(const QString& APartial) {
    if (global_instance())
        global_instance()->NoteDiskFull(APartial);
}

void TUpdaterTransaction::GlobalCommitChanges() {
    if (!global_instance())
        global_instance() = std::make_unique<TUpdaterTransaction>();
    global_instance()->CommitChanges();
}

void TUpdaterTransaction::GlobalAnnounce(const QString& AStaged, quint32 ACRC) {
    if (global_instance())
        global_instance()->Announce(AStaged, ACRC);
}

void TUpdaterTransaction::GlobalCheckEndState() {
    const TUpdaterTransaction* journal = global_instance().get();
    if (!journal || journal->FMismatches.isEmpty())
        return;
    const ENError error(QStringLiteral("Обновление не подтверждено папкой клиента: ") +
                            journal->FMismatches.join(QStringLiteral(", ")),
                        -1);
    LogException(error);
    throw error;
}

int TUpdaterTransaction::EndStateMismatchesOfProcess() {
    return mismatches_of_process();
}

void TUpdaterTransaction::GlobalRollbackChanges() {
    if (!global_instance())
        global_instance() = std::make_unique<TUpdaterTransaction>();
    global_instance()->RollbackChanges();
}

} // namespace qub
