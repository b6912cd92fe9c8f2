/*
 * Takes the process id from /ROOTPROCESS and, when that process can be opened, waits on it round
 * by round while a progress window advances one step per round. The end of the session is checked
 * before each round and once after the window is hidden.
 */
#include "updater/driver/RootProcess.h"

#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "common/UiHooks.h"
#include "platform/Process.h"
#include "updater/driver/PmParamStr.h"

namespace qub {

void WaitForRootProcess(int maxRounds, int roundMs) {
    const qint64 pid = StrToInt(ParamValue(QStringLiteral("/ROOTPROCESS"), QStringLiteral("0")));
    if (pid == 0)
        return;
    std::unique_ptr<ProcessHandle> process = ProcessHandle::open(pid);
    if (!process)
        return;

    const QString waiting = QStringLiteral("Ожидание завершения клиента");
    std::unique_ptr<IProgressWindow> window = GetUiHost().CreateProgressWindow();
    window->SetCaption(QStringLiteral("Обновление файлов программы"));
    window->SetStatusText(waiting);
    window->Show();

    bool ended = false;
    int rounds = 0;
    do {
        CheckEndOfSession();
        ended = process->wait(roundMs);
        window->SetStatus(waiting);
        ++rounds;
    } while (!ended && rounds < maxRounds);
    window->Hide();
    CheckEndOfSession();
    // With the defaults, 100 rounds of 1000 ms, this comes after about 100 seconds.
    if (!ended)
        throw Exception(QStringLiteral("Не дождались завершения родительского процесса"));
}

} // namespace qub
