#include "support/TestSandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>

namespace qub::test {

namespace {
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                  "XDG_CACHE_HOME", "TMPDIR", "WINEPREFIX",
                                  "QUB_REGISTRY_HKLM", "QUB_REGISTRY_HKCU"};
}

TestSandbox::TestSandbox() {
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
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
    QFile::setPermissions(base + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set("TMPDIR", "tmp");
    set("WINEPREFIX", "home/.wine");
    // The machine-wide hive would otherwise live in /etc.
    QDir().mkpath(base + "/etc");
    setenv("QUB_REGISTRY_HKLM", QFile::encodeName(base + "/etc/registry-hklm.db").constData(), 1);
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
    QDir().mkpath(QFileInfo(full).absolutePath());
    return full;
}

QString TestSandbox::writeFile(const QString& relative, const QByteArray& content) const {
    const QString full = path(relative);
    QFile file(full);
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
        out[QDir(folder).relativeFilePath(path)] = info.isSymLink() ? "-> " + info.symLinkTarget().toUtf8()
                                                   : info.isDir()   ? QByteArray("<folder>")
                                                                    : readFile(path);
    }
    return out;
}

} // namespace qub::test
