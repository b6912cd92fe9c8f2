#include "platform/BeneathFolder.h"

#include "platform/FileSystem.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qub;
using qub::test::readFile;
using qub::test::TestSandbox;

namespace {

QByteArray readAll(int fd) {
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    return out;
}

void symlink(const QString& target, const QString& link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0)
        << link.toStdString();
}

// Every case runs twice: with the kernel's openat2 and with the O_NOFOLLOW walk.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        BeneathFolder::set_fallback_for_tests(GetParam());
        root = box.path("client");
        outside = box.path("outside");
        QDir().mkpath(root);
        QDir().mkpath(outside);
        box.writeFile("client/a.bpl", "client a");
        box.writeFile("client/Reports/r.txt", "report");
        box.writeFile("outside/secret.bpl", "secret");
        box.writeFile("outside/r.txt", "outside report");
        before = qub::test::treeOf(outside);
    }
    void TearDown() override {
        BeneathFolder::set_fallback_for_tests(false);
        EXPECT_EQ(qub::test::treeOf(outside), before) << "something outside the client folder changed";
    }

    TestSandbox box;
    QString root;
    QString outside;
    std::map<QString, QByteArray> before;
};

TEST_P(Beneath, NamesMatchWithoutRegardToCaseExactSpellingFirst) {
    box.writeFile("client/reports/r.txt", "lower-case folder");
    const BeneathFolder folder(root);
    ASSERT_TRUE(folder.valid());
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"A.BPL", "client a"},
        {"Reports\\r.txt", "report"},           // exact spelling
        {"reports/r.txt", "lower-case folder"}, // exact spelling of the other folder
        {"REPORTS\\R.TXT", "report"},           // no exact one: the first in name order
        {"\\a.bpl", "client a"},                // a leading separator is the folder itself
    };
    for (const Case& c : cases) {
        const UniqueFd fd = folder.open(c.name, O_RDONLY);
        ASSERT_TRUE(fd.valid()) << c.name << ": " << last_os_error_text().toStdString();
        EXPECT_EQ(readAll(fd.get()), c.content) << c.name;
    }
    EXPECT_EQ(folder.spelled("REPORTS\\R.TXT"), "Reports\\r.txt");
    EXPECT_EQ(folder.spelled("REPORTS\\new\\x.txt"), "Reports\\new\\x.txt");
    EXPECT_TRUE(folder.exists("a.BPL"));
    EXPECT_FALSE(folder.exists("b.bpl"));
    EXPECT_FALSE(folder.exists("missing\\b.bpl"));
}

TEST_P(Beneath, OnlyLettersMatchInOtherCaseAtTheEdgesOfTheirRanges) {
    box.writeFile("client/AZaz.dat", "letters");
    box.writeFile("client/@[`{.dat", "signs");
    box.writeFile(QString::fromUtf8("client/АЯая.txt"), "cyrillic");
    const BeneathFolder folder(root);
    ASSERT_TRUE(folder.valid());
    const struct {
        const char* name;
        const char* content; // null: no entry matches
    } cases[] = {
        {"azAZ.DAT", "letters"}, {"@[`{.DAT", "signs"}, {"`{@[.dat", nullptr},     {"AZa{.dat", nullptr},
        {"@Zaz.dat", nullptr},   {"A[az.dat", nullptr}, {"аяАЯ.TXT", "cyrillic"},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(folder.exists(name), c.content != nullptr) << c.name;
        if (c.content) {
            const UniqueFd fd = folder.open(name, O_RDONLY);
            ASSERT_TRUE(fd.valid()) << c.name;
            EXPECT_EQ(readAll(fd.get()), c.content) << c.name;
        }
    }
}

TEST_P(Beneath, LinksLeadingOutAreRefusedEverywhere) {
    // A case-variant link beside a real folder, a link to a file outside, a
    // link as a middle folder, an absolute link back inside, a link climbing
    // out of its own folder.
    symlink(outside, root + "/reports");
    symlink(outside + "/secret.bpl", root + "/b.bpl");
    QDir().mkpath(root + "/Sub");
    symlink(outside, root + "/Sub/Deep");
    symlink(root + "/a.bpl", root + "/abs.bpl");
    symlink("../a.bpl", root + "/Reports/up.bpl");
    const BeneathFolder folder(root);

    const char* const refused[] = {
        "reports\\r.txt", "b.bpl",           "Sub\\Deep\\secret.bpl",   "SUB\\DEEP\\r.txt",
        "abs.bpl",        "Reports\\up.bpl", "..\\outside\\secret.bpl", "Reports\\..\\..\\outside\\r.txt"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(folder.open(name, O_RDONLY).valid());
        EXPECT_TRUE(is_outside_folder_error(last_os_error_code())) << last_os_error_text().toStdString();
        EXPECT_FALSE(folder.open(name, O_WRONLY | O_TRUNC).valid());
        BeneathStat st;
        EXPECT_FALSE(folder.stat(name, st, true));
        EXPECT_TRUE(is_outside_folder_error(last_os_error_code()));
    }
    // Operations through a refused level never reach the place it points to.
    for (const char* name : {"reports\\new.txt", "Sub\\Deep\\new.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(folder.create(name).valid());
        EXPECT_TRUE(is_outside_folder_error(last_os_error_code()));
    }
    EXPECT_FALSE(folder.unlink("Sub\\Deep\\secret.bpl"));
    EXPECT_FALSE(folder.rename("Sub\\Deep\\secret.bpl", "stolen.bpl", true));
    EXPECT_FALSE(folder.rename("a.bpl", "Sub\\Deep\\a.bpl", true));
    EXPECT_FALSE(folder.link("a.bpl", "Sub\\Deep\\a.bpl"));
    EXPECT_FALSE(folder.make_folders("Sub\\Deep\\x\\y"));
    EXPECT_TRUE(is_outside_folder_error(last_os_error_code()));
    QList<BeneathEntry> entries;
    EXPECT_FALSE(folder.list("Sub\\Deep", entries));
    EXPECT_FALSE(folder.folder("Sub\\Deep").valid());
    EXPECT_FALSE(QFile::exists(root + "/a.bpl.~del"));
    EXPECT_FALSE(QFile::exists(root + "/stolen.bpl"));

    // The link itself may be described, renamed and removed: that never touches its target.
    BeneathStat st;
    ASSERT_TRUE(folder.stat("b.bpl", st, false));
    EXPECT_TRUE(st.is_link);
    ASSERT_TRUE(folder.rename("b.bpl", "b.bpl.~del", true));
    ASSERT_TRUE(folder.unlink("b.bpl.~del"));
    EXPECT_FALSE(QFileInfo::exists(root + "/b.bpl.~del"));
}

TEST_P(Beneath, LinksStayingBeneathTheirFolderAreFollowed) {
    symlink("Reports", root + "/Alias");
    symlink("a.bpl", root + "/same.bpl");
    symlink("r.txt", root + "/Reports/again.txt");
    const BeneathFolder folder(root);
    for (const char* name : {"alias\\r.txt", "same.bpl", "Reports\\again.txt", "ALIAS\\AGAIN.TXT"}) {
        const UniqueFd fd = folder.open(name, O_RDONLY);
        EXPECT_TRUE(fd.valid()) << name << ": " << last_os_error_text().toStdString();
    }
    BeneathStat st;
    ASSERT_TRUE(folder.stat("same.bpl", st, true));
    EXPECT_TRUE(st.is_link);
    EXPECT_TRUE(st.is_file);
    EXPECT_EQ(st.size, 8);
    EXPECT_TRUE(folder.make_folders("Alias\\New"));
    EXPECT_TRUE(QFileInfo(root + "/Reports/New").isDir());
}

TEST_P(Beneath, CreateRenameLinkUnlinkAndFolders) {
    const BeneathFolder folder(root);
    // Creating refuses any spelling of an existing name.
    EXPECT_FALSE(folder.create("A.BPL").valid());
    EXPECT_EQ(last_os_error_code(), EEXIST);
    {
        UniqueFd fd = folder.create("reports\\New.txt");
        ASSERT_TRUE(fd.valid()) << last_os_error_text().toStdString();
        ASSERT_EQ(::write(fd.get(), "new", 3), 3);
        EXPECT_TRUE(set_fd_last_write_ms(fd.get(), 1700000000123LL));
        EXPECT_TRUE(sync_fd(fd.get()));
        EXPECT_TRUE(fd.close());
    }
    EXPECT_EQ(readFile(root + "/Reports/New.txt"), "new");
    EXPECT_EQ(QFileInfo(root + "/Reports/New.txt").lastModified().toMSecsSinceEpoch(), 1700000000123LL);

    // A second name, then the set-aside and commit steps of a replacement.
    ASSERT_TRUE(folder.link("a.bpl", "a.bpl.~del"));
    EXPECT_FALSE(folder.link("a.bpl", "A.BPL.~DEL"));
    EXPECT_EQ(last_os_error_code(), EEXIST);
    EXPECT_FALSE(folder.rename("Reports\\New.txt", "A.BPL", true));
    EXPECT_EQ(last_os_error_code(), EEXIST);
    ASSERT_TRUE(folder.rename("Reports\\New.txt", "A.BPL", false));
    EXPECT_EQ(readFile(root + "/a.bpl"), "new");
    EXPECT_FALSE(QFileInfo::exists(root + "/A.BPL"));
    EXPECT_EQ(readFile(root + "/a.bpl.~del"), "client a");
    // A change of letter case only.
    ASSERT_TRUE(folder.rename("a.bpl", "A.bpl", true));
    EXPECT_TRUE(QDir(root).entryList(QDir::Files).contains("A.bpl"));
    ASSERT_TRUE(folder.unlink("A.BPL.~DEL"));
    EXPECT_FALSE(QFileInfo::exists(root + "/a.bpl.~del"));
    EXPECT_FALSE(folder.unlink("a.bpl.~del"));
    EXPECT_EQ(last_os_error_code(), ENOENT);
    EXPECT_FALSE(folder.unlink("Reports"));

    // Missing levels are created under the existing spelling of the others.
    ASSERT_TRUE(folder.make_folders("REPORTS\\x\\y"));
    EXPECT_TRUE(QFileInfo(root + "/Reports/x/y").isDir());
    EXPECT_TRUE(folder.make_folders("reports\\X"));
    EXPECT_FALSE(QFileInfo::exists(root + "/reports"));
    EXPECT_TRUE(folder.sync_folder("Reports\\x"));
    EXPECT_TRUE(folder.sync_folder());
    box.writeFile("client/plain", "x");
    EXPECT_FALSE(folder.make_folders("plain\\sub"));
    EXPECT_EQ(last_os_error_code(), ENOTDIR);
    EXPECT_GT(folder.free_space(), 0);

    // A folder renamed through the object is not reached under its old name
    // by a handle kept from before, nor under the new one by the old name's.
    ASSERT_FALSE(folder.exists("Reports\\x\\y\\probe"));
    ASSERT_TRUE(folder.rename("Reports\\x", "Reports\\moved", true));
    EXPECT_FALSE(folder.create("Reports\\x\\y\\late.txt").valid());
    EXPECT_FALSE(QFileInfo::exists(root + "/Reports/moved/y/late.txt"));
    EXPECT_TRUE(folder.exists("Reports\\moved\\y"));

    // A sub-folder handle resolves beneath itself.
    const BeneathFolder reports = folder.folder("reports");
    ASSERT_TRUE(reports.valid());
    EXPECT_TRUE(reports.exists("R.TXT"));
    EXPECT_FALSE(reports.open("..\\a.bpl", O_RDONLY).valid());
}

TEST_P(Beneath, ListingNeverFollowsALinkOut) {
    symlink(outside, root + "/out");
    symlink(outside + "/secret.bpl", root + "/secret.bpl");
    symlink("Reports", root + "/in");
    symlink("nothing-here", root + "/dangling");
    ::mkfifo(QFile::encodeName(root + "/pipe").constData(), 0600);
    const BeneathFolder folder(root);
    QList<BeneathEntry> entries;
    ASSERT_TRUE(folder.list(QString(), entries));
    std::map<QString, BeneathEntry::Kind> kinds;
    for (const BeneathEntry& e : entries)
        kinds[e.name] = e.kind;
    const std::map<QString, BeneathEntry::Kind> expected = {
        {"a.bpl", BeneathEntry::File},  {"Reports", BeneathEntry::Folder},
        {"out", BeneathEntry::Outside}, {"secret.bpl", BeneathEntry::Outside},
        {"in", BeneathEntry::Folder},   {"dangling", BeneathEntry::Dangling},
        {"pipe", BeneathEntry::Other}};
    EXPECT_EQ(kinds, expected);
    for (const BeneathEntry& e : entries) {
        if (e.name == "a.bpl") {
            EXPECT_EQ(e.size, 8);
        }
    }
    ASSERT_TRUE(folder.list("REPORTS", entries));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "r.txt");
}

// A folder object keeps handles of the folders it reached, but never so many
// that an update touching many folders runs out of descriptors.
TEST_P(Beneath, ManyFoldersUnderALowDescriptorLimit) {
    constexpr int kFolders = 400;
    for (int i = 0; i < kFolders; ++i)
        QDir().mkpath(root + QStringLiteral("/d%1").arg(i));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int failed = 0;
    {
        const BeneathFolder folder(root);
        for (int i = 0; i < kFolders; ++i) {
            UniqueFd fd = folder.create(QStringLiteral("D%1\\new.txt").arg(i));
            if (!fd.valid() || ::write(fd.get(), "n", 1) != 1)
                ++failed;
        }
        for (int i = 0; i < kFolders; ++i)
            if (!folder.rename(QStringLiteral("d%1\\NEW.TXT").arg(i), QStringLiteral("d%1\\done.txt").arg(i),
                               true))
                ++failed;
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(failed, 0) << last_os_error_text().toStdString();
    for (int i = 0; i < kFolders; i += 37)
        EXPECT_EQ(readFile(root + QStringLiteral("/d%1/done.txt").arg(i)), "n");
}

// A second thread swaps a folder of the client for a link to the outside
// folder and back, as fast as it can, while this one creates, truncates,
// renames and deletes files inside it. Every operation either happens inside
// or is refused; nothing outside is ever touched.
TEST_P(Beneath, LinkSwappedInBetweenNeverLeadsOut) {
    box.writeFile("client/Sub/victim.txt", "inside victim");
    box.writeFile("outside/victim.txt", "outside victim");
    before = qub::test::treeOf(outside);
    symlink(outside, root + "/swap");
    const QByteArray sub = QFile::encodeName(root + "/Sub");
    const QByteArray swap = QFile::encodeName(root + "/swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
    });
    // A long-lived folder object keeps the handles of folders it reached; a
    // fresh one walks every level again. Both must stay inside.
    const BeneathFolder kept(root);
    int done = 0, refused = 0;
    for (int i = 0; i < 20000 && (done < 200 || refused < 200); ++i) {
        const BeneathFolder fresh(root);
        const BeneathFolder& folder = i % 2 ? kept : fresh;
        const QString name = QStringLiteral("sub\\f%1.txt").arg(i % 7);
        UniqueFd fd = folder.create(name);
        if (fd.valid()) {
            (void)!::write(fd.get(), "x", 1);
            ++done;
        } else if (is_outside_folder_error(last_os_error_code())) {
            ++refused;
        }
        fd = UniqueFd();
        folder.unlink(name);
        fd = folder.open("SUB\\victim.txt", O_WRONLY | O_TRUNC);
        if (fd.valid()) {
            (void)!::write(fd.get(), "inside victim", 13);
            fd = UniqueFd();
        }
        folder.rename("Sub\\victim.txt", "Sub\\victim.txt.~del", true);
        folder.rename("Sub\\victim.txt.~del", "Sub\\victim.txt", true);
        folder.make_folders("Sub\\made");
        const UniqueFd reader = folder.open("sub\\victim.txt", O_RDONLY);
        if (reader.valid()) {
            EXPECT_NE(readAll(reader.get()), "outside victim");
        }
    }
    stop = true;
    swapper.join();
    // Both ways were taken, so the race was real.
    EXPECT_GT(done, 0);
    EXPECT_GT(refused, 0);
    // TearDown compares the outside folder with what it held before.
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OpenNoFollowWalk") : std::string("Openat2");
                         });

TEST(BeneathFolderErrors, DiskFullCodesAndMissingFolder) {
    EXPECT_TRUE(is_disk_full_error(ENOSPC));
    EXPECT_TRUE(is_disk_full_error(EDQUOT));
    EXPECT_FALSE(is_disk_full_error(EIO));
    const TestSandbox box;
    const BeneathFolder missing(box.path("nothing"));
    EXPECT_FALSE(missing.valid());
    EXPECT_FALSE(missing.open("a", O_RDONLY).valid());
    EXPECT_EQ(missing.free_space(), -1);
    if (!BeneathFolder::kernel_resolves_beneath())
        std::cout << "[ INFO ] this kernel lacks openat2: the O_NOFOLLOW walk is in use\n";
}

} // namespace
