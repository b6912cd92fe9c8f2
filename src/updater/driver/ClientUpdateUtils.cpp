/*
 * Builds the updater's command line from the running program's own switches and starts it as a
 * detached process. Switches are matched by their name before any colon, in any case, so old
 * copies of the switches this run adds are dropped before the new ones are appended.
 */
#include "updater/driver/ClientUpdateUtils.h"

#include "common/NSysUtils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/KnownFolders.h"
#include "updater/driver/PmParamStr.h"

namespace qub {

namespace {

// Only the part before the first colon is compared: "/rootprocess:42" matches "/ROOTPROCESS",
// while "/ROOTPROCESSX" does not.
bool isSwitch(const QString& arg, const QString& name) {
    const qsizetype colon = arg.indexOf(QLatin1Char(':'));
    return (colon < 0 ? arg : arg.left(colon)).compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

QString UpdaterExePath() {
    const QString folder = program_folder() + QLatin1Char('/');
    // A file named "updater" wins whenever it exists; when neither file exists the path of
    // "updater" is still returned.
    if (!file_exists(folder + QStringLiteral("updater")) &&
        file_exists(folder + QStringLiteral("updater.exe")))
        return folder + QStringLiteral("updater.exe");
    return folder + QStringLiteral("updater");
}

bool StartUpdater(bool interactive, const QString& engineParams) {
    QStringList handedOn;
    for (const QString& arg : CommandLineParams()) {
        if (isSwitch(arg, QStringLiteral("/ROOTPROCESS")) || isSwitch(arg, QStringLiteral("/UPDATEMODE")) ||
            isSwitch(arg, QStringLiteral("/AFTERUPDATE")))
            continue;
        // Each kept switch is quoted again because the list is joined into one text below and
        // split back by SplitParamsText.
        handedOn.append(QuoteParam(arg));
    }
    QString params = handedOn.join(QLatin1Char(' '));
    const QString blank = QStringLiteral(" ");
    AppendWithSeparator(params, QStringLiteral("/ROOTPROCESS:") + QString::number(current_process_id()),
                        blank);
    if (!interactive)
        AppendWithSeparator(params, QStringLiteral("/UPDATEMODE"), blank);
    AppendWithSeparator(params, engineParams, blank);
    return start_detached(UpdaterExePath(), SplitParamsText(params));
}

} // namespace qub
