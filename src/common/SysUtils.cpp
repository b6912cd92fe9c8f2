/*
 * Implements the trimming, case-blind comparison, strict integer and Boolean conversions and the
 * semicolon list splitter declared in the header. Every integer conversion goes through one parser
 * that checks the digits and the range itself. The throwing and defaulting forms are thin layers
 * over the Try forms.
 */
#include "common/SysUtils.h"

#include "common/Exceptions.h"

#include <limits>

namespace qub {

namespace {
// Blanks, NUL and every other control character below U+0021 count as trimmable.
inline bool isTrimmed(QChar c) {
    return c.unicode() <= 0x20;
}

// Parses optional leading blanks, a sign and decimal digits into a value within [lo, hi].
bool parseDecimal(const QString& text, qint64 lo, qint64 hi, qint64& result) {
    int i = 0;
    const int n = text.size();
    // Only spaces may lead, not tabs, and nothing may follow the digits, so "12 " fails.
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    // An empty text, a text of only blanks, or a lone sign gives false.
    if (i == n)
        return false;
    // Accumulate as a negative number so that the minimum of the range fits.
    qint64 value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        const int digit = c - u'0';
        // The check comes before multiplying: "-9223372036854775808" reaches -922337203685477580
        // with digit 8, which equals (min+8)/10, so it is accepted and becomes the minimum; a 9 in
        // that place would overflow and is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The positive "9223372036854775808" accumulates to the minimum, whose negation does not
        // fit, so it fails here.
        if (value == std::numeric_limits<qint64>::min())
            return false;
        value = -value;
    }
    // This is the only place where the narrower int range of TryStrToInt is enforced.
    if (value < lo || value > hi)
        return false;
    result = value;
    return true;
}
} // namespace

QString Trim(const QString& text) {
    int first = 0, last = int(text.size()) - 1;
    while (first <= last && isTrimmed(text[first]))
        ++first;
    while (last >= first && isTrimmed(text[last]))
        --last;
    return text.mid(first, last - first + 1);
}

QString TrimLeft(const QString& text) {
    int first = 0;
    while (first < text.size() && isTrimmed(text[first]))
        ++first;
    return text.mid(first);
}

QString TrimRight(const QString& text) {
    int last = int(text.size()) - 1;
    while (last >= 0 && isTrimmed(text[last]))
        --last;
    return text.left(last + 1);
}

bool SameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool TryStrToInt(const QString& text, int& result) {
    qint64 value = 0;
    if (!parseDecimal(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value))
        return false;
    result = int(value);
    return true;
}

int StrToInt(const QString& text) {
    int result = 0;
    if (!TryStrToInt(text, result))
        throw EConvertError(QStringLiteral("'%1' — неверное целое число").arg(text));
    return result;
}

int StrToIntDef(const QString& text, int defaultValue) {
    int result = defaultValue;
    return TryStrToInt(text, result) ? result : defaultValue;
}

bool TryStrToInt64(const QString& text, qint64& result) {
    return parseDecimal(text, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), result);
}

qint64 StrToInt64(const QString& text) {
    qint64 result = 0;
    if (!TryStrToInt64(text, result))
        throw EConvertError(QStringLiteral("'%1' — неверное целое число").arg(text));
    return result;
}

qint64 StrToInt64Def(const QString& text, qint64 defaultValue) {
    qint64 result = defaultValue;
    return TryStrToInt64(text, result) ? result : defaultValue;
}

bool TryStrToBool(const QString& text, bool& result) {
    if (SameText(text, QStringLiteral("True"))) {
        result = true;
        return true;
    }
    if (SameText(text, QStringLiteral("False"))) {
        result = false;
        return true;
    }
    // Any strict integer counts, so the "-1" written by BoolToStr reads back as true and "0" as
    // false.
    qint64 number = 0;
    if (TryStrToInt64(text, number)) {
        result = number != 0;
        return true;
    }
    return false;
}

bool StrToBool(const QString& text) {
    bool result = false;
    if (!TryStrToBool(text, result))
        throw EConvertError(QStringLiteral("'%1' — неверное логическое значение").arg(text));
    return result;
}

QString BoolToStr(bool value, bool useBoolStrs) {
    if (useBoolStrs)
        return value ? QStringLiteral("True") : QStringLiteral("False");
    return value ? QStringLiteral("-1") : QStringLiteral("0");
}

QStringList split_delimited(const QString& text) {
    QStringList items;
    const qsizetype n = text.size();
    // Unlike Trim, NUL is not a blank here; blanks are the codes 1 to 32.
    auto is_blank = [&](qsizetype i) { return i < n && text[i].unicode() >= 1 && text[i].unicode() <= 32; };
    qsizetype p = 0;
    while (is_blank(p))
        ++p;
    while (p < n) {
        QString item;
        if (text[p] == QLatin1Char('"')) {
            ++p;
            // A quote with no closing partner takes the rest of the text as the item.
            while (p < n) {
                if (text[p] == QLatin1Char('"')) {
                    if (p + 1 < n && text[p + 1] == QLatin1Char('"')) {
                        item.append(QLatin1Char('"'));
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item.append(text[p++]);
            }
        } else {
            const qsizetype start = p;
            while (p < n && text[p].unicode() > 32 && text[p] != QLatin1Char(';'))
                ++p;
            item = text.mid(start, p - start);
        }
        items.append(item);
        // Text right after a closing quote that is neither a blank nor ";" starts a new item on
        // the next pass, so "a"b gives a and b.
        while (is_blank(p))
            ++p;
        if (p < n && text[p] == QLatin1Char(';')) {
            // A final ";" adds an empty item, and two ";" in a row leave an empty item between
            // them: "a;;b;" gives a, "", b, "".
            if (p + 1 == n)
                items.append(QString());
            do
                ++p;
            while (is_blank(p));
        }
    }
    return items;
}

} // namespace qub
