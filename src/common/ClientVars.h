#pragma once
// The process-wide values of the client environment. The driver sets them once
// at start-up (the unit initialisation defaults are in place before that);
// every layer reads them. Reads and writes are guarded, so worker threads may read.
#include <QString>

namespace qub {

// The product key: the last level of the application-data folder and of the registry root.
// Default "ClientUpdater".
QString ProductKey();
void SetProductKey(const QString& value);

// The file name of the client program, "Dravik.exe".
QString ClientExeName();

// The client ini file: "Qub2Clnt.ini" by default, then its full path once the driver resolved it.
QString ClientIniFileName();
void SetClientIniFileName(const QString& value);

// The registry root below HKEY_CURRENT_USER, ending with "\".
// Default "\Software\Velori\" + ProductKey + "\" (follows ProductKey until set explicitly).
QString RegistryRoot();
void SetRegistryRoot(const QString& value);

// The value of /PREFIX; empty when absent.
QString InstancePrefix();
void SetInstancePrefix(const QString& value);

// InstancePrefix and /REGNAME joined by "_"; empty when both are absent.
QString RegName();
void SetRegName(const QString& value);

// The suffix of the log file name (the value of /PREFIX); empty for "QubBoot.log".
QString LogSuffix();
void SetLogSuffix(const QString& value);

// Puts every value above back to its start-up default (for tests and a fresh start).
void ResetClientVars();

} // namespace qub
