// The checksum cache of inventories: a checksum comes from the cache only for
// a file whose content provably did not change, and the cache never makes a
// checksum differ from a fresh read.
#include "updater/engine/ChecksumCache.h"

#include "EngineTestUtil.h"
#include "platform/BeneathFolder.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/FileChecksum.h"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <ctime>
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

// The time the inventories take as the start of their reads; 0 for the real time.
std::atomic<qint64> g_testNow{0};

class ChecksumCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetChecksumCacheEnabled(true);
        g_testNow = 0;
        ChecksumCache::SetClockForTesting([] {
            const qint64 now = g_testNow.load();
            if (now != 0)
                return now;
            struct timespec t {};
            ::clock_gettime(CLOCK_REALTIME, &t);
            return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
        });
        root_ = sandbox_.path("client");
        QDir().mkpath(root_);
    }
    void TearDown() override {
        ChecksumCache::SetClockForTesting(nullptr);
        SetChecksumCacheEnabled(false);
    }

    QString file(const QString& relative) const { return root_ + "/" + relative; }

    // The last change of a file, as the cache compares it with the start of a read.
    qint64 lastChange(const QString& relative) const {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(file(relative)).constData(), &st), 0);
        const FileStamp stamp = FileStamp::of(st);
        return qMax(stamp.mtimeNs, stamp.ctimeNs);
    }
    qint64 granularity() const { return ChecksumCache(root_, ChecksumCache::FileFor(root_)).GranularityNs(); }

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
    // A name beyond ASCII, and one that differs from it only there.
    writeAt(file(QStringLiteral("Отчёты/Итог.txt")), "total");
    writeAt(file(QStringLiteral("Отчёты/Итоги.txt")), "totals");
    age();
    EXPECT_EQ(inventory(), 4);
    // Nothing changed: nothing is read.
    EXPECT_EQ(inventory(), 0);
    QFile::remove(file(QStringLiteral("Отчёты/Итоги.txt")));
    QFile::remove(file(QStringLiteral("Отчёты/Итог.txt")));

    // Same size and last-write time, other content: only the change time tells.
    rewriteKeepingTimes("a.dll", "other version");
    std::map<QString, quint32> crcs;
    g_testNow = lastChange("a.dll"); // read at once after the change
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["a.dll"], zlibCrc("other version"));
    g_testNow = 0;

    // A file replaced by another one (a new inode) with the old size and time.
    age();
    EXPECT_EQ(inventory(), 1); // a.dll was read just after its change: its entry was too young
    EXPECT_EQ(inventory(), 0);
    QFile::remove(file("Reports/b.txt"));
    writeAt(file("Reports/b.txt"), QByteArray(5000, 'c'));
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["Reports\\b.txt"], zlibCrc(QByteArray(5000, 'c')));
}

TEST_F(ChecksumCacheTest, EntriesOfRemovedFilesAreDropped) {
    writeAt(file("a.dll"), "alpha");
    writeAt(file("Reports/b.txt"), "beta");
    age();
    EXPECT_EQ(inventory(), 2);
    const auto entries = [&] {
        ChecksumCache cache(root_, ChecksumCache::FileFor(root_));
        cache.Load();
        return cache.Count();
    };
    EXPECT_EQ(entries(), 2);
    QFile::remove(file("Reports/b.txt"));
    EXPECT_EQ(inventory(), 0);
    EXPECT_EQ(entries(), 1);
}

TEST_F(ChecksumCacheTest, AFileYoungerThanTheGranularityIsReadAgain) {
    // Reads placed at chosen distances from the file's last change, so that
    // the machine's load cannot move a read across the granularity.
    const qint64 granularity = this->granularity();
    const auto lastChange = [&] { return this->lastChange("a.dll"); };

    writeAt(file("a.dll"), "first version");
    g_testNow = lastChange() + granularity / 2;
    EXPECT_EQ(inventory(), 1);
    // Read within the same tick of the file system's clock: the file may be
    // written again without its times moving, so it is read again, however unchanged it looks.
    EXPECT_EQ(inventory(), 1);
    rewriteKeepingTimes("a.dll", "other version");
    std::map<QString, quint32> crcs;
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["a.dll"], zlibCrc("other version"));
    // Read exactly one granularity after the change: still too young.
    g_testNow = lastChange() + granularity;
    EXPECT_EQ(inventory(), 1);
    EXPECT_EQ(inventory(), 1);
    // Read after it: that entry is taken from then on.
    g_testNow = lastChange() + granularity + 1;
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(inventory(), 0);
    EXPECT_EQ(inventory(&crcs), 0);
    EXPECT_EQ(crcs["a.dll"], zlibCrc("other version"));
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

TEST_F(ChecksumCacheTest, TurnedOffAPlantedCacheIsNeitherUsedNorChanged) {
    writeAt(file("a.dll"), "alpha");
    age();
    // A cache entry that fits the file's stamp but holds another checksum.
    TFilesList listed;
    ASSERT_TRUE(listed.BuildFileList(kAll, root_));
    {
        ChecksumCache planted(root_, ChecksumCache::FileFor(root_));
        planted.Store("a.dll", listed.GetData(0)->Stamp(), 0x12345678u, ChecksumCache::NowNs() + 1000000000);
        ASSERT_TRUE(planted.Save());
    }
    const QByteArray before = readFile(ChecksumCache::FileFor(root_));
    std::map<QString, quint32> crcs;
    // On, the entry is taken as it stands (it is what makes the cache worth having).
    EXPECT_EQ(inventory(&crcs), 0);
    EXPECT_EQ(crcs["a.dll"], 0x12345678u);
    SetChecksumCacheEnabled(false);
    EXPECT_EQ(inventory(&crcs), 1);
    EXPECT_EQ(crcs["a.dll"], zlibCrc("alpha"));
    EXPECT_EQ(readFile(ChecksumCache::FileFor(root_)), before);
}

TEST(ChecksumCacheSetting, ValuesOfTheIniKey) {
    EXPECT_EQ(ChecksumCacheSettingKey(), "ChecksumCache");
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"", true},     {"1", true},      {"TRUE", true}, {"yes", true}, {"0", false},
                 {" 0 ", false}, {"false", false}, {"No", false},  {"OFF", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ChecksumCacheSettingOn(QString::fromUtf8(c.value)), c.on) << c.value;
}

// Links leading out of the folder that holds them, in a tree large enough to
// be checksummed on several threads; run with the kernel's beneath-resolution
// and with the walk used where the kernel lacks it.
class ChecksumLinks : public ChecksumCacheTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ChecksumCacheTest::SetUp();
        BeneathFolder::set_fallback_for_tests(GetParam());
        outside_ = sandbox_.path("outside");
        writeAt(outside_ + "/secret.bin", "secret content");
        for (int i = 0; i < 48; ++i) {
            const QString name = QStringLiteral("d%1/f%2.bin").arg(i % 4).arg(i);
            const QByteArray data = QByteArray::number(i).repeated(100 + i);
            writeAt(file(name), data);
            contents_[QString(name).replace('/', '\\')] = data;
        }
    }
    void TearDown() override {
        BeneathFolder::set_fallback_for_tests(false);
        ChecksumCacheTest::TearDown();
    }
    static void link(const QString& target, const QString& at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0)
            << at;
    }

    QString outside_;
    std::map<QString, QByteArray> contents_;
};

TEST_P(ChecksumLinks, LinksLeadingOutAreLeftOutOfTheInventory) {
    link(outside_ + "/secret.bin", file("out.bin"));
    link("../../outside/secret.bin", file("d1/up.bin"));
    link(outside_, file("ext"));
    link("../d0/f0.bin", file("d3/sideways.bin")); // beneath the root, but out of its own folder
    link("f1.bin", file("d1/same.bin"));           // stays in its folder: a file like any other
    contents_["d1\\same.bin"] = contents_["d1\\f1.bin"];
    for (int round = 0; round < 2; ++round) { // filling the cache, then from it
        SCOPED_TRACE(round);
        TFilesList list;
        ASSERT_TRUE(list.BuildFileList(kAll, root_));
        list.ComputeCRC32();
        QStringList outside = list.Outside();
        outside.sort();
        EXPECT_EQ(outside, QStringList({"d1\\up.bin", "d3\\sideways.bin", "ext", "out.bin"}));
        std::map<QString, quint32> crcs;
        for (int i = 0; i < list.Count(); ++i)
            crcs[list[i]] = list.GetData(i)->StoredCRC32();
        std::map<QString, quint32> expected;
        for (const auto& [name, data] : contents_)
            expected[name] = zlibCrc(data);
        EXPECT_EQ(crcs, expected);
        age();
    }
}

TEST_P(ChecksumLinks, AFileSwappedForALinkLeadingOutIsNotReadThroughIt) {
    age(); // so that every file read gets an entry that counts
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList(kAll, root_));
    // Listed as files; then each becomes a link out before the checksums are read.
    const char* const swapped[] = {"d0/f0.bin", "d1/f1.bin"};
    QFile::remove(file(swapped[0]));
    link(outside_ + "/secret.bin", file(swapped[0]));
    QFile::remove(file(swapped[1]));
    link("../../outside/secret.bin", file(swapped[1]));
    list.ComputeCRC32();
    for (int i = 0; i < list.Count(); ++i) {
        const bool was_swapped = list[i] == "d0\\f0.bin" || list[i] == "d1\\f1.bin";
        EXPECT_EQ(list.GetData(i)->StoredCRC32(), was_swapped ? 0u : zlibCrc(contents_[list[i]])) << list[i];
    }
    // Nothing of the outside file went into the cache either, under the stamps listed.
    ChecksumCache cache(root_, ChecksumCache::FileFor(root_));
    ASSERT_TRUE(cache.Load());
    for (int i = 0; i < list.Count(); ++i) {
        const bool was_swapped = list[i] == "d0\\f0.bin" || list[i] == "d1\\f1.bin";
        quint32 crc = 0;
        EXPECT_EQ(cache.Lookup(list[i], list.GetData(i)->Stamp(), crc), !was_swapped) << list[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Resolution, ChecksumLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Kernel"; });

TEST(FileChecksumTest, ParallelRunsEveryItemOnce) {
    for (int threads : {1, 2, 4, 9}) {
        std::vector<std::atomic<int>> seen(1000);
        ForEachParallel(seen.size(), threads, [&](size_t i) { ++seen[i]; });
        for (const auto& s : seen)
            ASSERT_EQ(s.load(), 1) << threads;
    }
}

} // namespace
