#include "qub1to2cfg/ShortDate.h"

#include "common/Exceptions.h"

#include <QList>
#include <QLocale>

namespace qub {

namespace {

enum class Field { Day, Month, Year };

// The order of day, month and year in a date format ("dd.MM.yyyy" gives Day,
// Month, Year), and whether the month is written as a name.
QList<Field> field_order(const QString& format, bool* month_by_name) {
    QList<Field> order;
    *month_by_name = false;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        if (c == u'\'') {
            quoted = !quoted;
            ++i;
            continue;
        }
        qsizetype run = 1;
        while (i + run < format.size() && format[i + run] == c)
            ++run;
        if (!quoted) {
            if (c == u'd' && run <= 2)
                order.append(Field::Day); // "ddd" and longer are week day names
            else if (c == u'M') {
                order.append(Field::Month);
                if (run >= 3)
                    *month_by_name = true;
            } else if (c == u'y')
                order.append(Field::Year);
        }
        i += run;
    }
    return order;
}

// Runs of digits and runs of letters of the text; everything else separates.
QStringList tokens_of(const QString& text) {
    QStringList tokens;
    QString current;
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

int month_from_name(const QString& token, const QLocale& locale) {
    for (int m = 1; m <= 12; ++m) {
        for (QLocale::FormatType type : {QLocale::ShortFormat, QLocale::LongFormat}) {
            // Abbreviated names may end in a dot, which the token has lost.
            for (QString name : {locale.monthName(m, type), locale.standaloneMonthName(m, type)}) {
                name.remove(u'.');
                if (!name.isEmpty() && token.compare(name, Qt::CaseInsensitive) == 0)
                    return m;
            }
        }
    }
    return 0;
}

// A two-digit year taken within 50 years of today, like the platform's century window.
int widen_year(int year) {
    const int this_year = QDate::currentDate().year();
    int full = this_year - this_year % 100 + year;
    if (full < this_year - 50)
        full += 100;
    else if (full >= this_year + 50)
        full -= 100;
    return full;
}

} // namespace

QString DateToShortText(const QDate& date) {
    return QLocale().toString(date, QLocale::ShortFormat);
}

QDate ShortTextToDate(const QString& text) {
    const QLocale locale;
    bool month_by_name = false;
    const QList<Field> order = field_order(locale.dateFormat(QLocale::ShortFormat), &month_by_name);
    const QStringList tokens = tokens_of(text);
    const auto fail = [&]() -> QDate {
        throw EConvertError(QStringLiteral("'%1' is not a valid date").arg(text));
    };
    if (order.size() != 3) {
        // A format without day, month and year fields: only its exact form is read.
        const QDate date = locale.toDate(text.trimmed(), QLocale::ShortFormat);
        return date.isValid() ? date : fail();
    }
    const bool year_omitted = tokens.size() == 2 && order.last() == Field::Year;
    if (tokens.size() != 3 && !year_omitted)
        fail();

    int day = 0, month = 0, year = QDate::currentDate().year();
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString& token = tokens[i];
        const bool digits = token[0].isDigit();
        if (order[i] == Field::Month && !digits && month_by_name) {
            month = month_from_name(token, locale);
            if (month == 0)
                fail();
            continue;
        }
        if (!digits)
            fail();
        bool ok = false;
        const int value = token.toInt(&ok);
        if (!ok)
            fail();
        switch (order[i]) {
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
