#pragma once
// Dates as the user writes them: the short date format of the locale in force
// (QLocale(), the system's unless the program chose another).
#include <QDate>
#include <QString>

namespace qub {

// The date in the locale's short date format.
QString DateToShortText(const QDate& date);

// Reads a date written in the locale's short date format, as leniently as the
// platform's StrToDate: any separators, one or two digits for day and month,
// a month name where the format has one, a two-digit year taken within 50
// years of today, a missing trailing year meaning this year. Raises
// EConvertError "'<text>' is not a valid date" for anything else.
QDate ShortTextToDate(const QString& text);

} // namespace qub
