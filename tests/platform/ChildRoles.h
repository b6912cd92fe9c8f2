#pragma once
// Second processes for the tests: the test binary started again with
// QUB_PLATFORM_CHILD set runs one role before main() and exits.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace qub::test {

// Starts this test binary as a child running role with arguments (the
// sandbox's environment is inherited). The child's stdout is readable.
std::unique_ptr<QProcess> start_child(const QString& role, const QStringList& arguments);

// Reads one line from the child's stdout (waits up to 30 s); empty on failure.
QString read_child_line(QProcess& child);

} // namespace qub::test
