/*
 * Formats transfer texts and measures one transfer. TransferMeter adds moved and skipped bytes to
 * what is done, keeps a smoothed rate of moved bytes only, and shows a line and a permille on
 * ProgressForm at most once per window. A one-shot timer shows the latest state when reports stop
 * inside a window. Time comes from a steady timer started on first use unless SetTransferClock
 * gives another clock; with logging on, a line goes to the log at most once every kLogMs.
 */
#include "updater/engine/TransferMeter.h"

#include "common/Utils.h"
#include "updater/engine/ClientUpdateUtils.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>

namespace qub {

namespace {

constexpr qint64 kKB = 1024;
constexpr qint64 kMB = 1024 * kKB;
constexpr qint64 kGB = 1024 * kMB;
// The smoothing of the rate: a sample's weight falls to about a third after this long.
constexpr double kRateTimeMs = 3000;

// An empty function means the real clock is used.
std::function<qint64()>& clock_override() {
    static std::function<qint64()> clock;
    return clock;
}

// Starts on first use; only differences of its readings are used.
qint64 real_clock_ms() {
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

// Gigabytes only from ten on: one decimal of a gigabyte would leave a smaller
// total's bar of words standing still for a hundred megabytes.
qint64 unit_of(qint64 scale) {
    if (scale >= 10 * kGB)
        return kGB;
    if (scale >= kMB)
        return kMB;
    return kKB;
}

QString decimal(double value) {
    // The Russian decimal separator, whatever the program's locale.
    return QString::number(value, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','));
}

} // namespace

// Bytes in the unit chosen by scale, so done and total given the same scale share one unit.
// Example: 1,572,864 bytes with a 10 MiB scale give "1,5".
QString ByteCountText(qint64 bytes, qint64 scale) {
    return decimal(double(bytes) / double(unit_of(scale)));
}

QString ByteUnitText(qint64 scale) {
    switch (unit_of(scale)) {
    case kGB:
        return QStringLiteral("ГБ");
    case kMB:
        return QStringLiteral("МБ");
    default:
        return QStringLiteral("КБ");
    }
}

// Negative values count as 0, and seconds are dropped from an hour on. Example: 3725 s is 62
// minutes, shown as 1 h and 02 min.
QString DurationText(qint64 seconds) {
    seconds = qMax<qint64>(seconds, 0);
    if (seconds < 60)
        return QStringLiteral("%1 с").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 мин %2 с").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    const qint64 minutes = seconds / 60;
    return QStringLiteral("%1 ч %2 мин").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString TransferLine(qint64 done, qint64 total, double bytesPerSecond, qint64 secondsLeft) {
    QString line = QStringLiteral("Передано ");
    if (total >= 0) {
        // The larger of total and done, so both numbers keep one unit even when done passes total.
        const qint64 scale = qMax(total, done);
        line += ByteCountText(done, scale) + QStringLiteral(" из ") + ByteCountText(total, scale) + u' ' +
                ByteUnitText(scale);
    } else {
        line += ByteCountText(done, done) + u' ' + ByteUnitText(done);
    }
    // A rate is shown only when positive, and the time left only with a known total as well.
    if (bytesPerSecond > 0) {
        const qint64 rate = qint64(bytesPerSecond);
        line += QStringLiteral(", ") + ByteCountText(rate, rate) + u' ' + ByteUnitText(rate) + QStringLiteral("/с");
        if (total >= 0 && secondsLeft >= 0)
            line += QStringLiteral(", осталось ") + DurationText(secondsLeft);
    }
    return line;
}

QString SummaryLine(const TransferSummary& s) {
    QString moved;
    // Under 1/20 MiB (52,429 bytes) the amount would round to "0,0" and is shown as less than 0,1
    // instead; zero still shows "0,0".
    if (s.moved > 0 && s.moved * 20 < kMB)
        moved = QStringLiteral("менее 0,1");
    else
        moved = decimal(double(s.moved) / double(kMB));
    // Rounded to the nearest second: 1499 ms gives 1 s, 1500 ms gives 2 s.
    const QString time = s.elapsedMs < 1000
                             ? QStringLiteral("менее чем за 1 с")
                             : QStringLiteral("за ") + DurationText((s.elapsedMs + 500) / 1000);
    return QStringLiteral("Заменено файлов: %1, добавлено: %2, удалено: %3, передано %4 МБ %5")
        .arg(s.replaced)
        .arg(s.added)
        .arg(s.deleted)
        .arg(moved, time);
}

void SetTransferClock(std::function<qint64()> clock) {
    clock_override() = std::move(clock);
}

TransferMeter::TransferMeter(bool logProgress) : log_(logProgress) {
    start_ = now();
    loggedAt_ = start_;
    held_.setSingleShot(true);
    // The timer shows the current line only while ProgressForm is set.
    QObject::connect(&held_, &QTimer::timeout, [this] {
        if (ProgressForm)
            show(now());
    });
}

qint64 TransferMeter::now() const {
    const auto& clock = clock_override();
    return clock ? clock() : real_clock_ms();
}

void TransferMeter::SetTotal(qint64 bytes, bool known) {
    total_ = qMax<qint64>(bytes, 0);
    totalKnown_ = known;
}

void TransferMeter::Moved(qint64 bytes) {
    if (bytes <= 0)
        return;
    counts_.moved += bytes;
    done_ += bytes;
    // The first moved piece starts the rate sample, so a run that only skips never gets a rate.
    if (firstByteAt_ < 0) {
        // The rate counts from the first piece on: what came before it is the
        // time of the comparison and the first request, not of moving bytes.
        firstByteAt_ = now();
        sampleAt_ = firstByteAt_;
        sampleMoved_ = counts_.moved;
    }
    report(false);
}

// Skipped bytes advance the progress but not the moved count or the rate.
void TransferMeter::Skipped(qint64 bytes) {
    if (bytes <= 0)
        return;
    done_ += bytes;
    report(false);
}

void TransferMeter::CountCopy(bool replaced) {
    ++(replaced ? counts_.replaced : counts_.added);
}

void TransferMeter::CountDelete() {
    ++counts_.deleted;
}

void TransferMeter::Flush() {
    report(true);
}

void TransferMeter::report(bool force) {
    const qint64 t = now();
    // The rate is sampled no more often than the window shows it: shorter
    // intervals only measure how the pieces happen to arrive.
    if (sampleAt_ >= 0 && t - sampleAt_ >= kWindowMs) {
        // Example: 2 MiB over 1000 ms since the last sample gives 2 MiB/s; the rate then moves 1 -
        // e^(-1/3), about 28%, of the way toward it.
        const double sample = double(counts_.moved - sampleMoved_) * 1000.0 / double(t - sampleAt_);
        if (rate_ <= 0)
            rate_ = sample;
        else
            rate_ += (1.0 - std::exp(-double(t - sampleAt_) / kRateTimeMs)) * (sample - rate_);
        sampleAt_ = t;
        sampleMoved_ = counts_.moved;
    }
    if (ProgressForm) {
        // A forced, first or window-old report shows at once; otherwise the timer is set for the
        // rest of the window, so the last state shows even if no more reports come.
        if (force || shownAt_ < 0 || t - shownAt_ >= kWindowMs)
            show(t);
        else if (!held_.isActive())
            held_.start(int(kWindowMs - (t - shownAt_)));
    }
    // A forced report (Flush) never writes to the log.
    if (log_ && !force && t - loggedAt_ >= kLogMs) {
        loggedAt_ = t;
        WriteLog(Line());
    }
}

void TransferMeter::show(qint64 t) {
    held_.stop();
    shownAt_ = t;
    ProgressForm->SetTransfer(Line(), Permille());
}

QString TransferMeter::Line() const {
    // The rate counts only kSettleMs after the first byte. The time left is rounded up: 10 MiB
    // left at 4 MiB/s gives 3 s.
    const bool settled = firstByteAt_ >= 0 && now() - firstByteAt_ >= kSettleMs && rate_ > 0;
    // Raised to done, so a total below what was done never shows.
    const qint64 total = totalKnown_ ? qMax(total_, done_) : -1;
    qint64 left = -1;
    if (settled && total >= 0)
        left = qint64(std::ceil(double(total - done_) / rate_));
    return TransferLine(done_, total, settled ? rate_ : 0, left);
}

int TransferMeter::Permille() const {
    if (!totalKnown_ || total_ <= 0)
        return -1;
    // Clamped, so done beyond the total shows 1000.
    return int(std::clamp<qint64>(done_ * 1000 / total_, 0, 1000));
}

TransferSummary TransferMeter::Summary() const {
    TransferSummary s = counts_;
    // Measured from construction, not from the first byte.
    s.elapsedMs = now() - start_;
    return s;
}

} // namespace qub
