/*
 * Turns dates to and from the converter's text form. DateToShortText writes "dd.MM.yyyy", or an
 * empty string for an invalid date. ShortTextToDate splits the text into runs of digits and
 * letters with tokens_of, assigns the runs to day, month and year in the fixed order kOrder,
 * widens a short year with widen_year and lets QDate reject impossible days. Any other shape
 * raises EConvertError.
 */
#include "qub1to2cfg/ShortDate.h"

#include "common/Exceptions.h"

#include <QStringList>

namespace qub {

namespace {

enum class Field { Day, Month, Year };

// The converter reads its dates in this order only.
constexpr Field kOrder[] = {Field::Day, Field::Month, Field::Year};

// Runs of digits and runs of letters of the text; everything else separates.
QStringList tokens_of(const QString& text) {
    QStringList tokens;
    QString current;
    // The kind of the run being built; a change of kind ends the run, so "12ab" gives "12" and
    // "ab", and "1.2.24" gives "1", "2" and "24".
    int kind = 0; // 1 digits, 2 letters
    for (const QChar c : text) {
        const int k = c.isDigit() ? 1 : c.isLetter() ? 2 : 0;
        if (k != kind && !current.isEmpty()) {
            tokens.append(current);
            current.clear();
        }
        kind = k;
        if (k != 0)
            current.append(c);
    }
    if (!current.isEmpty())
        tokens.append(current);
    return tokens;
}

// A two-digit year taken within 50 years of today, like the platform's century window.
int widen_year(int year) {
    const int this_year = QDate::currentDate().year();
    // Puts the two digits into this century and moves by 100 years to stay in the window: in 2025,
    // 30 gives 2030 and 80 gives 2080, which is not below 2075 and so becomes 1980.
    int full = this_year - this_year % 100 + year;
    if (full < this_year - 50)
        full += 100;
    else if (full >= this_year + 50)
        full -= 100;
    return full;
}

} // namespace

QString DateToShortText(const QDate& date) {
    return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

QDate ShortTextToDate(const QString& text) {
    const QStringList tokens = tokens_of(text);
    const auto fail = [&]() -> QDate {
        throw EConvertError(QStringLiteral("'%1' — неверная дата").arg(text));
    };
    // Day and month alone leave year at the current year set below.
    const bool year_omitted = tokens.size() == 2;
    if (tokens.size() != 3 && !year_omitted)
        fail();

    int day = 0, month = 0, year = QDate::currentDate().year();
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString& token = tokens[i];
        bool ok = false;
        const int value = token.toInt(&ok);
        // A run of letters fails here, so month names are not read.
        if (!ok || !token[0].isDigit())
            fail();
        switch (kOrder[i]) {
        case Field::Day:
            if (token.size() > 2)
                fail();
            day = value;
            break;
        case Field::Month:
            if (token.size() > 2)
                fail();
            month = value;
            break;
        case Field::Year:
            if (token.size() > 4)
                fail();
            // Three or four digits stand as written, so "5.6.123" is the year 123.
            year = token.size() <= 2 ? widen_year(value) : value;
            break;
        }
    }
    const QDate date(year, month, day);
    if (!date.isValid() || year < 1)
        fail();
    return date;
}

} // namespace qub
