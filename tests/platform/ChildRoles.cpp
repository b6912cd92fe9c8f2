/*
 * Lets a test start a second copy of its own binary that performs one role and exits instead of
 * running tests. start_child packs the role and its arguments into QUB_PLATFORM_CHILD, joined by
 * newlines, and starts the application's own file with the rest of the environment inherited. A
 * static initializer finds the variable before main(), splits it back, runs mutex_hold or
 * registry_write and leaves with that role's status. The parent reads the child's one-line reports
 * from stdout with read_child_line.
 */
#include "ChildRoles.h"

#include "platform/NamedMutex.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qub::test {

namespace {

// mutex-hold <name>: takes the mutex, reports "held" or "busy", then waits to be killed.
int mutex_hold(const QStringList& args) {
    bool existed = false;
    auto m = NamedMutex::create(args.value(0), &existed);
    // Flushed at once so the parent's read_child_line sees the report while this process goes on
    // holding the mutex until killed.
    std::printf("%s\n", m->owned() ? "held" : "busy");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// registry-write <prefix> <count>: writes count values into HKCU\Software\Race.
int registry_write(const QStringList& args) {
    const int count = args.value(1).toInt();
    for (int i = 0; i < count; ++i) {
        auto key = RegistryKey::open(RegHive::CurrentUser, QStringLiteral("Software\\Race"), true);
        key->write_dword(QStringLiteral("%1_%2").arg(args.value(0)).arg(i), static_cast<quint32>(i));
        key->write_string(QStringLiteral("Last"), args.value(0));
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

int run_child_role() {
    // Example: "registry-write\nA\n5" splits into role "registry-write" and args {"A", "5"}.
    const QStringList parts = qEnvironmentVariable("QUB_PLATFORM_CHILD").split(QLatin1Char('\n'));
    const QString role = parts.value(0);
    const QStringList args = parts.mid(1);
    try {
        if (role == QLatin1String("mutex-hold"))
            return mutex_hold(args);
        if (role == QLatin1String("registry-write"))
            return registry_write(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        // Status 2 means a role threw, 3 an unknown role; registry_write returns 0.
        return 2;
    }
    std::fprintf(stderr, "unknown child role\n");
    return 3;
}

// Runs before main(): a child never reaches the test runner.
const bool g_child_checked = [] {
    if (std::getenv("QUB_PLATFORM_CHILD"))
        std::_Exit(run_child_role());
    return true;
}();

} // namespace

std::unique_ptr<QProcess> start_child(const QString& role, const QStringList& arguments) {
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The newline separator means no argument may contain a newline, or it would arrive split in
    // two.
    env.insert(QStringLiteral("QUB_PLATFORM_CHILD"), (QStringList{role} + arguments).join(QLatin1Char('\n')));
    child->setProcessEnvironment(env);
    // The child's stderr goes straight to the parent's, so only stdout is left to read.
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start(QCoreApplication::applicationFilePath(), {});
    child->waitForStarted(30000);
    return child;
}

QString read_child_line(QProcess& child) {
    // Data may arrive as part of a line, so this waits again until a whole line is buffered; a
    // wait that times out or ends with the child gives the empty string.
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(30000))
            return {};
    }
    return QString::fromUtf8(child.readLine()).trimmed();
}

} // namespace qub::test
