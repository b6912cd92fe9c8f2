#pragma once
// The wait for the process that started the updater (the client program).
namespace qub {

// Waits for the process named by /ROOTPROCESS to end, in rounds of roundMs with the
// waiting window showing one step per round. Returns at once for 0 and for a process
// that does not exist; raises EConvertError for a value that is not a decimal integer,
// and Exception "Не дождались завершения родительского процесса" when the process
// still runs after maxRounds rounds.
void WaitForRootProcess(int maxRounds = 100, int roundMs = 1000);

} // namespace qub
