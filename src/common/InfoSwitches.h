#pragma once
// The information switches of a GNU program (--help, --version), answered
// before the program does anything else: no toolkit, no display, no settings
// file, no log, nothing written anywhere but standard output. The programs'
// own Windows-style switches are left to them; "/?" is the Windows form of
// --help.
#include <optional>

namespace qub {

// What a program says about itself.
struct ProgramInfo {
    const char* name;    // the program's file name, as the user types it
    const char* version; // the project's version
    const char* help;    // the whole --help text, UTF-8, ending with a line break
};

// When the command line asks for --help, --version or /? (the first of them
// before a "--" argument decides), prints the answer on standard output and
// answers the exit status: 0, or 1 when standard output could not take the
// text (the reason then goes to standard error). Answers nothing otherwise.
std::optional<int> AnswerInfoSwitch(int argc, char** argv, const ProgramInfo& info);

} // namespace qub
