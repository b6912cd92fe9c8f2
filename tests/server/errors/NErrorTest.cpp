/*
 * Tests ENError, which holds a message, detail text, parameters, a code and ignore entries. It
 * checks the constructor that cuts a text at the ALTERMSG and EXINFO markers, and the other
 * constructors with the connection check. It also checks CreateFromServerResult, which reads
 * either an ERROR document or a plain QUB- text, and AssignIgnoreParams, which writes ignore
 * entries into an XML node. Each test builds its own errors and compares accessors, so the tests
 * share no state.
 */
#include "server/errors/NError.h"

#include "common/NXMLUtils.h"
#include "common/Variants.h"

#include <gtest/gtest.h>

namespace qub {
namespace {

// The text before ALTERMSG becomes Msg, the text between ALTERMSG and EXINFO becomes Info, and the
// text after EXINFO becomes Params, so "A<ALTERMSG>B<EXINFO>C" yields A, B and C.
TEST(ENErrorTest, MarkerSplittingConstructor) {
    struct Case {
        QString text;
        QString msg, info, params;
    };
    const Case cases[] = {
        {"A<ALTERMSG>B<EXINFO>C", "A", "B", "C"},
        {"A<EXINFO>C", "A", "", "C"},
        {"A<ALTERMSG>B", "A", "B", ""},
        {"plain text", "plain text", "", ""},
        {"<ALTERMSG>only details", "only details", "only details",
         ""}, // empty message falls back to the source
    };
    for (const Case& c : cases) {
        ENError e(c.text, 3);
        // When the text starts with the marker the message part is empty, and Msg is expected to
        // be the whole source text. The table's msg column is therefore not checked for this case.
        if (c.text.startsWith("<ALTERMSG>")) {
            EXPECT_EQ(e.Msg(), c.text) << c.text.toStdString();
            EXPECT_EQ(e.Info(), "only details");
            continue;
        }
        EXPECT_EQ(e.Msg(), c.msg) << c.text.toStdString();
        EXPECT_EQ(e.Info(), c.info) << c.text.toStdString();
        // AlterMsg and Info are expected to return the same text.
        EXPECT_EQ(e.AlterMsg(), c.info);
        EXPECT_EQ(e.Params(), c.params) << c.text.toStdString();
        EXPECT_EQ(e.Code(), 3);
        EXPECT_EQ(e.Message(), c.text); // the source text keeps the markers
        EXPECT_EQ(e.className(), "ENError");
    }
}

TEST(ENErrorTest, OtherConstructorsAndConnectionCode) {
    ENError a("src", "msg", "info", 5);
    EXPECT_EQ(a.Message(), "src");
    EXPECT_EQ(a.Msg(), "msg");
    EXPECT_EQ(a.Info(), "info");
    EXPECT_EQ(a.Code(), 5);
    EXPECT_FALSE(a.IsServerConnectionInvalid());

    // With a QString second argument the call takes a message and an info text, the code defaults
    // to -1, and there are no ignore entries.
    ENError b("msg", QString("info"));
    EXPECT_EQ(b.Msg(), "msg");
    EXPECT_EQ(b.Code(), -1);
    EXPECT_TRUE(b.IgnoreParams().isEmpty());

    // E_ABORT is the usual signed HRESULT value. With this code and text the error reports an
    // invalid server connection, while error a above, with code 5, does not.
    ENError c("Нет соединения с сервером приложений.", E_ABORT);
    EXPECT_EQ(E_ABORT, -2147467260);
    EXPECT_TRUE(c.IsServerConnectionInvalid());
    // ENError must be usable wherever an Exception is caught.
    EXPECT_TRUE(dynamic_cast<const Exception*>(&c) != nullptr);
}

// The MESSAGE element sits inside DETAILS, and Info is taken from the ALTERMSGE element. Only the
// children named IGNORE_PARAMS count as entries, so other is skipped, and the entry without a
// PARAM attribute gets an empty param.
TEST(ENErrorTest, CreateFromServerResultReadsTheDocument) {
    const QString doc = "<ERROR code=\"77\"><DETAILS><MESSAGE><![CDATA[Сообщение]]></MESSAGE></DETAILS>"
                        "<ALTERMSGE><![CDATA[подробно]]></ALTERMSGE><PARAMS><![CDATA[p=1]]></PARAMS>"
                        "<IGNORE_PARAMS><IGNORE_PARAMS CODE=\"5\" PARAM=\"p1\"/><other/><IGNORE_PARAMS "
                        "CODE=\"6\"/></IGNORE_PARAMS>"
                        "</ERROR>";
    const ENError e = ENError::CreateFromServerResult(doc);
    EXPECT_EQ(e.Code(), 77);
    EXPECT_EQ(e.Msg(), "Сообщение"); // found at any depth
    EXPECT_EQ(e.Info(), "подробно");
    EXPECT_EQ(e.Params(), "p=1");
    // ResponseData keeps the whole document as it was received.
    EXPECT_EQ(e.ResponseData(), doc);
    EXPECT_TRUE(e.Ignorable());
    ASSERT_EQ(e.IgnoreParams().size(), 2);
    EXPECT_EQ(e.IgnoreParams()[0], (TIgnoreParam{"5", "p1"}));
    EXPECT_EQ(e.IgnoreParams()[1], (TIgnoreParam{"6", ""}));
}

TEST(ENErrorTest, CreateFromServerResultCodesAndFallback) {
    // A code attribute that is missing, 0 or not a number each gives -1 rather than failing.
    EXPECT_EQ(ENError::CreateFromServerResult("<ERROR><MESSAGE><![CDATA[m]]></MESSAGE></ERROR>").Code(), -1);
    EXPECT_EQ(ENError::CreateFromServerResult("<ERROR code=\"0\"/>").Code(), -1);
    EXPECT_EQ(ENError::CreateFromServerResult("<ERROR code=\"x\"/>").Code(), -1);
    // IGNORE_PARAMS is matched with its exact case here.
    EXPECT_FALSE(ENError::CreateFromServerResult("<ERROR><ignore_params/></ERROR>").Ignorable());

    // For a plain QUB- text the digits after the prefix become the code. Msg puts a fixed
    // server-error line, a space and a carriage return in front of the text.
    const ENError plain = ENError::CreateFromServerResult("QUB-1234 сервер недоступен");
    EXPECT_EQ(plain.Code(), 1234);
    EXPECT_EQ(plain.Msg(), QString("Произошла серверная ошибка \rQUB-1234 сервер недоступен"));
    EXPECT_EQ(plain.ResponseData(), "QUB-1234 сервер недоступен");
    EXPECT_FALSE(plain.Ignorable());
    // A text that is neither XML nor QUB- still builds an error, with code -1.
    EXPECT_EQ(ENError::CreateFromServerResult("not xml").Code(), -1);
}

// With no entries a single ignore_exception carrying the error's own code 42 is written. Entries
// with an empty code are skipped, and if every entry is skipped the own code is used again. With
// codeOnly set, the param attribute is left out.
TEST(ENErrorTest, AssignIgnoreParamsByEntryOrByCode) {
    struct Case {
        QList<TIgnoreParam> entries;
        bool codeOnly;
        QString expected;
    };
    const Case cases[] = {
        {{}, false, "<T><ignore_exception id=\"42\"/></T>"},
        {{{"5", "p1"}, {"", "p2"}}, false, "<T><ignore_exception id=\"5\" param=\"p1\"/></T>"},
        {{{"5", "p1"}, {"", "p2"}}, true, "<T><ignore_exception id=\"5\"/></T>"},
        {{{"", "p2"}}, false, "<T><ignore_exception id=\"42\"/></T>"},
        {{{"5", "a"}, {"6", "b"}},
         false,
         "<T><ignore_exception id=\"5\" param=\"a\"/><ignore_exception id=\"6\" param=\"b\"/></T>"},
    };
    for (const Case& c : cases) {
        ENError e("m", 42);
        for (const TIgnoreParam& p : c.entries)
            e.AddIgnoreParam(p.Code, p.Param);
        XmlNode root = XMLPr::NewRootNode("T");
        e.AssignIgnoreParams(root, c.codeOnly);
        EXPECT_EQ(root.xml(), c.expected);
    }
}

} // namespace
} // namespace qub
