// One update run (RunUpdate) over a scripted application server: how a run
// reports its failures, and that the silent abort is no failure to report.
#include "updater/driver/Main_Proc.h"

#include "DriverFixture.h"
#include "common/Exceptions.h"
#include "server/errors/NError.h"
#include "server/errors/TestUiHost.h"
#include "server/session/NServerMain.h"
#include "server/session/ScriptedConnection.h"
#include "settings/Updater_Params.h"

#include <QFile>
#include <gtest/gtest.h>

namespace qub {
namespace {

class RunUpdateTest : public test::DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        TUpdaterParams::Init();
        conn = std::make_shared<test::ScriptedConnection>();
        GlobalServer().Init(conn);
        GlobalServer().OpenNoBody();
    }
    void TearDown() override {
        GlobalServer().Done();
        GlobalUpdaterParams.reset();
        DriverFixture::TearDown();
    }
    QString log() const {
        return QString::fromUtf8(test::readFile(sandbox_->path(QStringLiteral("log/QubBoot.log"))));
    }

    test::ScopedTestUiHost ui;
    std::shared_ptr<test::ScriptedConnection> conn;
};

TEST_F(RunUpdateTest, SilentAbortIsNoErrorOfTheRun) {
    const QString lost = QStringLiteral("Нет соединения с сервером приложений.\r\rПопробовать восстановить?");
    const QString reported = QStringLiteral("Ошибка в процессе обновления. \n\rТекст ошибки: ");
    const struct {
        const char* name;
        bool updateMode;
        qint64 code; // of the server's failure; E_ABORT: the connection is lost and the user says "Нет"
    } cases[] = {
        {"interactive, user declines", false, qint64(E_ABORT)},
        {"automatic, user declines", true, qint64(E_ABORT)},
        {"interactive, server error", false, -1},
        {"automatic, server error", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(sandbox_->path(QStringLiteral("log/QubBoot.log")));
        ui->boxes.clear();
        ui->messageBoxAnswer = mrNo;
        SetCommandLineParams(c.updateMode ? QStringList{QStringLiteral("/UPDATEMODE")} : QStringList{});
        conn->onProcessJob = [&](const QString& task) -> QString {
            if (task.contains(QStringLiteral("action=\"compare_files\"")))
                throw ENError(QStringLiteral("сбой сервера"), c.code);
            return conn->DefaultAnswer(task);
        };
        const bool aborts = c.code == qint64(E_ABORT);
        bool raised = false;
        try {
            RunUpdate(!c.updateMode);
        } catch (const EAbort&) {
            raised = true;
            EXPECT_TRUE(aborts);
        } catch (const ENError& e) {
            raised = true;
            EXPECT_FALSE(aborts);
            EXPECT_EQ(e.Msg(), QStringLiteral("сбой сервера"));
        }
        // Only an interactive run hands its failure back to the window.
        EXPECT_EQ(raised, !c.updateMode);
        QStringList texts;
        for (const auto& box : ui->boxes)
            texts.append(box.text);
        if (aborts) {
            // The user was asked once and declined: nothing more is shown.
            EXPECT_EQ(texts, QStringList{lost});
            EXPECT_FALSE(log().contains(reported)) << log().toStdString();
        } else {
            // Logged by the window host with the box (this test's host only records it).
            EXPECT_EQ(texts, QStringList{reported + QStringLiteral("сбой сервера")});
        }
        // After an automatic run the client is started again either way.
        EXPECT_EQ(log().contains(QStringLiteral("Starting Dravik.exe")), c.updateMode) << log().toStdString();
    }
}

} // namespace
} // namespace qub
