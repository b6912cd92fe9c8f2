#pragma once
// Processes: the current id, waits for another process to end, and starting
// programs detached (the shell's "open" of a program file).
#include <QString>
#include <QStringList>
#include <memory>

namespace qub {

// Id of the running process.
qint64 current_process_id();

// A process opened for waiting (OpenProcess with SYNCHRONIZE). Uses a pidfd
// when the kernel has one, else polls kill(pid, 0).
class ProcessHandle {
public:
    // nullptr when no process with that id exists (or pid <= 0).
    static std::unique_ptr<ProcessHandle> open(qint64 pid);
    // Waits up to timeout_ms (-1: forever) for the process to end; true when it
    // has ended (WAIT_OBJECT_0), false on timeout.
    bool wait(int timeout_ms);
    // Id of the process.
    qint64 pid() const { return pid_; }
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

private:
    ProcessHandle(qint64 pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    qint64 pid_;
    int pidfd_;
};

// Starts program detached with arguments in working_folder (empty: the
// current folder); program and folder may be in the system's path form.
// Returns false when it could not be started; pid (when given) receives its id.
bool start_detached(const QString& program, const QStringList& arguments, const QString& working_folder = {},
                    qint64* pid = nullptr);
// Starts program detached with a Windows-style parameter text, split with
// split_command_line.
bool start_detached_cmdline(const QString& program, const QString& parameters,
                            const QString& working_folder = {}, qint64* pid = nullptr);

// Splits a command-line parameter text the way the product's programs read
// their arguments: blanks and control characters separate arguments outside
// double quotes, a double quote opens or closes a quoted part (and is dropped),
// a doubled double quote inside a quoted part stands for one, backslashes are
// ordinary characters (so "C:\My Files\" stays one argument ending in "\").
QStringList split_command_line(const QString& command_line);
// Joins arguments with single blanks; an argument that is empty or holds a
// blank, a control character or a double quote is enclosed in double quotes
// with inner double quotes doubled. split_command_line gives the list back.
QString join_command_line(const QStringList& arguments);

} // namespace qub
