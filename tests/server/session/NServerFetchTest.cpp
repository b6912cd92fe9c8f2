/*
 * Tests for fetching dataset packets and metadata through the session. The fixture's scripted
 * `conn` answers each fetch task with a DATASETFETCH document. Counts come as attributes, and the
 * header, deleted-key and row sections come as CDATA text: values are split by ";", rows end with
 * a newline, and a backslash escapes the next character. Fetch serialises its request into
 * attributes in a fixed order and reads counts, version and finished back into reference
 * arguments. It returns the rows as a field-by-row array and refuses counts the answer cannot hold
 * before allocating. Metadata arrives either as XML or as nested value lists, and both are read
 * into the same field and parameter lists.
 */
#include "SessionFixture.h"
#include "common/Exceptions.h"
#include "common/NXMLUtils.h"
#include "common/Variants.h"
#include "server/errors/NError.h"

namespace qub {
namespace {

using test::SessionTest;

// Builds a fetch answer, with the count attributes on the root and the packet sections as its
// children.
QString fetchAnswer(const QString& counts, const QString& packets) {
    return "<DATASETFETCH " + counts + ">" + packets + "</DATASETFETCH>";
}

TEST_F(SessionTest, FetchSendsTheRequestAndReadsThePackets) {
    conn->onProcessJob = [](const QString&) {
        return fetchAnswer(
            "recordCount=\"10\" fieldCount=\"2\" rowCount=\"2\" headerCount=\"2\" deletedCount=\"1\" "
            "dataVersion=\"123.45\" finished=\"1\"",
            "<HEADER><![CDATA[h\\;1;h2;]]></HEADER><DELETED><![CDATA[k\\\\1;]]></DELETED>"
            "<RESULT><![CDATA[a;b\nc\\\nx;d\n]]></RESULT>");
    };
    QVariant header, deleted;
    bool finished = false;
    double version = 7.5;
    int records = 0;
    // The version goes in as 7.5 and comes back as 123.45, so it is both sent and overwritten.
    // MakeNull and the empty lists exercise how empty arguments are serialised.
    const QVariant rows = server->Fetch("Provider", QVariantList{"p1", "p2"}, QVariantList{"v;1", 2},
                                        QVariant(), QVariantList{}, MakeNull(), 500, QVariant(), header,
                                        finished, version, records, deleted);
    const XmlNode sent = XMLPr::LoadRootNode(conn->Tasks().last());
    QStringList names;
    for (const auto& a : sent.attributes())
        names << a.first;
    // The request attributes keep a fixed order, with zip_result and TRUST_CODE stamped after
    // them.
    EXPECT_EQ(names, QStringList({"action", "providerName", "paramNames", "paramValues", "fields",
                                  "indexFieldNames", "indexFieldValues", "headFields", "maxRows",
                                  "dataVersion", "zip_result", "TRUST_CODE"}));
    EXPECT_EQ(VarToStr(sent.attribute("paramNames")), "p1;p2");
    // A ";" inside a value is escaped as "\;" so it is not read as a separator; the number 2 is
    // sent as "2".
    EXPECT_EQ(VarToStr(sent.attribute("paramValues")), "v\\;1;2");
    // Every empty list goes out as the word "emptyArray", not as an empty attribute.
    for (const char* empty : {"fields", "indexFieldNames", "indexFieldValues", "headFields"})
        EXPECT_EQ(VarToStr(sent.attribute(empty)), "emptyArray") << empty;
    EXPECT_EQ(VarToStr(sent.attribute("maxRows")), "500");
    EXPECT_EQ(VarToStr(sent.attribute("dataVersion")), "7.5");

    EXPECT_EQ(records, 10);
    EXPECT_TRUE(finished);
    EXPECT_DOUBLE_EQ(version, 123.45);
    ASSERT_TRUE(rows.canConvert<VarArray2D>());
    // Indexing is at(field, row): count1 is fieldCount and count2 is rowCount.
    const VarArray2D a = rows.value<VarArray2D>();
    EXPECT_EQ(a.count1(), 2);
    EXPECT_EQ(a.count2(), 2);
    EXPECT_EQ(VarToStr(a.at(0, 0)), "a");
    EXPECT_EQ(VarToStr(a.at(1, 0)), "b");
    // "c\\\nx" in the packet is a backslash before a newline, so the newline stays inside the
    // value instead of ending the row.
    EXPECT_EQ(VarToStr(a.at(0, 1)), "c\nx");
    EXPECT_EQ(VarToStr(a.at(1, 1)), "d");
    // "h\;1;h2;" splits into "h;1" and "h2"; the trailing ";" ends the last value and opens no
    // empty one.
    EXPECT_EQ(VarToStr(VarArrayGet(header, 0)), "h;1");
    EXPECT_EQ(VarToStr(VarArrayGet(header, 1)), "h2");
    // The packet holds "k\\1", a doubled backslash, which is read as one literal backslash.
    EXPECT_EQ(VarToStr(VarArrayGet(deleted, 0)), "k\\1");
}

TEST_F(SessionTest, FetchAnswerForms) {
    struct Case {
        QString finishedText;
        bool finished;
    };
    // Only "1" sets finished; any other text, "yes" included, leaves it false.
    for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"yes", false}}) {
        conn->onProcessJob = [&](const QString&) {
            return fetchAnswer(
                "recordCount=\"0\" fieldCount=\"1\" rowCount=\"0\" headerCount=\"0\" deletedCount=\"0\" "
                "dataVersion=\"0\" finished=\"" +
                    c.finishedText + "\"",
                "");
        };
        QVariant header, deleted;
        // Each output starts opposite to or apart from the expected value, so the checks below
        // prove that Fetch wrote it.
        bool finished = !c.finished;
        double version = 0;
        int records = -1;
        server->Fetch("P", {}, {}, {}, {}, {}, 0, {}, header, finished, version, records, deleted);
        EXPECT_EQ(finished, c.finished) << c.finishedText.toStdString();
        // A high bound of -1 means an empty header array.
        EXPECT_EQ(VarArrayHighBound(header, 1), -1); // no HEADER section, no elements
        EXPECT_EQ(records, 0);
    }
}

TEST_F(SessionTest, FetchFailures) {
    QVariant header, deleted;
    bool finished = false;
    double version = 0;
    int records = 0;
    // The cases share the reference arguments; each call replaces the connection's answer.
    auto fetchWith = [&](const QString& answer) {
        conn->onProcessJob = [answer](const QString&) { return answer; };
        server->Fetch("P", {}, {}, {}, {}, {}, 0, {}, header, finished, version, records, deleted);
    };
    // A missing marker.
    try {
        // Only recordCount is present, so reading the other counts fails.
        fetchWith(fetchAnswer("recordCount=\"1\"", ""));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "XMLPr.ExtractVal:\rXML format error!");
    }
    // A count that is not a number.
    EXPECT_THROW(fetchWith(fetchAnswer("recordCount=\"x\" fieldCount=\"1\" rowCount=\"1\" headerCount=\"0\" "
                                       "deletedCount=\"0\" dataVersion=\"0\" finished=\"1\"",
                                       "")),
                 EConvertError);
    // More values than the counts allow.
    try {
        // rowCount says 1, but the packet holds two lines, so the second row is written out of
        // bounds.
        fetchWith(fetchAnswer(
            "recordCount=\"1\" fieldCount=\"2\" rowCount=\"1\" headerCount=\"0\" deletedCount=\"0\" "
            "dataVersion=\"0\" finished=\"1\"",
            "<RESULT><![CDATA[a;b\nc;d\n]]></RESULT>"));
        FAIL();
    } catch (const EVariantError& e) {
        EXPECT_EQ(e.Message(), "Variant or safe array index out of bounds");
    }
    // A server error of the fetch task.
    EXPECT_THROW(fetchWith("QUB-0100 no provider"), ENError);
}

// 60000 × 60000 = 3600000000 cells, beyond a 32-bit int, and the refusal message names that
// product. The header and deleted-key counts are refused in the same way when no packet backs
// them.
TEST_F(SessionTest, FetchCountsBeyondTheAnswerAreRefusedBeforeAllocating) {
    auto counts = [](const char* fields, const char* rows, const char* header, const char* deleted) {
        return QString("recordCount=\"1\" fieldCount=\"%1\" rowCount=\"%2\" headerCount=\"%3\" "
                       "deletedCount=\"%4\" dataVersion=\"0\" finished=\"1\"")
            .arg(fields, rows, header, deleted);
    };
    QString rows3000;
    for (int i = 0; i < 3000; ++i)
        rows3000 += QString("a%1;b;c\n").arg(i);
    struct Case {
        const char* label;
        QString answer;
        // The cell count expected in the refusal message; 0 marks a case that must be accepted.
        qint64 refusedCells; // 0: accepted
    } cases[] = {
        {"60000 x 60000 cells",
         fetchAnswer(counts("60000", "60000", "0", "0"), "<RESULT><![CDATA[a;b\n]]></RESULT>"), 3600000000LL},
        {"a header of 2^31-1 values", fetchAnswer(counts("1", "0", "2147483647", "0"), ""), 2147483647LL},
        {"deleted keys without a packet", fetchAnswer(counts("1", "0", "0", "100000"), ""), 100000},
        {"3 x 3000 cells in a packet that holds them",
         fetchAnswer(counts("3", "3000", "0", "0"), "<RESULT><![CDATA[" + rows3000 + "]]></RESULT>"), 0},
        {"a small claim beyond a short packet", fetchAnswer(counts("64", "64", "0", "0"), ""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        conn->onProcessJob = [&](const QString&) { return c.answer; };
        QVariant header, deleted;
        bool finished = false;
        double version = 0;
        int records = 0;
        // Accepted answers only need to finish normally.
        if (c.refusedCells == 0) {
            const QVariant rows =
                server->Fetch("P", {}, {}, {}, {}, {}, 0, {}, header, finished, version, records, deleted);
            EXPECT_TRUE(finished);
            continue;
        }
        try {
            server->Fetch("P", {}, {}, {}, {}, {}, 0, {}, header, finished, version, records, deleted);
            ADD_FAILURE() << "accepted";
        } catch (const EVariantError& e) {
            EXPECT_TRUE(e.Message().contains(QString::number(c.refusedCells))) << e.Message().toStdString();
        }
        // A refused answer leaves finished and records as they were set before the call.
        EXPECT_FALSE(finished) << "nothing is handed back from a refused answer";
        EXPECT_EQ(records, 0);
    }
    // ParseFetchAnswer, called directly, builds all 3000 rows, and the last one's first value is
    // "a2999".
    const TNFetchAnswer parsed = ParseFetchAnswer(
        fetchAnswer(counts("3", "3000", "0", "0"), "<RESULT><![CDATA[" + rows3000 + "]]></RESULT>"));
    const VarArray2D a = parsed.rows.value<VarArray2D>();
    EXPECT_EQ(a.count2(), 3000);
    EXPECT_EQ(VarToStr(a.at(0, 2999)), "a2999");
}

TEST_F(SessionTest, MetadataInBothForms) {
    // The "xml" provider gets the XML form; any other provider gets three value lists for fields,
    // header and params. Each of those holds four parallel lists: type, name, length and scale.
    conn->onGetMetadata = [](const QString& provider) -> QVariant {
        if (provider == "xml")
            return QStringLiteral(
                "<META><FIELDS><f type=\"0\" name=\"NAME\" len=\"40\" scale=\"0\"/>"
                "<f type=\"3\" name=\"SUM\" len=\"18\" scale=\"2\"/></FIELDS>"
                "<header/><Params><p type=\"1\" name=\"D\" len=\"0\" scale=\"0\"/></Params></META>");
        // The name list has 3 entries while the others have 4; the fourth type, length and scale
        // are ignored.
        const QVariantList fields{QVariantList{0, 3, 2, 9}, QVariantList{"NAME", "SUM", "ID"},
                                  QVariantList{40, 18, 10, 99}, QVariantList{0, 2, 0, 9}};
        const QVariantList none{QVariantList{}, QVariantList{}, QVariantList{}, QVariantList{}};
        const QVariantList params{QVariantList{1}, QVariantList{"D"}, QVariantList{0}, QVariantList{0}};
        return QVariantList{QVariant(fields), QVariant(none), QVariant(params)};
    };
    const TNServerMetadata x = server->GetMetadata("xml");
    ASSERT_EQ(x.Fields.size(), 2);
    EXPECT_EQ(x.Fields[1].Name, "SUM");
    // Type 3 is read as dtCurrency, type 1 as dtDateTime and type 2 as dtLong.
    EXPECT_EQ(x.Fields[1].DataType, dtCurrency);
    EXPECT_EQ(x.Fields[1].Length, 18);
    EXPECT_EQ(x.Fields[1].Scale, 2);
    EXPECT_TRUE(x.Header.isEmpty());
    ASSERT_EQ(x.Params.size(), 1);
    EXPECT_EQ(x.Params[0].DataType, dtDateTime);

    const TNServerMetadata a = server->GetMetadata("array");
    ASSERT_EQ(a.Fields.size(), 3); // the names array decides the count
    EXPECT_EQ(a.Fields[2].Name, "ID");
    EXPECT_EQ(a.Fields[2].DataType, dtLong);
    EXPECT_EQ(a.Fields[0].Length, 40);
    EXPECT_TRUE(a.Header.isEmpty());
    ASSERT_EQ(a.Params.size(), 1);
    EXPECT_EQ(a.Params[0].Name, "D");

    // The lower-case "fields" and "header" are found, and the failure names only "params", so the
    // section lookup ignores case.
    conn->onGetMetadata = [](const QString&) -> QVariant {
        return QStringLiteral("<META><fields/><header/></META>");
    };
    try {
        server->GetMetadata("p");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "XML format error: child node with name \"params\" not found");
    }
    // A field element without a type attribute raises EVariantError.
    conn->onGetMetadata = [](const QString&) -> QVariant {
        return QStringLiteral(
            "<META><fields><f name=\"A\" len=\"1\" scale=\"0\"/></fields><header/><params/></META>");
    };
    EXPECT_THROW(server->GetMetadata("p"), EVariantError);
}

} // namespace
} // namespace qub
