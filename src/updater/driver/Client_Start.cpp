/*
 * Sets up the process around the client environment: a named lock for the updater, a per-instance
 * lock whose name also names a local socket that brings the windows forward, and the handling of
 * the end of the session. State is shared through this file's globals: controls holds the Qt
 * objects that exist between InitInstanceControl and FinalizeInstanceControl, and a pipe carries
 * SIGTERM and SIGHUP from the signal handler to a notifier on the main thread.
 * InitClientEnvironment runs the start-up steps in a fixed order, because later steps read values
 * that earlier ones set.
 */
#include "updater/driver/Client_Start.h"

#include "common/ClientVars.h"
#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/NSysUtils.h"
#include "common/SysUtils.h"
#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/KnownFolders.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "server/transport/corba/PmComObj.h"
#include "settings/ClientIniParams.h"
#include "settings/Updater_Params.h"
#include "updater/driver/PmParamStr.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace qub {

namespace {

// Held from a successful CheckSingleInstance until ReleaseSingleInstance; while it is set,
// CheckSingleInstance answers true without asking again.
std::unique_ptr<NamedMutex> singleInstanceMutex;
QString instanceMutexName;
TShutdownCallback shutdownCallback;
TypeLibraryRegistrar typeLibraryRegistrar = RegisterTypeLibs;
std::atomic<bool> terminationRequested{false};

// The end-of-session signals reach the main thread through a pipe: the handler only writes a byte.
int signalPipe[2] = {-1, -1};
// The handlers that were in place before, saved by sigaction so that removeSessionSignals can put
// them back.
struct sigaction previousTerm;
struct sigaction previousHup;
bool signalsInstalled = false;

// Runs in signal context, so all real work is left to the main thread: the byte written here wakes
// the notifier created in installSessionSignals.
void onSessionSignal(int) {
    // Loops that never pump events still see the flag at their next safe point.
    RequestEndOfSession();
    const char byte = 1;
    if (signalPipe[1] >= 0) {
        // The pipe is non-blocking, so when it is full the write fails instead of hanging the
        // handler; the bytes already waiting still wake the notifier.
        [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
    }
}

// The Qt objects of the instance control; they live on the main thread.
struct InstanceControlObjects {
    // QPointer turns null once its object is deleted, so checks such as controls->server stay
    // valid after the object is gone.
    QPointer<QLocalServer> server;
    QPointer<QSocketNotifier> notifier;
    QPointer<QTimer> retry;
    QMetaObject::Connection sessionConnection;
};
std::unique_ptr<InstanceControlObjects> controls;

// Socket path of the activation channel of a lock name, in the private runtime folder.
QString activationSocketPath(const QString& mutexName) {
    // The name is percent-encoded, with "~" encoded as well, so that any slash or blank in it
    // cannot leave one file name: "a/b c" becomes "a%2Fb%20c.activate".
    const QByteArray encoded = QUrl::toPercentEncoding(mutexName, QByteArray(), QByteArray("~"));
    return runtime_folder() + QLatin1Char('/') + QString::fromLatin1(encoded) + QStringLiteral(".activate");
}

bool startActivationServer(const QString& mutexName) {
    const QString path = activationSocketPath(mutexName);
    // A live listener of the same name belongs to another instance (the client that
    // is just handing over to the updater): leave it alone and try again later.
    {
        // A connection within 200 ms means another process is listening on this path, so the path
        // must not be taken from it.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(200)) {
            probe.disconnectFromServer();
            return false;
        }
    }
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Removes only a socket file that nobody answered on, such as one left by a process that ended
    // without closing it; without this, listen would fail on the leftover file.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        delete server;
        return false;
    }
    // Any data at all counts as an activation request; its content is read and discarded.
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                socket->readAll();
                ActivateApplication();
                socket->disconnectFromServer();
            });
            // Each accepted socket deletes itself once the peer disconnects, so repeated
            // activations do not pile up sockets.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    controls->server = server;
    return true;
}

// Listens now, or once a second until the other listener of the name has gone.
void listenForActivation(const QString& mutexName) {
    if (startActivationServer(mutexName))
        return;
    auto* retry = new QTimer(QCoreApplication::instance());
    retry->setInterval(1000);
    QObject::connect(retry, &QTimer::timeout, retry, [retry, mutexName] {
        // The timer ends itself once the instance control is gone, once a server exists, or once
        // listening succeeds; FinalizeInstanceControl can also delete it through controls->retry.
        if (!controls || controls->server || startActivationServer(mutexName)) {
            retry->stop();
            retry->deleteLater();
        }
    });
    controls->retry = retry;
    retry->start();
}

// Set when the handlers were installed for the whole process, before the
// instance control existed: they then stay when the instance control ends.
bool signalsForProcess = false;

bool installSignalHandlers() {
    if (signalsInstalled)
        return true;
    // Non-blocking lets the drain loop in installSessionSignals stop when the pipe is empty;
    // close-on-exec keeps the pipe out of programs this process starts.
    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSessionSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &previousTerm);
    sigaction(SIGHUP, &action, &previousHup);
    signalsInstalled = true;
    return true;
}

void installSessionSignals() {
    // Expects controls to exist, because the notifier is stored there; a second call does nothing,
    // and a failed pipe leaves the signals unhandled.
    if ((controls && controls->notifier) || !installSignalHandlers())
        return;
    // A signal that came before the notifier left its byte in the pipe: it is handled at the first event.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        bool any = false;
        // Drains every byte before acting, so several signals that arrive together lead to one
        // HandleEndOfSession.
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0)
            any = true;
        if (any)
            HandleEndOfSession();
    });
    controls->notifier = notifier;
}

void removeSessionSignals() {
    if (controls && controls->notifier)
        delete controls->notifier.data();
    // Handlers installed for the whole process by InstallEndOfSessionSignals, and their pipe, stay
    // in place; a later InitInstanceControl gives them a new notifier on the same pipe.
    if (!signalsInstalled || signalsForProcess)
        return;
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGHUP, &previousHup, nullptr);
    signalsInstalled = false;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

// The registry key of one version: base + "major.minor" [+ "_" + regName] + "\".
QString versionKey(const QString& base, quint32 major, quint32 minor, const QString& regName) {
    // Example: base "Root\" with version 3.7 and regName "A_B" gives "Root\3.7_A_B\"; with an
    // empty regName it gives "Root\3.7\".
    QString key = base + QString::number(major) + QLatin1Char('.') + QString::number(minor);
    if (!regName.isEmpty())
        key += QLatin1Char('_') + regName;
    return key + QLatin1Char('\\');
}

} // namespace

void InstallEndOfSessionSignals() {
    // Also true when InitInstanceControl installed the handlers earlier, which makes them
    // permanent from then on.
    signalsForProcess = installSignalHandlers();
}

bool CheckSingleInstance() {
    if (singleInstanceMutex)
        return true;
    try {
        bool existed = false;
        auto mutex = NamedMutex::create(QString::fromLatin1(kUpdaterMutexName), &existed);
        // When the lock already existed or is not owned, the new handle is dropped as mutex goes
        // out of scope, so nothing is kept.
        if (!mutex || existed || !mutex->owned())
            return false;
        singleInstanceMutex = std::move(mutex);
        return true;
    } catch (const Exception& e) {
        LogException(e);
        return false;
    }
}

void ReleaseSingleInstance() {
    singleInstanceMutex.reset();
}

QString GetInstanceMutexName() {
    // Example: ProductKey "Prod\Client" with prefix "A" gives "Prod_Client_A" after the fixed
    // prefix; an empty prefix still leaves the trailing "_".
    QString name = ProductKey() + QLatin1Char('_') + InstancePrefix();
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return QStringLiteral("Velori Soft Mutex: ") + name;
}

QString InstanceMutexName() {
    return instanceMutexName;
}

void InitInstanceControl() {
    // The name is fixed even without a Qt application, so that InstanceMutexName and
    // IsInstanceRunning work in a console run.
    instanceMutexName = GetInstanceMutexName();
    if (!QCoreApplication::instance())
        return;
    // Tears down any earlier server, retry timer and notifier first, so that calling it a second
    // time does not leave two listeners behind.
    FinalizeInstanceControl();
    instanceMutexName = GetInstanceMutexName();
    controls = std::make_unique<InstanceControlObjects>();
    listenForActivation(instanceMutexName);
    installSessionSignals();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The session manager's commit request ends the run in the same way as SIGTERM and SIGHUP.
        controls->sessionConnection = QObject::connect(app, &QGuiApplication::commitDataRequest, app,
                                                       [](QSessionManager&) { HandleEndOfSession(); });
    }
}

void FinalizeInstanceControl() {
    // Must run before controls.reset(), because it reads controls->notifier.
    removeSessionSignals();
    if (controls) {
        if (controls->server) {
            controls->server->close();
            delete controls->server.data();
        }
        if (controls->retry)
            delete controls->retry.data();
        QObject::disconnect(controls->sessionConnection);
        controls.reset();
    }
}

bool IsInstanceRunning() {
    // open_existing only looks for the lock and never creates it; a thrown error counts as "not
    // running".
    if (ParamExists(QStringLiteral("/INSTANCE")))
        return false;
    const QString name = instanceMutexName.isEmpty() ? GetInstanceMutexName() : instanceMutexName;
    try {
        return NamedMutex::open_existing(name) != nullptr;
    } catch (const Exception&) {
        return false;
    }
}

void ActivateApplication() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Hidden windows that are not minimised are skipped; minimised ones are restored and made
        // active.
        if (!window->isVisible() && !window->isMinimized())
            continue;
        if (window->isMinimized())
            window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        // On the offscreen platform the window is not raised, but it is still activated.
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            window->raise();
        window->activateWindow();
    }
}

bool SendActivateMessage(const QString& mutexName) {
    QLocalSocket socket;
    socket.connectToServer(activationSocketPath(mutexName));
    if (!socket.waitForConnected(1000))
        return false;
    socket.write("activate\n");
    // True only when the bytes were written within a second; no answer is awaited, since the
    // server closes the connection itself.
    const bool sent = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return sent;
}

void HandleEndOfSession() {
    WriteLog(QStringLiteral("System shutdown signal received."));
    if (shutdownCallback) {
        // A callback that throws a std::exception is logged, so the closing log line and the quit
        // still happen; other exception types are not caught here.
        try {
            shutdownCallback();
        } catch (const std::exception& e) {
            LogException(e);
        }
    }
    // A program file without a version resource falls back to the version the program declares.
    QString version = TFileVersionInfo::GetExeVerStr(true);
    if (version.isEmpty())
        version = QCoreApplication::applicationVersion();
    WriteLog(ProductKey() + QStringLiteral(" Client ") + version + QStringLiteral(" successfully quitted."));
    // Set before quit, so code that runs outside the event loop sees the end of the session
    // through TerminationRequested.
    terminationRequested = true;
    RequestEndOfSession();
    QCoreApplication::quit();
}

bool TerminationRequested() {
    return terminationRequested;
}

// Order matters: the ini name must be known before RegisterClientLibraries reads LibPath from it,
// and InitRegistryRoot sets the InstancePrefix that InitInstanceControl builds the lock name from.
void InitClientEnvironment(const QString& clientExe, TShutdownCallback callback) {
    shutdownCallback = std::move(callback);
    InitIniFileName();
    if (!IsUpdaterExe())
        RegisterClientLibraries();
    InitRegistryRoot(clientExe);
    InitInstanceControl();
    TUpdaterParams::Init();
    DisableWindowsGhosting();
    InitFormatSettings();
}

void InitIniFileName() {
    SetClientIniFileName(
        ParamValue(QStringLiteral("/INI"), program_folder() + QLatin1Char('/') + ClientIniFileName()));
}

bool IsUpdaterExe() {
    const QString name = QFileInfo(program_path()).fileName().toLower();
    return name == QLatin1String("updater.exe") || name == QLatin1String("updater");
}

void SetTypeLibraryRegistrar(TypeLibraryRegistrar registrar) {
    typeLibraryRegistrar = std::move(registrar);
}

void RegisterClientLibraries() {
    // Without a COM layer there are no type libraries to register.
    if (!typeLibraryRegistrar)
        return;
    QStringList entries;
    // LibPath is read only when the ini file exists; entries that come out empty are dropped.
    if (file_exists(ClientIniFileName())) {
        // The same reader as every other folder list: blanks end an entry, quotes keep them.
        for (const QString& entry : split_delimited(Trim(GetClientIniValue(QStringLiteral("LibPath"))))) {
            if (!entry.isEmpty())
                entries.append(entry);
        }
    }
    // With no entries, every "*.ocx" in the program folder is registered.
    if (entries.isEmpty()) {
        typeLibraryRegistrar(program_folder(), QStringLiteral("*.ocx"));
        return;
    }
    const QString previous = QDir::currentPath();
    // Entries are passed with an empty folder, so a relative entry resolves against the program
    // folder; the previous current folder is restored both on return and when the registrar
    // throws.
    QDir::setCurrent(program_folder());
    try {
        for (const QString& entry : entries)
            typeLibraryRegistrar(QString(), entry);
    } catch (...) {
        QDir::setCurrent(previous);
        throw;
    }
    QDir::setCurrent(previous);
}

QString JoinWithUnderscore(const QString& a, const QString& b) {
    // Examples: ("A","") gives "A", ("","B") gives "B", ("A","B") gives "A_B".
    if (b.isEmpty())
        return a;
    if (a.isEmpty())
        return b;
    return a + QLatin1Char('_') + b;
}

void InitRegistryRoot(const QString& clientExe) {
    const QString prefix = ParamValue(QStringLiteral("/PREFIX"), QString());
    const QString regName = JoinWithUnderscore(prefix, ParamValue(QStringLiteral("/REGNAME"), QString()));
    SetInstancePrefix(prefix);
    SetRegName(regName);

    TFileVersionInfo info;
    info.Init(clientExe);
    VS_FIXEDFILEINFO fixed;
    const QString base = RegistryRoot();
    if (info.GetFixedInfo(fixed)) {
        // The high 16 bits hold the major version and the low 16 bits the minor: 0x00030007 gives
        // 3.7.
        const quint32 major = fixed.dwFileVersionMS >> 16;
        const quint32 minor = fixed.dwFileVersionMS & 0xFFFF;
        const QString root = versionKey(base, major, minor, regName);
        SetRegistryRoot(root);
        // A new minor version whose key is missing inherits the settings of the first key found at
        // minor-1, then minor-2: 3.7 tries 3.6, then 3.5; 3.1 tries only 3.0; 3.0 copies nothing.
        if (!registry_key_exists(RegHive::CurrentUser, root) && minor != 0) {
            QString candidate = versionKey(base, major, minor - 1, regName);
            if (!registry_key_exists(RegHive::CurrentUser, candidate) && minor > 1)
                candidate = versionKey(base, major, minor - 2, regName);
            if (registry_key_exists(RegHive::CurrentUser, candidate))
                registry_copy_tree(RegHive::CurrentUser, candidate, root);
        }
    } else if (!regName.isEmpty()) {
        // No version: the version part of the key is empty, so the key is "_" + RegName.
        SetRegistryRoot(base + QLatin1Char('_') + regName + QLatin1Char('\\'));
    } else {
        SetRegistryRoot(base);
    }
    SetLogSuffix(prefix);
}

void DisableWindowsGhosting() {}

void InitFormatSettings() {
    // Both the C library and QLocale are fixed, so a number such as 1234.5 is written as "1234.5"
    // and never as "1.234,5".
    std::setlocale(LC_NUMERIC, "C");
    QLocale fixed = QLocale::c();
    fixed.setNumberOptions(QLocale::OmitGroupSeparator);
    QLocale::setDefault(fixed);
}

} // namespace qub
