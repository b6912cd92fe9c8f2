// The checksum cache of inventories: a checksum comes from the cache only for
// a file whose content provably did not change, and the cache never makes a
// checksum differ from a fresh read.
#include "updater/engine/ChecksumCache.h"

#include "EngineTestUtil.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/FileChecksum.h"

#include <QThread>
#include <functional>
#include <zlib.h>

using namespace qub;
using namespace qub::test;

namespace {

// Files of the root and of its sub-folders, each once.
const QStringList kAll = {QStringLiteral("*\\*.*")};

quint32 zlibCrc(const QByteArray& data) {
    return quint32(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

class ChecksumCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetChecksumCacheEnabled(true);
        root_ = sandbox_.path("client");
        QDir().mkpath(root_);
    }
    void TearDown() override { SetChecksumCacheEnabled(false); }

    QString file(const QString& relative) const { return root_ + "/" + relative; }

    // Lets every file written so far become older than the cache's time granularity.
    void age() const {
        const ChecksumCache probe(root_, ChecksumCache::FileFor(root_));
        QThread::msleep(ulong(probe.GranularityNs() / 1000000 + 50));
    }

    // An inventory of the whole tree with its checksums; answers how many files were read.
    int inventory(std::map<QString, quint32>* crcs = nullptr) const {
        TFilesList list;
        list.BuildFileList(kAll, root_);
        const int read = list.ComputeCRC32();
        if (crcs) {
            crcs->clear();
            for (int i = 0; i < list.Count(); ++i)
                (*crcs)[list[i]] = list.GetData(i)->CRC32();
        }
        return read;
    }

    // Rewrites a file in place with other content of the same size and puts its
    // last-write time back, as a careless copy tool might.
    void rewriteKeepingTimes(const QString& relative, const QByteArray& content) const {
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(file(relative)).constData(), &before), 0);
        QFile f(file(relative));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.size(), content.size());
        f.write(content);
        f.close();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file(relative)).constData(), times, 0), 0);
    }

    TestSandbox sandbox_;
    QString root_;
};

TEST_F(ChecksumCacheTest, UnchangedFilesAreTakenFromTheCacheAndChangedOnesReadAgain) {
    writeAt(file("a.dll"), "first version");
    writeAt(file("Reports/b.txt"), QByteArray(5000, 'b'));
    age();
    EXPECT_EQ(inventory(), 2);
    // Nothing changed: nothing is read.
    EXPECT_EQ(inventory(), 0);

    // Same size and last-write time, other content: only the change time tells.
    rewriteKeepingTimes("a.dll", "other version");
    std::map<QString, quint32> crcs;
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["a.dll"], zlibCrc("other version"));

    // A file replaced by another one (a new inode) with the old size and time.
    age();
    EXPECT_EQ(inventory(), 1); // a.dll was read just after its change: its entry was too young
    EXPECT_EQ(inventory(), 0);
    QFile::remove(file("Reports/b.txt"));
    writeAt(file("Reports/b.txt"), QByteArray(5000, 'c'));
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["Reports\\b.txt"], zlibCrc(QByteArray(5000, 'c')));
}

TEST_F(ChecksumCacheTest, AFileYoungerThanTheGranularityIsReadAgain) {
    writeAt(file("a.dll"), "first version");
    // Checksummed at once: the file may still be written within the same tick
    // of the file system's clock without its times moving.
    EXPECT_EQ(inventory(), 1);
    rewriteKeepingTimes("a.dll", "other version");
    std::map<QString, quint32> crcs;
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["a.dll"], zlibCrc("other version"));
    // Still young when read the second time: read again, however unchanged it looks.
    EXPECT_EQ(inventory(), 1);
    age();
    EXPECT_EQ(inventory(), 1); // the entry now dates from after the granularity
    EXPECT_EQ(inventory(), 0);
}

TEST_F(ChecksumCacheTest, ADamagedOrForeignCacheIsIgnoredAndRebuilt) {
    writeAt(file("a.dll"), "alpha");
    writeAt(file("b.dll"), QByteArray(70000, 'b'));
    age();
    std::map<QString, quint32> fresh;
    EXPECT_EQ(inventory(&fresh), 2);
    const QString cacheFile = ChecksumCache::FileFor(root_);
    ASSERT_TRUE(QFile::exists(cacheFile));
    const QByteArray good = readFile(cacheFile);

    // Another folder's cache with entries of the same names but other checksums.
    const QString other = sandbox_.path("other");
    writeAt(other + "/a.dll", "ALPHA");
    writeAt(other + "/b.dll", QByteArray(70000, 'B'));
    {
        TFilesList list;
        list.BuildFileList(kAll, other);
        list.ComputeCRC32();
    }
    const QByteArray foreign = readFile(ChecksumCache::FileFor(other));

    const std::vector<std::pair<const char*, std::function<QByteArray()>>> damages = {
        {"truncated", [&] { return good.left(good.size() / 2); }},
        {"one byte flipped",
         [&] {
             QByteArray d = good;
             d[d.size() / 2] = char(d[d.size() / 2] ^ 0x55);
             return d;
         }},
        {"garbage", [&] { return QByteArray(good.size(), '\x7f'); }},
        {"empty", [&] { return QByteArray(); }},
        {"another folder's", [&] { return foreign; }},
    };
    for (const auto& [what, make] : damages) {
        SCOPED_TRACE(what);
        QFile f(cacheFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(make());
        f.close();
        std::map<QString, quint32> crcs;
        EXPECT_EQ(inventory(&crcs), 2);
        EXPECT_EQ(crcs, fresh);
        // Rebuilt: the next inventory reads nothing.
        EXPECT_EQ(inventory(&crcs), 0);
        EXPECT_EQ(crcs, fresh);
    }
}

TEST_F(ChecksumCacheTest, CachedAndFreshChecksumsAgreeOnEveryFileOfATree) {
    // Sizes around the read buffer and the empty file; enough files to be read on several threads.
    const qint64 sizes[] = {0, 1, 4095, 4096, 4097, 65536, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 << 20};
    std::map<QString, QByteArray> contents;
    quint32 seed = 1;
    for (int i = 0; i < 60; ++i) {
        QByteArray data(sizes[i % 10], Qt::Uninitialized);
        for (char& c : data)
            c = char((seed = seed * 1103515245u + 12345u) >> 23);
        const QString name = QStringLiteral("d%1\\f%2.bin").arg(i % 4).arg(i);
        writeAt(file(QString(name).replace('\\', '/')), data);
        contents[name] = data;
    }
    age();
    std::map<QString, quint32> first, second;
    inventory(&first);
    EXPECT_EQ(inventory(&second), 0);
    ASSERT_EQ(first.size(), contents.size());
    for (const auto& [name, data] : contents) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(first[name], zlibCrc(data));
        EXPECT_EQ(second[name], zlibCrc(data));
        EXPECT_EQ(FileCRC32(root_ + "\\" + name), zlibCrc(data));
    }
}

TEST_F(ChecksumCacheTest, TurnedOffNothingIsKeptAndEveryFileIsRead) {
    SetChecksumCacheEnabled(false);
    writeAt(file("a.dll"), "alpha");
    age();
    EXPECT_EQ(inventory(), 1);
    EXPECT_EQ(inventory(), 1);
    EXPECT_FALSE(QFile::exists(ChecksumCache::FileFor(root_)));
}

TEST(FileChecksumTest, ParallelRunsEveryItemOnce) {
    for (int threads : {1, 2, 4, 9}) {
        std::vector<std::atomic<int>> seen(1000);
        ForEachParallel(seen.size(), threads, [&](size_t i) { ++seen[i]; });
        for (const auto& s : seen)
            ASSERT_EQ(s.load(), 1) << threads;
    }
}

} // namespace
