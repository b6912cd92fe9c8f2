/*
 * Checks the data-type codes, the text form of date values and how it parses, and the
 * semicolon-separated text form of variant arrays. Date text leaves out a zero date or a zero time
 * and puts T between the two. Array text escapes ;, backslash and LF with a backslash, and
 * TextToVarArray raises EVariantError when the text holds more cells than the given bounds.
 */
#include "common/NDataTypes.h"

#include "common/Exceptions.h"
#include "common/Variants.h"

#include <gtest/gtest.h>

using namespace qub;

namespace {
// Returns the class name and message of the thrown Exception, or "(no error)". This lets each case
// compare the whole failure as one string.
QString messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.className() + ": " + e.Message();
    }
    return "(no error)";
}

TDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, ms);
}
} // namespace

TEST(NDataTypes, DataTypeCodes) {
    EXPECT_EQ(int(dtString), 0);
    EXPECT_EQ(int(dtBinary), 5);
}

TEST(NDataTypes, DateTimeTextRoundTrip) {
    const struct {
        TDateTime value;
        QString text;
    } cases[] = {
        {0, ""},
        {EncodeTime(8, 30, 0, 0), "08:30:00.000"},
        {at(2016, 3, 5), "2016-03-05"},
        {at(2016, 3, 5, 8, 30, 15, 250), "2016-03-05T08:30:15.250"},
        {at(1899, 12, 31, 23, 59, 59, 999), "1899-12-31T23:59:59.999"},
        {at(9999, 12, 31), "9999-12-31"},
    };
    // Each value must print as its text, survive a parse and a second print, and parse back within
    // a tenth of a millisecond.
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeToText(c.value), c.text);
        EXPECT_EQ(DateTimeToText(TextToDateTime(c.text)), c.text);
        EXPECT_NEAR(TextToDateTime(c.text), c.value, OneMillisecond / 10) << c.text.toStdString();
    }
    // Values before the epoch keep their time of day.
    EXPECT_EQ(DateTimeToText(-1.25), "1899-12-29T06:00:00.000");
}

TEST(NDataTypes, DateTimeTextSpelledAsQtSpellsIt) {
    // The text is written digit by digit; every day of a wide span of years
    // and times across the day must read as Qt's own formatting has it.
    const QDate epoch(1899, 12, 30);
    // Steps of 997 days span roughly the years -16 to 9839. The added quarter millisecond keeps
    // each value off an exact millisecond. A negative day count takes a negative fraction because
    // such a value holds its time as the fraction's size.
    for (qint64 days = -700000; days <= 2900000; days += 997) {
        for (int msec : {0, 1, 999, 61001, 43200000, 86399999}) {
            const TDateTime value = double(days) + (days < 0 ? -1.0 : 1.0) * (double(msec) + 0.25) / MSecsPerDay;
            qint64 d = 0;
            int m = 0;
            // The expected text is built with Qt's formatting from the days and milliseconds that
            // SplitDateTime finds. It is empty when both are zero.
            SplitDateTime(value, d, m);
            const QString date = epoch.addDays(d).toString("yyyy-MM-dd");
            const QString time = QTime::fromMSecsSinceStartOfDay(m).toString("hh:mm:ss.zzz");
            const QString expected = d == 0 ? (m == 0 ? QString() : time) : m == 0 ? date : date + "T" + time;
            ASSERT_EQ(DateTimeToText(value), expected) << days << " " << msec;
        }
    }
}

TEST(NDataTypes, TextToDateTimeForms) {
    const TDateTime expected = at(2016, 3, 5, 8, 30, 15, 250);
    EXPECT_DOUBLE_EQ(TextToDateTime("2016-03-05 08:30:15.250"), expected); // separators are not examined
    // A fractional part shorter than three digits is read as a whole number of milliseconds, so .5
    // gives 5 ms, not 500.
    EXPECT_DOUBLE_EQ(TextToDateTime("2016-03-05T08:30:15.5"), at(2016, 3, 5, 8, 30, 15, 5));
    EXPECT_DOUBLE_EQ(TextToDateTime("2016-03-05T08:30:15.25"), at(2016, 3, 5, 8, 30, 15, 25));
    EXPECT_DOUBLE_EQ(TextToDateTime("2016-03-05T08:30:15.2501234"), expected);   // 24..29: first 23 used
    EXPECT_DOUBLE_EQ(TextToDateTime("2016-03-05T08:30:15.250+03:00"), expected); // 29 characters
    EXPECT_DOUBLE_EQ(TextToDateTime("08:30:15.250"), EncodeTime(8, 30, 15, 250));
}

TEST(NDataTypes, TextToDateTimeFailures) {
    const struct {
        QString text;
        QString message;
    } cases[] = {
        {"2016-03-05T08:30:15", "EConvertError: Can not convert string to TDateTime: 2016-03-05T08:30:15"},
        {"2016-3-5", "EConvertError: Can not convert string to TDateTime: 2016-3-5"},
        {"2016-03-05T08:30:15.2501234567", "EConvertError: Can not convert string to TDateTime: "
                                           "2016-03-05T08:30:15.2501234567"},
        {"2016-13-05", "EConvertError: Invalid argument to date encode"},
        {"2015-02-29", "EConvertError: Invalid argument to date encode"},
        {"24:00:00.000", "EConvertError: Invalid argument to time encode"},
        {"2016-03-05T08:60:00.000", "EConvertError: Invalid argument to time encode"},
        {"08:30:15.2x0", "EConvertError: '2x0' — неверное целое число"},
        {"2016-03-05T08:30:15.-1", "EConvertError: Invalid argument to time encode"},
        // A character that is not a digit never turns into some other date.
        {"2016-03-1/", "EConvertError: Can not convert string to TDateTime: 2016-03-1/"},
        {"20a6-03-05T08:30:15.250",
         "EConvertError: Can not convert string to TDateTime: 20a6-03-05T08:30:15.250"},
    };
    // A text of an unaccepted form or with a non-digit is echoed in the message. Out-of-range
    // parts fail inside the encode functions, and an unreadable millisecond field fails in the
    // integer conversion.
    for (const auto& c : cases)
        EXPECT_EQ(messageOf([&] { TextToDateTime(c.text); }), c.message) << c.text.toStdString();
}

TEST(NDataTypes, VarArrayToText) {
    EXPECT_EQ(VarArrayToText(MakeEmpty()), "emptyArray");
    EXPECT_EQ(VarArrayToText(MakeNull()), "emptyArray");
    EXPECT_EQ(VarArrayToText(QVariantList()), "emptyArray");
    // An escaped ; stays inside its item, and an empty last item still leaves its separator, so
    // three items give two separators.
    EXPECT_EQ(VarArrayToText(QVariantList({"a;b", "c", ""})), "a\\;b;c;");
    // A backslash doubles and an LF gets a backslash before it, while CR passes unchanged. A
    // number prints as its text and a null item as nothing.
    EXPECT_EQ(VarArrayToText(QVariantList({"x\\y", "line1\nline2\r", 5, MakeNull()})),
              "x\\\\y;line1\\\nline2\r;5;");
    EXPECT_EQ(VarArrayToText(QStringList({"p", "q"})), "p;q");
    EXPECT_EQ(messageOf([] { VarArrayToText(QVariant("scalar")); }),
              "EVariantError: Variant is not an array");
}

TEST(NDataTypes, TextToVarArrayTwoDimensional) {
    QVariant value;
    // Items fill the first index along a line and the second index down the lines. So b lands at
    // (1, 0) and c at (0, 1), and both high bounds of this 2×2 array are 1.
    TextToVarArray("a;b\nc;d\n", 2, 2, false, value);
    VarArray2D array = value.value<VarArray2D>();
    EXPECT_EQ(array.at(0, 0).toString(), "a");
    EXPECT_EQ(array.at(1, 0).toString(), "b");
    EXPECT_EQ(array.at(0, 1).toString(), "c");
    EXPECT_EQ(array.at(1, 1).toString(), "d");
    EXPECT_EQ(VarArrayHighBound(value, 1), 1);
    EXPECT_EQ(VarArrayHighBound(value, 2), 1);

    TextToVarArray("a;b\r\nc;d", 2, 2, false, value); // text after the last LF is not stored
    array = value.value<VarArray2D>();
    EXPECT_EQ(array.at(0, 1).toString(), "c");
    EXPECT_EQ(array.at(1, 1).toString(), "");
    // The cell that got no text holds an empty QString, not an invalid variant.
    EXPECT_EQ(array.at(1, 1).metaType().id(), QMetaType::QString);

    TextToVarArray("a;\n", 3, 1, false, value); // a ";" before LF stores one more in the line
    EXPECT_EQ(value.value<VarArray2D>().at(1, 0).toString(), "");
    // The trailing ; asks for a third cell in a line two wide, which is out of bounds, and the
    // target must keep its old value.
    QVariant untouched = QVariant("before");
    EXPECT_EQ(messageOf([&] { TextToVarArray("a;b;\n", 2, 1, false, untouched); }),
              "EVariantError: Variant or safe array index out of bounds");
    EXPECT_EQ(untouched.toString(), "before");
    EXPECT_EQ(messageOf([&] { TextToVarArray("a\nb\n", 1, 1, false, value); }),
              "EVariantError: Variant or safe array index out of bounds");
}

TEST(NDataTypes, TextToVarArrayOneDimensionalAndEscapes) {
    QVariant value;
    // The second bound is 0 in one-dimensional mode. The escapes turn back into ;, backslash and
    // LF, and "tail" after the last ; is not stored, so the fourth item stays empty.
    TextToVarArray("x\\;y;\\\\;\\\nz;tail", 4, 0, true, value);
    EXPECT_EQ(value.toList(), QVariantList({"x;y", "\\", "\nz", ""}));
    // Round trip with VarArrayToText for texts that hold every escaped character.
    const QVariantList original({"a;b", "c\\d", "e\nf", ""});
    // The added ; ends the last item, since text after the last separator is dropped.
    TextToVarArray(VarArrayToText(original) + ";", 4, 0, true, value);
    EXPECT_EQ(value.toList(), original);
    EXPECT_EQ(messageOf([&] { TextToVarArray("a;b;", 1, 0, true, value); }),
              "EVariantError: Variant or safe array index out of bounds");
    TextToVarArray("", 0, 0, true, value);
    EXPECT_EQ(VarArrayToText(value), "emptyArray");
}
