#include "platform/CodePage.h"

#include "common/Exceptions.h"

#include <gtest/gtest.h>

using namespace qub;

TEST(CodePage, Cp1251RoundTripOfEveryCharacter) {
    set_ansi_code_page({});
    QString all;
    for (QChar c = QChar(0x410); c <= QChar(0x44F); c = QChar(c.unicode() + 1))
        all += c;
    all += QStringLiteral("ЁёЇїІіЎў№€«»—– ASCII 0-9");
    const QByteArray bytes = to_ansi(all);
    EXPECT_EQ(bytes.size(), all.size()); // one byte per character
    EXPECT_EQ(from_ansi(bytes), all);
    EXPECT_EQ(to_ansi(QStringLiteral("Привет")), QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2"));
    EXPECT_TRUE(fits_ansi(all));
}

TEST(CodePage, UnmappableCharactersBecomeQuestionMarks) {
    set_ansi_code_page({});
    EXPECT_EQ(to_ansi(QStringLiteral("a中b")), QByteArray("a?b"));
    // A character outside the basic plane is one '?', not two.
    EXPECT_EQ(to_ansi(QStringLiteral("x\U0001F600y")), QByteArray("x?y"));
    EXPECT_FALSE(fits_ansi(QStringLiteral("中")));
    // 0x98 has no character in Windows-1251.
    EXPECT_EQ(from_ansi(QByteArray("a\x98z")), QStringLiteral("a\uFFFDz"));
}

TEST(CodePage, SettingAndEnvironmentChooseTheCodePage) {
    set_ansi_code_page(QStringLiteral("1252"));
    EXPECT_EQ(ansi_code_page(), QStringLiteral("CP1252"));
    EXPECT_EQ(to_ansi(QStringLiteral("é")), QByteArray("\xE9"));
    set_ansi_code_page({});
    qputenv("QUB_ANSI_CODEPAGE", "CP866");
    EXPECT_EQ(ansi_code_page(), QStringLiteral("CP866"));
    EXPECT_EQ(to_ansi(QStringLiteral("А")), QByteArray("\x80"));
    qunsetenv("QUB_ANSI_CODEPAGE");
    EXPECT_EQ(ansi_code_page(), QStringLiteral("CP1251"));
    EXPECT_THROW(encode_code_page(QStringLiteral("x"), QStringLiteral("NO-SUCH-CODEPAGE")), EConvertError);
}
