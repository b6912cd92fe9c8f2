/*
 * Tests WaitForRootProcess, which reads the /ROOTPROCESS switch and waits for that process to end
 * while a waiting window counts the rounds. The fixture installs a RecordingHost whose
 * CreateProgressWindow returns a real TProgForm subclass. That subclass writes its caption,
 * statuses and showing into a WindowRecord owned by the host, so the record is still there after
 * the window is destroyed. Processes waited on are detached sleep commands, and TearDown restores
 * the previous host and kills each of them.
 */
#include "updater/driver/RootProcess.h"

#include "DriverFixture.h"
#include "common/Exceptions.h"
#include "platform/Process.h"
#include "updater/driver/ProgForm.h"

#include <QFile>
#include <csignal>

using namespace qub;
using qub::test::DriverFixture;

namespace {

// What the waiting window went through, kept after the window is gone.
struct WindowRecord {
    // created counts CreateProgressWindow calls, and steps counts SetStatus calls, one per waiting
    // round.
    int created = 0;
    int steps = 0;
    QString caption;
    QStringList statuses;
    bool shown = false;
};

// The real waiting window, recording what is done to it.
class RecordingProgForm : public TProgForm {
public:
    // Holds a reference only; the record lives in the host, which the fixture keeps for the whole
    // test.
    explicit RecordingProgForm(WindowRecord& record) : record_(record) {}
    void SetCaption(const QString& caption) override {
        record_.caption = caption;
        TProgForm::SetCaption(caption);
    }
    void SetStatus(const QString& value) override {
        ++record_.steps;
        record_.statuses.append(value);
        TProgForm::SetStatus(value);
    }
    void Show() override {
        record_.shown = true;
        TProgForm::Show();
    }

private:
    WindowRecord& record_;
};

class RecordingHost : public UiHost {
public:
    explicit RecordingHost(std::shared_ptr<UiHost> inner) : inner_(std::move(inner)) {}
    int MessageBox(const QString& text, int flags) override { return inner_->MessageBox(text, flags); }
    int MessageDialog(TMsgDlgType t, const QString& m, const QString& i, TMsgDlgButtons b) override {
        return inner_->MessageDialog(t, m, i, b);
    }
    int ErrorDialog(const ErrorDialogData& d) override { return inner_->ErrorDialog(d); }
    IStatusFormPtr CreateStatusForm(int flags) override { return inner_->CreateStatusForm(flags); }
    std::unique_ptr<IProgressWindow> CreateProgressWindow() override {
        ++record.created;
        return std::make_unique<RecordingProgForm>(record);
    }
    bool IsInteractive() const override { return false; }
    WindowRecord record;

private:
    std::shared_ptr<UiHost> inner_;
};

class RootProcessTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        host_ = std::make_shared<RecordingHost>(CreateHeadlessUiHost());
        // Keeps the replaced host so TearDown can put it back before the fixture ends.
        previous_ = SetUiHost(host_);
    }
    void TearDown() override {
        SetUiHost(previous_);
        // Kills every sleep started, so a failed test leaves no process running on.
        for (qint64 pid : started_)
            ::kill(pid_t(pid), SIGKILL);
        DriverFixture::TearDown();
    }
    // A process that is not our child (so nobody here has to reap it).
    qint64 startSleep(const QString& seconds) {
        qint64 pid = 0;
        // The pid is written through the last argument, and it is recorded for TearDown.
        EXPECT_TRUE(start_detached("sleep", {seconds}, QString(), &pid));
        started_.append(pid);
        return pid;
    }
    const WindowRecord& record() const { return host_->record; }
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<UiHost> previous_;
    QList<qint64> started_;
};

} // namespace

TEST_F(RootProcessTest, NoSwitchZeroOrAMissingProcessMeansNoWait) {
    // With no /ROOTPROCESS switch, with 0, and with an id that does not exist, no window is
    // created at all, as created stays 0.
    WaitForRootProcess();
    SetCommandLineParams({"/ROOTPROCESS:0"});
    WaitForRootProcess();
    // An id above the system's largest process id never exists.
    QFile pidMax("/proc/sys/kernel/pid_max");
    ASSERT_TRUE(pidMax.open(QIODevice::ReadOnly));
    // If pid_max holds 4194304, the id 4194305 is used.
    const qint64 missing = pidMax.readAll().trimmed().toLongLong() + 1;
    SetCommandLineParams({"/rootprocess:" + QString::number(missing)});
    WaitForRootProcess();
    EXPECT_EQ(record().created, 0);
}

TEST_F(RootProcessTest, ANonNumberFailsWithTheConversionError) {
    // The empty value after the colon must fail too, and the message embeds the bad text.
    for (const QString& bad : {QStringLiteral("abc"), QStringLiteral("12x"), QString()}) {
        SetCommandLineParams({"/ROOTPROCESS:" + bad});
        try {
            WaitForRootProcess();
            ADD_FAILURE() << "no error for " << bad.toStdString();
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("'%1' — неверное целое число").arg(bad));
        }
    }
    EXPECT_EQ(record().created, 0);
}

TEST_F(RootProcessTest, WaitsForAProcessThatEnds) {
    // A 2.5-second sleep lasts a few waiting rounds, so the wait ends on its own.
    const qint64 pid = startSleep("2.5");
    SetCommandLineParams({"/ROOTPROCESS:" + QString::number(pid)});
    WaitForRootProcess();
    EXPECT_EQ(record().created, 1);
    EXPECT_TRUE(record().shown);
    EXPECT_EQ(record().caption, "Обновление файлов программы");
    // One step per one-second round (about three for a process that lives 2.5 s).
    EXPECT_GE(record().steps, 1);
    EXPECT_EQ(record().statuses.value(0), "Ожидание завершения клиента");
    // The process has ended (it may linger unreaped, which counts as ended).
    auto handle = ProcessHandle::open(pid);
    // A null handle or a zero-time wait that succeeds both mean the process is over.
    EXPECT_TRUE(!handle || handle->wait(0));
}

TEST_F(RootProcessTest, GivesUpAfterTheRoundLimit) {
    const qint64 pid = startSleep("60");
    SetCommandLineParams({"/ROOTPROCESS:" + QString::number(pid)});
    try {
        // A limit of three rounds against a 60-second sleep, so the limit is always reached first.
        WaitForRootProcess(3, 100);
        FAIL() << "no error";
    } catch (const EConvertError&) {
        FAIL() << "wrong error";
    } catch (const Exception& e) {
        // className tells the plain Exception apart from the EConvertError caught above.
        EXPECT_EQ(e.className(), "Exception");
        EXPECT_EQ(e.Message(), "Не дождались завершения родительского процесса");
    }
    // One status step per round, so three rounds give exactly three.
    EXPECT_EQ(record().steps, 3);
    auto handle = ProcessHandle::open(pid);
    ASSERT_NE(handle, nullptr);
    // Giving up does not end the process: the sleep is still running.
    EXPECT_FALSE(handle->wait(0));
}
