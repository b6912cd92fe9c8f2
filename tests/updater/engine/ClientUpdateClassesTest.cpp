// File inventory, checksums, equality of files and the change journal, on real folders.
#include "EngineTestUtil.h"
#include "common/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "updater/engine/JournalFile.h"

#include <QBuffer>
#include <QProcess>
#include <QRandomGenerator>
#include <ctime>
#include <zlib.h>

namespace qub::test {
namespace {

using Classes = EngineTest;

// Each row pairs an input with what NormalizePath must return. Slashes become backslashes, runs of
// separators shrink and trailing separators go. A leading pair stays, so "//server/share" keeps
// its UNC form, and a lone backslash stays as the root. Wildcard characters pass through
// untouched, and an empty path stays empty.
TEST(NormalizePathTest, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"C:/a//b/", "C:\\a\\b"},
        {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
        {"//server/share", "\\\\server\\share"},
        {"\\", "\\"},
        {"a\\\\\\b", "a\\\\b"}, // one pass from left to right
        {"dir\\\\\\", "dir"},
        {"Reports\\*.*", "Reports\\*.*"},
    };
    // The raw input is streamed with a failed check so the failing row can be told apart, because
    // all rows share one test.
    for (const auto& c : cases)
        EXPECT_EQ(NormalizePath(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// A backslash is appended only when one is missing, so it never doubles. An empty path stays empty
// rather than becoming the root.
TEST(AddTrailingBackslashTest, Table) {
    EXPECT_EQ(AddTrailingBackslash(""), "");
    EXPECT_EQ(AddTrailingBackslash("a"), "a\\");
    EXPECT_EQ(AddTrailingBackslash("a\\"), "a\\");
}

// The inventory's order is Qt's comparison without regard to case, whatever
// mix of ASCII, other letters and pairs of surrogates the names hold.
TEST(NameOrderTest, AgreesWithQtOverMixedNames) {
    // The pieces include ASCII punctuation from between the upper- and lower-case letter ranges,
    // Cyrillic letters, letters whose case mapping changes length or dotting, and titlecase
    // digraphs. The three escaped four-byte UTF-8 sequences become surrogate pairs inside a
    // QString.
    const QStringList pieces = {"",
                                "a",
                                "A",
                                "b",
                                "Z",
                                "z",
                                "@",
                                "_",
                                "[",
                                "`",
                                "{",
                                "~",
                                "\\",
                                ".",
                                "0",
                                "Ё",
                                "ё",
                                "е",
                                "ß",
                                "SS",
                                "İ",
                                "ı",
                                "Ǆ",
                                "ǆ",
                                QString::fromUtf8("\xF0\x9F\x98\x80"),
                                QString::fromUtf8("\xF0\x90\x90\x80"),
                                QString::fromUtf8("\xF0\x90\x90\xA8")};
    // Every ordered pair of the 27 pieces is used twice, once after a "Data\\" folder prefix and
    // once around an "f". That gives 27 × 27 × 2 = 1458 structured names before the random ones.
    QStringList names;
    for (const QString& x : pieces)
        for (const QString& y : pieces)
            names << "Data\\" + x + y << x + "f" + y;
    // The fixed seed makes the 2000 random names and the partners picked below the same on every
    // run, so a failure repeats.
    QRandomGenerator random(7);
    for (int i = 0; i < 2000; ++i) {
        QString name;
        // bounded(6) yields 0 to 5 pieces, so the empty name also turns up among the random names.
        for (int k = random.bounded(6); k > 0; --k)
            name += pieces[random.bounded(int(pieces.size()))];
        names << name;
    }
    // Only the sign is compared, because the two comparisons must agree on order, not on the size
    // of the difference.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const QString& a : names)
        for (int j = 0; j < 60; ++j) {
            const QString& b = names[random.bounded(int(names.size()))];
            // ASSERT stops at the first disagreement, so one broken rule does not repeat through
            // thousands of failures.
            ASSERT_EQ(sign(TFilesList::CompareNoCase(a, b)),
                      sign(QString::compare(a, b, Qt::CaseInsensitive)))
                << a.toStdString() << " <> " << b.toStdString();
        }
}

// Masks ignore case. "*" spans any run of characters, dots included, and "?" stands for exactly
// one character. Brackets give a set or range, and "!" negates it. "*.*" also matches a name
// without a dot, and an unclosed "[" is taken literally.
TEST(MatchesMaskTest, Table) {
    const struct {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"config.ini", "*.INI", true},
        {"CONFIG.INI", "config.ini", true},
        {"config.ini", "*.dll", false},
        {"README", "*.*", true},
        {"a.b.c", "*.c", true},
        {"a.bc", "a.?c", true},
        {"a.c", "a.?c", false},
        {"x1.dll", "x[0-9].dll", true},
        {"xa.dll", "x[0-9].dll", false},
        {"xa.dll", "x[!0-9].dll", true},
        {"xb.dll", "x[abc].DLL", true},
        {"XB.dll", "x[a-c].dll", true},
        {"abc", "a*c", true},
        {"abd", "a*c", false},
        {"aXbYc", "a*b*c", true},
        {"", "*", true},
        {"a[b", "a[b", true},
        {"Reports", "Reports", true},
    };
    // Name and mask are printed on failure because all rows run in one test.
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(QString::fromUtf8(c.name), QString::fromUtf8(c.mask)), c.match)
            << c.name << " ~ " << c.mask;
}

TEST_F(Classes, FileCRC32AgreesWithPythonZlib) {
    // The size is 3 MiB plus 17 bytes, so it is not a whole number of any power-of-two block size.
    // The fixed seed 42 keeps the content the same on every run.
    QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : data)
        c = char(gen.bounded(256));
    const QString big = writeAt(box.path("crc/big.bin"), data);
    const QString small = writeAt(box.path("crc/small.txt"), "123456789");
    const QString empty = writeAt(box.path("crc/empty.txt"), "");

    // Python's zlib.crc32 is the independent reference and prints unsigned decimal values. The
    // empty file is left out here and checked against 0 directly. The run may take up to 30
    // seconds before the test fails.
    QProcess py;
    py.start(
        "python3",
        {"-c", "import sys,zlib\nfor p in sys.argv[1:]: print(zlib.crc32(open(p,'rb').read()))", big, small});
    ASSERT_TRUE(py.waitForFinished(30000));
    // Each path gives one line. Empty parts are skipped so the trailing newline adds none, and
    // exactly two values must come back.
    const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(FileCRC32(big), lines[0].toUInt());
    EXPECT_EQ(FileCRC32(small), 0xCBF43926u); // the standard check value of "123456789"
    EXPECT_EQ(FileCRC32(empty), 0u);

    // The buffer is positioned at byte 1000, yet StreamCRC32 must give the checksum of the whole
    // buffer and leave the position at 1000. A caller can therefore hash a device it is reading
    // without losing its place.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(1000);
    EXPECT_EQ(StreamCRC32(&buffer), lines[0].toUInt());
    EXPECT_EQ(buffer.pos(), 1000);
    EXPECT_EQ(StreamCRC32(nullptr), 0u);

    // A missing file raises EFOpenError, unlike an empty file, which simply gives 0.
    EXPECT_THROW(FileCRC32(box.path("crc/missing.bin")), EFOpenError);

    // ComputeCRC32 fills in every listed entry. Entries of size 0 must hold 0, while all others
    // must equal FileCRC32 of their full path.
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"*.*"}, box.path("crc")));
    list.ComputeCRC32();
    for (int i = 0; i < list.Count(); ++i) {
        const quint32 expected = list.GetData(i)->Size() ? FileCRC32(list.GetData(i)->FullPath()) : 0u;
        EXPECT_EQ(list.GetData(i)->CRC32(), expected) << list[i];
    }
}

TEST_F(Classes, BuildFileListByMasks) {
    // The root holds a file "Reports" beside a folder "reports". Both can only exist together
    // where the file system tells names apart by case.
    const QString root = dir("client");
    writeAt(root + "/config.ini", "c");
    writeAt(root + "/other.txt", "o");
    writeAt(root + "/.hidden.ini", "h");
    writeAt(root + "/Reports", "a file named like the folder");
    writeAt(root + "/reports/a.txt", "a");
    writeAt(root + "/reports/B.TXT", "b");
    writeAt(root + "/reports/deep/c.txt", "c");

    TFilesList list;
    // config.ini is reached by both masks and so listed twice: one entry per matching mask. The
    // hidden ".hidden.ini" is an ordinary match. Entries are ordered without case, so "." sorts
    // before "c".
    ASSERT_TRUE(list.BuildFileList({"*.INI", "config.ini"}, root));
    QStringList names;
    for (int i = 0; i < list.Count(); ++i)
        names << list[i];
    EXPECT_EQ(names, QStringList({".hidden.ini", "config.ini", "config.ini"}));

    // Folder and name matching ignore case; only the level the mask names is listed,
    // and a file in the root named like the first level is collected too.
    ASSERT_TRUE(list.BuildFileList({"REPORTS\\*.*"}, root));
    names.clear();
    for (int i = 0; i < list.Count(); ++i)
        names << list[i];
    // reports\\deep\\c.txt is absent because the mask names just one folder level below the root.
    EXPECT_EQ(names, QStringList({"Reports", "reports\\a.txt", "reports\\B.TXT"}));
    // Find matches "REPORTS\\b.txt" to the entry listed as "reports\\B.TXT" and reports its
    // position through index. FileName keeps the case found on disk.
    int index = -1;
    EXPECT_TRUE(list.Find("REPORTS\\b.txt", index));
    EXPECT_EQ(list.GetData(index)->FileName(), "B.TXT");
    EXPECT_EQ(list.GetData(index)->Size(), 1);
    // FullPath is in backslash form, so resolve_path turns it into a path this host can open
    // before the canonical forms are compared.
    EXPECT_EQ(QFileInfo(resolve_path(list.GetData(index)->FullPath())).canonicalFilePath(),
              QFileInfo(root + "/reports/B.TXT").canonicalFilePath());

    // The static overload returns false and leaves the pointer null both when no file matches and
    // when the root folder does not exist.
    std::unique_ptr<TFilesList> found;
    EXPECT_FALSE(TFilesList::BuildFileList({"*.dll"}, root, found));
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(TFilesList::BuildFileList({"*.*"}, root + "/missing", found));
    EXPECT_EQ(found, nullptr);

    // Each mask is rejected with an Exception: one starting at a separator, one holding "|", a
    // blank one, and one with a run of four backslashes.
    for (const char* bad : {"\\config.ini", "a|b", " ", "a\\\\\\\\b"})
        EXPECT_THROW(list.BuildFileList({QString::fromUtf8(bad)}, root), Exception) << bad;
}

// Listed file times are the local day counts of FileTimeToDateTime, also across changes of the UTC offset.
TEST_F(Classes, ManyFoldersListedAheadGiveTheSameInventory) {
    // Folders of one level are listed ahead on several threads; the list must
    // be exactly what visiting them one by one gives: every matching file
    // once per mask that reaches it, folders not reached left alone.
    const QString root = dir("many");
    // 40 folders D00 to D39 get 5 files each. Odd f gives an "a" name and even f a "b" name, e.g.
    // folder 3 with f = 1 gives "D03\\a3_1.txt".
    QStringList expected;
    for (int d = 0; d < 40; ++d) {
        const QString folder = QStringLiteral("D%1").arg(d, 2, 10, QLatin1Char('0'));
        for (int f = 0; f < 5; ++f) {
            const QString name = QStringLiteral("%1%2_%3.txt").arg(f % 2 ? "a" : "b").arg(d).arg(f);
            writeAt(root + "/" + folder + "/" + name, folder.toUtf8() + name.toUtf8());
            expected << folder + "\\" + name; // by "D*\\*.TXT"
            if (name.startsWith('a'))
                expected << folder + "\\" + name; // again by "*\\A*"
        }
        // sub\\deep.txt lies two levels down, below the single level every mask names, so it must
        // not appear.
        writeAt(root + "/" + folder + "/sub/deep.txt", "not reached");
    }
    writeAt(root + "/Other/x.txt", "by the second mask only");
    // x.txt under Other is reached only by the third mask, because "D*" does not cover Other and
    // "A*" does not cover x.txt.
    expected << "Other\\x.txt";
    writeAt(root + "/Other/a.txt", "by both masks? no: Other does not match D*");
    // Other\\a.txt is listed once, through "*\\A*" alone.
    expected << "Other\\a.txt";
    // The total expected is 40 × 5 + 40 × 2 + 2 = 282 entries.
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"D*\\*.TXT", "*\\A*", "Other\\X.TXT"}, root));
    QStringList names;
    for (int i = 0; i < list.Count(); ++i)
        names << list[i];
    // Expected names are sorted as the inventory orders them, without case. Duplicates are
    // identical strings, so an unstable sort cannot place them differently.
    std::sort(expected.begin(), expected.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    EXPECT_EQ(names, expected);
    // The root keeps its forward slashes and is joined to the relative name by a single backslash.
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.GetData(i)->FullPath(), root + "\\" + list[i]) << list[i];
}

TEST_F(Classes, ListedTimesMatchFileTimeToDateTime) {
    // Both the value and whether TZ was set at all are saved, so the end of the test can restore
    // or remove it.
    const QByteArray savedTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    // A zone with daylight saving is forced, and tzset makes the C library take it up. The
    // local-time conversion then really crosses offset changes.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const QString root = dir("times");
    QList<qint64> stamps;
    // For each of the two offset changes in one year, stamps run from just over an hour before to
    // just over two hours after, with points on both sides of the change instant.
    for (const QDateTime& change : {QDateTime(QDate(2024, 3, 31), QTime(1, 0), Qt::UTC),
                                    QDateTime(QDate(2024, 10, 27), QTime(1, 0), Qt::UTC)})
        for (qint64 delta : {-3600001LL, -1LL, 0LL, 1LL, 1799999LL, 3600000LL, 7200123LL})
            stamps << change.toMSecsSinceEpoch() + delta;
    // Further stamps: 400 days before the epoch plus 123 ms, the epoch itself, one millisecond
    // after it, and a later instant with a millisecond part.
    stamps << -86400000LL * 400 + 123 << 0 << 1 << 1712000000789LL;
    // Each stamp becomes the modification time of its own file f00.txt, f01.txt and so on.
    for (int i = 0; i < stamps.size(); ++i)
        writeAt(root + QString("/f%1.txt").arg(i, 2, 10, QChar('0')), "x",
                QDateTime::fromMSecsSinceEpoch(stamps[i], Qt::UTC));
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"*.txt"}, root));
    ASSERT_EQ(list.Count(), stamps.size());
    for (int i = 0; i < list.Count(); ++i) {
        struct stat st {};
        // The reference time is read back with stat rather than taken from stamps, so both sides
        // see whatever precision the file system kept.
        ASSERT_EQ(stat(QFile::encodeName(root + "/" + list[i]).constData(), &st), 0);
        // Nanoseconds are cut to whole milliseconds: 5 s and 789,400,000 ns give 5789 ms, the unit
        // FileTimeToDateTime takes.
        const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        EXPECT_EQ(list.GetData(i)->FileTime(), FileTimeToDateTime(ms)) << list[i] << " " << ms;
        // A TFileInfo built from the path alone must report the same time as the inventory entry.
        EXPECT_EQ(TFileInfo(root + "/" + list[i]).FileTime(), FileTimeToDateTime(ms)) << list[i];
    }
    // TZ is put back as it was before tzset runs again, so later tests see the host's zone.
    if (hadTz)
        qputenv("TZ", savedTz);
    else
        qunsetenv("TZ");
    tzset();
}

TEST_F(Classes, FileInfoAndEquality) {
    const QString root = dir("eq");
    const QString a = writeAt(root + "/a.bin", "AAAA");
    const QString b = writeAt(root + "/b.bin", "BBBB");
    // c.bin has a.bin's content and size but a time one millisecond later.
    const QString c = writeAt(root + "/c.bin", "AAAA", baseTime().addMSecs(1));
    const QString zero = writeAt(root + "/zero.bin", "");
    writeAt(root + "/zero2.bin", "", baseTime().addDays(3));

    // Opening "A.BIN" finds a.bin without regard to case, and FileName gives the name as stored on
    // disk.
    const TFileInfo byName(root + "/A.BIN");
    EXPECT_EQ(byName.FileName(), "a.bin");
    EXPECT_EQ(byName.Size(), 4);
    EXPECT_NE(byName.FileTime(), 0.0);

    // An empty file and a missing one both give a blank info with no name, path, size or time, so
    // TFileInfo cannot tell them apart.
    for (const QString& empty : {zero, root + "/missing.bin"}) {
        const TFileInfo info(empty);
        EXPECT_TRUE(info.FileName().isEmpty());
        EXPECT_TRUE(info.FullPath().isEmpty());
        EXPECT_EQ(info.Size(), 0);
        EXPECT_EQ(info.FileTime(), 0.0);
    }

    // Equal size and time, different content: equal until checksums count.
    EXPECT_TRUE(TFileInfo::CompareFilesEquals(a, b, false));
    // UseCRC is a global flag. A comparison asked to use checksums sets it, and it stays set,
    // which is why Equals below also sees the different contents.
    EXPECT_FALSE(UseCRC);
    EXPECT_FALSE(TFileInfo::CompareFilesEquals(a, b, true));
    EXPECT_TRUE(UseCRC); // the flag stays for every later comparison
    const TFileInfo infoB(b);
    EXPECT_FALSE(TFileInfo(a).Equals(&infoB));
    EXPECT_FALSE(TFileInfo::CompareFilesEquals(a, c, false)); // one millisecond apart
    // Two empty files compare equal even with checksums and times three days apart, because both
    // read as blank infos.
    EXPECT_TRUE(TFileInfo::CompareFilesEquals(zero, root + "/zero2.bin", true));
    EXPECT_FALSE(TFileInfo::CompareFilesEquals(a, root + "/missing.bin", false));
    // An empty path on either side makes the files unequal.
    EXPECT_FALSE(TFileInfo::CompareFilesEquals("", a, false));

    // The constructor takes name, folder, size and time. FullPath joins folder and name with
    // exactly one backslash whether or not the folder ends in one. An empty side is dropped, and a
    // UNC name is kept whole.
    const TFileInfo info("x.txt", "C:\\dir", 1, 0);
    EXPECT_EQ(info.FullPath(), "C:\\dir\\x.txt");
    EXPECT_EQ(TFileInfo("x.txt", "C:\\dir\\", 1, 0).FullPath(), "C:\\dir\\x.txt");
    EXPECT_EQ(TFileInfo("x.txt", "", 1, 0).FullPath(), "x.txt");
    EXPECT_EQ(TFileInfo("", "dir", 1, 0).FullPath(), "dir");
    EXPECT_EQ(TFileInfo("\\\\srv\\s\\x", "dir", 1, 0).FullPath(), "\\\\srv\\s\\x");
    // The "|" in the name is only caught when FullPath builds the path, not by the constructor.
    EXPECT_THROW(TFileInfo("a|b", "dir", 1, 0).FullPath(), Exception);

    // A vanished file has checksum 0 and is read again once it is back.
    TFileInfo later("gone.bin", root, 3, 0);
    // CRC32 is read on demand. While the file is missing it yields 0, and that 0 is not kept, so
    // the call after the file appears reads the real checksum of "123456789".
    EXPECT_EQ(later.CRC32(), 0u);
    writeAt(root + "/gone.bin", "123456789");
    EXPECT_EQ(later.CRC32(), 0xCBF43926u);
}

// ---------------------------------------------------------------- the journal

class Journal : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Each journal test works in a fresh "client" folder made by the base fixture.
        root = dir("client");
    }
    QString file(const QString& name) const { return root + "/" + name; }
    // Replaces a file under the journal the way the engines do it.
    void stageReplace(const QString& name, const QByteArray& content) {
        // The original is set aside first, which records a delete of its ".~del" name. Only then
        // is the staged ".~new" written and recorded as a copy, so each file's records read del,
        // then new.
        TUpdateEngine::MoveFileAside(file(name));
        writeAt(file(name + ".~new"), content);
        TUpdaterTransaction::GlobalAddChange(file(name + ".~new"), actCopy);
    }
    QString root;
};

TEST_F(Journal, ReplaceAndDelete) {
    writeAt(file("a.dll"), "old a");
    writeAt(file("b.txt"), "old b");
    // Without a folder argument the journal leaves no file of its own: after the commit only a.dll
    // is in the folder.
    TUpdaterTransaction::GlobalInitInstance();
    stageReplace("a.dll", "new a");
    TUpdateEngine::MoveFileAside(file("b.txt"));
    // Set aside by a second name: until the commit every target keeps its old content.
    EXPECT_TRUE(is_same_file(file("a.dll"), file("a.dll.~del")));
    EXPECT_TRUE(is_same_file(file("b.txt"), file("b.txt.~del")));
    EXPECT_EQ(contentOf(file("a.dll")), "old a");
    EXPECT_EQ(contentOf(file("b.txt")), "old b");
    // Entries keep their recording order, each a full path paired with its action.
    const auto changes = TUpdaterTransaction::GlobalInstance()->Changes();
    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[0], qMakePair(file("a.dll.~del"), actDelete));
    EXPECT_EQ(changes[1], qMakePair(file("a.dll.~new"), actCopy));
    EXPECT_EQ(changes[2], qMakePair(file("b.txt.~del"), actDelete));

    // The commit puts each staged copy in place under its name without ".~new" and removes every
    // ".~del" name. The listing afterwards holds only a.dll, hidden files included.
    TUpdaterTransaction::GlobalCommitChanges();
    TUpdaterTransaction::GlobalFreeInstance();
    EXPECT_EQ(contentOf(file("a.dll")), "new a");
    EXPECT_FALSE(QFile::exists(file("b.txt")));
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList({"a.dll"}));
}

TEST_F(Journal, RollbackBeforeCommitPutsEverythingBack) {
    writeAt(file("a.dll"), "old a");
    writeAt(file("b.txt"), "old b");
    TUpdaterTransaction::GlobalInitInstance();
    stageReplace("a.dll", "new a");
    TUpdateEngine::MoveFileAside(file("b.txt"));
    // Rollback before a commit returns each set-aside name to its original name and leaves the
    // staged copies alone.
    TUpdaterTransaction::GlobalRollbackChanges();
    EXPECT_EQ(contentOf(file("a.dll")), "old a");
    EXPECT_EQ(contentOf(file("b.txt")), "old b");
    EXPECT_EQ(contentOf(file("a.dll.~new")), "new a"); // kept for a later run
    EXPECT_FALSE(QFile::exists(file("a.dll.~del")));
}

TEST_F(Journal, CommitFailingOnSecondOfThreeRestoresAll) {
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        writeAt(file(n), QByteArray("old ") + n);
    writeAt(file("d.dll"), "old d.dll");
    TUpdaterTransaction::GlobalInitInstance();
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        stageReplace(n, QByteArray("new ") + n);
    TUpdateEngine::MoveFileAside(file("d.dll")); // a deletion in the same run
    // Something takes b.dll's place before the commit: its rename must fail.
    QFile::remove(file("b.dll"));
    writeAt(file("b.dll/inside"), "x");

    // The error carries code -1 and a message naming the target. The same text is written to the
    // log with the error type in front.
    try {
        TUpdaterTransaction::GlobalCommitChanges();
        FAIL() << "commit should fail";
    } catch (const ENError& e) {
        EXPECT_EQ(e.Code(), -1);
        EXPECT_EQ(e.Msg(), "Не удалось скопировать файл: " + file("b.dll"));
    }
    EXPECT_TRUE(logText().contains("ENError: Не удалось скопировать файл: " + file("b.dll")));
    // Rollback restores a.dll, c.dll and d.dll even though the commit never reached c and d. It
    // reports b.dll through RestoreFailures and the log instead of throwing.
    TUpdaterTransaction::GlobalRollbackChanges();
    // b.dll's old version cannot go back while the folder stands there: said, not swallowed.
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance()->RestoreFailures(), QStringList({file("b.dll")}));
    EXPECT_TRUE(logText().contains("Не удалось восстановить файл: " + file("b.dll")));
    TUpdaterTransaction::GlobalFreeInstance();
    // The folder is removed only after the instance is freed, to show the old b.dll still waits
    // under its ".~del" name.
    QFile::remove(file("b.dll/inside"));
    QDir().rmdir(file("b.dll"));
    EXPECT_EQ(contentOf(file("a.dll")), "old a.dll");
    EXPECT_EQ(contentOf(file("c.dll")), "old c.dll");
    EXPECT_EQ(contentOf(file("d.dll")), "old d.dll");
    EXPECT_EQ(contentOf(file("b.dll.~del")), "old b.dll");
    EXPECT_EQ(contentOf(file("a.dll.~new")), "new a.dll");
    EXPECT_EQ(contentOf(file("b.dll.~new")), "new b.dll");
    EXPECT_EQ(contentOf(file("c.dll.~new")), "new c.dll");
    EXPECT_FALSE(QFile::exists(file("a.dll.~del")));
}

TEST_F(Journal, CommitFailingOnSecondRenameRestoresAllPreviousVersions) {
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        writeAt(file(n), QByteArray("old ") + n);
    TUpdaterTransaction::GlobalInitInstance();
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        stageReplace(n, QByteArray("new ") + n);
    // With b.dll's staged copy gone, the commit fails at b.dll's rename.
    QFile::remove(file("b.dll.~new")); // the staged copy is gone: its rename fails
    EXPECT_THROW(TUpdaterTransaction::GlobalCommitChanges(), ENError);
    // Records are applied in journal order, so a.dll is already replaced when the failure at b.dll
    // occurs.
    EXPECT_EQ(contentOf(file("a.dll")), "new a.dll");
    // Rollback then brings back the old a.dll, although it was already replaced, together with b
    // and c.
    TUpdaterTransaction::GlobalRollbackChanges();
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        EXPECT_EQ(contentOf(file(n)), QByteArray("old ") + n) << n;
    EXPECT_EQ(contentOf(file("a.dll.~new")), "new a.dll");
    EXPECT_EQ(contentOf(file("c.dll.~new")), "new c.dll");
    // No ".~del" name survives, because all three old versions were returned.
    EXPECT_EQ(QDir(root).entryList({"*.~del"}, QDir::Files), QStringList());
}

TEST_F(Journal, ReadOnlySetAsideFileIsDeleted) {
    writeAt(file("ro.dll"), "old");
    // A read-only original must not keep the commit from removing its set-aside name.
    ASSERT_TRUE(set_file_attributes(file("ro.dll"), FILE_ATTRIBUTE_READONLY));
    TUpdaterTransaction::GlobalInitInstance();
    stageReplace("ro.dll", "new");
    TUpdaterTransaction::GlobalCommitChanges();
    EXPECT_EQ(contentOf(file("ro.dll")), "new");
    EXPECT_FALSE(QFile::exists(file("ro.dll.~del")));
}

TEST_F(Journal, DeletionStepFailingDoesNotUndoTheCommit) {
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        writeAt(file(n), QByteArray("old ") + n);
    TUpdaterTransaction::GlobalInitInstance();
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        stageReplace(n, QByteArray("new ") + n);
    // b.dll's set-aside copy vanishes: its deletion fails after a.dll's was deleted.
    QFile::remove(file("b.dll.~del"));
    // A failed deletion after the copies are in place does not fail the commit: no exception is
    // thrown, and all three new versions stay.
    EXPECT_NO_THROW(TUpdaterTransaction::GlobalCommitChanges());
    for (const char* n : {"a.dll", "b.dll", "c.dll"})
        EXPECT_EQ(contentOf(file(n)), QByteArray("new ") + n);
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance()->Leftovers(), QStringList()); // nothing is left of it
    EXPECT_EQ(QDir(root).entryList({"*.~del"}, QDir::Files), QStringList());
}

TEST_F(Journal, EntriesAndGlobalFrame) {
    // Starts with no journal instance at all.
    TUpdaterTransaction::GlobalFreeInstance();
    TUpdaterTransaction::GlobalAddChange(file("x.~new"), actCopy); // no journal: nothing recorded
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance(), nullptr);
    EXPECT_NO_THROW(TUpdaterTransaction::GlobalCommitChanges()); // an empty journal is created
    ASSERT_NE(TUpdaterTransaction::GlobalInstance(), nullptr);
    EXPECT_TRUE(TUpdaterTransaction::GlobalInstance()->Changes().isEmpty());

    TUpdaterTransaction::GlobalInitInstance();
    // Names are compared without case, so "a.~DEL" repeats "A.~del" and is dropped. The first
    // record and its action are kept.
    TUpdaterTransaction::GlobalAddChange(file("A.~del"), actDelete);
    TUpdaterTransaction::GlobalAddChange(file("a.~DEL"), actCopy);
    const auto changes = TUpdaterTransaction::GlobalInstance()->Changes();
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0].second, actDelete);
}

} // namespace
} // namespace qub::test

namespace qub::test {
namespace {

// A journal kept in the client folder: what the next start does with it.
TEST_F(Journal, RestoreThatFailsIsNamedAndRetriedAtTheNextStart) {
    for (const char* n : {"a.dll", "b.dll"})
        writeAt(file(n), QByteArray("old ") + n);
    // The journal's path comes from the client folder. Its backslashes are turned into slashes so
    // Qt can open it on this host.
    const QString journal = TUpdaterTransaction::JournalFileName(root).replace('\\', '/');
    // With a folder given, the journal is a file there, and it already exists once staging is
    // done.
    TUpdaterTransaction::GlobalInitInstance(root);
    for (const char* n : {"a.dll", "b.dll"})
        stageReplace(n, QByteArray("new ") + n);
    EXPECT_TRUE(QFile::exists(journal));
    // A folder takes b.dll's place: its new version cannot go in, its old one cannot come back.
    QFile::remove(file("b.dll"));
    writeAt(file("b.dll/inside"), "x");
    EXPECT_THROW(TUpdaterTransaction::GlobalCommitChanges(), ENError);
    TUpdaterTransaction::GlobalRollbackChanges();
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance()->RestoreFailures(), QStringList({file("b.dll")}));
    // Because a restore failed, freeing the instance keeps the journal file.
    TUpdaterTransaction::GlobalFreeInstance();
    EXPECT_TRUE(QFile::exists(journal)); // kept for the next start
    EXPECT_EQ(contentOf(file("a.dll")), "old a.dll");

    // Still blocked: the next start says so and keeps the journal.
    EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::Failed);
    EXPECT_TRUE(QFile::exists(journal));
    // A run cannot start over an unfinished one.
    TUpdaterTransaction::GlobalInitInstance(root);
    EXPECT_THROW(TUpdaterTransaction::GlobalAddChange(file("c.dll.~new"), actCopy), ENError);
    TUpdaterTransaction::GlobalFreeInstance();
    EXPECT_TRUE(QFile::exists(journal));

    // Once the obstacle is gone, the start after restores the old version.
    QFile::remove(file("b.dll/inside"));
    QDir().rmdir(file("b.dll"));
    // Once b.dll can be written, recovery returns the old versions, removes the set-aside names
    // and the journal, and reports RolledBack.
    EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::RolledBack);
    EXPECT_EQ(contentOf(file("a.dll")), "old a.dll");
    EXPECT_EQ(contentOf(file("b.dll")), "old b.dll");
    EXPECT_EQ(contentOf(file("b.dll.~new")), "new b.dll"); // staged copies stay for reuse
    EXPECT_FALSE(QFile::exists(file("b.dll.~del")));
    EXPECT_FALSE(QFile::exists(journal));
    // A further call finds no journal and reports NoJournal.
    EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::NoJournal);
}

// The folder is read back after a commit and after the recovery that finishes
// one: a file meant to be gone that is there, or a copy with another checksum
// than announced, is named and counted, and the run is failed without being undone.
TEST_F(Journal, FolderIsReadBackAfterTheCommit) {
    // A commit whose copy is not the file announced.
    writeAt(file("a.dll"), "old a");
    writeAt(file("b.txt"), "old b");
    TUpdaterTransaction::GlobalInitInstance(root);
    stageReplace("a.dll", "new a");
    // The announced checksum differs from that of the staged "new a", so the read-back after the
    // commit must flag a.dll.
    TUpdaterTransaction::GlobalAnnounce(file("a.dll.~new"), 0x12345678);
    TUpdateEngine::MoveFileAside(file("b.txt"));
    // The mismatch counter covers the whole process, so it is measured relative to its value now.
    const int before = TUpdaterTransaction::EndStateMismatchesOfProcess();
    TUpdaterTransaction::GlobalCommitChanges();
    try {
        // The read-back throws ENError naming the mismatched file and its checksum. It leaves out
        // b.txt, which really is gone.
        TUpdaterTransaction::GlobalCheckEndState();
        ADD_FAILURE() << "no error for a copy with another checksum";
    } catch (const ENError& e) {
        // The path may be reported with slashes or with backslashes, so both forms are accepted.
        EXPECT_TRUE(e.Msg().contains(file("a.dll").replace('/', '\\') + " (контрольная сумма") ||
                    e.Msg().contains(file("a.dll") + " (контрольная сумма"))
            << e.Msg().toStdString();
        EXPECT_FALSE(e.Msg().contains("b.txt")) << e.Msg().toStdString();
    }
    TUpdaterTransaction::GlobalFreeInstance();
    // The failed run adds exactly one to the counter. The committed change stays.
    EXPECT_EQ(TUpdaterTransaction::EndStateMismatchesOfProcess(), before + 1);
    EXPECT_EQ(contentOf(file("a.dll")), "new a"); // committed: not undone
    EXPECT_FALSE(QFile::exists(file("b.txt")));

    // The same with the right checksum: nothing to say.
    writeAt(file("c.dll"), "old c");
    TUpdaterTransaction::GlobalInitInstance(root);
    stageReplace("c.dll", "new c");
    // The announced value is zlib's CRC-32 of the 5 bytes "new c", equal to the staged content, so
    // the counter must not move.
    TUpdaterTransaction::GlobalAnnounce(file("c.dll.~new"), quint32(crc32(0L, reinterpret_cast<const Bytef*>("new c"), 5)));
    TUpdaterTransaction::GlobalCommitChanges();
    EXPECT_NO_THROW(TUpdaterTransaction::GlobalCheckEndState());
    TUpdaterTransaction::GlobalFreeInstance();
    EXPECT_EQ(TUpdaterTransaction::EndStateMismatchesOfProcess(), before + 1);

    // A recovery that finishes a commit whose file to delete is there again.
    writeAt(file("gone.dll.~del"), "old gone");
    writeAt(file("gone.dll"), "made again meanwhile");
    // A first-format journal is written by hand: one set-aside record and a commit mark, with no
    // checksums or identities.
    writeAt(TUpdaterTransaction::JournalFileName(root).replace('\\', '/'),
            "QUB-UPDATE-JOURNAL 1\nD gone.dll.~del\nCOMMIT\n");
    // The commit mark makes recovery finish the run. Because gone.dll is present although it
    // should be gone, the counter grows by one more.
    EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::Finished);
    EXPECT_EQ(TUpdaterTransaction::EndStateMismatchesOfProcess(), before + 2);
    EXPECT_FALSE(QFile::exists(file("gone.dll.~del")));
}

// The journal file as an interrupted run leaves it, read back at the next start.
TEST_F(Journal, RecoveryFollowsTheCommitMark) {
    struct Case {
        const char* name;
        QByteArray extraLines; // after the records
        bool linked;           // set aside by a second name (else renamed away)
        bool committedA;       // a.dll's staged file already put in place
        QByteArray wantA, wantB;
    };
    // Each row names the journal's extra lines and the state on disk, then the contents a.dll and
    // b.dll must end with after recovery.
    const Case cases[] = {
        {"no mark, linked: rolled back", "", true, false, "old a", "old b"},
        {"no mark, renamed: rolled back", "", false, false, "old a", "old b"},
        {"commit mark: finished", "COMMIT\n", true, true, "new a", "new b"},
        {"commit mark, nothing renamed yet: finished", "COMMIT\n", false, false, "new a", "new b"},
        {"commit then rollback mark: rolled back", "COMMIT\nROLLBACK\n", true, true, "old a", "old b"},
        {"cut last line ignored", "COMM", true, false, "old a", "old b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty folder so nothing from an earlier case is seen.
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        // b.dll's staged copy is always waiting. a.dll's is either waiting or, when committedA is
        // set, already at a.dll.
        writeAt(file("b.dll.~new"), "new b");
        if (c.committedA)
            writeAt(file("a.dll"), "new a");
        else
            writeAt(file("a.dll.~new"), "new a");
        // L records a set-aside second name and D a file renamed away. In D cases nothing stands
        // at the original name.
        const char kind = c.linked ? 'L' : 'D';
        for (const char* n : {"a.dll", "b.dll"}) {
            // n[0] is the first letter, so the set-aside contents are "old a" and "old b".
            writeAt(file(QString(n) + ".~del"), QByteArray("old ") + n[0]);
            // In linked cases the original name becomes a second name of the ".~del" file, except
            // a.dll once its new version is in place.
            if (c.linked && !(c.committedA && n[0] == 'a')) {
                ASSERT_TRUE(link_file(file(QString(n) + ".~del"), file(n)));
            }
        }
        // Per file, the journal lists its set-aside record and then its staged copy in the first
        // format, followed by the case's extra lines.
        writeAt(TUpdaterTransaction::JournalFileName(root).replace('\\', '/'),
                "QUB-UPDATE-JOURNAL 1\n" + QByteArray(1, kind) + " a.dll.~del\nC a.dll.~new\n" +
                    QByteArray(1, kind) + " b.dll.~del\nC b.dll.~new\n" + c.extraLines);
        // Whatever the outcome, every ".~del" name and the journal itself must be gone afterwards.
        TUpdaterTransaction::Recover(root);
        EXPECT_EQ(contentOf(file("a.dll")), c.wantA);
        EXPECT_EQ(contentOf(file("b.dll")), c.wantB);
        EXPECT_FALSE(QFile::exists(file("a.dll.~del")));
        EXPECT_FALSE(QFile::exists(file("b.dll.~del")));
        EXPECT_FALSE(QFile::exists(TUpdaterTransaction::JournalFileName(root).replace('\\', '/')));
        if (c.wantA == "old a") {
            EXPECT_EQ(contentOf(file("a.dll.~new")), "new a"); // the staged copy stays for reuse
        }
    }
}

} // namespace
} // namespace qub::test

namespace qub::test {
namespace {

// Builds a second-format line: the text, a space, its CRC-32 in lowercase hex padded to eight
// digits, and a newline. For example, "123456789" becomes "123456789 cbf43926\n".
QByteArray journalLine(const QByteArray& text) {
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.constData()), uInt(text.size()));
    return text + ' ' + QByteArray::number(quint32(crc), 16).rightJustified(8, '0') + '\n';
}

// What the reader takes from a journal's text: the lines before the first bad
// one, a cut last line left out without calling the file damaged.
TEST(JournalReader, LinesAreCheckedBeforeUse) {
    const QByteArray h = "QUB-UPDATE-JOURNAL 2\n";
    // After the letter and name, a record holds three numbers that the reader keeps as inode, size
    // and modification time in ms, as the checks at the end show.
    const QByteArray c = journalLine("C a.dll.~new 7 3 100");
    const QByteArray d = journalLine("L a.dll.~del 8 4 200");
    const QByteArray commit = journalLine("COMMIT");
    struct Case {
        const char* name;
        QByteArray text;
        bool damaged;
        int records;
        bool committed;
    };
    // The reader stops at the first bad line. A checksum computed for "C a" but stored after the
    // text became "C b" fails, so not even the sound line after it is taken. A cut last line
    // without a newline is dropped quietly. First-format lines carry no checksum and are still
    // accepted.
    const Case cases[] = {
        {"whole run", h + d + c + commit, false, 2, true},
        {"empty file", "", false, 0, false},
        {"header cut", "QUB-UPD", false, 0, false},
        {"cut last line", h + d + c.left(10), false, 1, false},
        {"last line left as zeros by a power loss", h + d + QByteArray(12, '\0') + '\n' + QByteArray(5, '\0'),
         false, 1, false},
        {"wrong checksum in the middle", h + journalLine("C a.dll.~new 7 3 100").replace("C a", "C b") + d,
         true, 0, false},
        {"garbage after a commit mark", h + d + commit + "garbage\n", true, 1, true},
        {"CRLF", "QUB-UPDATE-JOURNAL 2\r\n" + d, true, 0, false},
        {"unknown record", h + journalLine("X a.dll.~new 7 3 100"), true, 0, false},
        {"staged name without its suffix", h + journalLine("C notes.txt 1 2 3"), true, 0, false},
        {"set-aside name without its suffix", h + journalLine("D notes.txt 1 2 3"), true, 0, false},
        {"suffix alone", h + journalLine("C .~new 1 2 3"), true, 0, false},
        {"encoded NUL", h + journalLine("C a%00b.~new 1 2 3"), true, 0, false},
        {"encoded line end", h + journalLine("C a%0Ab.~new 1 2 3"), true, 0, false},
        {"a level up", h + journalLine("C ..%5Ca.dll.~new 1 2 3"), true, 0, false},
        {"absolute", h + journalLine("C %2Fetc%2Fa.~new 1 2 3"), true, 0, false},
        {"drive", h + journalLine("C C:%5Ca.~new 1 2 3"), true, 0, false},
        {"bytes that are no UTF-8", h + journalLine("C a%FF.~new 1 2 3"), true, 0, false},
        {"missing identity", h + journalLine("C a.dll.~new"), true, 0, false},
        {"foreign version", "QUB-UPDATE-JOURNAL 3\n" + d, true, 0, false},
        {"first format", "QUB-UPDATE-JOURNAL 1\nL a.dll.~del\nC a.dll.~new\nCOMMIT\n", false, 2, true},
        {"first format, name without its suffix", "QUB-UPDATE-JOURNAL 1\nC notes.txt\nCOMMIT\n", true, 0,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // "/c/" is the folder put in front of every decoded name.
        const JournalFile::Contents r = JournalFile::Parse(k.text, "/c/");
        EXPECT_EQ(!r.damage.isEmpty(), k.damaged) << r.damage.toStdString();
        EXPECT_EQ(r.records.size(), k.records);
        EXPECT_EQ(r.committed, k.committed);
    }
    // "8 4 200" on the L line becomes inode 8, size 4 and mtimeMs 200 on a Linked record.
    const JournalFile::Contents run = JournalFile::Parse(h + d + c, "/c/");
    ASSERT_EQ(run.records.size(), 2);
    EXPECT_EQ(run.records[0].name, "/c/a.dll.~del");
    EXPECT_EQ(run.records[0].kind, JournalFile::Kind::Linked);
    EXPECT_EQ(run.records[0].identity.inode, 8u);
    EXPECT_EQ(run.records[0].identity.size, 4);
    EXPECT_EQ(run.records[0].identity.mtimeMs, 200);
}

// A record acts only on the very file the run recorded: a journal whose
// commit had begun names files that are not those of the run.
TEST_F(Journal, RecordsActOnlyOnTheFilesOfTheRun) {
    writeAt(file("notes.txt"), "the user's notes");
    writeAt(file("notes.txt.~new"), "not staged by any run");
    writeAt(file("keep.txt.~del"), "the user's own file");
    // The identities in these lines are written by hand, so the named files cannot be shown to be
    // the run's and must be left as they are.
    writeAt(TUpdaterTransaction::JournalFileName(root).replace('\\', '/'),
            "QUB-UPDATE-JOURNAL 2\n" + journalLine("C notes.txt.~new 1 22 3") +
                journalLine("D keep.txt.~del 1 19 3") + journalLine("COMMIT"));
    // The commit mark still yields Finished and removes the journal, yet no file it names is
    // copied or deleted.
    EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::Finished);
    EXPECT_EQ(contentOf(file("notes.txt")), "the user's notes");
    EXPECT_EQ(contentOf(file("notes.txt.~new")), "not staged by any run");
    EXPECT_EQ(contentOf(file("keep.txt.~del")), "the user's own file");
    EXPECT_FALSE(QFile::exists(TUpdaterTransaction::JournalFileName(root).replace('\\', '/')));
}

// The run's own records, written by a run and read back at the next start,
// prove their files: a run killed after its commit mark is finished.
TEST_F(Journal, RunOfThisFormatIsFinishedFromItsRecords) {
    for (const char* n : {"a.dll", "b.dll"})
        writeAt(file(n), QByteArray("old ") + n);
    // This run writes its records in the second format, with the identities of the real files.
    TUpdaterTransaction::GlobalInitInstance(root);
    stageReplace("a.dll", "new a.dll");
    TUpdateEngine::MoveFileAside(file("b.dll"));
    {
        // The commit mark as the commit writes it, and then the process "dies".
        QFile j(TUpdaterTransaction::JournalFileName(root).replace('\\', '/'));
        // The commit mark is appended in the same checked-line form the commit writes.
        ASSERT_TRUE(j.open(QIODevice::Append));
        j.write(journalLine("COMMIT"));
    }
    // Freeing the instance without a commit or rollback leaves the journal on disk, as a killed
    // process would.
    TUpdaterTransaction::GlobalFreeInstance();
    // The records prove their files, so recovery finishes: a.dll is replaced, b.dll is gone, and
    // only a.dll remains.
    EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::Finished);
    EXPECT_EQ(contentOf(file("a.dll")), "new a.dll");
    EXPECT_FALSE(QFile::exists(file("b.dll")));
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList({"a.dll"}));
}

// A journal damaged after its commit mark: the run its sound records show is
// finished all the same, and the file is kept aside instead of being read
// again; before the mark, nothing it says is acted on.
TEST_F(Journal, DamagedJournalOfACommittedRunIsFinishedAndKeptAside) {
    // Both branches write the same run; only the presence of a commit mark before the damage
    // differs.
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed ? "commit mark before the damage" : "no commit mark");
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        for (const char* n : {"a.dll", "b.dll"})
            writeAt(file(n), QByteArray("old ") + n);
        TUpdaterTransaction::GlobalInitInstance(root);
        stageReplace("a.dll", "new a.dll");
        TUpdateEngine::MoveFileAside(file("b.dll"));
        {
            QFile j(TUpdaterTransaction::JournalFileName(root).replace('\\', '/'));
            ASSERT_TRUE(j.open(QIODevice::Append));
            if (committed)
                j.write(journalLine("COMMIT"));
            // The garbage line damages the journal. The well-formed record after it is never read,
            // because reading stops at the first bad line.
            j.write("garbage\n" + journalLine("C a.dll.~new 1 2 3"));
        }
        TUpdaterTransaction::GlobalFreeInstance();
        // Both branches report KeptAside, and the journal is renamed to a
        // ".~update-journal.damaged-" name rather than deleted.
        EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::KeptAside);
        const QStringList aside =
            QDir(root).entryList({".~update-journal.damaged-*"}, QDir::Files | QDir::Hidden);
        EXPECT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(TUpdaterTransaction::JournalFileName(root).replace('\\', '/')));
        // With a commit mark, the sound records before the damage are enough to finish the run.
        if (committed) {
            EXPECT_EQ(contentOf(file("a.dll")), "new a.dll");
            EXPECT_FALSE(QFile::exists(file("b.dll")));
            EXPECT_FALSE(QFile::exists(file("b.dll.~del")));
        } else {
            // Left as the run left them: the next run's inventory sees them as they are.
            EXPECT_EQ(contentOf(file("a.dll")), "old a.dll");
            EXPECT_EQ(contentOf(file("a.dll.~new")), "new a.dll");
        }
        // Since the damaged file was moved away, a second Recover finds no journal to read again.
        EXPECT_EQ(TUpdaterTransaction::Recover(root), TUpdaterTransaction::TRecovery::NoJournal);
    }
}

} // namespace
} // namespace qub::test
