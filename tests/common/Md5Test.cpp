/*
 * Checks Md5Hex against two fixed digests. When the md5sum command is installed, it also checks
 * against that command's output for a NUL byte, UTF-8 text, inputs of 55, 56 and 64 bytes around
 * the 64-byte block, and 100000 generated bytes.
 */
#include "common/Md5.h"

#include "support/TestSandbox.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace qub;

namespace {
// The digest as the md5sum command computes it, upper-cased.
QString md5sum(const QByteArray& data) {
    // Sends the data on standard input and keeps only the 32 digest characters before the file
    // name. It returns an empty string when the command cannot start, which then fails the
    // comparison.
    QProcess process;
    process.start("md5sum", {"-"});
    if (!process.waitForStarted())
        return {};
    process.write(data);
    process.closeWriteChannel();
    process.waitForFinished();
    return QString::fromLatin1(process.readAllStandardOutput().left(32)).toUpper();
}
} // namespace

TEST(Md5, MatchesRfc1321AndTheMd5sumCommand) {
    EXPECT_EQ(Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
    if (QStandardPaths::findExecutable("md5sum").isEmpty())
        GTEST_SKIP() << "md5sum is not installed";
    QByteArray large;
    for (int i = 0; i < 100000; ++i)
        large.append(char(i * 7 + i / 256));
    for (const QByteArray& data : {QByteArray("ver3:secret"), QString("пароль").toUtf8(), QByteArray(1, '\0'),
                                   QByteArray(64, 'a'), QByteArray(55, 'b'), QByteArray(56, 'c'), large}) {
        const QString digest = Md5Hex(data);
        EXPECT_EQ(digest.size(), 32);
        EXPECT_EQ(digest, digest.toUpper());
        EXPECT_EQ(digest, md5sum(data));
    }
}
