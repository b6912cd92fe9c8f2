#include "platform/WinPath.h"

#include "common/NativePath.h"
#include "platform/BeneathFolder.h"
#include "platform/FileSystem.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace qub;
using qub::test::TestSandbox;

namespace {

QString win(QString path) {
    return path.replace('/', '\\');
}

} // namespace

TEST(WinPath, NamesResolveWithoutRegardToCase) {
    TestSandbox box;
    const QString file = box.writeFile("Client/SubDir/Dravik.EXE", "x");
    const QString spelled = win(box.root()) + "\\client\\SUBDIR\\dravik.exe";
    EXPECT_EQ(resolve_path(spelled), file);
    EXPECT_TRUE(file_exists(spelled));
    EXPECT_TRUE(directory_exists(win(box.root()) + "\\CLIENT\\subdir\\"));
    EXPECT_EQ(ToNativePath(spelled), file); // the common layer's mapper is ours
    // An exact name wins over one differing in case.
    const QString exact = box.writeFile("Client/subdir/dravik.exe", "y");
    EXPECT_EQ(resolve_path(box.root() + "/Client/subdir/dravik.exe"), exact);
    // Missing parts are kept as written below the last existing folder.
    EXPECT_EQ(resolve_path(spelled + "\\..\\New\\File.txt"), box.root() + "/Client/SubDir/New/File.txt");
    EXPECT_EQ(resolve_path("relative\\name"), "relative/name");
}

TEST(WinPath, CaseMatchesAmongManyEntriesAndNonAsciiNames) {
    TestSandbox box;
    for (int i = 0; i < 50; ++i)
        box.writeFile(QString("Big/f%1.dat").arg(i, 3, 10, QChar('0')), "x");
    // Several spellings of one name: the first in name order wins.
    const QString upper = box.writeFile("Big/NAME.dat", "1");
    box.writeFile("Big/name.DAT", "2");
    box.writeFile("Big/Name.dat", "3");
    EXPECT_EQ(resolve_path(win(box.root()) + "\\big\\nAmE.dAt"), upper);
    EXPECT_EQ(resolve_path(win(box.root()) + "\\BIG\\F049.DAT"), box.root() + "/Big/f049.dat");
    // Non-ASCII names compare without regard to case too, also against ASCII-only spellings.
    const QString cyrillic = box.writeFile(QString::fromUtf8("Big/Файл.txt"), "c");
    EXPECT_EQ(resolve_path(box.root() + QString::fromUtf8("/big/фАЙЛ.TXT")), cyrillic);
    const QString kelvin = box.writeFile(QString::fromUtf8("Big/\u212A.txt"), "k"); // KELVIN SIGN
    EXPECT_EQ(resolve_path(box.root() + "/Big/k.txt"), kelvin);
    EXPECT_EQ(resolve_path(box.root() + "/Big/missing.dat"), box.root() + "/Big/missing.dat");
}

// Letters at both ends of their ranges match in the other case; the signs
// beside them, whose codes differ by the same amount, never do.
TEST(WinPath, OnlyLettersMatchInOtherCaseAtTheEdgesOfTheirRanges) {
    TestSandbox box;
    const QString letters = box.writeFile("Edge/AZaz.dat", "1");
    const QString signs = box.writeFile("Edge/@[`{.dat", "2");
    const QString cyrillic = box.writeFile(QString::fromUtf8("Edge/АЯая.txt"), "3");
    const QString yo = box.writeFile(QString::fromUtf8("Edge/Ёё.txt"), "4");
    const struct {
        const char* name;
        const QString* found; // null: no entry matches
    } cases[] = {
        {"azAZ.DAT", &letters}, {"aZAz.dat", &letters}, {"@[`{.DAT", &signs}, {"`{@[.dat", nullptr},
        {"`[`{.dat", nullptr},  {"@{`{.dat", nullptr},  {"AZa{.dat", nullptr}, {"@Zaz.dat", nullptr},
        {"аяАЯ.TXT", &cyrillic}, {"ёЁ.txt", &yo},      {"АЯая.txt", &cyrillic},
    };
    for (const auto& c : cases) {
        const QString path = box.root() + "/edge/" + QString::fromUtf8(c.name);
        EXPECT_EQ(resolve_path(path), c.found ? *c.found : box.root() + "/Edge/" + QString::fromUtf8(c.name))
            << c.name;
        EXPECT_EQ(file_exists(path), c.found != nullptr) << c.name;
    }
}

TEST(WinPath, LookupsFollowChangesOfTheFolder) {
    // Each step changes the folder between two lookups of the same names, by
    // this process and by another one, and the lookups see every change.
    TestSandbox box;
    const QString dir = box.path("Watched");
    QDir().mkpath(dir);
    const QString spelled = dir + "/ENTRY.TXT";
    EXPECT_EQ(resolve_path(spelled), spelled); // missing: kept as written
    const QString lower = box.writeFile("Watched/entry.txt", "1");
    EXPECT_EQ(resolve_path(spelled), lower);
    ASSERT_EQ(::rename(QFile::encodeName(lower).constData(), QFile::encodeName(dir + "/Entry.txt").constData()), 0);
    EXPECT_EQ(resolve_path(spelled), dir + "/Entry.txt");
    ASSERT_EQ(QProcess::execute("mv", {dir + "/Entry.txt", dir + "/eNTRY.txt"}), 0);
    EXPECT_EQ(resolve_path(spelled), dir + "/eNTRY.txt");
    ASSERT_EQ(QProcess::execute("rm", {dir + "/eNTRY.txt"}), 0);
    EXPECT_EQ(resolve_path(spelled), spelled);
    // The folder itself replaced by another of the same name.
    box.writeFile("Watched/entry.txt", "2");
    EXPECT_EQ(resolve_path(spelled), lower);
    ASSERT_TRUE(QDir().rename(dir, box.path("Old")));
    box.writeFile("Watched/Entry.TXT", "3");
    EXPECT_EQ(resolve_path(spelled), dir + "/Entry.TXT");
    ASSERT_TRUE(QDir(dir).removeRecursively());
    EXPECT_EQ(resolve_path(spelled), spelled);
}

// On a file system whose changes the kernel does not report (a network
// mount), a folder's listing is kept for the run and follows what this
// process changes; a name it offers is checked before it is used.
TEST(WinPath, UnwatchedListingsFollowThisProcessAndCheckWhatTheyOffer) {
    set_listings_unwatched_for_tests(true);
    struct Restore {
        ~Restore() { set_listings_unwatched_for_tests(false); }
    } restore;
    TestSandbox box;
    const QString root = box.path("Mounted");
    box.writeFile("Mounted/a.bpl", "a");
    const BeneathFolder folder(root);
    ASSERT_TRUE(folder.valid());
    // Each change is made once the folder's listing is kept (a lookup of a missing name keeps it).
    ASSERT_FALSE(folder.exists("NEW.TXT"));
    ASSERT_TRUE(folder.create("new.txt").valid());
    EXPECT_EQ(folder.spelled("NEW.TXT"), "new.txt");
    ASSERT_TRUE(folder.rename("NEW.txt", "Moved.txt", true));
    EXPECT_FALSE(folder.exists("new.TXT"));
    EXPECT_EQ(folder.spelled("MOVED.TXT"), "Moved.txt");
    ASSERT_TRUE(folder.link("moved.txt", "Linked.txt"));
    EXPECT_EQ(folder.spelled("LINKED.TXT"), "Linked.txt");
    ASSERT_TRUE(folder.unlink("LINKED.TXT"));
    EXPECT_FALSE(folder.exists("linked.txt"));
    ASSERT_TRUE(folder.make_folders("Sub\\Deep"));
    EXPECT_EQ(folder.spelled("SUB\\DEEP"), "Sub\\Deep");
    // Between two names of one file a rename does nothing: both names stay.
    ASSERT_TRUE(folder.link("a.bpl", "Twin.bpl"));
    ASSERT_TRUE(folder.rename("a.bpl", "Twin.bpl", false));
    EXPECT_EQ(folder.spelled("A.BPL"), "a.bpl");
    ASSERT_TRUE(folder.unlink("Twin.bpl"));
    // The same through paths.
    ASSERT_TRUE(move_file(root + "/Moved.txt", root + "/Other.txt"));
    EXPECT_EQ(resolve_path(root + "/OTHER.TXT"), root + "/Other.txt");
    EXPECT_EQ(resolve_path(root + "/MOVED.TXT"), root + "/MOVED.TXT");
    ASSERT_TRUE(copy_file(root + "/a.bpl", root + "/Copy.bpl", true));
    EXPECT_EQ(resolve_path(root + "/COPY.BPL"), root + "/Copy.bpl");
    ASSERT_TRUE(create_directory(root + "/Made"));
    EXPECT_EQ(resolve_path(root + "/MADE"), root + "/Made");
    ASSERT_TRUE(delete_file(root + "/copy.BPL"));
    EXPECT_EQ(resolve_path(root + "/COPY.BPL"), root + "/COPY.BPL");
    // Renamed behind this process's back (another machine): the name the
    // listing offers is gone, so the folder is read again.
    ASSERT_EQ(::rename(QFile::encodeName(root + "/Other.txt").constData(),
                       QFile::encodeName(root + "/oTHER.txt").constData()),
              0);
    EXPECT_EQ(folder.spelled("OTHER.TXT"), "oTHER.txt");
    ASSERT_EQ(::unlink(QFile::encodeName(root + "/oTHER.txt").constData()), 0);
    EXPECT_EQ(resolve_path(root + "/OTHER.TXT"), root + "/OTHER.TXT");
    EXPECT_FALSE(folder.exists("Other.TXT"));
    // Made behind this process's back under the exact name: the listing does
    // not know it, and the exclusive create and link still leave it as it is.
    box.writeFile("Mounted/Late.txt", "made elsewhere");
    EXPECT_FALSE(folder.create("Late.txt").valid());
    EXPECT_EQ(last_os_error_code(), EEXIST);
    EXPECT_FALSE(folder.link("a.bpl", "Late.txt"));
    EXPECT_EQ(last_os_error_code(), EEXIST);
    EXPECT_EQ(qub::test::readFile(root + "/Late.txt"), "made elsewhere");
    // A rename over it replaces it as it would replace a known target; one
    // that must not replace still refuses it.
    box.writeFile("Mounted/Staged.txt", "staged here");
    EXPECT_FALSE(folder.rename("Staged.txt", "Late.txt", true));
    EXPECT_EQ(last_os_error_code(), EEXIST);
    ASSERT_TRUE(folder.rename("Staged.txt", "Late.txt", false));
    EXPECT_EQ(qub::test::readFile(root + "/Late.txt"), "staged here");
    EXPECT_FALSE(folder.exists("Staged.txt"));
    EXPECT_EQ(folder.spelled("LATE.TXT"), "Late.txt");
}

TEST(WinPath, DrivesAndSharesMapToFolders) {
    TestSandbox box;
    reset_path_mappings();
    // Default: the drive letter through $WINEPREFIX/dosdevices.
    const QString c_root = box.path("c_drive");
    QDir().mkpath(c_root + "/Program Files");
    QDir().mkpath(box.root() + "/home/.wine/dosdevices");
    ASSERT_TRUE(QFile::link(c_root, box.root() + "/home/.wine/dosdevices/c:"));
    box.writeFile("c_drive/Program Files/QUB/Qub2Clnt.ini", "[COMMON]\r\n");
    EXPECT_TRUE(file_exists("C:\\program files\\qub\\QUB2CLNT.INI"));
    EXPECT_TRUE(file_exists("c:/Program Files/QUB/Qub2Clnt.ini"));
    // Default: a share through its GVFS mount.
    box.writeFile("run/gvfs/smb-share:server=fileserver,share=updates/Client/a.dll", "a");
    EXPECT_TRUE(file_exists("\\\\FileServer\\Updates\\client\\A.DLL"));
    // The settings file overrides the defaults.
    box.writeFile("home/.config/qub/paths.ini",
                  ("[Drives]\r\nC=" + box.root() +
                   "/other\r\n[Shares]\r\n\\\\fileserver\\updates=" + box.root() + "/share2\r\n")
                      .toUtf8());
    box.writeFile("other/x.txt", "x");
    box.writeFile("share2/y.txt", "y");
    EXPECT_TRUE(file_exists("C:\\X.TXT"));
    EXPECT_TRUE(file_exists("\\\\fileserver\\updates\\y.txt"));
    EXPECT_FALSE(file_exists("C:\\program files\\qub\\QUB2CLNT.INI"));
    // Settings of the process win over the file; an empty folder unmaps.
    set_drive_mapping('c', c_root);
    EXPECT_TRUE(file_exists("C:\\program files\\qub\\QUB2CLNT.INI"));
    set_drive_mapping('Q', QString());
    EXPECT_FALSE(directory_exists("Q:\\"));
    EXPECT_FALSE(force_directories("Q:\\new\\folder"));
    // A drive or share without a mapping target is a missing folder.
    EXPECT_FALSE(directory_exists("M:\\"));
    EXPECT_FALSE(directory_exists("\\\\nobody\\nothing\\"));
    reset_path_mappings();
}

TEST(WinPath, AbsoluteForms) {
    EXPECT_TRUE(is_absolute_path("C:\\a"));
    EXPECT_TRUE(is_absolute_path("\\\\srv\\share"));
    EXPECT_TRUE(is_absolute_path("\\KORVEL.DLL"));
    EXPECT_TRUE(is_absolute_path("/usr"));
    EXPECT_FALSE(is_absolute_path("C:a"));
    EXPECT_FALSE(is_absolute_path("dir\\file"));
    EXPECT_EQ(to_linux_path("\\usr\\lib"), "/usr/lib");
    EXPECT_EQ(to_native_separators("/a/b"), "\\a\\b");
}
