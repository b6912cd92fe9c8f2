// updater: keeps the client installation in line with the reference copy of
// the application server or a shared folder, and starts the client again.
#include "common/Exceptions.h"
#include "common/QtTranslations.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "platform/HeapPages.h"
#include "server/session/NServerIntf.h"
#include "server/session/NServerMain.h"
#include "server/transport/corba/CorbaIntf.h"
#include "server/transport/http/HTTPIntf.h"
#include "settings/ClientIniParams.h"
#include "ui/QtUiHost.h"
#include "updater/driver/Client_Start.h"
#include "updater/driver/Main_Start.h"
#include "updater/driver/PmParamStr.h"
#include "updater/driver/ProgForm.h"

#include <QApplication>
#include <cstdio>
#include <unistd.h>

using namespace qub;

namespace {

// Without a display the program still runs: Qt draws offscreen, every box is
// answered with its default and logged, and no window waits for a user.
void choose_platform() {
    const bool display =
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (!display)
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// While TZ is unset, every conversion to local time (each log line, each file
// time) has the C library look at /etc/localtime again; naming that same file
// in TZ means the same zone and has it read once for the run.
void keep_time_zone_for_the_run() {
    if (!qEnvironmentVariableIsSet("TZ") && ::access("/etc/localtime", R_OK) == 0)
        qputenv("TZ", ":/etc/localtime");
}

} // namespace

int main(int argc, char** argv) {
    // Before anything that can take time (the display connection, the lock,
    // the recovery of an interrupted run): the end of the session is never
    // met by the default action, which would end the program mid-step.
    InstallEndOfSessionSignals();
    UseLargePagesForHeap();
    choose_platform();
    keep_time_zone_for_the_run();
    // Qt sees the program name only: switches it knows (-reverse, -session,
    // -style, -platform, ...) belong to the switch list, which hands them on
    // to the client unchanged.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(QUB_VERSION));
    InitCommandLineParams(argc, argv);
    InstallQtRussianTranslations();

    InstallProgressWindowHost();
    InstallQtUiHost();
    RegisterHttpServerConnection();
    RegisterCorbaServerConnection();
    SetClientIniValueProvider([](const QString& name) { return GetClientIniValue(name); });

    int rc = MainForm::kExitSuccess;
    try {
        rc = MainForm::Start();
    } catch (const EAbort&) {
        rc = MainForm::kExitStartFailed;
    } catch (const Exception& e) {
        // Already logged where it arose; shown as an uncaught error.
        ShowMessageBox(e.Message(), MB_ICONERROR);
        rc = MainForm::kExitStartFailed;
    } catch (const std::exception& e) {
        LogException(e);
        ShowMessageBox(QString::fromLocal8Bit(e.what()), MB_ICONERROR);
        rc = MainForm::kExitStartFailed;
    }
    FreeGlobalServer();
    return rc;
}
