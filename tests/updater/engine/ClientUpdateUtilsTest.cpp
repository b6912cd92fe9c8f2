// The engine base and the update from a shared folder, on real folders.
#include "EngineTestUtil.h"
#include "updater/engine/TransferMeter.h"
#include "common/Exceptions.h"
#include "common/NativePath.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "updater/engine/ChecksumCache.h"

#include <QThread>
#include <atomic>
#include <thread>

namespace qub::test {
namespace {

// Resource description used by the share tests. CORE is required and lists korvel.dll, two
// spellings of the same DLL mask and a one-level Reports mask. OPT is optional and holds only
// *.TXT, so a CORE update leaves text files in the client root alone.
const char* const kDescription =
    "<RESOURCELIST CAPTION=\"t\"><RESOURCE>"
    "<RESOURCE NAME=\"CORE\" CAPTION=\"c\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"korvel.dll\"/><ITEM PATH=\"*.DLL\"/><ITEM PATH=\"Reports\\*.*\"/><ITEM PATH=\"*.dll\"/>"
    "</ITEM></RESOURCE>"
    "<RESOURCE NAME=\"OPT\" CAPTION=\"o\" REQUIRED=\"0\"><ITEM><ITEM PATH=\"*.TXT\"/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

// Snapshot entries whose names match none of the given lower-case suffixes or names.
Snapshot without(Snapshot s, const QStringList& names) {
    // Each name is erased as an exact key; a name not present is skipped. The caller's snapshot is
    // unchanged because s is a copy.
    for (const QString& n : names)
        s.erase(n);
    return s;
}

// True when any entry still ends in ".~new" (a staged copy) or ".~del" (a set-aside copy), which
// the tests read as a run that did not finish cleanly.
bool hasJournalFiles(const Snapshot& s) {
    for (const auto& [name, e] : s)
        if (name.endsWith(".~new") || name.endsWith(".~del"))
            return true;
    return false;
}

// Fixture for share updates: a fresh "share" and "client" folder per test, with the resource
// description replaced by kDescription before any engine is built.
class ShareEngine : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Must happen before engine() is called, since constructing TUpdateFromShare reads the
        // description; EngineBase shows that a constructor given "not xml" throws.
        GlobalUpdaterParams->SetResData(QString::fromUtf8(kDescription));
        share = dir("share");
        client = dir("client");
    }
    std::unique_ptr<TUpdateFromShare> engine(const QString& path = QString()) {
        // An empty path falls back to the fixture's share, so tests pass a path only to point the
        // engine at another folder.
        return std::make_unique<TUpdateFromShare>(path.isEmpty() ? share : path, false, client);
    }
    // Runs Update and answers the ENError message ("" when it succeeded).
    QString updateError(TUpdateFromShare& e, const QStringList& names = {"CORE"}) {
        // Only ENError is turned into a message; any other exception propagates to the test, which
        // is why the link-swapping test catches std::exception itself.
        try {
            e.Update(names);
        } catch (const ENError& error) {
            return error.Msg();
        }
        return QString();
    }
    QString share;
    QString client;
};

// Expected outcome: a.dll is replaced (newer on the share), new.dll and Reports/r1.txt are added,
// and gone.dll is deleted. same.dll, korvel.dll, keep.cfg and notes.txt stay untouched, and
// Reports/deep is below the reach of "Reports\*.*".
TEST_F(ShareEngine, UpdateBringsClientInLineWithShare) {
    const QDateTime t = baseTime();
    writeAt(share + "/korvel.dll", "corba library");
    writeAt(share + "/a.dll", "new version of a", t.addSecs(60));
    writeAt(share + "/same.dll", "same", t);
    writeAt(share + "/new.dll", "brand new", t.addMSecs(7));
    writeAt(share + "/Reports/r1.txt", "report one", t.addSecs(5));
    writeAt(share + "/Reports/deep/ignored.txt", "below the mask level");
    writeAt(share + "/notes.txt", "optional component");

    writeAt(client + "/korvel.dll", "corba library");
    writeAt(client + "/a.dll", "old a", t);
    writeAt(client + "/same.dll", "same", t);
    writeAt(client + "/gone.dll", "no longer shipped");
    writeAt(client + "/keep.cfg", "not covered by any mask");
    // This differs from the share's notes.txt, but only OPT's *.TXT mask covers it and only CORE
    // is updated, so it is neither replaced nor deleted.
    writeAt(client + "/notes.txt", "the user's own notes");

    ProgressRecord record;
    SetUiHost(std::make_shared<RecordingUiHost>(record));
    ShowProgress = true;
    auto e = engine();
    // Only CORE is listed here; OPT, marked REQUIRED="0", is not.
    EXPECT_EQ(e->GetNames(), QStringList({"CORE"}));
    EXPECT_TRUE(e->IsUpdateNeeded());
    EXPECT_EQ(updateError(*e), "");

    const Snapshot after = snapshot(client);
    // Files outside CORE's masks are dropped from both sides before comparing, so equal snapshots
    // mean every covered client file now matches the share.
    EXPECT_EQ(without(after, {"keep.cfg", "notes.txt"}),
              without(snapshot(share), {"notes.txt", "Reports/deep/ignored.txt"}));
    EXPECT_EQ(contentOf(client + "/keep.cfg"), "not covered by any mask");
    EXPECT_EQ(contentOf(client + "/notes.txt"), "the user's own notes");
    EXPECT_FALSE(hasJournalFiles(after)) << after;
    EXPECT_FALSE(e->IsUpdateNeeded());

    const QString log = logText();
    // The log shows names with forward slashes ("Reports/r1.txt"), while the progress status lines
    // checked below show backslashes.
    for (const char* line : {"Копируется файл: a.dll", "Копируется файл: new.dll",
                             "Копируется файл: Reports/r1.txt", "Удаляется файл: gone.dll"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;
    EXPECT_FALSE(log.contains("same.dll"));
    // Counts traced: 1 replaced (a.dll), 2 added (new.dll, r1.txt), 1 deleted (gone.dll). These
    // four steps are also the "max 4" of the progress bar.
    EXPECT_TRUE(log.contains("Заменено файлов: 1, добавлено: 2, удалено: 1, передано менее 0,1 МБ ")) << log;
    EXPECT_TRUE(e->Summary().startsWith("Заменено файлов: 1, добавлено: 2, удалено: 1, передано ")) << e->Summary();

    EXPECT_EQ(record.windows, 1);
    EXPECT_EQ(record.open, 0);
    // Window setup comes first, then the bar's maximum equal to the number of steps, then one
    // status per step in the order copies then deletions, then "hide" and "freed".
    EXPECT_EQ(record.events.mid(0, 4), QStringList({"caption Обновление файлов программы",
                                                    "label Процесс обновления..", "show", "max 4"}));
    EXPECT_EQ(record.events.mid(4, 4),
              QStringList({"status Копируется файл: a.dll", "status Копируется файл: new.dll",
                           "status Копируется файл: Reports\\r1.txt", "status Удаляется файл: gone.dll"}));
    EXPECT_EQ(record.events.mid(8), QStringList({"hide", "freed"}));
}

// The large file is 3*1024*1024 + 512*1024 = 3,670,016 bytes, shown as "3,5 МБ". new.dll adds one
// byte, which does not change the rounded total.
TEST_F(ShareEngine, BarFollowsTheBytesOfALargeFileAsTheyAreCopied) {
    const QDateTime t = baseTime();
    for (const QString& root : {share, client})
        writeAt(root + "/korvel.dll", "k", t);
    QByteArray big(3 * 1024 * 1024 + 512 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 4096);
    writeAt(share + "/big.dll", big, t.addSecs(60));
    writeAt(share + "/new.dll", "n", t);
    writeAt(client + "/big.dll", "old big", t);

    // The clock moves on between any two looks at it: each piece is shown.
    qint64 now = 0;
    // Every read of the clock returns 300 more than the last, so each elapsed-time check sees time
    // passing and reports progress.
    SetTransferClock([&now] { return now += 300; });
    struct RealClock {
        // The destructor restores the real clock even when an ASSERT below returns from the test
        // early.
        ~RealClock() { SetTransferClock({}); }
    } real_clock;
    ProgressRecord record;
    SetUiHost(std::make_shared<RecordingUiHost>(record));
    ShowProgress = true;
    auto e = engine();
    EXPECT_EQ(updateError(*e), "");
    EXPECT_EQ(contentOf(client + "/big.dll"), big);

    // The bar moves within the large file, never back, and ends full.
    ASSERT_FALSE(record.permilles.isEmpty());
    // Counts reports strictly between empty and full; three or more show that the bar moved inside
    // the single large copy rather than only per file.
    int inside = 0;
    for (qsizetype i = 0; i < record.permilles.size(); ++i) {
        EXPECT_GE(record.permilles[i], i ? record.permilles[i - 1] : 0) << record.permilles[i];
        inside += record.permilles[i] > 0 && record.permilles[i] < 1000 ? 1 : 0;
    }
    EXPECT_GE(inside, 3) << record.transfers.join("\n");
    EXPECT_EQ(record.permilles.last(), 1000);
    EXPECT_TRUE(record.transfers.last().startsWith("Передано 3,5 из 3,5 МБ, ")) << record.transfers.last();
    // Traced counts: big.dll is replaced, new.dll is added, and korvel.dll is identical on both
    // sides, so nothing is deleted.
    EXPECT_TRUE(logText().contains("Заменено файлов: 1, добавлено: 1, удалено: 0, передано 3,5 МБ за ")) << logText();
}

TEST_F(ShareEngine, IdenticalFoldersChangeNothingButShowTheWindow) {
    for (const QString& root : {share, client}) {
        writeAt(root + "/korvel.dll", "k");
        writeAt(root + "/Reports/r.txt", "r");
    }
    const Snapshot before = snapshot(client);
    ProgressRecord record;
    SetUiHost(std::make_shared<RecordingUiHost>(record));
    ShowProgress = true;
    auto e = engine();
    // Checking whether an update is needed opens no window; Update still shows and hides one, with
    // a maximum of 0.
    EXPECT_FALSE(e->IsUpdateNeeded());
    EXPECT_EQ(record.windows, 0);
    EXPECT_EQ(updateError(*e), "");
    EXPECT_EQ(snapshot(client), before);
    EXPECT_EQ(record.events, QStringList({"caption Обновление файлов программы", "label Процесс обновления..",
                                          "show", "max 0", "hide", "freed"}));
}

// Both files are 4 bytes, but the share's time is 2 s later, so the time alone decides the copy.
TEST_F(ShareEngine, SameSizeDifferentTimeIsCopied) {
    writeAt(share + "/korvel.dll", "k");
    writeAt(share + "/a.dll", "AAAA", baseTime().addSecs(2));
    writeAt(client + "/korvel.dll", "k");
    writeAt(client + "/a.dll", "BBBB", baseTime());
    auto e = engine();
    EXPECT_TRUE(e->IsUpdateNeeded());
    EXPECT_EQ(updateError(*e), "");
    EXPECT_EQ(snapshot(client), snapshot(share));
}

// Without UseCRC only size and time count, so only c.dll (another size) differs. With UseCRC,
// a.dll and Reports\r.txt (same size and time, other content) are found too. The cache must not
// change either answer, and when UseCRC is off it is not consulted.
TEST_F(ShareEngine, ChecksumsDecideOnlyWhileUseCRCIsSetWithOrWithoutTheCache) {
    writeAt(share + "/korvel.dll", "k");
    writeAt(client + "/korvel.dll", "k");
    writeAt(share + "/a.dll", "AAAA");
    writeAt(client + "/a.dll", "BBBB"); // same size and time, other content
    writeAt(share + "/b.dll", "same");
    writeAt(client + "/b.dll", "same");
    writeAt(share + "/c.dll", "longer");
    writeAt(client + "/c.dll", "short");
    writeAt(share + "/Reports/r.txt", "RRRR");
    writeAt(client + "/Reports/r.txt", "rrrr");
    // Older than the file system's time granularity, so that cache entries count.
    QThread::msleep(ulong(ChecksumCache(client, QString()).GranularityNs() / 1000000 + 50));
    const struct {
        bool use_crc;
        bool cache;
        QStringList changed;
    } cases[] = {
        {false, false, {"c.dll"}},
        {true, false, {"a.dll", "c.dll", "Reports\\r.txt"}},
        {true, true, {"a.dll", "c.dll", "Reports\\r.txt"}},
        {true, true, {"a.dll", "c.dll", "Reports\\r.txt"}}, // the second time from the cache
        {false, true, {"c.dll"}},
    };
    for (const auto& c : cases) {
        // Row 3 fills the cache and row 4 repeats it, so row 4 is answered from cached checksums.
        SCOPED_TRACE(testing::Message() << "UseCRC " << c.use_crc << " cache " << c.cache);
        SetChecksumCacheEnabled(c.cache);
        UseCRC = c.use_crc;
        QStringList changed;
        // Masks are passed directly here, not taken from the description. Every reported
        // difference has kind 0, and names come back with backslashes.
        engine()->CompareFolders({"*.dll", "Reports\\*.txt"}, [&](const QString& name, int kind) {
            EXPECT_EQ(kind, 0);
            changed << name;
        });
        EXPECT_EQ(changed, c.changed);
    }
    // The cache switch is global, so it is turned off again for later tests.
    SetChecksumCacheEnabled(false);
}

TEST_F(ShareEngine, StagedCopyFromEarlierRunIsReusedOnlyWhenItsContentMatches) {
    writeAt(share + "/korvel.dll", "k");
    writeAt(client + "/korvel.dll", "k");
    writeAt(share + "/a.dll", "NNNN", baseTime().addSecs(9));
    writeAt(client + "/a.dll", "old", baseTime());
    // Same size and time as the share's file but other content: never committed, copied afresh.
    writeAt(client + "/a.dll.~new", "XXXX", baseTime().addSecs(9));
    // A read-only leftover that does not match: replaced.
    writeAt(share + "/b.dll", "fresh b", baseTime().addSecs(3));
    writeAt(client + "/b.dll.~new", "stale", baseTime());
    // The read-only attribute must be dealt with before the stale staged file can be replaced.
    ASSERT_TRUE(set_file_attributes(client + "/b.dll.~new", FILE_ATTRIBUTE_READONLY));
    // Size, time and content of the share's file: taken as already copied.
    writeAt(share + "/c.dll", "same c", baseTime().addSecs(5));
    writeAt(client + "/c.dll.~new", "same c", baseTime().addSecs(5));
    struct stat staged {};
    ASSERT_EQ(::stat(QFile::encodeName(client + "/c.dll.~new").constData(), &staged), 0);

    auto e = engine();
    EXPECT_EQ(updateError(*e), "");
    EXPECT_EQ(contentOf(client + "/a.dll"), "NNNN");
    EXPECT_EQ(contentOf(client + "/b.dll"), "fresh b");
    EXPECT_EQ(contentOf(client + "/c.dll"), "same c");
    struct stat committed {};
    ASSERT_EQ(::stat(QFile::encodeName(client + "/c.dll").constData(), &committed), 0);
    EXPECT_EQ(committed.st_ino, staged.st_ino) << "the matching staged copy was copied again";
    EXPECT_FALSE(hasJournalFiles(snapshot(client)));
}

TEST_F(ShareEngine, UnusableShareChangesNothing) {
    writeAt(client + "/a.dll", "client a");
    writeAt(client + "/korvel.dll", "client k");
    const Snapshot before = snapshot(client);

    // The share holds files, but not korvel.dll.
    writeAt(share + "/a.dll", "share a", baseTime().addDays(1));
    writeAt(share + "/b.dll", "share b");
    // The share folder is kept in the system's form.
    const QString noKorvel = "Папка: " + NormalizePath(share) + " не содержит необходимых файлов.";
    // The same message appears whether the share lacks korvel.dll or, below, lacks any file of the
    // named component. The share is shown in its normalized form.
    EXPECT_EQ(updateError(*engine()), noKorvel);
    try {
        engine()->IsUpdateNeeded();
        ADD_FAILURE() << "IsUpdateNeeded should fail";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Msg(), noKorvel);
    }
    EXPECT_TRUE(logText().contains(ShownPath(noKorvel)));

    const QString missing = share + "/missing";
    // A share folder that does not exist gives its own message, which ends in a blank.
    EXPECT_EQ(updateError(*engine(missing)), "Указанный путь: " + NormalizePath(missing) + " не доступен. ");

    // korvel.dll is there but no file matches the masks of the named component.
    writeAt(share + "/korvel.dll", "k");
    EXPECT_EQ(updateError(*engine(), {"OPT"}), noKorvel);

    EXPECT_EQ(snapshot(client), before);
}

// z.dll cannot be set aside because its ".~del" name is taken by a folder that is not empty. The
// whole run is therefore undone: a.dll and z.dll keep their old content, gone.dll is not deleted,
// and no transaction object remains.
TEST_F(ShareEngine, FileThatCannotBeSetAsideRollsEverythingBack) {
    writeAt(share + "/korvel.dll", "k");
    writeAt(client + "/korvel.dll", "k");
    writeAt(share + "/a.dll", "new a", baseTime().addSecs(4));
    writeAt(share + "/z.dll", "new z", baseTime().addSecs(4));
    writeAt(client + "/a.dll", "old a");
    writeAt(client + "/z.dll", "old z");
    writeAt(client + "/gone.dll", "old gone");
    // A folder that is not empty sits where z.dll's set-aside copy has to go.
    writeAt(client + "/z.dll.~del/blocker", "x");

    auto e = engine();
    // The client path is joined to the file name with a backslash in the message.
    EXPECT_EQ(updateError(*e), "Не удалось обновить файл: " + client + "\\z.dll");
    EXPECT_EQ(contentOf(client + "/a.dll"), "old a");
    EXPECT_EQ(contentOf(client + "/z.dll"), "old z");
    EXPECT_EQ(contentOf(client + "/gone.dll"), "old gone");
    EXPECT_EQ(contentOf(client + "/a.dll.~new"), "new a"); // staged copies stay for the next run
    EXPECT_FALSE(QFile::exists(client + "/a.dll.~del"));
    EXPECT_FALSE(QFile::exists(client + "/z.dll.~new"));
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance(), nullptr);
}

// Names are matched without regard to case on both sides. The client's spellings (KORVEL.DLL,
// Lib.DLL, reports/R1.TXT) survive the update, and no second copy under the share's spelling
// appears.
TEST_F(ShareEngine, NamesDifferingOnlyInCaseAreTheSameFiles) {
    writeAt(share + "/korvel.dll", "k");
    writeAt(client + "/KORVEL.DLL", "k");
    writeAt(share + "/lib.dll", "new lib", baseTime().addSecs(1));
    writeAt(client + "/Lib.DLL", "old lib");
    writeAt(share + "/Reports/r1.txt", "new report", baseTime().addSecs(1));
    writeAt(client + "/reports/R1.TXT", "old report");

    auto e = engine();
    EXPECT_TRUE(e->IsUpdateNeeded());
    EXPECT_EQ(updateError(*e), "");
    // A new version replaces the file in one step under the name it already had.
    EXPECT_EQ(QDir(client).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"KORVEL.DLL", "Lib.DLL", "reports"}));
    EXPECT_EQ(QDir(client + "/reports").entryList(QDir::Files | QDir::Hidden), QStringList({"R1.TXT"}));
    EXPECT_EQ(contentOf(client + "/Lib.DLL"), "new lib");
    EXPECT_EQ(contentOf(client + "/reports/R1.TXT"), "new report");
    EXPECT_FALSE(e->IsUpdateNeeded());
}

// Each mask that leaves the client folder is refused with "Недопустимое имя файла" before anything
// changes. The masks tried are a parent level, a drive, a UNC share, a POSIX absolute path, a
// nested climb and a drive-relative name.
TEST_F(ShareEngine, NamesReachingOutsideAreRefusedBeforeAnyChange) {
    const QString outside = dir("outside");
    writeAt(outside + "/victim.dll", "outside file");
    writeAt(share + "/korvel.dll", "k");
    writeAt(share + "/a.dll", "new a", baseTime().addSecs(1));
    writeAt(client + "/a.dll", "old a");
    const Snapshot before = snapshot(client);

    for (const char* mask :
         {"..\\*.dll", "C:\\*.dll", "\\\\srv\\share\\*.dll", "/etc/*.conf", "x\\..\\..\\*.dll", "a:b.dll"}) {
        GlobalUpdaterParams->SetResData(
            QString(
                "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"CORE\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"*.dll\"/>"
                "<ITEM PATH=\"%1\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>")
                .arg(QString::fromUtf8(mask).toHtmlEscaped()));
        const QString error = updateError(*engine());
        EXPECT_TRUE(error.startsWith("Недопустимое имя файла")) << mask << ": " << error;
    }
    // kDescription is restored so that the remaining cases fail only for their own reason.
    GlobalUpdaterParams->SetResData(QString::fromUtf8(kDescription));

    // A share file whose own name carries "..\" levels.
    writeAt(share + "/..\\evil.dll", "evil");
    EXPECT_TRUE(updateError(*engine()).startsWith("Недопустимое имя файла"));
    QFile::remove(share + "/..\\evil.dll");

    // A client folder that is a link to somewhere else.
    writeAt(share + "/Reports/victim.dll", "replacement", baseTime().addSecs(1));
    // A client Reports folder that links outside must be refused, not written through.
    ASSERT_TRUE(QFile::link(outside, client + "/Reports"));
    EXPECT_TRUE(updateError(*engine()).startsWith("Недопустимое имя файла"));
    QFile::remove(client + "/Reports");
    QFile::remove(share + "/Reports/victim.dll");

    // A share file that is a link to a file outside the share.
    ASSERT_TRUE(QFile::link(outside + "/victim.dll", share + "/stolen.dll"));
    EXPECT_TRUE(updateError(*engine()).startsWith("Недопустимое имя файла"));
    QFile::remove(share + "/stolen.dll");

    // After all refusals the client is unchanged and the outside file still holds its content.
    EXPECT_EQ(snapshot(client), before);
    EXPECT_EQ(contentOf(outside + "/victim.dll"), "outside file");
    EXPECT_TRUE(logText().contains("Недопустимое имя файла"));

    // A single leading "\" means the client folder itself.
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"CORE\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"\\korvel.dll\"/>"
        "<ITEM PATH=\"\\A.DLL\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    // A mask with a single leading backslash names a file in the client root; "\A.DLL" matches
    // a.dll regardless of case and updates it.
    EXPECT_EQ(updateError(*engine()), "");
    EXPECT_EQ(contentOf(client + "/a.dll"), "new a");
}

// A second thread swaps a folder of the client for a link to an outside
// folder and back, as fast as it can, while updates copy files into it,
// set files of it aside and delete them, commit and roll back. Whatever each
// run's outcome, nothing outside the client folder is read into it, written
// or deleted, and a failed run says why.
TEST_F(ShareEngine, FolderSwappedForALinkDuringTheRunNeverLeadsOutside) {
    // Only korvel.dll and Sub\*.* are covered, so every change happens inside Sub, the folder
    // being swapped.
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"CORE\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"korvel.dll\"/>"
        "<ITEM PATH=\"Sub\\*.*\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    const QString outside = dir("outside");
    writeAt(share + "/korvel.dll", "k");
    writeAt(client + "/korvel.dll", "k");
    for (int i = 0; i < 40; ++i) {
        writeAt(outside + QStringLiteral("/f%1.dll").arg(i), "outside file");
        writeAt(client + QStringLiteral("/Sub/f%1.dll").arg(i), "old client file");
    }
    writeAt(outside + "/gone.dll", "outside file to keep");
    const auto before = qub::test::treeOf(outside);
    ASSERT_TRUE(QFile::link(outside, client + "/swap"));
    const QByteArray sub = QFile::encodeName(client + "/Sub");
    const QByteArray swap = QFile::encodeName(client + "/swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps the two names atomically. Sub is therefore at each moment either
        // the real folder or the link to outside, and never missing.
        while (!stop.load())
            ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        // Stops and joins the swapper when the test leaves early through an ASSERT, so the
        // std::thread is never destroyed while still joinable.
        ~Join() {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } join{stop, swapper};
    int failed = 0;
    for (int run = 0; run < 12; ++run) {
        for (int i = 0; i < 40; ++i)
            writeAt(share + QStringLiteral("/Sub/f%1.dll").arg(i),
                    QByteArray("version ") + QByteArray::number(run), baseTime().addSecs(run + 1));
        writeAt(share + "/Sub/gone.dll", "share copy", baseTime().addSecs(run + 1));
        // On odd runs the share lacks gone.dll, so a client copy left from an even run is deleted;
        // runs thus alternate adding and deleting it.
        if (run % 2)
            QFile::remove(share + "/Sub/gone.dll"); // the client's copy (if any) is deleted
        // As at every start: a run whose rollback was refused too is finished or undone first.
        TUpdaterTransaction::Recover(client);
        QString error;
        try {
            error = updateError(*engine());
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            ADD_FAILURE() << "not the system's error: " << error;
        }
        if (!error.isEmpty()) {
            ++failed;
            EXPECT_TRUE(error.startsWith("Недопустимое имя файла") || error.startsWith("Не удалось") ||
                        error.startsWith("Не завершено прерванное обновление"))
                << error;
        }
    }
    // The swapper is stopped here so that the checks below see a still tree; Join's destructor
    // then finds nothing left to join.
    stop = true;
    swapper.join();
    EXPECT_EQ(qub::test::treeOf(outside), before) << "something outside the client folder changed";
    // With the folder back in its place, the next start leaves no client file lost.
    if (QFileInfo(client + "/Sub").isSymLink())
        ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
    // Recovery may finish or undo an interrupted run, but it must not fail, and all 40 client
    // files must then exist.
    EXPECT_NE(TUpdaterTransaction::Recover(client), TUpdaterTransaction::TRecovery::Failed);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(QFileInfo(client + QStringLiteral("/Sub/f%1.dll").arg(i)).isFile())
            << i << QDir(client + "/Sub").entryList(QDir::AllEntries | QDir::Hidden).join(" ") << "\n"
            << logText();
    // The swapped-in folder was met: some runs were refused.
    EXPECT_GT(failed, 0);
}

TEST_F(ShareEngine, EngineParamsAndPaths) {
    // The trailing backslash of the share path is dropped in the engine parameter, and true here
    // makes ExShare() report true.
    TUpdateFromShare e("\\\\srv\\share\\upd\\", true, client);
    EXPECT_EQ(e.GetEngineParams(), "/UPDATESHAREPATH:\\\\srv\\share\\upd");
    EXPECT_TRUE(e.ExShare());
    EXPECT_EQ(e.ExePath(), client + "\\");
    // One leading backslash is stripped before the name is joined to the client folder.
    EXPECT_EQ(e.ClientFileName("\\KORVEL.DLL"), client + "\\KORVEL.DLL");
    EXPECT_EQ(e.ClientFileName("Reports\\a.txt"), client + "\\Reports\\a.txt");
    EXPECT_TRUE(TUpdateEngine::GetExePath().endsWith("\\"));
}

// ---------------------------------------------------------------- engine base

using EngineBase = EngineTest;

TEST_F(EngineBase, ResourcePathesOfBuiltInDescription) {
    TUpdateFromShare e("", false, dir("client"));
    // With the default description, component names are matched regardless of case ("updater"),
    // and an unknown name yields an empty list.
    EXPECT_EQ(e.GetNames(), QStringList({"UPDATER", "CLIENT"}));
    EXPECT_EQ(e.GetResPathes({"updater", "CLIENT"}),
              QStringList({"UPDATER.EXE", "DRAVIK.EXE", "*.OCX", "BRISMET.BAT", "*.BPL"}));
    EXPECT_EQ(e.GetResPathes({"NOSUCH"}), QStringList());

    // Masks are merged without regard to case, keeping the first spelling ("*.dll" over "*.DLL"
    // and "*.Dll"). Empty PATH values and ITEMs without PATH are skipped.
    GlobalUpdaterParams->SetResData("<RESOURCELIST><RESOURCE><RESOURCE NAME=\"A\" REQUIRED=\"1\"><ITEM>"
                                    "<ITEM PATH=\"*.dll\"/><ITEM PATH=\"\"/><ITEM PATH=\"*.DLL\"/><ITEM/>"
                                    "</ITEM></RESOURCE><RESOURCE NAME=\"B\"><ITEM><ITEM PATH=\"x.txt\"/>"
                                    "<ITEM PATH=\"*.Dll\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    TUpdateFromShare dup("", false, dir("client"));
    EXPECT_EQ(dup.GetResPathes({"A", "B"}), QStringList({"*.dll", "x.txt"}));

    GlobalUpdaterParams->SetResData("<RESOURCELIST><resource><resource NAME=\"A\" REQUIRED=\"1\"/></resource>"
                                    "</RESOURCELIST>");
    // Names are still read from lower-case "resource" tags, but their paths are not.
    TUpdateFromShare lower("", false, dir("client"));
    EXPECT_EQ(lower.GetNames(), QStringList({"A"}));
    EXPECT_EQ(lower.GetResPathes({"A"}), QStringList()); // components must be named exactly "RESOURCE"

    GlobalUpdaterParams->SetResData("<RESOURCELIST/>");
    TUpdateFromShare none("", false, dir("client"));
    // A description with no components parses, but asking it for paths throws.
    EXPECT_THROW(none.GetResPathes({"A"}), Exception);

    GlobalUpdaterParams->SetResData("not xml");
    EXPECT_THROW(TUpdateFromShare("", false, dir("client")), Exception);
}

TEST_F(EngineBase, LookupPath) {
    const QString drive = dir("drive_c");
    dir("drive_c/Windows");
    dir("drive_c/Program Files");
    // Maps drive C: to a test folder so that the lookups below are resolved against known folders.
    set_drive_mapping('C', drive);
    const QString other = dir("other");

    // Entries are split on ';' and the first existing one is returned, so the missing first entry
    // is passed over.
    EXPECT_EQ(TUpdateEngine::LookupPath("C:\\Missing;C:\\Windows", false), "C:\\Windows");
    // Blank entries are skipped and surrounding blanks trimmed, while the trailing backslash is
    // kept as written.
    EXPECT_EQ(TUpdateEngine::LookupPath("  ;" + other + "\\ ;C:\\Windows", true), other + "\\");
    // Unquoted, the blank splits the path; quoted, it is one path.
    EXPECT_EQ(TUpdateEngine::LookupPath("C:\\Program Files", false), "");
    EXPECT_EQ(TUpdateEngine::LookupPath("\"C:\\Program Files\";C:\\Windows", false), "C:\\Program Files");

    const QString list = "C:\\Nothing;\"C:\\No Such\"";
    const QString message = "Ни один путь из списка " + list + " не доступен. ";
    // With false, a list where no entry exists is logged and answered with ""; with true, the same
    // case raises an ENError with code -1.
    EXPECT_EQ(TUpdateEngine::LookupPath(list, false), "");
    EXPECT_TRUE(logText().contains(ShownPath(message)));
    try {
        TUpdateEngine::LookupPath(list, true);
        ADD_FAILURE() << "LookupPath should raise";
    } catch (const ENError& e) {
        EXPECT_EQ(e.Msg(), message);
        EXPECT_EQ(e.Code(), -1);
    }
    // Drive mappings are cleared so later tests see none.
    reset_path_mappings();
}

TEST_F(EngineBase, MoveFileAside) {
    const QString root = dir("client");
    // MoveFileAside records into the global transaction, so that transaction must exist first.
    TUpdaterTransaction::GlobalInitInstance();
    // A missing file is not an error and records no change.
    TUpdateEngine::MoveFileAside(root + "\\missing.dll");
    EXPECT_TRUE(TUpdaterTransaction::GlobalInstance()->Changes().isEmpty());

    writeAt(root + "/a.dll", "current");
    writeAt(root + "/a.dll.~del", "older leftover");
    // An older read-only ".~del" leftover is removed before the new set-aside name is made.
    ASSERT_TRUE(set_file_attributes(root + "/a.dll.~del", FILE_ATTRIBUTE_READONLY));
    TUpdateEngine::MoveFileAside(root + "\\A.DLL");
    // The file stays where it is; the set-aside name is a second name of it.
    EXPECT_EQ(contentOf(root + "/a.dll"), "current");
    EXPECT_FALSE(QFile::exists(root + "/a.dll.~del"));
    EXPECT_EQ(contentOf(root + "/A.DLL.~del"), "current"); // named as the caller wrote it
    EXPECT_TRUE(is_same_file(root + "/a.dll", root + "/A.DLL.~del"));
    ASSERT_EQ(TUpdaterTransaction::GlobalInstance()->Changes().size(), 1);
    // Exactly one change is recorded, marked as a deletion.
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance()->Changes()[0].second, actDelete);

    // The set-aside name is taken by a folder that cannot be removed: three attempts, then the error.
    writeAt(root + "/b.dll", "locked");
    writeAt(root + "/b.dll.~del/inside", "x");
    try {
        // The doubled backslash collapses to one in the error message, the failed attempt records
        // no change, and the log shows the path with a forward slash.
        TUpdateEngine::MoveFileAside(root + "\\\\b.dll");
        ADD_FAILURE() << "MoveFileAside should fail";
    } catch (const ENError& e) {
        EXPECT_EQ(e.Msg(), "Не удалось обновить файл: " + root + "\\b.dll");
    }
    EXPECT_EQ(contentOf(root + "/b.dll"), "locked");
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance()->Changes().size(), 1);
    EXPECT_TRUE(logText().contains("Не удалось обновить файл: " + root + "/b.dll"));
}

TEST_F(EngineBase, RelativeNames) {
    // Checks CheckRelativeName. One leading backslash is stripped, and ".." inside a component
    // ("a..b") is an ordinary name. Parent levels, drives (also drive-relative "C:x"), UNC and
    // mixed-slash roots, POSIX absolute paths and a bare ".." are refused with ENError.
    const struct {
        const char* name;
        const char* result; // nullptr: refused
    } cases[] = {
        {"\\KORVEL.DLL", "KORVEL.DLL"},
        {"Reports\\*.*", "Reports\\*.*"},
        {"a..b\\c", "a..b\\c"},
        {"..\\x.dll", nullptr},
        {"a/../../x", nullptr},
        {"C:\\x", nullptr},
        {"C:x", nullptr},
        {"\\\\srv\\share\\x", nullptr},
        {"\\/srv", nullptr},
        {"/etc/passwd", nullptr},
        {"..", nullptr},
    };
    for (const auto& c : cases) {
        if (c.result) {
            EXPECT_EQ(TUpdateEngine::CheckRelativeName(c.name, "F"), c.result) << c.name;
        } else {
            EXPECT_THROW(TUpdateEngine::CheckRelativeName(c.name, "F"), ENError) << c.name;
        }
    }
    // A control character anywhere is refused (a NUL would cut the name);
    // other characters outside ASCII are names like any other.
    for (ushort code : {0x00, 0x01, 0x09, 0x0A, 0x1F})
        EXPECT_THROW(TUpdateEngine::CheckRelativeName(QString("Reports\\a") + QChar(code) + "b.dll", "F"),
                     ENError)
            << code;
    EXPECT_EQ(TUpdateEngine::CheckRelativeName(QString("a") + QChar(0x98) + "b", "F"),
              QString("a") + QChar(0x98) + "b");
}

} // namespace
} // namespace qub::test
