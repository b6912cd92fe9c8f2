#include "platform/Process.h"
#include <unistd.h>
namespace qub {
qint64 current_process_id() { return ::getpid(); }
std::unique_ptr<ProcessHandle> ProcessHandle::open(qint64) { return nullptr; }
bool ProcessHandle::wait(int) { return true; }
ProcessHandle::~ProcessHandle() = default;
bool start_detached(const QString&, const QStringList&, const QString&, qint64*) { return false; }
bool start_detached_cmdline(const QString&, const QString&, const QString&, qint64*) { return false; }
QStringList split_command_line(const QString&) { return {}; }
QString join_command_line(const QStringList& a) { return a.join(QLatin1Char(' ')); }
} // namespace qub
