#pragma once
// TDateTime: the day count used by every date and time value of the system,
// a double of days since 30 December 1899 (value 0) in local time; the
// fraction is the time of day. Values before 1899 keep the time of day as a
// positive fraction (-1.25 is 29 December 1899, 06:00).
#include <QDate>
#include <QDateTime>
#include <QTime>

namespace qub {

using TDateTime = double;

inline constexpr qint64 MSecsPerDay = 86400000;
inline constexpr double OneMillisecond = 1.0 / 86400000.0;

// The date of the given year, month and day; raises EConvertError
// "Invalid argument to date encode" for a date that does not exist (years 1..9999).
TDateTime EncodeDate(int year, int month, int day);
// The time of day; raises EConvertError "Invalid argument to time encode"
// unless 0<=hour<24, 0<=min<60, 0<=sec<60, 0<=msec<1000.
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// EncodeDate without raising; false (result untouched) for an invalid date.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
// EncodeTime without raising; false (result untouched) for an invalid time.
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result);
// Joins a date and a time of day the way the day count does for dates before 1899.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

// Splits a value into its calendar date (rounded to the millisecond first).
void DecodeDate(TDateTime value, int& year, int& month, int& day);
// Splits a value into its time of day (rounded to the millisecond).
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
// Splits a value into whole days and the milliseconds of the day, rounded to the millisecond.
void SplitDateTime(TDateTime value, qint64& days, int& msecOfDay);

// The current local date and time, to the millisecond.
TDateTime Now();
// Today at midnight.
TDateTime Date();

// Conversions to and from Qt's types; QDateTime values are taken as local time.
TDateTime DateTimeFromQDateTime(const QDateTime& value);
QDateTime DateTimeToQDateTime(TDateTime value);
TDateTime DateTimeFromQDate(const QDate& value);
QDate DateTimeToQDate(TDateTime value);
TDateTime DateTimeFromQTime(const QTime& value);
QTime DateTimeToQTime(TDateTime value);

// A file time (milliseconds since the Unix epoch, UTC) as a local day count.
TDateTime FileTimeToDateTime(qint64 msecsSinceEpoch);
// A local day count as a file time in milliseconds since the Unix epoch.
qint64 DateTimeToFileTime(TDateTime value);

// The value cut down to the two-second resolution of DOS file dates
// (milliseconds dropped, odd seconds down to the even second below).
TDateTime TruncateToDosTime(TDateTime value);
// The packed 32-bit DOS date and time (date in the high word); 0 when out of the DOS range (1980..2107).
quint32 DateTimeToFileDate(TDateTime value);
// The day count of a packed DOS date and time; raises EConvertError for an invalid one.
TDateTime FileDateToDateTime(quint32 fileDate);

// "dd.MM.yyyy hh:mm:ss", the date-and-time text of log lines.
QString DateTimeToLogText(TDateTime value);
// The platform's date-time text under the fixed format settings: "dd.MM.yyyy",
// followed by " hh:mm:ss" unless the time is midnight.
QString DateTimeToStr(TDateTime value);

} // namespace qub
