/*
 * Tests the XML helpers from outside. LoadXMLElement parses text and returns its document element;
 * on failure it throws an Exception whose message starts with "Error loading XML", or returns a
 * null node when its second argument is false. The Find, First and Next helpers walk child
 * elements by exact name. The CDATA helpers join sections, and DecodeLineBreaks turns line-break
 * references into real breaks. Each test builds its own document.
 */
#include "common/XMLUtils.h"

#include "common/Exceptions.h"

#include <gtest/gtest.h>

using namespace qub;

namespace {
// Returns the Message() of the Exception the action throws, or "(no error)" if it throws none, so
// a test can compare the text directly; other exception types propagate.
QString messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no error)";
}
} // namespace

TEST(XMLUtils, LoadXMLElementAnswersTheDocumentElement) {
    const XmlNode root = LoadXMLElement("<?xml version=\"1.0\"?><!-- c --><ROOT a=\"1\"><X/></ROOT>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root.nodeName(), "ROOT");
    EXPECT_EQ(root.attribute("a").toString(), "1");
    // The element keeps its document alive after the text and every other handle are gone.
    EXPECT_EQ(FirstChildElement(root).parentNode().nodeName(), "ROOT");
}

TEST(XMLUtils, LoadXMLElementFailures) {
    const QString malformed = messageOf([] { LoadXMLElement("<a><b></a>"); });
    EXPECT_TRUE(malformed.startsWith("Error loading XML:\r\n")) << malformed.toStdString();
    EXPECT_TRUE(malformed.contains("Line: 1")) << malformed.toStdString();
    // Empty text, plain text, a comment alone, two roots, an unclosed element and a repeated
    // attribute all fail.
    for (const QString& text : {QString(), QString("job started: 5"), QString("<!-- only a comment -->"),
                                QString("<a/><b/>"), QString("<a>"), QString("<a x='1' x='2'/>")}) {
        const QString message = messageOf([&] { LoadXMLElement(text); });
        EXPECT_TRUE(message.startsWith("Error loading XML"))
            << text.toStdString() << " -> " << message.toStdString();
        EXPECT_TRUE(LoadXMLElement(text, false).isNull()) << text.toStdString();
    }
}

TEST(XMLUtils, ChildElementsByExactName) {
    const XmlNode root =
        LoadXMLElement("<R>text<RESOURCE n='1'/><!--c--><other/> <RESOURCE n='2'/>tail"
                       "<resource n='x'/><RESOURCE n='3'><RESOURCE n='inner'/></RESOURCE></R>");
    // Names match only as spelled: "resource" finds the lower-case element, and "Resource" finds
    // nothing.
    EXPECT_TRUE(FindChildElement(root, "resource").attribute("n") == "x");
    EXPECT_TRUE(FindChildElement(root, "Resource").isNull());
    EXPECT_TRUE(FindChildElement(XmlNode(), "RESOURCE").isNull());
    QStringList seen;
    // Text, comments and other names are skipped, and the nested "inner" element is never reached.
    for (XmlNode e = FindChildElement(root, "RESOURCE"); e; e = NextSameNameElement(e))
        seen << e.attribute("n").toString();
    EXPECT_EQ(seen, QStringList({"1", "2", "3"}));
    EXPECT_EQ(FirstChildElement(root).attribute("n").toString(), "1");
    EXPECT_TRUE(FirstChildElement(FindChildElement(root, "other")).isNull());
    EXPECT_TRUE(NextSameNameElement(XmlNode()).isNull());
}

TEST(XMLUtils, CDataTextSkipsTextNodes) {
    const XmlNode root =
        LoadXMLElement("<R><MESSAGE>before<![CDATA[first ]]>between<![CDATA[<second>]]></MESSAGE>"
                       "<DEEP><A><MESSAGE><![CDATA[deep]]></MESSAGE></A></DEEP><EMPTY>only text</EMPTY></R>");
    const XmlNode message = FindChildElement(root, "MESSAGE");
    // Text between sections is dropped: "first " plus "<second>" gives "first <second>".
    EXPECT_EQ(GetCDataText(message), "first <second>");
    EXPECT_EQ(GetCDataText(FindChildElement(root, "EMPTY")), "");
    EXPECT_EQ(GetElementCDataText(root, "MESSAGE"), "first <second>"); // first in document order
    // The MESSAGE under DEEP/A is found, so the search goes below direct children.
    EXPECT_EQ(GetElementCDataText(FindChildElement(root, "DEEP"), "MESSAGE"), "deep");
    EXPECT_EQ(GetElementCDataText(root, "NONE"), "");
}

TEST(XMLUtils, DecodeLineBreaks) {
    const struct {
        QString text;
        bool crlf;
        QString expected;
    } cases[] = {
        {"a&#13;&#10;b", true, "a\r\nb"},
        {"a&#13;&#10;b", false, "a\nb"},
        {"no references", true, "no references"},
        {"&#10;", false, "\n"},
        {"x&#13;", true, "x"},
        {"&#9;&#10;&amp;&#1", false, "&#9;\n&amp;&#1"}, // other references and a cut one stay
        {"a&#10", true, "a&#10"},                       // incomplete at the end
        {"&#11;&#103;", true, "&#11;&#103;"},           // not one of the two
        {"Ошибка&#10;строка", true, "Ошибка\r\nстрока"},
    };
    // With crlf true, "x&#13;" gives "x". Other, cut or unterminated references stay as written.
    for (const auto& c : cases)
        EXPECT_EQ(DecodeLineBreaks(c.text, c.crlf), c.expected) << c.text.toStdString();
}
