#include "common/NDataTypes.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "common/Variants.h"

namespace qub {

namespace {
const QDate kEpoch(1899, 12, 30);

[[noreturn]] void raiseCannotConvert(const QString& text) {
    throw EConvertError(QStringLiteral("Can not convert string to TDateTime: %1").arg(text));
}

// The number formed by the digits text[from .. from+count-1]; a non-digit fails the whole conversion.
int digits(const QString& whole, const QString& text, int from, int count) {
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            raiseCannotConvert(whole);
        value = value * 10 + (c - u'0');
    }
    return value;
}

TDateTime datePart(const QString& whole, const QString& text) {
    return EncodeDate(digits(whole, text, 0, 4), digits(whole, text, 5, 2), digits(whole, text, 8, 2));
}

// Arrays up to this many values are made whatever the text holds (their
// values stay empty): small, and what a short answer may leave unfilled.
constexpr qint64 kMaxUnfilledArray = 4096;

QString escaped(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char(';') || c == QLatin1Char('\\'))
            result.append(QLatin1Char('\\'));
        result.append(c);
    }
    return result;
}
} // namespace

QString DateTimeToText(TDateTime value) {
    qint64 days = 0;
    int msec = 0;
    SplitDateTime(value, days, msec);
    const bool midnight = msec == 0;
    if (days == 0 && midnight)
        return QString();
    // Written digit by digit: an inventory puts one of these in its request
    // for every client file, and Qt's date formatting is locale machinery.
    char16_t text[23];
    int length = 0;
    const auto put = [&](int number, int width) {
        for (int i = width - 1; i >= 0; --i, number /= 10)
            text[length + i] = char16_t(u'0' + number % 10);
        length += width;
    };
    if (days != 0) {
        int year = 0, month = 0, day = 0;
        kEpoch.addDays(days).getDate(&year, &month, &day);
        if (year < 1 || year > 9999) // beyond four digits: as Qt spells it
            return midnight ? kEpoch.addDays(days).toString(QStringLiteral("yyyy-MM-dd"))
                            : kEpoch.addDays(days).toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') +
                                  QTime::fromMSecsSinceStartOfDay(msec).toString(QStringLiteral("hh:mm:ss.zzz"));
        put(year, 4);
        text[length++] = u'-';
        put(month, 2);
        text[length++] = u'-';
        put(day, 2);
        if (!midnight)
            text[length++] = u'T';
    }
    if (!midnight) {
        put(msec / 3600000, 2);
        text[length++] = u':';
        put(msec / 60000 % 60, 2);
        text[length++] = u':';
        put(msec / 1000 % 60, 2);
        text[length++] = u'.';
        put(msec % 1000, 3);
    }
    return QString(reinterpret_cast<const QChar*>(text), length);
}

TDateTime TextToDateTime(const QString& text) {
    const qsizetype length = text.size();
    if (length == 0)
        return 0;
    if (length == 10)
        return datePart(text, text);
    if (length == 12)
        return EncodeTime(digits(text, text, 0, 2), digits(text, text, 3, 2), digits(text, text, 6, 2),
                          StrToInt(text.mid(9)));
    if (length >= 21 && length <= 29) {
        const QString used = text.left(23);
        const TDateTime date = datePart(text, used);
        const TDateTime time = EncodeTime(digits(text, used, 11, 2), digits(text, used, 14, 2),
                                          digits(text, used, 17, 2), StrToInt(used.mid(20)));
        return ComposeDateTime(date, time);
    }
    raiseCannotConvert(text);
}

QString VarArrayToText(const QVariant& value) {
    if (IsNullOrEmpty(value))
        return QStringLiteral("emptyArray");
    if (VarArrayDimCount(value) != 1)
        throw EVariantError(QString::fromLatin1(errtext::VarNotArray));
    const int high = VarArrayHighBound(value, 1);
    if (high < 0)
        return QStringLiteral("emptyArray");
    QString result;
    for (int i = 0; i <= high; ++i) {
        result += escaped(VarToStr(VarArrayGet(value, i)));
        result += QLatin1Char(';');
    }
    result.chop(1);
    return result;
}

void TextToVarArray(const QString& text, int count1, int count2, bool oneDimensional, QVariant& value) {
    // The counts come from the same answer as the text; each value the text
    // fills takes at least its separator, so a claim far beyond the text's
    // length is a damaged answer and must not size an allocation.
    const qint64 cells = oneDimensional ? qMax(count1, 0) : qint64(qMax(count1, 0)) * qMax(count2, 0);
    if (cells > qMax<qint64>(kMaxUnfilledArray, text.size() + 1))
        throw EVariantError(
            QStringLiteral("Массив из %1 значений не может быть заполнен текстом из %2 символов.")
                .arg(cells)
                .arg(text.size()));
    QVariantList list;
    VarArray2D array;
    if (oneDimensional)
        list = QVariantList(qMax(count1, 0), QVariant(QString()));
    else
        array = VarArray2D(count1, count2);

    QString buffer;
    int p = 0, n = 0;
    const auto store = [&] {
        if (oneDimensional) {
            if (p < 0 || p >= list.size())
                throw EVariantError(QString::fromLatin1(errtext::VarArrayBounds));
            list[p] = buffer;
        } else {
            array.set(p, n, buffer);
        }
        buffer.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r'))
            continue;
        if (c == QLatin1Char('\\')) {
            if (++i < text.size())
                buffer.append(text[i]);
        } else if (c == QLatin1Char(';')) {
            store();
            ++p;
        } else if (c == QLatin1Char('\n')) {
            store();
            p = 0;
            ++n;
        } else {
            buffer.append(c);
        }
    }
    value = oneDimensional ? QVariant(list) : QVariant::fromValue(array);
}

} // namespace qub
