/*
 * Checks the variant helpers: Null and Empty as two distinct markers, conversion to text, int and
 * date-time with their error messages, and one- and two-dimensional arrays with bound checks.
 * Errors come as EVariantError, and several cases compare its exact message text.
 */
#include "common/Variants.h"

#include "common/DateTime.h"
#include "common/Exceptions.h"

#include <gtest/gtest.h>

using namespace qub;

TEST(Variants, NullAndEmptyStayApart) {
    const QVariant null = MakeNull(), empty = MakeEmpty();
    EXPECT_TRUE(IsNull(null));
    EXPECT_FALSE(IsEmpty(null));
    EXPECT_TRUE(IsEmpty(empty));
    EXPECT_FALSE(IsNull(empty));
    EXPECT_TRUE(IsNullOrEmpty(null) && IsNullOrEmpty(empty));
    // An empty text or a zero is a value, neither Null nor Empty.
    for (const QVariant& v : {QVariant(QString()), QVariant(""), QVariant(0), QVariant(false)}) {
        EXPECT_FALSE(IsNull(v));
        EXPECT_FALSE(IsEmpty(v));
    }
    EXPECT_TRUE(IsNull(QVariant(null))); // survives copying
}

TEST(Variants, VarToStr) {
    const struct {
        QVariant value;
        QString text;
    } cases[] = {
        {MakeNull(), ""},
        {MakeEmpty(), ""},
        {QVariant("текст"), "текст"},
        {QVariant(42), "42"},
        {QVariant(qint64(-9000000000)), "-9000000000"},
        {QVariant(true), "True"},
        {QVariant(2.5), "2.5"},
        {QVariant(0.1), "0.1"},
        {QVariant(1e20), "1E20"},
        {QVariant(1.5e-7), "1.5E-7"},
        {QVariant(QDateTime(QDate(2017, 3, 5), QTime(14, 7, 9))), "05.03.2017 14:07:09"},
        {QVariant(QByteArray("bytes")), "bytes"},
    };
    // Booleans give "True", doubles the shortest text with an upper-case E and no plus sign, and
    // date-times the day.month.year form; a list has no text form and throws.
    for (const auto& c : cases)
        EXPECT_EQ(VarToStr(c.value), c.text) << c.value.typeName();
    EXPECT_THROW(VarToStr(QVariantList({1})), EVariantError);
}

TEST(Variants, VarToInt) {
    // Empty converts to 0 while Null throws; text may have leading blanks, 3.5 gives 4 and true
    // gives -1.
    EXPECT_EQ(VarToInt(MakeEmpty()), 0);
    EXPECT_EQ(VarToInt(QVariant(" 12")), 12);
    EXPECT_EQ(VarToInt(QVariant(3.5)), 4);
    EXPECT_EQ(VarToInt(QVariant(true)), -1);
    const struct {
        QVariant value;
        QString message;
    } failures[] = {
        {MakeNull(), "Could not convert variant of type (Null) into type (Integer)"},
        {QVariant("12abc"), "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {QVariant(qint64(1) << 40), "Could not convert variant of type (qlonglong) into type (Integer)"},
        {QVariant(1e12), "Could not convert variant of type (Double) into type (Integer)"},
    };
    for (const auto& f : failures) {
        try {
            VarToInt(f.value);
            ADD_FAILURE() << f.message.toStdString();
        } catch (const EVariantError& e) {
            EXPECT_EQ(e.Message(), f.message);
        }
    }
}

TEST(Variants, ArraysAndBounds) {
    // A 1-D array of 3 has indices 0 to 2; dimensions are counted from 1, and an empty list
    // reports a high bound of -1.
    const QVariant list = VarArrayCreate1D(3);
    EXPECT_TRUE(IsVarArray(list));
    EXPECT_EQ(VarArrayDimCount(list), 1);
    EXPECT_EQ(VarArrayHighBound(list, 1), 2);
    EXPECT_EQ(VarArrayGet(list, 2).toString(), "");
    EXPECT_EQ(VarArrayHighBound(QVariantList(), 1), -1);
    EXPECT_FALSE(IsVarArray(QVariant("x")));

    // The first index spans 2 values and the second 3, and rows() is indexed by the second index
    // first, so set(1, 2) reads back as rows()[2][1].
    VarArray2D array(2, 3);
    array.set(1, 2, "last");
    EXPECT_EQ(array.at(1, 2).toString(), "last");
    EXPECT_EQ(array.rows().value(2).value(1).toString(), "last");
    const QVariant held = QVariant::fromValue(array);
    EXPECT_EQ(VarArrayDimCount(held), 2);
    EXPECT_EQ(VarArrayHighBound(held, 2), 2);
    EXPECT_EQ(held.value<VarArray2D>(), array);

    // Returns the EVariantError message, or "(no error)" when nothing throws, so each case
    // compares one string.
    const auto bounds = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const EVariantError& e) {
            return e.Message();
        }
        return QString("(no error)");
    };
    const QString outOfBounds = "Variant or safe array index out of bounds";
    // A negative index, an index one past either bound, and a dimension beyond the count all give
    // the same message.
    EXPECT_EQ(bounds([&] { array.at(2, 0); }), outOfBounds);
    EXPECT_EQ(bounds([&] { array.set(0, 3, 1); }), outOfBounds);
    EXPECT_EQ(bounds([&] { array.at(-1, 0); }), outOfBounds);
    EXPECT_EQ(bounds([&] { VarArrayGet(list, 3); }), outOfBounds);
    EXPECT_EQ(bounds([&] { VarArrayHighBound(list, 2); }), outOfBounds);
    EXPECT_EQ(bounds([&] { VarArrayHighBound(QVariant(1), 1); }), "Variant is not an array");
}

TEST(Variants, DateTimeVariants) {
    // The values are compared as floating point; a date-time or double variant and ISO text with
    // milliseconds all give back the same value.
    const TDateTime value = EncodeDate(2016, 3, 5) + EncodeTime(8, 30, 15, 250);
    const QVariant v = VarFromDateTime(value);
    EXPECT_EQ(v.metaType().id(), QMetaType::QDateTime);
    EXPECT_DOUBLE_EQ(VarToDateTime(v), value);
    EXPECT_DOUBLE_EQ(VarToDateTime(QVariant(value)), value);
    EXPECT_DOUBLE_EQ(VarToDateTime(QVariant("2016-03-05T08:30:15.250")), value);
    // Null and unparsable text throw rather than giving zero.
    EXPECT_THROW(VarToDateTime(MakeNull()), EVariantError);
    EXPECT_THROW(VarToDateTime(QVariant("yesterday")), EVariantError);
}
