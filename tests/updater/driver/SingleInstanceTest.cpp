/*
 * Tests that the lock taken by CheckSingleInstance holds across processes. A probe program holds
 * it while both a second probe and this process are refused, and after the holder exits this
 * process can take it. TearDown releases the lock so later tests start without it.
 */
#include "DriverFixture.h"
#include "updater/driver/Client_Start.h"

#include <QProcess>

using namespace qub;
using qub::test::DriverFixture;

namespace {

const QString kProbe = QStringLiteral(QUB_BINARY_DIR "/tests/updater/driver/updater_lock_probe");

class SingleInstanceTest : public DriverFixture {
protected:
    void TearDown() override {
        ReleaseSingleInstance();
        DriverFixture::TearDown();
    }
};

} // namespace

TEST_F(SingleInstanceTest, TheUpdatersLockExcludesASecondProcess) {
    QProcess first;
    first.start(kProbe, {"hold"});
    ASSERT_TRUE(first.waitForStarted());
    // The probe prints "held" only after taking the lock, so reading that line ensures it holds
    // the lock before the others try.
    ASSERT_TRUE(first.waitForReadyRead(20000));
    ASSERT_EQ(first.readAllStandardOutput().trimmed(), "held");

    // A second process and this one are both turned away.
    QProcess second;
    second.start(kProbe, {});
    ASSERT_TRUE(second.waitForFinished(20000));
    // Exit code 3 together with "busy" is how the probe reports a refusal.
    EXPECT_EQ(second.exitCode(), 3);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "busy");
    EXPECT_FALSE(CheckSingleInstance());

    // Once the holder ends, the lock is free again.
    first.closeWriteChannel();
    ASSERT_TRUE(first.waitForFinished(20000));
    // This process now holds the lock, so the third probe is turned away.
    EXPECT_TRUE(CheckSingleInstance());
    QProcess third;
    third.start(kProbe, {});
    ASSERT_TRUE(third.waitForFinished(20000));
    EXPECT_EQ(third.readAllStandardOutput().trimmed(), "busy");
    ReleaseSingleInstance();
}
