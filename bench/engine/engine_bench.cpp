// Benchmarks of the update engine against standard tools on the same trees,
// measured in the same run, in pairs (the order alternating), each pair giving
// one ratio; min, median and max of the ratios are printed:
//  1. inventory of a client folder with the CRC-32 of every file, against
//     `cksum` of all its files (the same work: list, open, read, checksum),
//     with the page cache warm and, where allowed, dropped before each run;
//     `cat` of all files to /dev/null as a second line;
//  2. an update from a share in which 10 % of the files were changed, added or
//     removed, against `rsync -a --delete` of the same trees.
// The trees are generated below a temporary folder and deleted at the end.
//
// engine_bench [--files N] [--megabytes M] [--rounds R] [--keep] [--no-cold]
#include "common/Utils.h"
#include "settings/Updater_Params.h"
#include "updater/engine/ChecksumCache.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/ClientUpdateUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <vector>

using namespace qub;

namespace {

struct Options {
    int files = 5000;
    qint64 megabytes = 1024;
    int rounds = 5;
    bool keep = false;
    bool cold = true;
};

const char* const kDescription = "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"ALL\" REQUIRED=\"1\"><ITEM>"
                                 "<ITEM PATH=\"korvel.dll\"/><ITEM PATH=\"*.bin\"/><ITEM PATH=\"*\\*.bin\"/>"
                                 "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

double seconds(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "ours / peer" of each pair: min, median and max, with the medians of the times.
void printRatios(const char* what, const char* peer, const std::vector<double>& ours,
                 const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / theirs[i]);
    std::printf("%-44s engine %8.3f s  %-10s %8.3f s  ratio min %.2f  median %.2f  max %.2f  (%zu pairs)\n",
                what, median(ours), peer, median(theirs), *std::min_element(ratios.begin(), ratios.end()),
                median(ratios), *std::max_element(ratios.begin(), ratios.end()), ratios.size());
    std::fflush(stdout);
}

// Empties the page cache; false where that is not allowed.
bool dropCaches() {
    return QProcess::execute(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"),
                              QStringLiteral("sync && echo 3 > /proc/sys/vm/drop_caches 2>/dev/null")}) == 0;
}

// Runs a shell command and answers its wall time; aborts on failure.
double timeShell(const QString& command) {
    QElapsedTimer t;
    t.start();
    const int rc = QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    const double s = seconds(t);
    if (rc != 0) {
        std::fprintf(stderr, "command failed (%d): %s\n", rc, qPrintable(command));
        std::exit(2);
    }
    return s;
}

void setTime(const QString& path, qint64 seconds_since_epoch) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds_since_epoch;
    times[1].tv_nsec = 123000000;
    utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Writes one file of the given size from a shared random pool.
void writeFile(const QString& path, qint64 size, const QByteArray& pool, QRandomGenerator& gen, qint64 time) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
    qint64 left = size;
    while (left > 0) {
        const qint64 offset = gen.bounded(int(pool.size() / 2));
        const qint64 n = std::min(left, qint64(pool.size()) - offset);
        f.write(pool.constData() + offset, n);
        left -= n;
    }
    f.close();
    setTime(path, time);
}

// A tree of `files` files in 50 folders (and a few in the root), `bytes` in total.
QStringList generateTree(const QString& root, int files, qint64 bytes, QRandomGenerator& gen,
                         const QByteArray& pool) {
    QStringList names;
    const qint64 average = bytes / files;
    for (int i = 0; i < files; ++i) {
        const QString rel = i % 100 == 0
                                ? QStringLiteral("f%1.bin").arg(i)
                                : QStringLiteral("d%1/f%2.bin").arg(i % 50, 2, 10, QLatin1Char('0')).arg(i);
        QDir().mkpath(QFileInfo(root + "/" + rel).absolutePath());
        const qint64 size = std::max<qint64>(1, average / 2 + gen.bounded(int(average)));
        writeFile(root + "/" + rel, size, pool, gen, 1700000000 + i);
        names << rel;
    }
    writeFile(root + "/korvel.dll", 4096, pool, gen, 1700000000);
    return names;
}

void copyTree(const QString& from, const QString& to) {
    QDir(to).removeRecursively();
    timeShell(QStringLiteral("cp -a '%1' '%2'").arg(from, to));
}

double inventoryWithCrc(const QString& root) {
    // Every file is read, as cksum reads it: the checksum cache stays off here.
    SetChecksumCacheEnabled(false);
    QElapsedTimer t;
    t.start();
    TFilesList list;
    list.BuildFileList({QStringLiteral("korvel.dll"), QStringLiteral("*.bin"), QStringLiteral("*\\*.bin")},
                       root);
    quint32 sum = 0;
    list.ComputeCRC32();
    for (int i = 0; i < list.Count(); ++i)
        sum ^= list.GetData(i)->CRC32();
    const double s = seconds(t);
    if (list.Count() == 0 || sum == 0)
        std::exit(3);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options opt;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--files" && i + 1 < args.size())
            opt.files = args[++i].toInt();
        else if (args[i] == "--megabytes" && i + 1 < args.size())
            opt.megabytes = args[++i].toLongLong();
        else if (args[i] == "--rounds" && i + 1 < args.size())
            opt.rounds = std::max(5, args[++i].toInt());
        else if (args[i] == "--keep")
            opt.keep = true;
        else if (args[i] == "--no-cold")
            opt.cold = false;
    }

    QTemporaryDir work(QDir::tempPath() + "/qub-engine-bench-XXXXXX");
    work.setAutoRemove(!opt.keep);
    const QString base = work.path();
    SetLogDir(base + "/log");
    GlobalUpdaterParams = std::make_unique<TUpdaterParams>();
    GlobalUpdaterParams->SetResData(QString::fromUtf8(kDescription));

    QRandomGenerator gen(20240517);
    QByteArray pool(16 << 20, Qt::Uninitialized);
    for (char& c : pool)
        c = char(gen.bounded(256));

    std::printf("generating %d files, %lld MB in %s\n", opt.files, opt.megabytes, qPrintable(base));
    std::fflush(stdout);
    const QString pristine = base + "/client";
    QStringList names = generateTree(pristine, opt.files, opt.megabytes << 20, gen, pool);

    // ---- 1. inventory with CRC-32 against cksum (and cat)
    const QString cksumCommand =
        QStringLiteral("find '%1' -type f -print0 | xargs -0 cksum > /dev/null").arg(pristine);
    const QString catCommand =
        QStringLiteral("find '%1' -type f -print0 | xargs -0 cat > /dev/null").arg(pristine);
    timeShell(cksumCommand); // warm the page cache for both
    {
        std::vector<double> ours, cksum, ours2, cat;
        for (int r = 0; r < opt.rounds; ++r) {
            if (r % 2 == 0) {
                cksum.push_back(timeShell(cksumCommand));
                ours.push_back(inventoryWithCrc(pristine));
            } else {
                ours.push_back(inventoryWithCrc(pristine));
                cksum.push_back(timeShell(cksumCommand));
            }
            cat.push_back(timeShell(catCommand));
            ours2.push_back(inventoryWithCrc(pristine));
        }
        const QString what = QStringLiteral("inventory+CRC32, %1 files, warm").arg(opt.files + 1);
        printRatios(qPrintable(what), "cksum", ours, cksum);
        printRatios("  (second line: against cat)", "cat", ours2, cat);
    }
    if (opt.cold && dropCaches()) {
        std::vector<double> ours, cksum;
        for (int r = 0; r < opt.rounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                dropCaches();
                if ((r + k) % 2 == 0)
                    cksum.push_back(timeShell(cksumCommand));
                else
                    ours.push_back(inventoryWithCrc(pristine));
            }
        }
        const QString what = QStringLiteral("inventory+CRC32, %1 files, cache dropped").arg(opt.files + 1);
        printRatios(qPrintable(what), "cksum", ours, cksum);
    } else if (opt.cold) {
        std::printf("(the page cache cannot be dropped here: no cold measurement)\n");
    }

    // ---- 2. share update against rsync -a --delete
    const QString share = base + "/share";
    copyTree(pristine, share);
    const int tenth = opt.files / 10;
    const int changed = tenth / 3, added = tenth / 3, removed = tenth - changed - added;
    std::vector<int> order(size_t(opt.files));
    for (int i = 0; i < opt.files; ++i)
        order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    const qint64 average = (opt.megabytes << 20) / opt.files;
    for (int k = 0; k < changed; ++k)
        writeFile(share + "/" + names[order[size_t(k)]], average / 2 + gen.bounded(int(average)), pool, gen,
                  1800000000 + k);
    for (int k = 0; k < removed; ++k)
        QFile::remove(share + "/" + names[order[size_t(changed + k)]]);
    for (int k = 0; k < added; ++k) {
        const QString rel = QStringLiteral("d%1/new%2.bin").arg(k % 50, 2, 10, QLatin1Char('0')).arg(k);
        writeFile(share + "/" + rel, average / 2 + gen.bounded(int(average)), pool, gen, 1800000000 + k);
    }
    std::printf("share: %d changed, %d added, %d removed\n", changed, added, removed);
    std::fflush(stdout);

    const QString clientA = base + "/client-engine", clientB = base + "/client-rsync";
    std::vector<double> engine, rsync;
    const QString rsyncCommand = QStringLiteral("rsync -a --delete '%1/' '%2/'").arg(share, clientB);
    timeShell(QStringLiteral("find '%1' -type f -print0 | xargs -0 cat > /dev/null").arg(share));
    for (int r = 0; r < opt.rounds; ++r) {
        copyTree(pristine, clientA);
        copyTree(pristine, clientB);
        timeShell(QStringLiteral("sync"));
        const bool rsyncFirst = r % 2 == 0;
        if (rsyncFirst) {
            rsync.push_back(timeShell(rsyncCommand));
            // The engine flushes before it commits; rsync's unwritten data is not its cost.
            timeShell(QStringLiteral("sync"));
        }
        QElapsedTimer t;
        t.start();
        TUpdateFromShare updater(share, false, clientA);
        updater.Update(updater.GetNames());
        engine.push_back(seconds(t));
        if (!rsyncFirst)
            rsync.push_back(timeShell(rsyncCommand));
        if (updater.IsUpdateNeeded()) {
            std::fprintf(stderr, "the engine left differences behind\n");
            return 4;
        }
    }
    const QString what = QStringLiteral("share update, %1 files, 10% different").arg(opt.files + 1);
    printRatios(qPrintable(what), "rsync -a", engine, rsync);
    const int same = QProcess::execute(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("diff -r '%1' '%2' > /dev/null").arg(clientA, clientB)});
    std::printf("engine and rsync results %s\n", same == 0 ? "identical" : "DIFFER");
    GlobalUpdaterParams.reset();
    return same == 0 ? 0 : 5;
}
