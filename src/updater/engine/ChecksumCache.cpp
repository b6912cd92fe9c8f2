#include "updater/engine/ChecksumCache.h"

#include "updater/engine/FileChecksum.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <memory>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qub {

namespace {

std::atomic<bool> g_enabled{false};
std::atomic<qint64 (*)()> g_clock{nullptr};

constexpr char kMagic[8] = {'Q', 'U', 'B', 'C', 'R', 'C', '\x01', '\n'};
// No installation has more files than this; a larger count is a damaged file.
constexpr quint32 kMaxEntries = 4000000;
constexpr qint64 kSecond = 1000000000;

qint64 ns_of(const struct timespec& t) {
    return qint64(t.tv_sec) * kSecond + t.tv_nsec;
}

// File systems whose times are kept to the nanosecond from the kernel's clock
// (whose tick is at most 10 ms); any other one is taken to keep DOS-like
// 2-second times or a server's clock.
qint64 granularity_of(const QString& root) {
    struct statfs fs {};
    if (::statfs(QFile::encodeName(root).constData(), &fs) != 0)
        return 2 * kSecond;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:     // ext2/3/4
    case 0x58465342UL: // xfs
    case 0x9123683EUL: // btrfs
    case 0x01021994UL: // tmpfs
    case 0x794C7630UL: // overlay
    case 0xF2F52010UL: // f2fs
        return kSecond / 10;
    default:
        return 2 * kSecond;
    }
}

// Writes a file through a buffer, keeping the CRC-32 of everything written:
// the cache of a large installation is never built whole in memory.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    void raw(const void* p, size_t n) {
        const char* from = static_cast<const char*>(p);
        while (n > 0) {
            if (used_ == sizeof buffer_)
                flush();
            const size_t part = std::min(n, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, from, part);
            used_ += part;
            from += part;
            n -= part;
        }
    }
    template <typename T> void put(T v) { raw(&v, sizeof v); }
    void text(const QByteArray& s) {
        put<quint32>(quint32(s.size()));
        raw(s.constData(), size_t(s.size()));
    }
    quint32 crc() {
        flush();
        return crc_;
    }
    // Writes what is buffered; false once anything failed.
    bool flush() {
        crc_ = Crc32Update(crc_, buffer_, used_);
        for (size_t done = 0; ok_ && done < used_;) {
            const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok_ = n > 0;
            done += ok_ ? size_t(n) : 0;
        }
        used_ = 0;
        return ok_;
    }

private:
    int fd_;
    bool ok_ = true;
    quint32 crc_ = 0;
    size_t used_ = 0;
    char buffer_[65536];
};

class Reader {
public:
    Reader(const char* p, size_t n) : p_(p), end_(p + n) {}
    template <typename T> bool get(T& v) {
        if (size_t(end_ - p_) < sizeof v)
            return false;
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return true;
    }
    bool text(QByteArray& s) {
        const char* p = nullptr;
        quint32 n = 0;
        if (!span(p, n))
            return false;
        s = QByteArray(p, qsizetype(n));
        return true;
    }
    // A text in place.
    bool span(const char*& p, quint32& n) {
        if (!get(n) || size_t(end_ - p_) < n)
            return false;
        p = p_;
        p_ += n;
        return true;
    }
    bool atEnd() const { return p_ == end_; }

private:
    const char* p_;
    const char* end_;
};

} // namespace

FileStamp FileStamp::of(const struct stat& st) {
    FileStamp s;
    s.device = quint64(st.st_dev);
    s.inode = quint64(st.st_ino);
    s.size = qint64(st.st_size);
    s.mtimeNs = ns_of(st.st_mtim);
    s.ctimeNs = ns_of(st.st_ctim);
    return s;
}

bool ChecksumCacheEnabled() {
    return g_enabled.load();
}

void SetChecksumCacheEnabled(bool enabled) {
    g_enabled.store(enabled);
}

QString ChecksumCacheSettingKey() {
    return QStringLiteral("ChecksumCache");
}

bool ChecksumCacheSettingOn(const QString& value) {
    const QString v = value.trimmed().toUpper();
    return v != QLatin1String("0") && v != QLatin1String("FALSE") && v != QLatin1String("NO") &&
           v != QLatin1String("OFF");
}

ChecksumCache::ChecksumCache(const QString& root, const QString& cacheFile)
    : root_(QFileInfo(root).canonicalFilePath().isEmpty() ? root : QFileInfo(root).canonicalFilePath()),
      file_(cacheFile), granularityNs_(granularity_of(root)) {}

QString ChecksumCache::FileFor(const QString& root) {
    QString base = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QFile::decodeName(qgetenv("HOME")) + QStringLiteral("/.cache");
    const QString canonical = QFileInfo(root).canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(canonical.isEmpty() ? root : canonical),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    return base + QStringLiteral("/qub/checksums/") + QString::fromLatin1(digest) + QStringLiteral(".crc");
}

qint64 ChecksumCache::NowNs() {
    if (const auto clock = g_clock.load())
        return clock();
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

void ChecksumCache::SetClockForTesting(qint64 (*clock)()) {
    g_clock.store(clock);
}

namespace {

// FNV-1a over the UTF-16 code units of a name.
size_t name_hash(QStringView name) {
    quint64 h = 14695981039346656037ULL;
    for (const QChar c : name)
        h = (h ^ c.unicode()) * 1099511628211ULL;
    return size_t(h);
}

// The same of a name in UTF-8: an ASCII name (nearly every one) without converting it.
size_t name_hash(const char* utf8, qsizetype size) {
    quint64 h = 14695981039346656037ULL;
    for (qsizetype i = 0; i < size; ++i) {
        if (uchar(utf8[i]) >= 0x80)
            return name_hash(QString::fromUtf8(utf8, size));
        h = (h ^ uchar(utf8[i])) * 1099511628211ULL;
    }
    return size_t(h);
}

// Whether a name of the cache (UTF-8) is the given one; names are nearly
// always ASCII, compared without converting them.
bool same_name(QStringView name, const char* utf8, qsizetype size) {
    if (name.size() == size) {
        qsizetype i = 0;
        while (i < size && uchar(utf8[i]) < 0x80 && name[i].unicode() == uchar(utf8[i]))
            ++i;
        if (i == size)
            return true;
        if (uchar(utf8[i]) < 0x80)
            return false;
    } else if (name.size() > size) {
        // UTF-8 never takes fewer bytes than UTF-16 takes code units.
        return false;
    }
    return QString::fromUtf8(utf8, size) == name;
}

} // namespace

bool ChecksumCache::Load() {
    loaded_.clear();
    names_.clear();
    added_.clear();
    dirty_ = false;
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Mapped, not read into the heap: the heap would keep its high-water mark for the whole run.
    const qint64 size = f.size();
    const uchar* mapped = size > 0 ? f.map(0, size) : nullptr;
    QByteArray read;
    if (!mapped && size > 0)
        read = f.readAll();
    const char* all = mapped ? reinterpret_cast<const char*>(mapped) : read.constData();
    const size_t all_size = mapped ? size_t(size) : size_t(read.size());
    const bool ok = [&] {
        if (all_size < sizeof kMagic + 8 || std::memcmp(all, kMagic, sizeof kMagic) != 0)
            return false;
        // The last four bytes are the CRC-32 of everything before them.
        const size_t body = all_size - 4;
        quint32 stored = 0;
        std::memcpy(&stored, all + body, 4);
        if (Crc32Update(0, all, body) != stored)
            return false;
        Reader r(all + sizeof kMagic, body - sizeof kMagic);
        QByteArray root;
        quint32 count = 0;
        if (!r.text(root) || QFile::decodeName(root) != root_ || !r.get(count) || count > kMaxEntries)
            return false;
        // Names take about a sixth of an entry's bytes in the file.
        names_.reserve(qsizetype(std::min<size_t>(body, size_t(count) * 24)));
        loaded_.reserve(count);
        for (quint32 i = 0; i < count; ++i) {
            const char* name = nullptr;
            quint32 name_size = 0;
            Loaded l;
            Entry& e = l.entry;
            if (!r.span(name, name_size) || !r.get(e.stamp.device) || !r.get(e.stamp.inode) ||
                !r.get(e.stamp.size) || !r.get(e.stamp.mtimeNs) || !r.get(e.stamp.ctimeNs) || !r.get(e.readNs) ||
                !r.get(e.crc))
                return false;
            l.hash = name_hash(name, qsizetype(name_size));
            l.nameAt = quint32(names_.size());
            l.nameSize = name_size;
            names_.append(name, qsizetype(name_size));
            loaded_.push_back(l);
        }
        return r.atEnd();
    }();
    if (mapped)
        f.unmap(const_cast<uchar*>(mapped));
    std::sort(loaded_.begin(), loaded_.end(), [](const Loaded& a, const Loaded& b) { return a.hash < b.hash; });
    if (!ok) {
        // A damaged or foreign cache is of no use; it is written anew on the next save.
        loaded_.clear();
        names_.clear();
        dirty_ = true;
    }
    return ok;
}

qsizetype ChecksumCache::findLoaded(const QString& relative) const {
    const size_t hash = name_hash(relative);
    auto it = std::lower_bound(loaded_.begin(), loaded_.end(), hash,
                               [](const Loaded& l, size_t h) { return l.hash < h; });
    for (; it != loaded_.end() && it->hash == hash; ++it)
        if (same_name(relative, names_.constData() + it->nameAt, qsizetype(it->nameSize)))
            return it - loaded_.begin();
    return -1;
}

ChecksumCache::Entry* ChecksumCache::find(const QString& relative) {
    if (!added_.isEmpty()) {
        const auto it = added_.find(relative);
        if (it != added_.end())
            return &*it;
    }
    const qsizetype i = findLoaded(relative);
    return i < 0 ? nullptr : &loaded_[size_t(i)].entry;
}

bool ChecksumCache::Lookup(const QString& relative, const FileStamp& stamp, quint32& crc) const {
    const Entry* e = find(relative);
    if (!e || !(e->stamp == stamp))
        return false;
    // Content written within the same tick as the recorded times would leave them as they are.
    if (qMax(stamp.mtimeNs, stamp.ctimeNs) + granularityNs_ >= e->readNs)
        return false;
    crc = e->crc;
    return true;
}

void ChecksumCache::Store(const QString& relative, const FileStamp& stamp, quint32 crc, qint64 readStartNs) {
    Entry* found = find(relative);
    Entry& e = found ? *found : added_[relative];
    if (e.stamp == stamp && e.crc == crc && e.readNs == readStartNs)
        return;
    e.stamp = stamp;
    e.crc = crc;
    e.readNs = readStartNs;
    dirty_ = true;
}

void ChecksumCache::Retain(const QStringList& relatives) {
    // Usually every entry is still listed: marked first, the cache is only
    // rebuilt when something has to go.
    std::vector<char> kept(loaded_.size(), 0);
    QSet<QString> kept_added;
    for (const QString& name : relatives) {
        const qsizetype i = findLoaded(name);
        if (i >= 0)
            kept[size_t(i)] = 1;
        else if (added_.contains(name))
            kept_added.insert(name);
    }
    if (size_t(std::count(kept.begin(), kept.end(), 1)) == loaded_.size() && kept_added.size() == added_.size())
        return;
    size_t to = 0;
    for (size_t i = 0; i < loaded_.size(); ++i)
        if (kept[i])
            loaded_[to++] = loaded_[i];
    loaded_.resize(to);
    for (auto it = added_.begin(); it != added_.end();)
        it = kept_added.contains(it.key()) ? std::next(it) : added_.erase(it);
    dirty_ = true;
}

bool ChecksumCache::Save() {
    if (!dirty_)
        return true;
    const QString folder = QFileInfo(file_).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray temp = QFile::encodeName(file_ + QStringLiteral(".%1.tmp").arg(::getpid()));
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const auto w = std::make_unique<Writer>(fd);
    w->raw(kMagic, sizeof kMagic);
    w->text(QFile::encodeName(root_));
    w->put<quint32>(quint32(Count()));
    const auto put = [&w](const char* name, qsizetype size, const Entry& e) {
        w->put<quint32>(quint32(size));
        w->raw(name, size_t(size));
        w->put(e.stamp.device);
        w->put(e.stamp.inode);
        w->put(e.stamp.size);
        w->put(e.stamp.mtimeNs);
        w->put(e.stamp.ctimeNs);
        w->put(e.readNs);
        w->put(e.crc);
    };
    for (const Loaded& l : loaded_)
        put(names_.constData() + l.nameAt, qsizetype(l.nameSize), l.entry);
    for (auto it = added_.constBegin(); it != added_.constEnd(); ++it) {
        const QByteArray name = it.key().toUtf8();
        put(name.constData(), name.size(), *it);
    }
    // The last four bytes are the CRC-32 of everything before them.
    w->put(w->crc());
    bool ok = w->flush();
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), QFile::encodeName(file_).constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    dirty_ = !ok;
    return ok;
}

} // namespace qub
