#pragma once
// What an update has moved, how fast and how long it still takes: the second
// line of the progress window, the progress lines of a run without a display,
// and the summary line of a finished update.
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <functional>

namespace qub {

// What a finished update changed.
struct TransferSummary {
    int replaced = 0;
    int added = 0;
    int deleted = 0;
    // Bytes really moved (a staged copy taken as it was moves none).
    qint64 moved = 0;
    qint64 elapsedMs = 0;
};

// A number of bytes in the unit of scale (КБ below a megabyte, ГБ from ten
// gigabytes on, МБ between) with
// one decimal after a comma, without the unit; "12,5".
QString ByteCountText(qint64 bytes, qint64 scale);
// The unit ByteCountText chose for scale.
QString ByteUnitText(qint64 scale);
// A duration as a person reads it: "5 с", "2 мин 03 с", "1 ч 05 мин".
QString DurationText(qint64 seconds);
// The progress line: "Передано 12,5 из 1024,0 МБ, 8,3 МБ/с, осталось 2 мин 03 с".
// total < 0: not known (no "из", no time left); rate <= 0: not known yet
// (no rate, no time left); secondsLeft < 0: not known.
QString TransferLine(qint64 done, qint64 total, double bytesPerSecond, qint64 secondsLeft);
// The summary line: "Заменено файлов: 2, добавлено: 1, удалено: 1, передано 1,5 МБ за 3 с".
QString SummaryLine(const TransferSummary& summary);

// The milliseconds of a monotonic clock every meter reads; tests put their own
// (an empty function puts the real one back).
void SetTransferClock(std::function<qint64()> clock);

// The meter of one update. Bytes are reported as they arrive; the progress
// window (ProgressForm, when there is one) hears of them at most every
// kWindowMs (a state held back is shown once that time is up, so a stalled
// download shows its last piece), and a run without a display writes the
// progress line to the log at most every kLogMs, the first one only kLogMs
// after the start.
class TransferMeter {
public:
    static constexpr qint64 kWindowMs = 200;
    static constexpr qint64 kLogMs = 10000;
    // Rate and time left are shown from this long after the first byte on.
    static constexpr qint64 kSettleMs = 1000;

    // logProgress: write progress lines to the log (no user sees the window).
    explicit TransferMeter(bool logProgress);

    // The bytes the run has to move; known false when some file's size is not
    // announced (the total is then only a lower bound and is not shown).
    void SetTotal(qint64 bytes, bool known = true);
    // Bytes that arrived.
    void Moved(qint64 bytes);
    // Bytes of the total the run needs not move (a staged copy that is taken).
    void Skipped(qint64 bytes);
    // A file copied over an existing one (replaced) or a new one; a deleted file.
    void CountCopy(bool replaced);
    void CountDelete();
    // Shows the current state in the window now, whatever the time since the last.
    void Flush();

    // The progress line of the current state.
    QString Line() const;
    // The bar's share done in thousandths; -1 when the total is not known.
    int Permille() const;
    // What the run has done so far, with the time since the meter was made.
    TransferSummary Summary() const;

private:
    void report(bool force);
    // Gives the window the current state.
    void show(qint64 t);
    qint64 now() const;

    bool log_ = false;
    qint64 start_ = 0;
    qint64 total_ = 0;
    bool totalKnown_ = true;
    qint64 done_ = 0;
    TransferSummary counts_;
    // The last sample of the rate, and the smoothed rate in bytes per second.
    qint64 firstByteAt_ = -1;
    qint64 sampleAt_ = -1;
    qint64 sampleMoved_ = 0;
    double rate_ = 0;
    qint64 shownAt_ = -1;
    QTimer held_;
    qint64 loggedAt_ = 0;
};

} // namespace qub
