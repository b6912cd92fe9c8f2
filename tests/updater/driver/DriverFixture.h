#pragma once
// A sandboxed client environment for one driver test: private HOME/XDG
// folders, registry databases, log folder, and the switch list and process
// values put back afterwards.
#include "common/ClientVars.h"
#include "common/Utils.h"
#include "platform/Registry.h"
#include "support/TestSandbox.h"
#include "updater/driver/PmParamStr.h"
#include "settings/ClientIniParams.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace qub::test {

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        savedParams_ = CommandLineParams();
        sandbox_ = std::make_unique<TestSandbox>();
        set_registry_file(RegHive::CurrentUser, sandbox_->path("registry/hkcu.db"));
        set_registry_file(RegHive::LocalMachine, sandbox_->path("registry/hklm.db"));
        ResetClientVars();
        ResetClientIniView();
        SetLogDir(sandbox_->path("log/"));
        SetCommandLineParams({});
    }
    void TearDown() override {
        SetCommandLineParams(savedParams_);
        ResetClientIniView();
        ResetClientVars();
        set_registry_file(RegHive::CurrentUser, QString());
        set_registry_file(RegHive::LocalMachine, QString());
        sandbox_.reset();
    }
    // Pumps events until the condition holds or about 20 s have passed.
    static bool waitFor(const std::function<bool()>& condition, int limitMs = 20000) {
        QDeadlineTimer deadline(limitMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        return true;
    }
    std::unique_ptr<TestSandbox> sandbox_;
    QStringList savedParams_;
};

} // namespace qub::test
