#pragma once
// A private home for one test: HOME, XDG_* and TMPDIR point into a fresh
// temporary folder for the life of the object, and are put back afterwards,
// so tests never touch the real user's registry, logs or locks.
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <string>

namespace qub::test {

class TestSandbox {
public:
    TestSandbox();
    ~TestSandbox();
    TestSandbox(const TestSandbox&) = delete;
    TestSandbox& operator=(const TestSandbox&) = delete;

    // Root folder of the sandbox (no trailing slash).
    QString root() const { return dir_.path(); }
    // A path below the root; the parent folders are created.
    QString path(const QString& relative) const;
    // Writes a file below the root (parent folders created) and returns its path.
    QString writeFile(const QString& relative, const QByteArray& content) const;

private:
    QTemporaryDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file; empty when missing.
QByteArray readFile(const QString& path);

// Every name below folder (relative, "/"), mapped to the file's content,
// "<folder>" for a folder and "-> target" for a link.
std::map<QString, QByteArray> treeOf(const QString& folder);

// A TCP port on 127.0.0.1 that refuses every connection for the life of the
// test program: it stays bound, never listening, so no other test's server
// (nor a port the kernel hands out) can take it meanwhile.
int closedPort();

} // namespace qub::test
