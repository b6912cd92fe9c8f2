// Dravik.exe: a stand-in for the client program. It holds the client-instance
// lock while it runs, records every command line it is started with in
// "<its own file>.calls.log" beside it (one line per start), and starts the
// updater the way the client does.
//
// Its own options start with "--" and are never handed on to the updater:
//   --start-updater=auto|interactive   start the updater (automatic run or settings window)
//   --engine-params=TEXT               switches an engine adds (e.g. /UPDATESHAREPATH:<folder>)
//   --hold-ms=N                        keep running N milliseconds (after starting the updater)
//   --activate                         send the activation message to the running instance and end
//   --gui                              show the small window even when other options are given
// Every other argument is one of the client's switches (/PREFIX:..., /INI:..., ...).
// Without options, a small window with buttons is shown when a display exists.
#include "common/ClientVars.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/KnownFolders.h"
#include "updater/driver/ClientUpdateUtils.h"
#include "updater/driver/Client_Start.h"
#include "updater/driver/PmParamStr.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

using namespace qub;

namespace {

bool hasDisplay() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform == "offscreen" || platform == "minimal")
        return false;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

// Appends one line with the arguments (quoted as the switch list writes them).
void recordCall(const QStringList& allArgs) {
    QStringList quoted;
    for (const QString& arg : allArgs)
        quoted.append(QuoteParam(arg));
    QFile log(program_path() + QStringLiteral(".calls.log"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write((quoted.join(QLatin1Char(' ')) + QStringLiteral("\n")).toUtf8());
}

QString optionValue(const QString& arg, const QString& name) {
    return arg.mid(name.size() + 1);
}

} // namespace

int main(int argc, char** argv) {
    const bool display = hasDisplay();
    if (!display)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Like the client, it keeps every argument as a switch: Qt sees the program name only.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);

    QStringList all;
    for (int i = 1; i < argc; ++i)
        all.append(QString::fromLocal8Bit(argv[i]));
    recordCall(all);

    QString startMode;
    QString engineParams;
    int holdMs = -1;
    bool activate = false;
    bool gui = false;
    QStringList switches;
    for (const QString& arg : all) {
        if (arg.startsWith(QLatin1String("--start-updater=")))
            startMode = optionValue(arg, QStringLiteral("--start-updater"));
        else if (arg.startsWith(QLatin1String("--engine-params=")))
            engineParams = optionValue(arg, QStringLiteral("--engine-params"));
        else if (arg.startsWith(QLatin1String("--hold-ms=")))
            holdMs = optionValue(arg, QStringLiteral("--hold-ms")).toInt();
        else if (arg == QLatin1String("--activate"))
            activate = true;
        else if (arg == QLatin1String("--gui"))
            gui = true;
        else
            switches.append(arg);
    }
    SetCommandLineParams(switches);
    SetInstancePrefix(ParamValue(QStringLiteral("/PREFIX"), QString()));
    const QString lockName = GetInstanceMutexName();

    if (activate)
        return SendActivateMessage(lockName) ? 0 : 1;

    bool existed = false;
    std::unique_ptr<NamedMutex> instance = NamedMutex::create(lockName, &existed);
    if (existed) {
        // Another client of this prefix runs: bring it to the front instead.
        SendActivateMessage(lockName);
        std::fprintf(stderr, "Dravik.exe: another instance is running\n");
        return 3;
    }
    InitInstanceControl();

    if (!startMode.isEmpty()) {
        if (!StartUpdater(startMode == QLatin1String("interactive"), engineParams)) {
            std::fprintf(stderr, "Dravik.exe: the updater could not be started\n");
            return 2;
        }
    }

    const bool showWindow = gui || (display && startMode.isEmpty() && holdMs < 0);
    std::unique_ptr<QWidget> window;
    if (showWindow) {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Dravik.exe"));
        auto* layout = new QVBoxLayout(window.get());
        layout->addWidget(new QLabel(QStringLiteral("Клиентское приложение (замена для проверки)\n") +
                                     QStringLiteral("PID ") + QString::number(current_process_id()) +
                                     QStringLiteral(", ") + ParamsText()));
        auto* automatic = new QPushButton(QStringLiteral("Обновить"));
        auto* interactive = new QPushButton(QStringLiteral("Настройки обновления"));
        auto* quit = new QPushButton(QStringLiteral("Выход"));
        layout->addWidget(automatic);
        layout->addWidget(interactive);
        layout->addWidget(quit);
        // The client ends after handing over to the updater, so its files can be replaced.
        QObject::connect(automatic, &QPushButton::clicked, &app, [&] {
            StartUpdater(false, engineParams);
            app.quit();
        });
        QObject::connect(interactive, &QPushButton::clicked, &app, [&] {
            StartUpdater(true, engineParams);
            app.quit();
        });
        QObject::connect(quit, &QPushButton::clicked, &app, &QApplication::quit);
        window->show();
    }
    if (holdMs >= 0)
        QTimer::singleShot(holdMs, &app, &QApplication::quit);
    int rc = 0;
    if (showWindow || holdMs >= 0)
        rc = app.exec();
    FinalizeInstanceControl();
    return rc;
}
