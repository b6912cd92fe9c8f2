// qub1to2cfg: edits qub1to2.ini, the settings of the converter qub1to2.exe,
// and starts the converter. Without a display there is no user to edit
// anything, so the program says so and ends.
#include "common/QtTranslations.h"
#include "qub1to2cfg/ConversionSettings.h"
#include "qub1to2cfg/EditorDefaults.h"
#include "qub1to2cfg/frmEditor.h"

#include <QApplication>
#include <cstdio>

namespace {

bool has_display() {
    if (qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("offscreen")))
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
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
