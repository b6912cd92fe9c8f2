/*
 * Checks the platform file layer's Windows-like behaviour on a Unix file system: mask matching,
 * last-write times to the millisecond, attributes mapped onto permissions, moves and copies that
 * find names without regard to case, folder creation and file search. Each test builds its files
 * in a TestSandbox. Failures are checked through the error code and text that last_os_error_code
 * and last_os_error_text give back, or through EOSError.
 */
#include "platform/FileSystem.h"

#include "common/DateTime.h"
#include "common/Exceptions.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace qub;
using qub::test::readFile;
using qub::test::TestSandbox;

TEST(FileSystem, MaskRules) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    };
    // The cases set the rules: case is ignored, "*." takes only names without a dot, "?" needs a
    // character in the middle but may match nothing at the end ("ab" against "ab?"), "abc.*" also
    // takes a bare "abc", and an empty mask matches nothing.
    const Case cases[] = {
        {"korvel.dll", "*.dll", true},
        {"KORVEL.DLL", "*.dll", true},
        {"korvel.dll.!!!", "*.dll", false},
        {"a.ocx", "*.ocx", true},
        {"readme", "*", true},
        {"readme", "*.*", true},
        {"readme", "*.", true},
        {"read.me", "*.", false},
        {"abc.txt", "a?c.txt", true},
        {"ac.txt", "a?c.txt", false},
        {"ab", "ab?", true},
        {"ab.txt", "ab?.txt", true},
        {"abc", "abc.*", true},
        {"abc.d", "abc.*", true},
        {"abcd", "abc.*", false},
        {"Дравик.exe", "дравик.*", true},
        {"x.tar.gz", "*.gz", true},
        {"x.tar.gz", "*.tar", false},
        {"file", "", false},
        {"abc", "a*c*", true},
        {"ab", "a*c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches_mask(QString::fromUtf8(c.name), QString::fromUtf8(c.mask)), c.match)
            << c.name << " / " << c.mask;
}

TEST(FileSystem, LastWriteTimeToTheMillisecond) {
    TestSandbox box;
    const QString file = box.writeFile("a.txt", "abc");
    const QDateTime when(QDate(2021, 3, 14), QTime(15, 9, 26, 535));
    set_file_last_write(file, when);
    EXPECT_EQ(file_last_write(file), when);
    EXPECT_EQ(file_last_write(file).time().msec(), 535);
    // A date before 1970 lies before the Unix epoch; both sides are compared as file times, so the
    // check is to the file-time unit.
    const TDateTime days = EncodeDate(1965, 7, 1) + EncodeTime(8, 30, 0, 7); // before 1970
    set_file_last_write_days(file, days);
    EXPECT_EQ(DateTimeToFileTime(file_last_write_days(file)), DateTimeToFileTime(days));
    EXPECT_EQ(file_size(file), 3);
    try {
        file_last_write(box.root() + "/missing.txt");
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().contains("missing.txt"));
        // The error carries the errno value and a message that names the file.
        EXPECT_EQ(e.ErrorCode, ENOENT);
    }
    EXPECT_THROW(file_size(box.root() + "/missing.txt"), EOSError);
}

TEST(FileSystem, AttributesAndDelete) {
    TestSandbox box;
    const QString file = box.writeFile("f.dll", "x");
    // A new regular file reports only FILE_ATTRIBUTE_ARCHIVE, a missing path
    // INVALID_FILE_ATTRIBUTES, and a leading dot makes a name hidden.
    EXPECT_EQ(get_file_attributes(file), quint32(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(get_file_attributes(box.root()) & FILE_ATTRIBUTE_DIRECTORY, quint32(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(get_file_attributes(box.root() + "/none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(get_file_attributes(box.writeFile(".hidden", "")) & FILE_ATTRIBUTE_HIDDEN, 0u);

    ASSERT_TRUE(set_file_attributes(file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_NE(get_file_attributes(file) & FILE_ATTRIBUTE_READONLY, 0u);
    // Setting read-only clears every write permission bit; clearing it gives the owner write back
    // and keeps owner read.
    EXPECT_EQ(QFile::permissions(file) & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther), 0);
    EXPECT_FALSE(delete_file(file)); // read-only, as on Windows
    EXPECT_TRUE(last_os_error_text().contains("f.dll"));
    ASSERT_TRUE(set_file_attributes(file, FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(QFile::permissions(file) & QFile::WriteOwner);
    EXPECT_TRUE(QFile::permissions(file) & QFile::ReadOwner);
    EXPECT_TRUE(delete_file(file));
    EXPECT_FALSE(file_exists(file));
    EXPECT_FALSE(delete_file(file));
    EXPECT_EQ(last_os_error_code(), ENOENT);
    EXPECT_FALSE(delete_file(box.root())); // a folder is no file
}

TEST(FileSystem, MoveFileRefusesAnExistingTarget) {
    TestSandbox box;
    const QString a = box.writeFile("A.dll", "new");
    const QString b = box.writeFile("b.dll", "old");
    // B.DLL differs from b.dll only in case yet counts as existing, so the move fails with EEXIST
    // and b.dll keeps "old".
    EXPECT_FALSE(move_file(a, box.root() + "/B.DLL")); // exists under another case
    EXPECT_EQ(last_os_error_code(), EEXIST);
    EXPECT_TRUE(last_os_error_text().contains("B.DLL"));
    EXPECT_EQ(readFile(b), "old");
    EXPECT_TRUE(move_file(b, box.root() + "\\b.dll.~del"));
    // Backslash separators and a source spelled in another case ("a.DLL" for "A.dll") still find
    // the file.
    EXPECT_TRUE(move_file(box.root() + "\\a.DLL", box.root() + "\\b.dll"));
    EXPECT_EQ(readFile(b), "new");
    // A change of letter case only renames.
    EXPECT_TRUE(move_file(b, box.root() + "/B.dll"));
    // After the case-only rename the listing holds the new spelling "B.dll" and no "b.dll".
    EXPECT_EQ(QDir(box.root()).entryList({"b.dll*"}, QDir::Files, QDir::Name),
              (QStringList{"B.dll", "b.dll.~del"}));
    EXPECT_FALSE(move_file(box.root() + "/none", box.root() + "/x"));
}

TEST(FileSystem, CopyAndFolders) {
    TestSandbox box;
    const QString src = box.writeFile("src.txt", "content");
    const QDateTime when(QDate(2020, 1, 2), QTime(3, 4, 5, 678));
    set_file_last_write(src, when);
    const QString dst = box.root() + "/dst.txt";
    ASSERT_TRUE(copy_file(src, dst, true));
    EXPECT_EQ(readFile(dst), "content");
    EXPECT_EQ(file_last_write(dst), when);
    // With the third argument true an existing target is refused, found without regard to case;
    // false overwrites dst.
    EXPECT_FALSE(copy_file(src, box.root() + "/DST.TXT", true));
    box.writeFile("src.txt", "changed");
    EXPECT_TRUE(copy_file(src, box.root() + "/DST.TXT", false));
    EXPECT_EQ(readFile(dst), "changed");

    EXPECT_TRUE(force_directories(box.root() + "\\One\\Two\\Three"));
    // Another letter case reaches the folders made above, so this succeeds without making new
    // ones.
    EXPECT_TRUE(force_directories(box.root() + "\\one\\two\\three")); // exists already
    EXPECT_TRUE(directory_exists(box.root() + "/One/Two/Three"));
    EXPECT_FALSE(create_directory(box.root() + "/missing/child"));
    EXPECT_TRUE(create_directory(box.root() + "/one/Four"));
    EXPECT_TRUE(QFileInfo(box.root() + "/One/Four").isDir());
    // A path that runs through a regular file cannot be created.
    EXPECT_FALSE(force_directories(src + "/below/a/file"));
    EXPECT_FALSE(remove_directory(box.root() + "/One")); // not empty
    EXPECT_TRUE(remove_directory(box.root() + "/ONE/four"));
}

TEST(FileSystem, FindFiles) {
    TestSandbox box;
    box.writeFile("c/b.DLL", "");
    box.writeFile("c/A.dll", "");
    box.writeFile("c/readme.txt", "");
    box.writeFile("c/Sub/x.dll", "");
    box.writeFile("c/Sub/Deeper/y.DLL", "");
    box.writeFile("c/Sub.dll/z.txt", ""); // a folder named like a library
    const QString c = box.root() + "\\C";
    // Names come back relative and in order without regard to case; the folder Sub.dll counts only
    // for Folders or Both, and the recursive search gives backslash-separated paths.
    EXPECT_EQ(find_files(c, "*.dll"), (QStringList{"A.dll", "b.DLL"}));
    EXPECT_EQ(find_files(c, "*", FindKind::Folders), (QStringList{"Sub", "Sub.dll"}));
    EXPECT_EQ(find_files(c, "*.dll", FindKind::Both), (QStringList{"A.dll", "b.DLL", "Sub.dll"}));
    EXPECT_EQ(find_files_recursive(c, "*.dll"),
              (QStringList{"A.dll", "b.DLL", "Sub\\Deeper\\y.DLL", "Sub\\x.dll"}));
    // A missing folder yields an empty list, not an error.
    EXPECT_TRUE(find_files(box.root() + "/nothing", "*").isEmpty());
}
