/*
 * Checks the text helpers: trimming, case-blind comparison, strict integer parsing with a Russian
 * error message, and boolean conversion both ways.
 */
#include "common/SysUtils.h"

#include "common/Exceptions.h"

#include <gtest/gtest.h>

using namespace qub;

TEST(SysUtils, TrimRemovesBlanksAndControlCharacters) {
    EXPECT_EQ(Trim(" \t\r\n\x01 a b \x1f"), "a b");
    // The no-break space lies outside the trimmed range, so it stays on both ends.
    EXPECT_EQ(Trim(QString::fromUtf16(u"\u00a0x\u00a0")), QString::fromUtf16(u"\u00a0x\u00a0"));
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_TRUE(SameText("Привет", "пРИВЕТ"));
}

TEST(SysUtils, StrictIntegers) {
    // Blanks are allowed only before the digits; hexadecimal prefixes, exponents and digits from
    // another script are rejected, and the range is exactly that of int.
    const struct {
        QString text;
        bool ok;
        int value;
    } cases[] = {
        {"42", true, 42},
        {"-42", true, -42},
        {"+7", true, 7},
        {"  5", true, 5},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"5 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
        {"$10", false, 0},
        {"1e3", false, 0},
        {"١٢", false, 0},
    };
    for (const auto& c : cases) {
        // 99 is a sentinel: a failed parse must leave the output untouched.
        int value = 99;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok) << c.text.toStdString();
        if (c.ok)
            EXPECT_EQ(value, c.value) << c.text.toStdString();
        else
            EXPECT_EQ(value, 99) << c.text.toStdString();
    }
    try {
        StrToInt("abc");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'abc' — неверное целое число");
    }
    EXPECT_EQ(StrToIntDef("x", -1), -1);
    // The 64-bit parser reaches its minimum, and one past the maximum falls back to the default.
    EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(StrToInt64Def("9223372036854775808", 3), 3);
}

TEST(SysUtils, Booleans) {
    // Any nonzero number reads as true, and words match without regard to case.
    for (const auto& [text, value] :
         {std::pair{"1", true}, {"0", false}, {"true", true}, {"FALSE", false}, {"-1", true}})
        EXPECT_EQ(StrToBool(text), value) << text;
    try {
        StrToBool("yes");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'yes' — неверное логическое значение");
    }
    EXPECT_EQ(BoolToStr(true), "True");
    // False as the second argument gives digits instead of words.
    EXPECT_EQ(BoolToStr(false, false), "0");
}
