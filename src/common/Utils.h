#pragma once
// The log file and the message box. Every step of an update that matters
// afterwards, and every failure, is one line of the log file
// <LogDir>/QubBoot[_<LogSuffix>].log (UTF-8, CR LF line ends, only grows).
#include <QString>
#include <exception>

namespace qub {

class Exception;

// The user's application-data folder ($XDG_DATA_HOME, default ~/.local/share,
// created when missing) + "/" + ProductKey + "/". Raises EOSError when no such
// folder can be determined.
QString GetAppDataDir();
// LogDir := GetAppDataDir + "ClientLog/", created with its parents; raises EOSError when it cannot be
// created.
void InitLogDir();
// The log folder with a trailing "/"; empty until InitLogDir or SetLogDir.
QString LogDir();
// Sets the log folder (a trailing "/" is added when missing); for programs and tests that choose their own.
void SetLogDir(const QString& dir);
// The full path of the log file: LogDir + "QubBoot.log", or "QubBoot_" + LogSuffix + ".log".
QString LogFileName();

// Appends "dd.MM.yyyy hh:mm:ss <text>" CR LF to the log file (starts the file
// anew with rewrite). Never raises and never shows anything; without a log
// folder nothing is written.
void WriteLog(const QString& text, bool rewrite = false) noexcept;
// Logs "<class name>: <message>" of an error.
void LogException(const Exception& e) noexcept;
// Logs a foreign exception as "<type name>: <what()>"; an Exception is logged as above.
void LogException(const std::exception& e) noexcept;

// The platform's message box titled with the application title (through the UI host);
// flags are the message-box style bits. Answers the id of the pressed button.
int ShowMessageBox(const QString& text, int flags);

} // namespace qub
