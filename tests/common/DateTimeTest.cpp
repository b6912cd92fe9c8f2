/*
 * Checks the day-count date value, where day 0 is 1899-12-30 and the fraction is the time of day.
 * It covers encoding and decoding and the conversion errors for out-of-range parts. It also covers
 * round trips through QDateTime, text and a real file's modification time, and the two-second
 * resolution of packed DOS dates.
 */
#include "common/DateTime.h"

#include "common/Exceptions.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace qub;

TEST(DateTime, EncodeAndDecode) {
    // Two days after day 0 is 1900-01-01, and noon is half a day.
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
    EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2);
    EXPECT_DOUBLE_EQ(EncodeDate(2016, 3, 5), 42434);
    EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    int y, m, d, h, mi, s, ms;
    // 42434.75 splits into day 42434, which is 2016-03-05, and three quarters of a day, which is
    // 18:00.
    DecodeDate(42434.75, y, m, d);
    DecodeTime(42434.75, h, mi, s, ms);
    EXPECT_EQ(QDate(y, m, d), QDate(2016, 3, 5));
    EXPECT_EQ(QTime(h, mi, s, ms), QTime(18, 0));
    // 23:59:59.9996 rounds to the next day, not to an impossible 24:00.
    DecodeTime(1 - OneMillisecond * 0.4, h, mi, s, ms);
    DecodeDate(1 - OneMillisecond * 0.4, y, m, d);
    EXPECT_EQ(QTime(h, mi, s, ms), QTime(0, 0));
    EXPECT_EQ(QDate(y, m, d), QDate(1899, 12, 31));
}

TEST(DateTime, InvalidValuesRaiseConvertErrors) {
    // Each triple is wrong in one way: a non-leap 29 February, month 0, day 32, year 0 and year
    // 10000. A call that returns instead of throwing reports that triple.
    for (auto [y, m, d] : {std::tuple{2015, 2, 29}, {2016, 0, 1}, {2016, 1, 32}, {0, 1, 1}, {10000, 1, 1}}) {
        try {
            EncodeDate(y, m, d);
            ADD_FAILURE() << y << "-" << m << "-" << d;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "Invalid argument to date encode");
        }
    }
    for (auto [h, mi, s, ms] :
         {std::tuple{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}}) {
        try {
            EncodeTime(h, mi, s, ms);
            ADD_FAILURE() << h << ":" << mi << ":" << s << "." << ms;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "Invalid argument to time encode");
        }
    }
}

TEST(DateTime, QtAndFileTimes) {
    const QDateTime local(QDate(2017, 3, 5), QTime(14, 7, 9, 123), Qt::LocalTime);
    const TDateTime value = DateTimeFromQDateTime(local);
    EXPECT_EQ(DateTimeToQDateTime(value), local);
    EXPECT_EQ(DateTimeToLogText(value), "05.03.2017 14:07:09");
    EXPECT_EQ(DateTimeToStr(value), "05.03.2017 14:07:09");
    EXPECT_EQ(DateTimeToStr(EncodeDate(2017, 3, 5)), "05.03.2017");
    EXPECT_EQ(DateTimeToQDate(value), QDate(2017, 3, 5));
    EXPECT_EQ(DateTimeToQTime(value), QTime(14, 7, 9, 123));

    // A real file's modification time, to the millisecond, through both directions.
    QTemporaryDir dir;
    QFile file(dir.filePath("f"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setFileTime(local, QFileDevice::FileModificationTime));
    file.close();
    const qint64 ms = QFileInfo(file.fileName()).lastModified().toMSecsSinceEpoch();
    EXPECT_DOUBLE_EQ(FileTimeToDateTime(ms), value);
    EXPECT_EQ(DateTimeToFileTime(value), ms);
    // Now and the current QDateTime are read a moment apart, so they need only agree within 1.0,
    // one whole day.
    EXPECT_LT(std::abs(Now() - DateTimeFromQDateTime(QDateTime::currentDateTime())), 1.0);
}

TEST(DateTime, DosTimeResolution) {
    // A packed DOS time keeps only even seconds, so 8:30:15.999 truncates to 8:30:14.000.
    const TDateTime odd = EncodeDate(2016, 3, 5) + EncodeTime(8, 30, 15, 999);
    EXPECT_DOUBLE_EQ(TruncateToDosTime(odd), EncodeDate(2016, 3, 5) + EncodeTime(8, 30, 14, 0));
    const quint32 packed = DateTimeToFileDate(odd);
    EXPECT_DOUBLE_EQ(FileDateToDateTime(packed), TruncateToDosTime(odd));
    EXPECT_EQ(DateTimeToFileDate(EncodeDate(1979, 12, 31)), 0u);
    EXPECT_THROW(FileDateToDateTime(0), EConvertError); // month 0 does not exist
}
