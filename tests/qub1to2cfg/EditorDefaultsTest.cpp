/*
 * Checks how LoadEditorDefaults builds the editor's starting values from the settings file in the
 * given program folder and from the user's own file, and that DefaultConversionSettings carries
 * those values into a TConversionSettings. With neither file present, only the server name has a
 * built-in value. The user's file overrides the program's file key by key, so any key it leaves
 * out keeps the program file's value.
 */
#include "qub1to2cfg/EditorDefaults.h"

#include "qub1to2cfg/ConversionSettings.h"
#include "support/TestSandbox.h"

#include <QFile>
#include <gtest/gtest.h>

namespace qub {
namespace {

// The sandbox's app folder is passed but never filled, so no value can come from a file.
TEST(EditorDefaultsTest, WithoutSettingsFilesNothingIsBuiltIn) {
    test::TestSandbox sandbox;
    const EditorDefaults d = LoadEditorDefaults(sandbox.path(QStringLiteral("app")));
    EXPECT_TRUE(d.QUB1DBName.isEmpty());
    EXPECT_TRUE(d.QUB1Password.isEmpty());
    EXPECT_TRUE(d.QUB2Password.isEmpty());
    EXPECT_EQ(d.QUB2ServerName, QStringLiteral("localhost"));
}

TEST(EditorDefaultsTest, UserFileWinsKeyByKeyOverTheProgramsFile) {
    test::TestSandbox sandbox;
    sandbox.writeFile(QStringLiteral("app/qub1to2cfg.conf"),
                      QStringLiteral("[QUB1]\nDBName=host:/db/qub1.fdb\nPassword=пароль1\n"
                                     "[QUB2]\nServerName=server2\nPassword=p2\n")
                          .toUtf8());
    // The user's file starts with a UTF-8 byte-order mark and writes its section and key names in
    // lower case. The lookup must skip the mark and match names regardless of case. Its one key
    // replaces only the QUB2 password.
    sandbox.writeFile(QStringLiteral("home/.config/qub/qub1to2cfg.conf"),
                      QByteArray("\xEF\xBB\xBF") + QStringLiteral("[qub2]\npassword=своё\n").toUtf8());
    const EditorDefaults d = LoadEditorDefaults(sandbox.path(QStringLiteral("app")));
    EXPECT_EQ(d.QUB1DBName, QStringLiteral("host:/db/qub1.fdb"));
    EXPECT_EQ(d.QUB1Password, QStringLiteral("пароль1"));
    EXPECT_EQ(d.QUB2ServerName, QStringLiteral("server2"));
    EXPECT_EQ(d.QUB2Password, QStringLiteral("своё"));

    const TConversionSettings s = DefaultConversionSettings(d);
    EXPECT_EQ(s.QUB1.Password, QStringLiteral("пароль1"));
    EXPECT_EQ(s.QUB2.Password, QStringLiteral("своё"));
    EXPECT_EQ(s.QUB2.ServerName, QStringLiteral("server2"));
    EXPECT_EQ(s.QUB1.DBName, QStringLiteral("host:/db/qub1.fdb"));
}

// Reads the file installed in the build's binary folder, so this test follows that file. Its two
// passwords are compared exactly, but only the shape of the database name and the presence of a
// server name are checked.
TEST(EditorDefaultsTest, ShippedFileHoldsTheDocumentedDefaults) {
    test::TestSandbox sandbox;
    ASSERT_TRUE(QFile::exists(QStringLiteral(QUB_BIN_DIR "/qub1to2cfg.conf")));
    const EditorDefaults d = LoadEditorDefaults(QStringLiteral(QUB_BIN_DIR));
    EXPECT_EQ(d.QUB1Password, QStringLiteral("quillvane"));
    EXPECT_EQ(d.QUB2Password, QStringLiteral("mqlz"));
    EXPECT_TRUE(d.QUB1DBName.contains(u':'));
    EXPECT_FALSE(d.QUB2ServerName.isEmpty());
}

} // namespace
} // namespace qub
