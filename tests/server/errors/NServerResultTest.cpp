/*
 * Tests ServerErrorFromText, which turns a server reply into an INServerError according to its
 * first characters. QUB- texts become plain errors, "error:" and "exception:" must be followed by
 * an ERROR document, and any other text gives a null pointer. It also checks how the resulting
 * error builds and raises ENError, and how ExceptionToErrorText writes exceptions back into reply
 * text that ServerErrorFromText can read. GetErrorText, which picks the display text of an
 * exception, is checked as well.
 */
#include "server/errors/NServerResult.h"

#include "common/Exceptions.h"

#include <gtest/gtest.h>

namespace qub {
namespace {

TEST(ServerErrorFromTextTest, PlainServerTexts) {
    struct Case {
        QString text;
        int code;
    };
    // "QUB-0007:x" gives 7 while "QUB-12" and "QUB-12ab" give -1, which matches reading exactly
    // four characters after the prefix as the number.
    const Case cases[] = {
        {"QUB-1234 Ошибка сервера", 1234},
        {"QUB-12ab Ошибка", -1},
        {"QUB-12", -1},
        {"QUB-0007:x", 7},
    };
    for (const Case& c : cases) {
        const INServerErrorPtr e = ServerErrorFromText(c.text);
        ASSERT_TRUE(e) << c.text.toStdString();
        EXPECT_EQ(e->GetSourceType(), "QUB-");
        EXPECT_EQ(e->GetSourceData(), c.text);
        // Here the fixed line and the carriage return have no space between them. Plain texts
        // carry no response data.
        EXPECT_EQ(e->GetMessageText(), QString("Произошла серверная ошибка\r") + c.text);
        EXPECT_EQ(e->GetCode(), c.code) << c.text.toStdString();
        EXPECT_EQ(e->GetResponseData(), "");
        EXPECT_FALSE(e->GetIgnorable());
        EXPECT_FALSE(e->GetHandled());
    }
    // Prefixes count only at the very first character, with their case.
    for (const char* text : {"", "ok", " error:<ERROR/>", "Error:<ERROR/>", "qub-1234", "<A>error:</A>"})
        EXPECT_FALSE(ServerErrorFromText(text)) << text;
}

TEST(ServerErrorFromTextTest, ErrorDocuments) {
    const QString doc =
        "<ERROR code=\"77\"><MESSAGE><![CDATA[M]]></MESSAGE><ALTERMSG><![CDATA[I]]></ALTERMSG>"
        "<PARAMS><![CDATA[P]]></PARAMS></ERROR>";
    // The source data is the document without its prefix, and an "error:" reply also keeps the
    // document as response data.
    const INServerErrorPtr e = ServerErrorFromText("error:" + doc);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetSourceType(), "error:");
    EXPECT_EQ(e->GetSourceData(), doc);
    EXPECT_EQ(e->GetMessageText(), "M");
    EXPECT_EQ(e->GetExInfo(), "I");
    EXPECT_EQ(e->GetParams(), "P");
    EXPECT_EQ(e->GetCode(), 77);
    EXPECT_EQ(e->GetResponseData(), doc);

    // The space after "exception:" is dropped from the source data. An exception reply carries no
    // response data.
    const INServerErrorPtr x = ServerErrorFromText("exception: " + doc);
    EXPECT_EQ(x->GetSourceType(), "exception:");
    EXPECT_EQ(x->GetSourceData(), doc);
    EXPECT_EQ(x->GetResponseData(), "");

    // Plain text instead of CDATA is not a message; no code attribute is -1.
    const INServerErrorPtr t = ServerErrorFromText("error:<ERROR><message>text</message></ERROR>");
    EXPECT_EQ(t->GetMessageText(), "");
    EXPECT_EQ(t->GetCode(), -1);

    // Here a lower-case ignore_params container still makes the error ignorable, unlike
    // ENError::CreateFromServerResult. The lower-case child is not read as an entry.
    const INServerErrorPtr ig =
        ServerErrorFromText("error:<ERROR code=\"9\"><ignore_params><IGNORE_PARAMS CODE=\"5\" PARAM=\"p1\"/>"
                            "<ignore_params CODE=\"x\"/></ignore_params></ERROR>");
    EXPECT_TRUE(ig->GetIgnorable());
    EXPECT_TRUE(ig->HasIgnoreParams());
    const auto* impl = dynamic_cast<TNServerErrorIntf*>(ig.get());
    ASSERT_EQ(impl->IgnoreParams().size(), 1); // entries are matched with exact case
    EXPECT_EQ(impl->IgnoreParams()[0], (TIgnoreParam{"5", "p1"}));

    // An empty container marks the error ignorable but provides no entries.
    const INServerErrorPtr empty = ServerErrorFromText("error:<ERROR code=\"3\"><IGNORE_PARAMS/></ERROR>");
    EXPECT_TRUE(empty->GetIgnorable());
    EXPECT_FALSE(empty->HasIgnoreParams());
}

TEST(ServerErrorFromTextTest, MalformedDocumentsFail) {
    try {
        // A body that is not XML throws an Exception whose message adds two carriage returns and
        // then the body.
        ServerErrorFromText("error:just text");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QString("XML format error: root not found!\r\rjust text"));
    }
    // A code attribute that is not a number throws here, while ENError::CreateFromServerResult
    // turns it into -1.
    EXPECT_THROW(ServerErrorFromText("error:<ERROR code=\"abc\"/>"), EVariantError);
}

TEST(ServerErrorFromTextTest, CreateExceptionAndRaising) {
    const INServerErrorPtr e = ServerErrorFromText(
        "error:<ERROR code=\"12\"><MESSAGE><![CDATA[M]]></MESSAGE><ALTERMSG><![CDATA[I]]></ALTERMSG>"
        "<PARAMS><![CDATA[P]]></PARAMS><IGNORE_PARAMS><IGNORE_PARAMS CODE=\"5\" "
        "PARAM=\"p\"/></IGNORE_PARAMS></ERROR>");
    // The exception takes the source data as its Message and copies the ignore entries. It is
    // still not ignorable and has no response data.
    const std::unique_ptr<ENError> ex = e->CreateException();
    EXPECT_EQ(ex->Msg(), "M");
    EXPECT_EQ(ex->Info(), "I");
    EXPECT_EQ(ex->Params(), "P");
    EXPECT_EQ(ex->Code(), 12);
    EXPECT_EQ(ex->Message(), e->GetSourceData());
    EXPECT_FALSE(ex->Ignorable());
    EXPECT_EQ(ex->ResponseData(), "");
    ASSERT_EQ(ex->IgnoreParams().size(), 1);

    // RaiseError always throws, and RaiseOrAbort throws ENError while the error is unhandled. A
    // null pointer passed in means nothing is thrown, and an owned exception passed in is thrown.
    EXPECT_THROW(e->RaiseError(), ENError);
    EXPECT_THROW(e->RaiseOrAbort(), ENError);
    std::unique_ptr<ENError> none;
    EXPECT_NO_THROW(e->RaiseOrAbort(none));
    std::unique_ptr<ENError> own = e->CreateException();
    EXPECT_THROW(e->RaiseOrAbort(own), ENError);
    e->SetHandled(true);
    // Once the error is handled, RaiseOrAbort throws EAbort instead, and it empties the pointer it
    // was given.
    EXPECT_THROW(e->RaiseOrAbort(), EAbort);
    own = e->CreateException();
    EXPECT_THROW(e->RaiseOrAbort(own), EAbort);
    EXPECT_FALSE(own);
}

TEST(ExceptionToErrorTextTest, Forms) {
    // An ENError whose text starts with QUB- passes through unchanged. Every other exception is
    // wrapped in an exception: ERROR document, with its full Message in CDATA, markers included.
    EXPECT_EQ(ExceptionToErrorText(ENError("QUB-0001 text", 5)), "QUB-0001 text");
    EXPECT_EQ(ExceptionToErrorText(ENError("A<ALTERMSG>B", 5)),
              "exception:<ERROR code=\"5\"><MESSAGE><![CDATA[A<ALTERMSG>B]]></MESSAGE></ERROR>");
    // The code attribute is written only for exceptions that have a code. The EOleSysError code is
    // printed as a signed 32-bit number, and std exceptions use what().
    EXPECT_EQ(ExceptionToErrorText(Exception("plain")),
              "exception:<ERROR><MESSAGE><![CDATA[plain]]></MESSAGE></ERROR>");
    EXPECT_EQ(ExceptionToErrorText(EOleSysError("com", qint32(0x80040154))),
              "exception:<ERROR code=\"-2147221164\"><MESSAGE><![CDATA[com]]></MESSAGE></ERROR>");
    EXPECT_EQ(ExceptionToErrorText(std::runtime_error("std")),
              "exception:<ERROR><MESSAGE><![CDATA[std]]></MESSAGE></ERROR>");

    // The text travels back into an error object with the same code and message.
    const INServerErrorPtr back =
        ServerErrorFromText(ExceptionToErrorText(ENError("Нет соединения с сервером приложений.", E_ABORT)));
    EXPECT_EQ(back->GetCode(), E_ABORT);
    EXPECT_EQ(back->GetMessageText(), "Нет соединения с сервером приложений.");
}

// An ENError gives its Msg, which is the part before the marker, an Exception gives its Message,
// and a std exception gives what().
TEST(GetErrorTextTest, MsgForENErrorMessageOtherwise) {
    EXPECT_EQ(GetErrorText(ENError("A<ALTERMSG>B", 1)), "A");
    EXPECT_EQ(GetErrorText(Exception("x")), "x");
    EXPECT_EQ(GetErrorText(std::runtime_error("y")), "y");
}

} // namespace
} // namespace qub
