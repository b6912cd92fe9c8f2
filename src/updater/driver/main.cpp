// updater: keeps the client installation in line with the reference copy of
// the application server or a shared folder, and starts the client again.
#include "common/Exceptions.h"
#include "common/InfoSwitches.h"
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
#include "updater/driver/Stage_Run.h"

#include <QApplication>
#include <cstdio>
#include <unistd.h>

using namespace qub;

namespace {

// The text of --help; the manual page updater(1) says the rest.
const char* const kHelp =
    "Использование: updater [КЛЮЧ]...\n"
    "Приводит папку клиента QUB, в которой лежит программа, в соответствие с эталонной копией\n"
    "на сервере приложений или в общей папке и снова запускает клиент Dravik.exe.\n"
    "Без ключей показывает окно настроек обновления.\n"
    "\n"
    "Ключи (регистр букв не важен):\n"
    "  /UPDATEMODE               автоматическое обновление: без окна настроек, после обновления\n"
    "                            клиент запускается снова\n"
    "  /ROOTPROCESS:<pid>        перед обновлением дождаться завершения процесса <pid>\n"
    "  /UPDATESHAREPATH:<папка>  папка, из которой обновляться (вид обновления 4)\n"
    "  /INI:<путь>               файл параметров клиента (по умолчанию Qub2Clnt.ini рядом\n"
    "                            с программой)\n"
    "  /PREFIX:<текст>           префикс экземпляра: журнал QubBoot_<текст>.log, ветвь реестра\n"
    "  /REGNAME:<текст>          добавка к имени ветви реестра\n"
    "  /INSTANCE                 не ждать завершения запущенного клиента перед его запуском\n"
    "  /CACHE:<текст>            передаётся клиенту без изменений\n"
    "  /STAGE                    подготовить следующее обновление в фоне: скачать изменённые\n"
    "                            файлы в копии <файл>.~new, не трогая файлы клиента\n"
    "  --help, /?                показать эту справку и выйти\n"
    "  --version                 показать версию и выйти\n"
    "\n"
    "Все ключи, кроме /UPDATEMODE, передаются клиенту при его повторном запуске.\n"
    "Журнал: ~/.local/share/ClientUpdater/ClientLog/QubBoot.log\n"
    "Подробно (параметры файла Qub2Clnt.ini, коды завершения): man updater\n";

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
    if (const auto status = AnswerInfoSwitch(argc, argv, {"updater", QUB_VERSION, kHelp}))
        return *status;
    // Before anything that can take time (the display connection, the lock,
    // the recovery of an interrupted run): the end of the session is never
    // met by the default action, which would end the program mid-step.
    InstallEndOfSessionSignals();
    UseLargePagesForHeap();
    const bool staging = StageRun::Requested(argc, argv);
    if (staging) {
        // Before any thread starts, so that every one of them inherits it.
        StageRun::LowerPriority();
        // Nothing of a run in the background is ever shown.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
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
        rc = staging ? StageRun::Start() : MainForm::Start();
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
