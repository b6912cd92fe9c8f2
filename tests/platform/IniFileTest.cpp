/*
 * Checks that IniFile and the private-profile functions behave like Windows profile files. Section
 * and key names match without regard to case, the first of duplicate sections and keys is the one
 * read, and a rewrite changes only the lines it touches, keeping comments, order, byte-order mark,
 * encoding and line ends. A file without a mark is read and written in the ANSI code page, so even
 * an 8-bit file full of odd bytes must come back unchanged. Files live in a TestSandbox and are
 * compared byte for byte through readFile; failures show as EFOpenError or as false with
 * last_os_error_text.
 */
#include "platform/IniFile.h"

#include "common/Exceptions.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "support/TestSandbox.h"

#include <QFile>
#include <QStringDecoder>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qub;
using qub::test::readFile;
using qub::test::TestSandbox;

namespace {

// Holds a repeated key (Name/name) and a repeated section ([Main]/[MAIN]) to show that the first
// wins, plus values for hex, bad-number and quote handling.
const char* const kSample = "; leading comment\r\n"
                            "[Main]\r\n"
                            "Name = First \r\n"
                            "name=Second\r\n"
                            "; inside comment\r\n"
                            "Count=12\r\n"
                            "Hex=$1F\r\n"
                            "Bad=12abc\r\n"
                            "Quoted=\"a b\"\r\n"
                            "\r\n"
                            "[Other]\r\n"
                            "Key=other\r\n"
                            "[MAIN]\r\n"
                            "Name=Third\r\n"
                            "Extra=only in the duplicate section\r\n";

} // namespace

TEST(IniFile, CaseInsensitiveAndFirstMatchWins) {
    IniFile ini;
    ini.load_bytes(kSample);
    // Spaces around key and value are trimmed: "Name = First " reads as "First".
    EXPECT_EQ(ini.read_string("main", "NAME"), "First");
    EXPECT_EQ(ini.read_string("MAIN", "extra", "none"), "none"); // only the first [Main] counts
    EXPECT_EQ(ini.read_int("Main", "count"), 12);
    // "$1F" is hex: 1*16 + 15 = 31; "12abc" is no whole number, so the default -5 comes back.
    EXPECT_EQ(ini.read_int("Main", "hex"), 31);
    EXPECT_EQ(ini.read_int("Main", "bad", -5), -5);
    // A value of 12 reads as true; "12abc" does not parse, so the default false is kept.
    EXPECT_TRUE(ini.read_bool("Main", "count"));
    EXPECT_FALSE(ini.read_bool("Main", "bad", false));
    // IniFile keeps the quotes; get_private_profile_string strips them further down.
    EXPECT_EQ(ini.read_string("Main", "Quoted"), "\"a b\"");
    // Each section name appears once, spelled as first seen; keys and values come only from the
    // first [Main], and the repeated Name key appears once.
    EXPECT_EQ(ini.sections(), (QStringList{"Main", "Other"}));
    EXPECT_EQ(ini.section_keys("main"), (QStringList{"Name", "Count", "Hex", "Bad", "Quoted"}));
    EXPECT_EQ(ini.section_values("main"),
              (QStringList{"Name=First", "Count=12", "Hex=$1F", "Bad=12abc", "Quoted=\"a b\""}));
    EXPECT_TRUE(ini.value_exists("OTHER", "key"));
    EXPECT_FALSE(ini.value_exists("Other", "missing"));
}

TEST(IniFile, RewriteKeepsCommentsOrderAndPlaces) {
    IniFile ini;
    ini.load_bytes(kSample);
    // The expected text shows the line rewritten in place under the stored spelling "Count", after
    // the comment.
    ini.write_string("main", "COUNT", "13");  // in place, key spelling kept
    // Expected after the last key line of the first [Main], before its blank line.
    ini.write_string("Main", "New", "value"); // after the last line of the first [Main]
    ini.write_string("Fresh", "K", "v");      // new section at the end
    // Erasing the only key leaves the [Other] header standing.
    ini.erase_key("Other", "key");
    const QString text = ini.text();
    EXPECT_TRUE(text.startsWith("; leading comment\r\n[Main]\r\nName = First \r\n"));
    EXPECT_TRUE(text.contains("; inside comment\r\nCount=13\r\n"));
    EXPECT_TRUE(text.contains("Quoted=\"a b\"\r\nNew=value\r\n\r\n[Other]\r\n[MAIN]"));
    EXPECT_TRUE(text.endsWith("[Fresh]\r\nK=v\r\n"));
    // Unlike the reads, erasing reaches every section of that name.
    ini.erase_section("main"); // both sections of that name
    EXPECT_EQ(ini.sections(), (QStringList{"Other", "Fresh"}));
}

TEST(IniFile, FileKeepsItsEncoding) {
    TestSandbox box;
    struct Case {
        const char* name;
        QByteArray bom;
        QStringDecoder::Encoding encoding;
        IniEncoding expected;
    };
    const QString text = QStringLiteral("[Раздел]\r\nКлюч=Значение\r\n");
    const Case cases[] = {
        {"utf16le.ini", QByteArray("\xFF\xFE"), QStringDecoder::Utf16LE, IniEncoding::Utf16LE},
        {"utf16be.ini", QByteArray("\xFE\xFF"), QStringDecoder::Utf16BE, IniEncoding::Utf16BE},
        {"utf8.ini", QByteArray("\xEF\xBB\xBF"), QStringDecoder::Utf8, IniEncoding::Utf8Bom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringEncoder enc(c.encoding);
        // Each file is the mark followed by the text in the matching encoding, and the encoding is
        // told apart by the mark.
        const QString path = box.writeFile(c.name, c.bom + QByteArray(enc.encode(text)));
        IniFile ini(path);
        EXPECT_EQ(ini.encoding(), c.expected);
        EXPECT_EQ(ini.read_string("раздел", "КЛЮЧ"), "Значение");
        ini.write_string("Раздел", "Новый", "Ёлка");
        ini.save();
        const QByteArray saved = readFile(path);
        EXPECT_TRUE(saved.startsWith(c.bom));
        QStringDecoder dec(c.encoding);
        // The saved file keeps mark and encoding, with the new key appended as a CRLF line.
        EXPECT_EQ(QString(dec.decode(saved.mid(c.bom.size()))), text + "Новый=Ёлка\r\n");
    }
    // Without a byte-order mark: the ANSI code page, also when rewritten.
    const QString ansi = box.writeFile("ansi.ini", to_ansi(text));
    IniFile ini(ansi);
    EXPECT_EQ(ini.encoding(), IniEncoding::Ansi);
    EXPECT_EQ(ini.read_string("Раздел", "Ключ"), "Значение");
    ini.write_string("Раздел", "Ключ", "Другое");
    ini.save();
    // The rewritten file stays in the ANSI code page, without gaining a mark.
    EXPECT_EQ(readFile(ansi), to_ansi("[Раздел]\r\nКлюч=Другое\r\n"));
}

TEST(IniFile, EightBitFileKeepsEveryByte) {
    // Every byte but the line breaks, 0x98 (undefined in Windows-1251) among
    // them, in a value of an 8-bit file that is rewritten around it.
    TestSandbox box;
    QByteArray value = "<";
    // Bytes 1 to 255 except CR and LF, so the value stays on one line.
    for (int b = 1; b < 256; ++b)
        if (b != '\r' && b != '\n')
            value += char(b);
    value += ">";
    const QByteArray line = "Bytes=" + value + "\r\n";
    const QString path = box.writeFile("bytes.ini", "[S]\r\n" + line);
    IniFile ini(path);
    EXPECT_EQ(ini.read_string("S", "Bytes"), from_ansi(value));
    ini.write_string("S", "Other", "x");
    ini.save();
    // Adding another key must leave the byte line exactly as it was.
    EXPECT_EQ(readFile(path), "[S]\r\n" + line + "Other=x\r\n");
    IniFile again(path);
    // Writing back the value as read must turn every character, 0x98 too, into its original byte,
    // so the file is unchanged.
    again.write_string("S", "Bytes", again.read_string("S", "Bytes"));
    again.save();
    EXPECT_EQ(readFile(path), "[S]\r\n" + line + "Other=x\r\n");
}

TEST(IniFile, FileKeepsItsLineEnds) {
    // Read and saved with no change: byte for byte. One value changed: only
    // that line differs. A key added: it takes the end of the file's first line.
    const struct {
        const char* name;
        QByteArray original;
        QByteArray edited;
        QByteArray added;
    } cases[] = {
        {"lf", "[S]\nA=1\nB = 2\n", "[S]\nA=9\nB = 2\n", "[S]\nA=1\nB = 2\nC=3\n"},
        {"crlf", "[S]\r\nA=1\r\nB = 2\r\n", "[S]\r\nA=9\r\nB = 2\r\n",
         "[S]\r\nA=1\r\nB = 2\r\nC=3\r\n"},
        {"lf-bom", "\xEF\xBB\xBF[S]\nA=1\nB = 2\n", "\xEF\xBB\xBF[S]\nA=9\nB = 2\n",
         "\xEF\xBB\xBF[S]\nA=1\nB = 2\nC=3\n"},
        {"mixed", "[S]\nA=1\r\nB = 2\n", "[S]\nA=9\r\nB = 2\n", "[S]\nA=1\r\nB = 2\nC=3\n"},
        {"no-last-end", "[S]\r\nA=1\r\nB = 2", "[S]\r\nA=9\r\nB = 2", "[S]\r\nA=1\r\nB = 2\r\nC=3\r\n"},
        {"new-file", "", "[S]\r\nA=9\r\n", "[S]\r\nC=3\r\n"},
    };
    TestSandbox box;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = box.path(QString::fromLatin1(c.name) + QStringLiteral(".ini"));
        // Rebuilds the file before each step, so each step starts from the original; an empty
        // original means no file at all.
        const auto fresh = [&] {
            if (c.original.isEmpty())
                QFile::remove(path);
            else
                box.writeFile(QString::fromLatin1(c.name) + QStringLiteral(".ini"), c.original);
            return IniFile(path);
        };
        if (!c.original.isEmpty()) {
            IniFile same = fresh();
            // Writing back B's own value must change nothing, the spacing of "B = 2" included.
            same.write_string("S", "B", same.read_string("S", "B"));
            same.save();
            EXPECT_EQ(readFile(path), c.original);
        }
        IniFile edited = fresh();
        // Only A's line changes, and it keeps its own line end, as the mixed case shows.
        edited.write_string("S", "A", "9");
        edited.save();
        EXPECT_EQ(readFile(path), c.edited);
        IniFile added = fresh();
        // The new line takes the line end of the first line; the no-last-end case also gains CRLF
        // after "B = 2", and a new file gets CRLF.
        added.write_string("S", "C", "3");
        added.save();
        EXPECT_EQ(readFile(path), c.added);
    }
}

TEST(IniFile, CharacterAfterTheByteOrderMarkIsKept) {
    // U+FEFF right after the mark is text, not a second mark.
    for (const QByteArray& bytes : {QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF[S]\r\n", 11),
                                    QByteArray("\xFF\xFE\xFF\xFE[\0S\0]\0\r\0\n\0", 14),
                                    QByteArray("\xFE\xFF\xFE\xFF\0[\0S\0]\0\r\0\n", 14)}) {
        IniFile ini;
        ini.load_bytes(bytes);
        EXPECT_EQ(ini.text(), QString(QChar(0xFEFF)) + "[S]\r\n");
        // bytes() must rebuild the input exactly, both marks included.
        EXPECT_EQ(ini.bytes(), bytes);
    }
}

TEST(IniFile, UnreadableFileNamesTheFile) {
    TestSandbox box;
    const QString folder = box.path("folder.ini");
    ASSERT_TRUE(force_directories(folder));
    try {
        // A folder cannot be read as a file, and the error must name the path.
        IniFile ini(folder);
        FAIL() << "no error";
    } catch (const EFOpenError& e) {
        EXPECT_TRUE(e.Message().contains(folder)) << e.Message().toStdString();
    }
    // Permissions are removed so the read fails; root ignores them, so the check is skipped there.
    if (::geteuid() != 0) { // root reads every file
        const QString locked = box.writeFile("locked.ini", "[A]\r\nB=1\r\n");
        QFile::setPermissions(locked, QFileDevice::Permissions());
        EXPECT_THROW(get_private_profile_string("A", "B", "", locked), EFOpenError);
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // A missing file is simply empty.
    IniFile missing(box.path("missing.ini"));
    // A missing file reads as empty, with no exception.
    EXPECT_TRUE(missing.sections().isEmpty());
}

TEST(IniFile, PrivateProfileFunctions) {
    TestSandbox box;
    const QString path = box.path("dir/Conv.ini");
    EXPECT_EQ(get_private_profile_string("Log", "FileName", "def", path), "def");
    // The folder "dir" does not exist yet; the write makes the file and the ASSERT needs it to
    // succeed.
    ASSERT_TRUE(write_private_profile_string("Log", "FileName", "журнал.log", path));
    // Created in the ANSI code page.
    EXPECT_EQ(readFile(path), to_ansi("[Log]\r\nFileName=журнал.log\r\n"));
    ASSERT_TRUE(write_private_profile_string("QUB2", "Port", "70000", path));
    ASSERT_TRUE(write_private_profile_string("QUB2", "Quoted", "\"x y\"", path));
    ASSERT_TRUE(write_private_profile_string("QUB2", "Mixed", "42abc", path));
    // The path in the system's form and another letter case reaches the same file.
    QString windows_form = path;
    windows_form.replace('/', '\\');
    windows_form.replace("Conv.ini", "CONV.INI");
    // Backslashes and another letter case in the file name reach the same file.
    EXPECT_EQ(get_private_profile_int("qub2", "port", 0, windows_form), 70000);
    // Unlike IniFile::read_int, a leading number is taken from "42abc"; a quoted text gives 0, not
    // the default, because the key exists.
    EXPECT_EQ(get_private_profile_int("QUB2", "Mixed", 0, path), 42);
    EXPECT_EQ(get_private_profile_int("QUB2", "Quoted", 7, path), 0);
    EXPECT_EQ(get_private_profile_int("QUB2", "Missing", 7, path), 7);
    // Quotes around the value are stripped here.
    EXPECT_EQ(get_private_profile_string("QUB2", "Quoted", "", path), "x y");
    EXPECT_EQ(get_private_profile_section_names(path), (QStringList{"Log", "QUB2"}));
    EXPECT_EQ(get_private_profile_keys("qub2", path), (QStringList{"Port", "Quoted", "Mixed"}));
    // A null value removes the key; a null key below removes the whole section.
    ASSERT_TRUE(write_private_profile_string("QUB2", "Quoted", QString(), path));
    EXPECT_EQ(get_private_profile_section("QUB2", path), (QStringList{"Port=70000", "Mixed=42abc"}));
    ASSERT_TRUE(write_private_profile_string("Log", QString(), QString(), path));
    EXPECT_EQ(get_private_profile_section_names(path), (QStringList{"QUB2"}));
    // A folder that cannot exist: FALSE with a reason naming the file.
    const QString bad = box.path("file") + "/sub/x.ini";
    box.writeFile("file", "not a folder");
    // "file" is a regular file, so the folder "file/sub" cannot be made.
    EXPECT_FALSE(write_private_profile_string("A", "B", "C", bad));
    EXPECT_TRUE(last_os_error_text().contains("x.ini")) << last_os_error_text().toStdString();
}

TEST(IniFile, SaveKeepsPermissionsAndRefusesReadOnlyFiles) {
    TestSandbox box;
    const QString path = box.writeFile("perm.ini", "[A]\r\nB=1\r\n");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    ASSERT_TRUE(write_private_profile_string("A", "B", "2", path));
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // 0640 means owner read-write and group read; the save keeps these bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(set_file_attributes(path, FILE_ATTRIBUTE_READONLY));
    // The read-only attribute makes the write fail, and the value stays "2".
    EXPECT_FALSE(write_private_profile_string("A", "B", "3", path));
    EXPECT_EQ(get_private_profile_string("A", "B", "", path), "2");
    // Removing from a missing file creates nothing.
    EXPECT_TRUE(write_private_profile_string("A", "B", QString(), box.root() + "/none.ini"));
    EXPECT_FALSE(QFile::exists(box.root() + "/none.ini"));
}
