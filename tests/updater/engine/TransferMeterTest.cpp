// The words of the progress and summary lines, and the meter that feeds them,
// on a clock of the test's own.
#include "EngineTestUtil.h"
#include "updater/engine/TransferMeter.h"

namespace qub::test {
namespace {

constexpr qint64 KB = 1024;
constexpr qint64 MB = 1024 * KB;
constexpr qint64 GB = 1024 * MB;

TEST(TransferTexts, ProgressAndSummaryLines) {
    const struct {
        qint64 done, total;
        double rate;
        qint64 left;
        const char* line;
    } lines[] = {
        {MB * 25 / 2, 1024 * MB, 8.3 * MB, 123, "Передано 12,5 из 1024,0 МБ, 8,3 МБ/с, осталось 2 мин 03 с"},
        {512 * KB, 2 * GB, 0, -1, "Передано 0,5 из 2048,0 МБ"},
        {GB, 20 * GB, 0, -1, "Передано 1,0 из 20,0 ГБ"},
        {300 * KB, 900 * KB, 100 * KB, 6, "Передано 300,0 из 900,0 КБ, 100,0 КБ/с, осталось 6 с"},
        {5 * MB, -1, MB, -1, "Передано 5,0 МБ, 1,0 МБ/с"},
        {GB, 3 * GB, 10 * MB, 3725, "Передано 1024,0 из 3072,0 МБ, 10,0 МБ/с, осталось 1 ч 02 мин"},
        {0, 0, 0, -1, "Передано 0,0 из 0,0 КБ"},
    };
    for (const auto& c : lines)
        EXPECT_EQ(TransferLine(c.done, c.total, c.rate, c.left), QString::fromUtf8(c.line));

    const struct {
        TransferSummary summary;
        const char* line;
    } summaries[] = {
        {{2, 1, 1, MB * 3 / 2, 3400}, "Заменено файлов: 2, добавлено: 1, удалено: 1, передано 1,5 МБ за 3 с"},
        {{0, 0, 0, 0, 200}, "Заменено файлов: 0, добавлено: 0, удалено: 0, передано 0,0 МБ менее чем за 1 с"},
        {{0, 3, 0, 1000, 125000},
         "Заменено файлов: 0, добавлено: 3, удалено: 0, передано менее 0,1 МБ за 2 мин 05 с"},
    };
    for (const auto& c : summaries)
        EXPECT_EQ(SummaryLine(c.summary), QString::fromUtf8(c.line));
}

// A meter on the test's clock with a recording window in ProgressForm.
class TransferMeterTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        SetTransferClock([this] { return now; });
        ProgressForm = std::make_unique<RecordingProgressWindow>(record);
    }
    void TearDown() override {
        ProgressForm.reset();
        SetTransferClock({});
        EngineTest::TearDown();
    }
    QStringList progressLogLines() const {
        QStringList out;
        for (const QString& line : logText().split(QStringLiteral("\r\n")))
            if (line.mid(20).startsWith(QStringLiteral("Передано ")))
                out << line.mid(20);
        return out;
    }
    qint64 now = 0;
    ProgressRecord record;
};

TEST_F(TransferMeterTest, WindowHearsAtMostEveryFifthOfASecondAndTheLastStateAlways) {
    TransferMeter meter(false);
    meter.SetTotal(20 * MB);
    // 1 MB every 100 ms: the window hears of every other piece.
    for (int i = 0; i < 10; ++i, now += 100)
        meter.Moved(MB);
    EXPECT_EQ(record.transfers.size(), 5);
    EXPECT_EQ(record.permilles, (QList<int>{50, 150, 250, 350, 450}));
    // Too soon for the rate: only the bytes.
    EXPECT_EQ(record.transfers.first(), "Передано 1,0 из 20,0 МБ");
    meter.Flush();
    EXPECT_EQ(record.transfers.size(), 6);
    EXPECT_EQ(record.permilles.last(), 500);
    // Nothing goes to the log while a user sees the window.
    EXPECT_TRUE(progressLogLines().isEmpty());
}

TEST_F(TransferMeterTest, SteadyRateGivesItsRateAndTimeLeftAndSkippedBytesCountAsDoneOnly) {
    TransferMeter meter(false);
    meter.SetTotal(24 * MB);
    // 1 MB every 500 ms is 2 MB/s; the first piece starts the clock of the rate.
    for (int i = 0; i < 9; ++i, now += 500)
        meter.Moved(MB);
    now -= 500;
    meter.Flush();
    EXPECT_EQ(record.transfers.last(), "Передано 9,0 из 24,0 МБ, 2,0 МБ/с, осталось 8 с");
    // A staged copy taken as it is: done, but not moved, and no faster.
    meter.Skipped(4 * MB);
    meter.Flush();
    EXPECT_EQ(record.transfers.last(), "Передано 13,0 из 24,0 МБ, 2,0 МБ/с, осталось 6 с");
    meter.CountCopy(true);
    meter.CountCopy(false);
    meter.CountCopy(false);
    meter.CountDelete();
    now += 1000;
    const TransferSummary s = meter.Summary();
    EXPECT_EQ(SummaryLine(s), "Заменено файлов: 1, добавлено: 2, удалено: 1, передано 9,0 МБ за 5 с");
}

TEST_F(TransferMeterTest, WithoutADisplayALongRunLogsItsProgressEveryTenSeconds) {
    TransferMeter meter(true);
    meter.SetTotal(41 * MB);
    for (int i = 0; i <= 40; ++i, now += 500)
        meter.Moved(MB);
    // At 10 s and 20 s of the run; none at its start.
    EXPECT_EQ(progressLogLines(), (QStringList{"Передано 21,0 из 41,0 МБ, 2,0 МБ/с, осталось 10 с",
                                               "Передано 41,0 из 41,0 МБ, 2,0 МБ/с, осталось 0 с"}));
    // A size the server did not announce leaves the total and the time left out, and the bar to the files.
    TransferMeter unknown(false);
    unknown.SetTotal(MB, false);
    unknown.Moved(2 * MB);
    EXPECT_EQ(unknown.Line(), "Передано 2,0 МБ");
    EXPECT_EQ(unknown.Permille(), -1);
}

} // namespace
} // namespace qub::test
