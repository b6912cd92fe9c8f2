#include "updater/engine/ChecksumCache.h"

#include "updater/engine/FileChecksum.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

class Writer {
public:
    void raw(const void* p, size_t n) { data_.append(static_cast<const char*>(p), qsizetype(n)); }
    template <typename T> void put(T v) { raw(&v, sizeof v); }
    void text(const QByteArray& s) {
        put<quint32>(quint32(s.size()));
        raw(s.constData(), size_t(s.size()));
    }
    QByteArray& data() { return data_; }

private:
    QByteArray data_;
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
        quint32 n = 0;
        if (!get(n) || size_t(end_ - p_) < n)
            return false;
        s = QByteArray(p_, qsizetype(n));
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

bool ChecksumCache::Load() {
    entries_.clear();
    dirty_ = false;
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.readAll();
    const bool ok = [&] {
        if (all.size() < qsizetype(sizeof kMagic + 8) ||
            std::memcmp(all.constData(), kMagic, sizeof kMagic) != 0)
            return false;
        // The last four bytes are the CRC-32 of everything before them.
        const size_t body = size_t(all.size()) - 4;
        quint32 stored = 0;
        std::memcpy(&stored, all.constData() + body, 4);
        if (Crc32Update(0, all.constData(), body) != stored)
            return false;
        Reader r(all.constData() + sizeof kMagic, body - sizeof kMagic);
        QByteArray root;
        quint32 count = 0;
        if (!r.text(root) || QFile::decodeName(root) != root_ || !r.get(count) || count > kMaxEntries)
            return false;
        entries_.reserve(qsizetype(count));
        for (quint32 i = 0; i < count; ++i) {
            QByteArray name;
            Entry e;
            if (!r.text(name) || !r.get(e.stamp.device) || !r.get(e.stamp.inode) || !r.get(e.stamp.size) ||
                !r.get(e.stamp.mtimeNs) || !r.get(e.stamp.ctimeNs) || !r.get(e.readNs) || !r.get(e.crc))
                return false;
            entries_.insert(QString::fromUtf8(name), e);
        }
        return r.atEnd();
    }();
    if (!ok) {
        // A damaged or foreign cache is of no use; it is written anew on the next save.
        entries_.clear();
        dirty_ = true;
    }
    return ok;
}

bool ChecksumCache::Lookup(const QString& relative, const FileStamp& stamp, quint32& crc) const {
    const auto it = entries_.constFind(relative);
    if (it == entries_.constEnd() || !(it->stamp == stamp))
        return false;
    // Content written within the same tick as the recorded times would leave them as they are.
    if (qMax(stamp.mtimeNs, stamp.ctimeNs) + granularityNs_ >= it->readNs)
        return false;
    crc = it->crc;
    return true;
}

void ChecksumCache::Store(const QString& relative, const FileStamp& stamp, quint32 crc, qint64 readStartNs) {
    Entry& e = entries_[relative];
    if (e.stamp == stamp && e.crc == crc && e.readNs == readStartNs)
        return;
    e.stamp = stamp;
    e.crc = crc;
    e.readNs = readStartNs;
    dirty_ = true;
}

void ChecksumCache::Retain(const QStringList& relatives) {
    // Usually every entry is still listed: counted first, the cache is only
    // rebuilt when something has to go. A name listed twice is next to itself.
    qsizetype listed = 0;
    for (qsizetype i = 0; i < relatives.size(); ++i)
        if ((i == 0 || relatives[i] != relatives[i - 1]) && entries_.contains(relatives[i]))
            ++listed;
    if (listed == entries_.size())
        return;
    QHash<QString, Entry> kept;
    kept.reserve(relatives.size());
    for (const QString& name : relatives) {
        const auto it = entries_.constFind(name);
        if (it != entries_.constEnd())
            kept.insert(name, *it);
    }
    if (kept.size() != entries_.size()) {
        entries_.swap(kept);
        dirty_ = true;
    }
}

bool ChecksumCache::Save() {
    if (!dirty_)
        return true;
    Writer w;
    w.raw(kMagic, sizeof kMagic);
    w.text(QFile::encodeName(root_));
    w.put<quint32>(quint32(entries_.size()));
    for (auto it = entries_.constBegin(); it != entries_.constEnd(); ++it) {
        w.text(it.key().toUtf8());
        const Entry& e = *it;
        w.put(e.stamp.device);
        w.put(e.stamp.inode);
        w.put(e.stamp.size);
        w.put(e.stamp.mtimeNs);
        w.put(e.stamp.ctimeNs);
        w.put(e.readNs);
        w.put(e.crc);
    }
    const quint32 sum = Crc32Update(0, w.data().constData(), size_t(w.data().size()));
    w.put(sum);

    const QString folder = QFileInfo(file_).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray temp = QFile::encodeName(file_ + QStringLiteral(".%1.tmp").arg(::getpid()));
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const QByteArray& data = w.data();
    bool ok = true;
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), QFile::encodeName(file_).constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    dirty_ = !ok;
    return ok;
}

} // namespace qub
