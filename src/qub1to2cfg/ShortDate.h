#pragma once
// Dates of the converter's settings as the converter and the user write them:
// day, month and year, "dd.MM.yyyy", whatever the locale of the process.
#include <QDate>
#include <QString>

namespace qub {

// The date as "dd.MM.yyyy".
QString DateToShortText(const QDate& date);

// Reads a date written as day, month and year, as leniently as the platform's
// StrToDate: any separators, one or two digits for day and month, a two-digit
// year taken within 50 years of today, a missing year meaning this year.
// Raises EConvertError "'<text>' — неверная дата" for anything else.
QDate ShortTextToDate(const QString& text);

} // namespace qub
