/*
 * Checks where the known folders land inside a sandbox that points the home, config and runtime
 * folders below its root, and how the per-user temporary folder is made and guarded. Each test
 * builds its TestSandbox first because the folder functions read the environment it sets.
 */
#include "platform/KnownFolders.h"

#include "common/Exceptions.h"
#include "support/TestSandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qub;
using qub::test::TestSandbox;

namespace {

// lstat reads a symlink's own mode rather than its target's, and a failed call leaves the zeroed
// struct, so the result is then 0.
mode_t mode_of(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

} // namespace

TEST(KnownFolders, FoldersFollowTheEnvironment) {
    TestSandbox box;
    EXPECT_EQ(app_data_folder(), box.root() + "/home/.local/share");
    EXPECT_EQ(config_folder(), box.root() + "/home/.config");
    EXPECT_EQ(runtime_folder(), box.root() + "/run");
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_folder(), box.root() + "/home/.local/share");
    // A runtime folder open to others is not used for locks.
    QFile::setPermissions(box.root() + "/run", QFile::Permissions(0x7777));
    // Qt's 0x7777 above sets every read, write and execute flag, so others can write the run
    // folder, and the private temporary folder is used instead.
    EXPECT_EQ(runtime_folder(), private_temp_folder());
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(runtime_folder(), private_temp_folder());
    EXPECT_EQ(program_path(), QCoreApplication::applicationFilePath());
    EXPECT_EQ(program_folder(), QCoreApplication::applicationDirPath());
}

TEST(KnownFolders, PrivateTemporaryFolder) {
    TestSandbox box;
    // The name carries the real user id, so each user gets a separate folder under the sandbox's
    // tmp.
    const QString expected = box.root() + QStringLiteral("/tmp/qub-%1").arg(::getuid());
    EXPECT_EQ(private_temp_folder(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    // Opened up by someone: closed again.
    ::chmod(QFile::encodeName(expected).constData(), 0777);
    EXPECT_EQ(private_temp_folder(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    // A link planted under the name is refused, not followed.
    ASSERT_TRUE(QDir(expected).removeRecursively());
    QDir().mkpath(box.root() + "/elsewhere");
    ASSERT_TRUE(QFile::link(box.root() + "/elsewhere", expected));
    try {
        private_temp_folder();
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().contains(expected)) << e.Message().toStdString();
    }
}
