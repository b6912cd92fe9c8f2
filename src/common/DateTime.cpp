/*
 * Converts between the day-count TDateTime, calendar fields, Qt date and time types, file times
 * and packed DOS dates. Every decoder goes through SplitDateTime, which rounds to the millisecond
 * and separates whole days from the time of day; encoders build values against the fixed epoch and
 * join parts with ComposeDateTime, which keeps negative day counts consistent.
 */
#include "common/DateTime.h"

#include "common/Exceptions.h"

#include <cmath>

namespace qub {

namespace {
const QDate kEpoch(1899, 12, 30);

bool validDate(int year, int month, int day) {
    // The year limits keep QDate valid; daysInMonth rejects dates such as 29 February in a
    // non-leap year.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= QDate(year, month, 1).daysInMonth();
}
} // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
    if (!validDate(year, month, day))
        return false;
    result = double(kEpoch.daysTo(QDate(year, month, day)));
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime result = 0;
    if (!TryEncodeDate(year, month, day, result))
        throw EConvertError(QString::fromLatin1(errtext::DateEncodeError));
    return result;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
    if (hour < 0 || hour >= 24 || min < 0 || min >= 60 || sec < 0 || sec >= 60 || msec < 0 || msec >= 1000)
        return false;
    // Noon: ((12*60+0)*60+0)*1000 = 43200000 ms, divided by 86400000 gives 0.5.
    result = double(((hour * 60 + min) * 60 + sec) * 1000 + msec) / double(MSecsPerDay);
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime result = 0;
    if (!TryEncodeTime(hour, min, sec, msec, result))
        throw EConvertError(QString::fromLatin1(errtext::TimeEncodeError));
    return result;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
    // Days before the epoch count down while the time of day still counts up.
    return date < 0 ? date - time : date + time;
}

void SplitDateTime(TDateTime value, qint64& days, int& msecOfDay) {
    // Division truncates toward zero and the remainder is taken absolute, matching
    // ComposeDateTime: -1.25 gives total -108000000, days -1 and msecOfDay 21600000 (06:00).
    const qint64 total = qint64(std::llround(value * double(MSecsPerDay)));
    days = total / MSecsPerDay;
    msecOfDay = int(std::llabs(total) % MSecsPerDay);
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    qint64 days = 0;
    int msec = 0;
    SplitDateTime(value, days, msec);
    kEpoch.addDays(days).getDate(&year, &month, &day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
    qint64 days = 0;
    int ms = 0;
    SplitDateTime(value, days, ms);
    hour = ms / 3600000;
    min = ms / 60000 % 60;
    sec = ms / 1000 % 60;
    msec = ms % 1000;
}

TDateTime DateTimeFromQDateTime(const QDateTime& value) {
    const QDateTime local = value.toLocalTime();
    return ComposeDateTime(DateTimeFromQDate(local.date()), DateTimeFromQTime(local.time()));
}

QDateTime DateTimeToQDateTime(TDateTime value) {
    return QDateTime(DateTimeToQDate(value), DateTimeToQTime(value), Qt::LocalTime);
}

TDateTime DateTimeFromQDate(const QDate& value) {
    return value.isValid() ? double(kEpoch.daysTo(value)) : 0.0;
}

QDate DateTimeToQDate(TDateTime value) {
    qint64 days = 0;
    int msec = 0;
    SplitDateTime(value, days, msec);
    return kEpoch.addDays(days);
}

TDateTime DateTimeFromQTime(const QTime& value) {
    return value.isValid() ? double(value.msecsSinceStartOfDay()) / double(MSecsPerDay) : 0.0;
}

QTime DateTimeToQTime(TDateTime value) {
    qint64 days = 0;
    int msec = 0;
    SplitDateTime(value, days, msec);
    return QTime::fromMSecsSinceStartOfDay(msec);
}

TDateTime Now() {
    return DateTimeFromQDateTime(QDateTime::currentDateTime());
}

TDateTime Date() {
    return DateTimeFromQDate(QDate::currentDate());
}

TDateTime FileTimeToDateTime(qint64 msecsSinceEpoch) {
    return DateTimeFromQDateTime(QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime));
}

qint64 DateTimeToFileTime(TDateTime value) {
    return DateTimeToQDateTime(value).toMSecsSinceEpoch();
}

TDateTime TruncateToDosTime(TDateTime value) {
    qint64 days = 0;
    int msec = 0;
    SplitDateTime(value, days, msec);
    // Drops the milliseconds and rounds the seconds down to even: 13:45:07.5 is 49507 s, kept as
    // 49506 s, 13:45:06.
    const int seconds = msec / 1000;
    return ComposeDateTime(double(days), double((seconds - seconds % 2) * 1000) / double(MSecsPerDay));
}

quint32 DateTimeToFileDate(TDateTime value) {
    int year, month, day, hour, min, sec, msec;
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, msec);
    // Years outside 1980..2107 do not fit the 7-bit year offset, so 0 marks them.
    if (year < 1980 || year > 2107)
        return 0;
    // Day in bits 0-4, month in 5-8, year offset from 9; in the time word seconds halved in 0-4,
    // minutes in 5-10, hours from 11. 1 January 2000 gives (20<<9)|(1<<5)|1 = 10273.
    const quint32 date = quint32((year - 1980) << 9 | month << 5 | day);
    const quint32 time = quint32(hour << 11 | min << 5 | sec / 2);
    return date << 16 | time;
}

TDateTime FileDateToDateTime(quint32 fileDate) {
    const quint32 date = fileDate >> 16, time = fileDate & 0xFFFF;
    // Zero fields reach EncodeDate as month or day 0, and a seconds field of 30 or 31 becomes 60
    // or 62, so such values raise EConvertError; a fileDate of 0 raises too.
    return ComposeDateTime(EncodeDate(int(date >> 9) + 1980, int(date >> 5 & 15), int(date & 31)),
                           EncodeTime(int(time >> 11), int(time >> 5 & 63), int(time & 31) * 2, 0));
}

QString DateTimeToLogText(TDateTime value) {
    return DateTimeToQDateTime(value).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

QString DateTimeToStr(TDateTime value) {
    const QDateTime dt = DateTimeToQDateTime(value);
    // A value with no time of day prints only the date.
    if (dt.time().msecsSinceStartOfDay() == 0)
        return dt.toString(QStringLiteral("dd.MM.yyyy"));
    return dt.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

} // namespace qub
