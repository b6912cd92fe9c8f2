/*
 * Builds, once per process, a merged list of name=value lines from the client ini file, keeps it
 * in a mutex-guarded cache and answers lookups from it. buildView first checks that the file can
 * be opened. A file with no named section gives all of its raw lines. Otherwise the view holds
 * [COMMON], [SERVER] and the section named by ServerMode. SortedLines drops only lines that are
 * equal as a whole apart from case, so "Port=80" and "Port=81" both stay and the first in sort
 * order answers. Every public function takes viewMutex, and ResetClientIniView makes the next call
 * rebuild.
 */
#include "settings/ClientIniParams.h"

#include "common/ClientVars.h"
#include "common/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/WinPath.h"

#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <optional>

namespace qub {

namespace {

// A line without '=' is all name: " Port = 80" gives "Port", and "Flag" gives "Flag".
QString nameOf(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return (eq < 0 ? line : line.left(eq)).trimmed();
}

// Only the first '=' splits, so "a=b=c" gives "b=c"; a line without '=' gives an empty value.
QString valueOf(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.mid(eq + 1).trimmed();
}

// A sorted list of lines without duplicates, compared without regard to case.
class SortedLines {
public:
    // The binary search orders by the whole line without case, so adding "PORT=80" after "Port=80"
    // is skipped, but "Port=81" is kept as its own line.
    void add(const QString& line) {
        auto it = std::lower_bound(lines_.begin(), lines_.end(), line, less);
        if (it != lines_.end() && it->compare(line, Qt::CaseInsensitive) == 0)
            return;
        lines_.insert(it, line);
    }
    void addAll(const QStringList& lines) {
        for (const QString& line : lines)
            add(line);
    }
    // A linear scan is needed because the lines are ordered by whole text, not by name; the first
    // match in sort order wins.
    qsizetype indexOfName(const QString& name) const {
        for (qsizetype i = 0; i < lines_.size(); ++i) {
            if (nameOf(lines_[i]).compare(name, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }
    QString value(const QString& name) const {
        const qsizetype i = indexOfName(name);
        return i < 0 ? QString() : valueOf(lines_[i]);
    }
    // Only the first line with that name is removed before the new line goes to its sorted place.
    void setValue(const QString& name, const QString& value) {
        const qsizetype i = indexOfName(name);
        if (i >= 0)
            lines_.removeAt(i);
        add(name + QLatin1Char('=') + value);
    }
    const QStringList& lines() const { return lines_; }

private:
    static bool less(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }
    QStringList lines_;
};

QMutex viewMutex;
std::optional<SortedLines> view;

SortedLines buildView() {
    const QString fileName = ClientIniFileName();
    QFile file(resolve_path(fileName));
    if (!file_exists(fileName))
        throw EFOpenError(
            QStringLiteral("Не удается открыть файл \"%1\". %2").arg(fileName, SysErrorDescription(ENOENT)));
    // This open is only a probe for a readable file and is closed at once; IniFile does the
    // reading. When errno is zero, EACCES supplies the description.
    if (!file.open(QIODevice::ReadOnly)) {
        const int code = errno ? errno : EACCES;
        throw EFOpenError(
            QStringLiteral("Не удается открыть файл \"%1\". %2").arg(fileName, SysErrorDescription(code)));
    }
    file.close();

    IniFile ini(fileName);
    SortedLines lines;
    const QStringList sections = ini.sections();
    // A file whose sections all have empty names, or that has none, is taken as plain lines.
    bool anySection = false;
    for (const QString& s : sections) {
        if (!s.isEmpty())
            anySection = true;
    }
    if (!anySection) {
        static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
        QStringList raw = ini.text().split(lineBreak);
        // Text ending in a line break splits into a final empty string, which is dropped so no
        // empty line enters the view.
        if (!raw.isEmpty() && raw.last().isEmpty())
            raw.removeLast();
        lines.addAll(raw);
        return lines;
    }
    lines.addAll(ini.section_values(QStringLiteral("COMMON")));
    lines.addAll(ini.section_values(QStringLiteral("SERVER")));
    QString mode = lines.value(QStringLiteral("ServerMode")).toUpper();
    // With no ServerMode but a [CORBA] section, ServerMode=CORBA is written into the view, so
    // later lookups of ServerMode answer CORBA.
    if (mode.isEmpty() && ini.section_exists(QStringLiteral("CORBA"))) {
        mode = QStringLiteral("CORBA");
        lines.setValue(QStringLiteral("ServerMode"), mode);
    }
    if (!mode.isEmpty())
        lines.addAll(ini.section_values(mode));
    return lines;
}

// The caller must hold viewMutex. When buildView throws, view stays empty and the next call tries
// again.
const SortedLines& theView() {
    if (!view)
        view = buildView();
    return *view;
}

} // namespace

QString GetClientIniValue(const QString& name) {
    QMutexLocker lock(&viewMutex);
    return theView().value(name);
}

QStringList ClientIniViewLines() {
    QMutexLocker lock(&viewMutex);
    return theView().lines();
}

void ResetClientIniView() {
    QMutexLocker lock(&viewMutex);
    view.reset();
}

} // namespace qub
