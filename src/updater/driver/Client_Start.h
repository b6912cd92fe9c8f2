#pragma once
// The client environment of the process (ini file, versioned registry root,
// instance prefix, fixed text formats) and the process control around it:
// the updater's own single-instance lock, the client-instance lock with its
// activation channel, and the reaction to the end of the user's session.
#include <QString>
#include <functional>

namespace qub {

// Name of the updater's own single-instance lock.
inline constexpr const char* kUpdaterMutexName = "Velori Soft Mutex: updater";

// Called when the session ends, before the program is asked to quit.
using TShutdownCallback = std::function<void()>;

// Handles SIGTERM and SIGHUP from now on for the whole process: the end of
// the session is noted at once and acted on at the program's next safe point
// (the instance control, once started, handles it on the main thread).
void InstallEndOfSessionSignals();
// Takes the updater's single-instance lock; false (nothing kept) when another process holds it.
bool CheckSingleInstance();
// Gives the single-instance lock back.
void ReleaseSingleInstance();

// "Velori Soft Mutex: " + ProductKey + "_" + InstancePrefix, every "\" turned into "_".
QString GetInstanceMutexName();
// The client-instance lock name fixed by InitInstanceControl (empty before).
QString InstanceMutexName();
// Fixes InstanceMutexName, starts listening for activation messages under that name and
// handles the end of the session (SIGTERM, SIGHUP and the session manager) on the main thread.
void InitInstanceControl();
// Undoes InitInstanceControl: stops listening, puts the previous signal handlers back.
void FinalizeInstanceControl();
// False with /INSTANCE; otherwise true when some process holds the client-instance lock.
// Never takes the lock.
bool IsInstanceRunning();
// Restores the program's windows when minimised and brings them to the front.
void ActivateApplication();
// Sends the activation message to the process listening under the lock name; false when none listens.
bool SendActivateMessage(const QString& mutexName);
// What the program does when the session ends: logs "System shutdown signal received.",
// calls the shutdown callback, logs "<ProductKey> Client <version> successfully quitted."
// and asks the application to quit.
void HandleEndOfSession();
// True once the end of the session asked the program to quit (for code that runs
// before or outside the event loop).
bool TerminationRequested();

// The start-up sequence of the client environment, in this order: shutdown callback,
// ini file name, client libraries (not for the updater), registry root, instance control,
// updater parameters, window ghosting, text formats.
void InitClientEnvironment(const QString& clientExe, TShutdownCallback callback = {});
// ClientIniFileName := /INI, else ClientIniFileName in the running program's folder.
void InitIniFileName();
// True when the running program's file is named "updater" or "updater.exe" (any case).
bool IsUpdaterExe();
// Registers the client's type libraries through the registrar (by default
// RegisterTypeLibs of the COM layer; nothing when an empty one is installed).
void RegisterClientLibraries();
// Registers the type libraries of the files matching mask in folder (empty folder: current one).
using TypeLibraryRegistrar = std::function<void(const QString& folder, const QString& mask)>;
// Installs the registrar RegisterClientLibraries calls (the COM layer provides it).
void SetTypeLibraryRegistrar(TypeLibraryRegistrar registrar);
// Sets InstancePrefix, RegName and LogSuffix from /PREFIX and /REGNAME and makes RegistryRoot
// the key of the client program's major.minor version, carrying the settings of one of the
// two previous minor versions forward into a new key. A client without version information
// uses the product key itself (with a RegName: its subkey "_" + RegName).
void InitRegistryRoot(const QString& clientExe);
// a when b is empty, b when a is empty, else a + "_" + b.
QString JoinWithUnderscore(const QString& a, const QString& b);
// Nothing to do on this platform: windows are never replaced by ghost windows.
void DisableWindowsGhosting();
// Fixes the text formats the log and the date-time texts rely on: "." as decimal point,
// no thousands grouping in numbers, independent of the user's locale.
void InitFormatSettings();

} // namespace qub
