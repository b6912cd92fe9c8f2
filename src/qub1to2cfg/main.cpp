// qub1to2cfg: edits qub1to2.ini, the settings of the converter qub1to2.exe,
// and starts the converter. Without a display there is no user to edit
// anything, so the program says so and ends.
#include "common/InfoSwitches.h"
#include "common/QtTranslations.h"
#include "qub1to2cfg/ConversionSettings.h"
#include "qub1to2cfg/EditorDefaults.h"
#include "qub1to2cfg/frmEditor.h"

#include <QApplication>
#include <cstdio>

namespace {

// The text of --help; the manual page qub1to2cfg(1) says the rest.
const char* const kHelp =
    "Использование: qub1to2cfg [--help | --version]\n"
    "Показывает и изменяет qub1to2.ini, файл параметров конвертора данных qub1to2.exe, лежащий\n"
    "в папке программы, и запускает конвертор. Значения, которых в qub1to2.ini ещё нет, берутся\n"
    "из qub1to2cfg.conf рядом с программой и из ~/.config/qub/qub1to2cfg.conf.\n"
    "Нужен дисплей (DISPLAY или WAYLAND_DISPLAY).\n"
    "\n"
    "  --help     показать эту справку и выйти\n"
    "  --version  показать версию и выйти\n"
    "\n"
    "Подробно (ключи qub1to2.ini и их значения по умолчанию): man qub1to2cfg\n";

bool has_display() {
    if (qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("offscreen")))
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = qub::AnswerInfoSwitch(argc, argv, {"qub1to2cfg", QUB_VERSION, kHelp}))
        return *status;
    if (!has_display()) {
        std::fputs(
            "qub1to2cfg: нет дисплея (не заданы DISPLAY и WAYLAND_DISPLAY, или QT_QPA_PLATFORM=offscreen); "
            "окно редактирования параметров конвертации некому показать, программа завершена.\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    // The name titles the message boxes. No display name is set: the desktop
    // would append it to every window title.
    QApplication::setApplicationName(QStringLiteral("qub1to2cfg"));
    QApplication::setApplicationVersion(QStringLiteral(QUB_VERSION));
    qub::InstallQtRussianTranslations();

    qub::InitIniPath(QCoreApplication::applicationDirPath());
    qub::ConversionSettings = qub::DefaultConversionSettings(qub::LoadEditorDefaults(qub::ProgramFolder));

    qub::TfrmEditor form;
    form.show();
    return app.exec();
}
