/*
 * Scans the arguments for an information switch, prints the help or version text to standard
 * output and checks that the write reached the stream.
 */
#include "common/InfoSwitches.h"

#include "common/Exceptions.h"

#include <QByteArray>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qub {

namespace {

enum class Ask { Nothing, Help, Version };

// The first match wins and "--" ends the scan: "--version --help" answers the version, "-- --help"
// nothing.
Ask asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            break;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "/?") == 0)
            return Ask::Help;
        if (std::strcmp(arg, "--version") == 0)
            return Ask::Version;
    }
    return Ask::Nothing;
}

} // namespace

std::optional<int> AnswerInfoSwitch(int argc, char** argv, const ProgramInfo& info) {
    const Ask ask = asked(argc, argv);
    if (ask == Ask::Nothing)
        return std::nullopt;
    const std::string text =
        ask == Ask::Help ? std::string(info.help) : std::string(info.name) + " (QUB) " + info.version + "\n";
    // A full disk or a closed pipe must not pass for a printed answer.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // fflush is checked as well, since a buffered write may fail only when flushed; errno was
    // cleared so that only this write's error is reported, with a fixed text when none was set.
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        const int error = errno;
        const QByteArray reason =
            error != 0 ? SysErrorDescription(error).toUtf8() : QByteArrayLiteral("ошибка записи");
        std::fprintf(stderr, "%s: не удалось вывести текст: %s\n", info.name, reason.constData());
        return 1;
    }
    return 0;
}

} // namespace qub
