#pragma once
// The program's command-line switches: a process-wide list of arguments in
// which ":" separates a switch's name from its value and names compare
// without regard to case.
#include <QString>
#include <QStringList>

namespace qub {

// The process-wide switch list (arguments 1..n of the program, in order).
QStringList& CommandLineParams();

// Fills the switch list from main()'s arguments, leaving out argument 0.
void InitCommandLineParams(int argc, char** argv);
// Replaces the switch list by the given arguments (tests and embedding programs).
void SetCommandLineParams(const QStringList& args);

// True when some argument has the name before its first ":" or equals the name as a whole.
bool ParamExists(const QString& name);
// The text after the first ":" of the first argument named so; Default when the switch is absent.
QString ParamValue(const QString& name, const QString& defaultValue = QString());
// All arguments joined by single blanks, each quoted when it holds a blank, a control
// character or a double quote (inner quotes doubled); an empty argument is written "".
QString ParamsText();
// Removes the first argument equal to the name as a whole; nothing when there is none.
void RemoveParam(const QString& name);

// Quotes one argument the way ParamsText does.
QString QuoteParam(const QString& arg);
// Splits a text made by ParamsText (or typed the same way) back into its arguments.
QStringList SplitParamsText(const QString& text);

} // namespace qub
