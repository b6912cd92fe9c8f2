/*
 * Implements the per-test sandbox and its file helpers. The constructor records the value or
 * absence of each listed environment variable, then points them at new folders inside a
 * QTemporaryDir. The destructor restores exactly what was recorded. treeOf snapshots a folder for
 * comparison, and closedPort hands out a loopback port that nothing can connect to.
 */
#include "support/TestSandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qub::test {

namespace {
// Every variable the constructor sets or unsets must be listed here, or the destructor leaves it
// changed.
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                  "XDG_CACHE_HOME", "TMPDIR", "WINEPREFIX",
                                  "QUB_REGISTRY_HKLM", "QUB_REGISTRY_HKCU"};
}

TestSandbox::TestSandbox() {
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        // nullopt marks a variable that was unset, so the destructor unsets it again instead of
        // setting it empty.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const QString base = dir_.path();
    const auto set = [&](const char* name, const QString& sub) {
        QDir().mkpath(base + "/" + sub);
        setenv(name, QFile::encodeName(base + "/" + sub).constData(), 1);
    };
    set("HOME", "home");
    set("XDG_CONFIG_HOME", "home/.config");
    set("XDG_DATA_HOME", "home/.local/share");
    set("XDG_CACHE_HOME", "home/.cache");
    set("XDG_RUNTIME_DIR", "run");
    // The runtime folder is restricted to its owner, as the XDG runtime directory rules require.
    QFile::setPermissions(base + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set("TMPDIR", "tmp");
    set("WINEPREFIX", "home/.wine");
    // The machine-wide hive would otherwise live in /etc.
    QDir().mkpath(base + "/etc");
    setenv("QUB_REGISTRY_HKLM", QFile::encodeName(base + "/etc/registry-hklm.db").constData(), 1);
    // The variable is removed for the sandbox's lifetime; the destructor puts back any former
    // value.
    unsetenv("QUB_REGISTRY_HKCU");
}

TestSandbox::~TestSandbox() {
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

QString TestSandbox::path(const QString& relative) const {
    const QString full = dir_.path() + "/" + relative;
    // Creating the parent folders lets callers pass the path to code that creates only the file
    // itself.
    QDir().mkpath(QFileInfo(full).absolutePath());
    return full;
}

QString TestSandbox::writeFile(const QString& relative, const QByteArray& content) const {
    const QString full = path(relative);
    QFile file(full);
    // A failure to open is not reported; the path is returned either way.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return full;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

std::map<QString, QByteArray> treeOf(const QString& folder) {
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Links are tested before folders so a link is recorded by its target; the iterator does
        // not descend into linked folders, as FollowSymlinks is not given.
        out[QDir(folder).relativeFilePath(path)] = info.isSymLink() ? "-> " + info.symLinkTarget().toUtf8()
                                                   : info.isDir()   ? QByteArray("<folder>")
                                                                    : readFile(path);
    }
    return out;
}

int closedPort() {
    // Without SO_REUSEADDR the bound socket keeps the port from any other
    // bind, with or without that option; released ports could be taken by a
    // server of a test running beside this one, which a run meant to find no
    // server would then reach. The socket is never closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back.
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no loopback port could be bound: " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        // ADD_FAILURE marks the test failed without stopping it, and 0 tells the caller no port
        // was obtained.
        return 0;
    }
    // sin_port is in network byte order.
    return ntohs(address.sin_port);
}

} // namespace qub::test
