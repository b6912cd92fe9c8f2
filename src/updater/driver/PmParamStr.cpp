/*
 * Keeps the program's arguments in one static list that every function here reads or edits, and
 * turns that list into text and back. Lookups compare the part of an argument before its first
 * colon without regard to case. QuoteParam and SplitParamsText follow one quoting rule, so the
 * text from ParamsText splits back into the same arguments.
 */
#include "updater/driver/PmParamStr.h"

namespace qub {

namespace {

// The name of an argument: the part before its first ":", or the whole argument.
QString nameOf(const QString& arg) {
    const qsizetype colon = arg.indexOf(QLatin1Char(':'));
    return colon < 0 ? arg : arg.left(colon);
}

// An empty argument, a character up to 0x20 or a double quote calls for quotes. Without them, an
// empty argument would vanish when the text is split again.
bool needsQuotes(const QString& arg) {
    if (arg.isEmpty())
        return true;
    for (QChar c : arg) {
        if (c.unicode() <= 0x20 || c == QLatin1Char('"'))
            return true;
    }
    return false;
}

} // namespace

QStringList& CommandLineParams() {
    static QStringList params;
    return params;
}

void InitCommandLineParams(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    CommandLineParams() = args;
}

void SetCommandLineParams(const QStringList& args) {
    CommandLineParams() = args;
}

bool ParamExists(const QString& name) {
    for (const QString& arg : CommandLineParams()) {
        if (nameOf(arg).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// ParamExists is asked first so that an absent switch yields the default. A present one gives the
// text after the first colon of the first matching argument that has a colon: /PREFIX:a:b gives
// a:b.
QString ParamValue(const QString& name, const QString& defaultValue) {
    if (!ParamExists(name))
        return defaultValue;
    for (const QString& arg : CommandLineParams()) {
        const qsizetype colon = arg.indexOf(QLatin1Char(':'));
        if (colon >= 0 && arg.left(colon).compare(name, Qt::CaseInsensitive) == 0)
            return arg.mid(colon + 1);
    }
    // Present only as a bare switch: it has no value.
    return QString();
}

QString QuoteParam(const QString& arg) {
    if (!needsQuotes(arg))
        return arg;
    QString quoted = arg;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString ParamsText() {
    QStringList parts;
    for (const QString& arg : CommandLineParams())
        parts.append(QuoteParam(arg));
    return parts.join(QLatin1Char(' '));
}

// Unlike ParamExists, this compares the whole argument, so RemoveParam("/X") leaves /X:1 in place.
void RemoveParam(const QString& name) {
    QStringList& params = CommandLineParams();
    for (qsizetype i = 0; i < params.size(); ++i) {
        if (params[i].compare(name, Qt::CaseInsensitive) == 0) {
            params.removeAt(i);
            return;
        }
    }
}

// Blanks and tabs outside quotes end an argument. A quote opens or closes a quoted stretch
// anywhere in it, and inside one a doubled quote stands for a single quote: "a ""b""" c splits
// into a "b" and c.
QStringList SplitParamsText(const QString& text) {
    QStringList args;
    QString current;
    bool inArg = false;
    bool inQuotes = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    current += c;
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inArg)
                args.append(current);
            current.clear();
            inArg = false;
            continue;
        }
        inArg = true;
        if (c == QLatin1Char('"'))
            inQuotes = true;
        else
            current += c;
    }
    if (inArg)
        args.append(current);
    return args;
}

} // namespace qub
