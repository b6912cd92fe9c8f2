#include "platform/CodePage.h"

#include "common/Exceptions.h"

#include <QList>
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
}

TEST(CodePage, EveryByteSurvivesARoundTrip) {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    // Windows-1251 leaves 0x98 undefined, Windows-1252 five bytes; each decodes
    // to the C1 control character of its number, as on the client's platform.
    struct Case {
        const char* codePage;
        QList<int> undefined;
    };
    for (const Case& c : {Case{"", {0x98}}, Case{"1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D}}}) {
        SCOPED_TRACE(c.codePage);
        set_ansi_code_page(QString::fromLatin1(c.codePage));
        const QString text = from_ansi(all);
        ASSERT_EQ(text.size(), 256);
        EXPECT_EQ(to_ansi(text), all);
        for (int b : c.undefined)
            EXPECT_EQ(text[b], QChar(b)) << b;
        EXPECT_FALSE(text.contains(QChar(0xFFFD)));
    }
    set_ansi_code_page({});
    EXPECT_EQ(from_ansi(QByteArray("a\x98z")), QStringLiteral("a\u0098z"));
    EXPECT_EQ(to_ansi(QStringLiteral("a\u0098z")), QByteArray("a\x98z"));
    // A C1 character that stands for a defined byte is not in the code page.
    EXPECT_EQ(to_ansi(QStringLiteral("\u0080")), QByteArray("?"));
    // Code pages of several bytes per character still go through iconv.
    EXPECT_EQ(decode_code_page(QByteArray("\xE4\xB8\xAD"), QStringLiteral("UTF-8")), QStringLiteral("中"));
    EXPECT_EQ(encode_code_page(QStringLiteral("中"), QStringLiteral("UTF-8")), QByteArray("\xE4\xB8\xAD"));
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
