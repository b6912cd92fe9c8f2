/*
 * Checks the XML layer: the XMLPr helper functions and the XmlNode wrapper over pugixml nodes,
 * reached through raw() and XmlNode(nullptr, …). Documents are built with NewRootNode or read with
 * LoadRootNode and ParseUtf8, then compared by their serialised xml() text, so attribute order,
 * escaping and CDATA splitting are part of each expectation. Errors are compared as text through
 * messageOf, which turns a thrown Exception into "className: Message". Later tests cover refusing
 * control characters on reading and on building, and checking base64 values against QByteArray's
 * strict decoder. They also check ParseUtf8Base64Apart, which holds long base64 texts aside in
 * XmlBase64Texts while leaving the same tree as an ordinary reading.
 */
#include "common/NXMLUtils.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "common/Variants.h"

#include <gtest/gtest.h>

using namespace qub;

namespace {
// Only Exception and its subclasses are caught; anything else leaves the test failing. "(no
// error)" makes a missing throw show up as a plain text mismatch.
QString messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.className() + ": " + e.Message();
    }
    return "(no error)";
}

// Collects the names of element children only, in document order; a null node yields an empty
// list.
QStringList childNames(const XmlNode& node) {
    QStringList names;
    for (const XmlNode& child : XMLPr::ChildElements(node))
        names << child.nodeName();
    return names;
}
} // namespace

TEST(XMLPr, NewRootNodeBuildsAndSerialisesADocument) {
    XmlNode root = XMLPr::NewRootNode("CLIENTUPDATE");
    root.setAttribute("action", "get_file");
    // Backslash and Cyrillic pass through unchanged, while & and double quotes become &amp; and
    // &quot; in the printed attribute.
    root.setAttribute("file_name", "Отчёты\\a&b \"c\".rep");
    root.setAttribute("max_size", 100000);
    root.setAttribute("offset", 0);
    // Setting an existing attribute again keeps its first position, so the order stays action,
    // file_name, max_size, offset.
    root.setAttribute("action", "get_file"); // replacing keeps the place
    // A value holding "]]>" cannot sit in one section, so it is split after "]]": the first
    // section ends with "]]" and the second starts with ">".
    XMLPr::SetChildCData(root, "PARAMS", "x < y ]]> z");
    EXPECT_EQ(root.xml(),
              "<CLIENTUPDATE action=\"get_file\" file_name=\"Отчёты\\a&amp;b &quot;c&quot;.rep\" "
              "max_size=\"100000\" offset=\"0\"><PARAMS><![CDATA[x < y ]]]]><![CDATA[> z]]></PARAMS>"
              "</CLIENTUPDATE>");
    // The document form adds the declaration and a CRLF after it and after the root.
    EXPECT_EQ(root.ownerDocument().xml(), "<?xml version=\"1.0\"?>\r\n" + root.xml() + "\r\n");

    // The text reads back to the same document, attribute order and CDATA included.
    const XmlNode again = XMLPr::LoadRootNode(root.ownerDocument().xml());
    EXPECT_EQ(again.xml(), root.xml());
    // The child name is matched without regard to ASCII case, and the two CDATA pieces join back
    // into the original text.
    EXPECT_EQ(XMLPr::GetChildCData(again, "params").toString(), "x < y ]]> z");
    // attributes() gives name/value pairs in document order, so index 1 is file_name with its
    // entities decoded.
    EXPECT_EQ(again.attributes().value(1).second, "Отчёты\\a&b \"c\".rep");

    // A Null variant removes the attribute instead of writing an empty value.
    root.setAttribute("offset", MakeNull()); // Null removes
    EXPECT_FALSE(root.hasAttribute("offset"));
}

TEST(XMLPr, LoadRootNodeErrors) {
    // Without a root element the message ends with two CRs and the input text, of which at most
    // the first 100 characters are kept, as the 200-character case shows.
    EXPECT_EQ(messageOf([] { XMLPr::LoadRootNode("<?xml version=\"1.0\"?><!-- no root -->"); }),
              "Exception: XML format error: root not found!\r\r<?xml version=\"1.0\"?><!-- no root -->");
    const QString longText = "job started: " + QString(200, 'x');
    EXPECT_EQ(messageOf([&] { XMLPr::LoadRootNode(longText); }),
              "Exception: XML format error: root not found!\r\r" + longText.left(100));
    EXPECT_EQ(messageOf([] { XMLPr::LoadRootNode(""); }), "Exception: XML format error: root not found!\r\r");
    // Ill-formed markup surfaces as EDOMParseError rather than the plain Exception used for a
    // missing root.
    const QString broken = messageOf([] { XMLPr::LoadRootNode("<ROOT><A></ROOT>"); });
    EXPECT_TRUE(broken.startsWith("EDOMParseError: ")) << broken.toStdString();
    // Entities the parser does not know are never expanded from outside.
    const XmlNode root =
        XMLPr::LoadRootNode("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>");
    // The entity must stay unexpanded: the text may not contain anything read from the named file.
    EXPECT_FALSE(root.text().contains("root:"));
}

TEST(XMLPr, FindChildNodeIgnoresAsciiCase) {
    const XmlNode root =
        XMLPr::LoadRootNode("<RESOURCELIST><!--c-->text<RESOURCE n='1'/><Ресурс/></RESOURCELIST>");
    XmlNode child;
    // Comments and text between the elements are skipped; only element names are compared, folding
    // ASCII letters only.
    ASSERT_TRUE(XMLPr::FindChildNode(root, "resource", child));
    EXPECT_EQ(child.attribute("n").toString(), "1");
    EXPECT_FALSE(XMLPr::FindChildNode(root, "РЕСУРС", child)); // only ASCII letters fold
    EXPECT_TRUE(XMLPr::FindChildNode(root, "Ресурс", child));
    EXPECT_EQ(XMLPr::GetChildNode(root, "Resource").nodeName(), "RESOURCE");
    // GetChildNode throws where FindChildNode returns false, quoting the name as it was asked for.
    EXPECT_EQ(messageOf([&] { XMLPr::GetChildNode(root, "status"); }),
              "Exception: XML format error: child node with name \"status\" not found");
}

// Letters at both ends of the ASCII ranges fold; the signs beside them
// (whose codes differ by the same 0x20) do not.
TEST(XMLPr, FindChildNodeFoldsLettersAtTheEdgesOfTheirRanges) {
    // Each refused name changes one character to its neighbour just outside a letter range, such
    // as '@' before 'A', '[' after 'Z', '`' before 'a' and '{' after 'z', so an off-by-one range
    // check would show. "x\x7Fy" puts 0x7F where the node has '_'.
    const XmlNode root = XMLPr::LoadRootNode("<ROOT><AZaz n='letters'/><x_y n='underscore'/></ROOT>");
    const struct {
        const char* name;
        const char* found; // the n attribute of the node found, null for none
    } cases[] = {
        {"AZaz", "letters"}, {"azAZ", "letters"}, {"aZAz", "letters"}, {"x_y", "underscore"},
        {"X_Y", "underscore"}, {"x\x7Fy", nullptr}, {"AZa{", nullptr}, {"@Zaz", nullptr},
        {"A[az", nullptr},   {"AZ`z", nullptr},
    };
    for (const auto& c : cases) {
        XmlNode child;
        const bool found = XMLPr::FindChildNode(root, QString::fromUtf8(c.name), child);
        EXPECT_EQ(found, c.found != nullptr) << c.name;
        // The attribute is read only when a node was both expected and found, so a wrong match is
        // reported once.
        if (found && c.found) {
            EXPECT_EQ(child.attribute("n").toString(), c.found) << c.name;
        }
    }
}

// The returned node is the CDATA section itself. A missing child is appended last under the name
// given, and an existing one is found ignoring case and keeps its own spelling. A lone text or
// element child stays and the section follows it, more than one child are all dropped, and only
// the first of same-named children changes.
TEST(XMLPr, SetChildCDataOnEveryShapeOfChild) {
    const struct {
        const char* what;
        QString document;
        QString expected;
    } cases[] = {
        {"missing child is appended last", "<R><A/></R>", "<R><A/><V><![CDATA[new]]></V></R>"},
        {"single CDATA is replaced in place", "<R><v><![CDATA[old]]></v></R>",
         "<R><v><![CDATA[new]]></v></R>"},
        {"empty child gets a section", "<R><V/></R>", "<R><V><![CDATA[new]]></V></R>"},
        {"single text child stays before the section", "<R><V>text</V></R>",
         "<R><V>text<![CDATA[new]]></V></R>"},
        {"single element child stays before the section", "<R><V><X/></V></R>",
         "<R><V><X/><![CDATA[new]]></V></R>"},
        {"several children are dropped", "<R><V>a<![CDATA[b]]><X/></V></R>", "<R><V><![CDATA[new]]></V></R>"},
        {"only the first of two same-name children", "<R><V/><V/></R>", "<R><V><![CDATA[new]]></V><V/></R>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XmlNode root = XMLPr::LoadRootNode(c.document);
        const XmlNode section = XMLPr::SetChildCData(root, "V", "new");
        EXPECT_EQ(section.nodeType(), XmlNode::ntCData);
        EXPECT_EQ(section.nodeValue().toString(), "new");
        EXPECT_EQ(root.xml(), c.expected);
    }
    XmlNode root = XMLPr::NewRootNode("R");
    // A non-string value is written as its text form, so 42 reads back as "42".
    XMLPr::SetChildCData(root, "N", 42);
    EXPECT_EQ(XMLPr::GetChildCData(root, "N").toString(), "42");
}

TEST(XMLPr, GetChildCData) {
    const XmlNode root = XMLPr::LoadRootNode(
        "<R><M>t<![CDATA[a]]><X/><![CDATA[b]]></M><E/><T>only text</T><C><![CDATA[]]></C></R>");
    // All direct CDATA children of the first matching child are joined in order and text and
    // element children are skipped, so "t", "a", <X/>, "b" gives "ab".
    EXPECT_EQ(XMLPr::GetChildCData(root, "m"), QVariant("ab"));
    // A child that exists but holds no CDATA gives an empty string rather than Null; only an
    // absent child gives Null.
    const QVariant empty = XMLPr::GetChildCData(root, "E");
    EXPECT_FALSE(IsNull(empty));
    EXPECT_EQ(empty.toString(), "");
    EXPECT_EQ(XMLPr::GetChildCData(root, "T").toString(), "");
    EXPECT_EQ(XMLPr::GetChildCData(root, "C").toString(), "");
    EXPECT_TRUE(IsNull(XMLPr::GetChildCData(root, "absent")));
}

TEST(XMLPr, Attributes) {
    const XmlNode node = XMLPr::LoadRootNode("<status id='7' empty='' text='Готово'/>");
    QVariant value;
    EXPECT_TRUE(XMLPr::FindAttr(node, "id", value));
    EXPECT_EQ(value.toString(), "7");
    // A failed FindAttr also resets the output to Null, so stale values never survive a miss.
    EXPECT_FALSE(XMLPr::FindAttr(node, "ID", value)); // attribute names keep their case
    EXPECT_TRUE(IsNull(value));
    QString text = "old";
    // FindAttrStr accepts a present but empty value and clears the text on a miss; FindAttrText
    // succeeds only for a non-empty value.
    EXPECT_TRUE(XMLPr::FindAttrStr(node, "empty", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(XMLPr::FindAttrStr(node, "none", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(XMLPr::FindAttrText(node, "empty", text));
    EXPECT_TRUE(XMLPr::FindAttrText(node, "text", text));
    EXPECT_EQ(text, "Готово");
    EXPECT_EQ(XMLPr::GetAttr(node, "id").toString(), "7");
    // The message names both the element and the attribute as asked.
    EXPECT_EQ(messageOf([&] { XMLPr::GetAttr(node, "NAME"); }),
              "Exception: XMLPr: XML node \"status\" has no attribute \"NAME\"");
    EXPECT_EQ(XMLPr::GetAttrDef(node, "none", 5), QVariant(5));
    EXPECT_EQ(XMLPr::GetAttrDef(node, "id", 5).toString(), "7");
}

TEST(XMLPr, ChildValues) {
    const XmlNode root = XMLPr::LoadRootNode("<R><A>text</A><B><![CDATA[cdata]]></B><C/><D><x/></D></R>");
    QVariant value;
    // The child name folds case, and the value comes from a single text or CDATA child.
    EXPECT_TRUE(XMLPr::FindChildValue(root, "a", value));
    EXPECT_EQ(value.toString(), "text");
    EXPECT_TRUE(XMLPr::FindChildValue(root, "B", value));
    EXPECT_EQ(value.toString(), "cdata");
    // An empty child still counts as found but its value is Null; a child holding only an element
    // reads as "" through the Str form.
    EXPECT_TRUE(XMLPr::FindChildValue(root, "C", value));
    EXPECT_TRUE(IsNull(value));
    QString text = "old";
    EXPECT_TRUE(XMLPr::FindChildValueStr(root, "D", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(XMLPr::FindChildValueStr(root, "Z", text));
}

TEST(XMLPr, ChildElementsSkipsEverythingButElements) {
    const XmlNode root =
        XMLPr::LoadRootNode("<R>lead<A/><!--c--><![CDATA[x]]><B><inner/></B> <?pi x?>tail<C/></R>");
    // Text, comments, CDATA, whitespace and processing instructions are skipped, and B's own child
    // is not visited, since only direct element children are listed.
    EXPECT_EQ(childNames(root), QStringList({"A", "B", "C"}));
    EXPECT_TRUE(childNames(XMLPr::GetChildNode(root, "A")).isEmpty());
    EXPECT_TRUE(childNames(XmlNode()).isEmpty());

    // The enumerator by hand, as the original loop shape uses it.
    TXMLChildNodeEnumerator e = XMLPr::ChildElements(root).GetEnumerator();
    // Before the first MoveNext and after the last one GetCurrent is a null node, and MoveNext
    // keeps returning false once the end is reached.
    EXPECT_TRUE(e.GetCurrent().isNull());
    QStringList names;
    while (e.MoveNext())
        names << e.GetCurrent().nodeName();
    EXPECT_EQ(names, QStringList({"A", "B", "C"}));
    EXPECT_FALSE(e.MoveNext());
    EXPECT_TRUE(e.GetCurrent().isNull());
}

TEST(XMLPr, ExtractVal) {
    const QString answer = "<JOB job_id=\"42\" ok=\"1\"/>";
    QString value = "old";
    // The value is found by plain text search between a start marker and the next end marker, with
    // no XML parsing.
    EXPECT_TRUE(XMLPr::TryExtractVal(answer, "job_id=\"", "\"", value));
    EXPECT_EQ(value, "42");
    EXPECT_EQ(XMLPr::ExtractIntVal(answer, "job_id=\"", "\""), 42);
    EXPECT_EQ(XMLPr::ExtractVal(answer, "ok=\"", "\""), "1");
    // With no closing quote after the start marker the search fails and the output is cleared to
    // "".
    EXPECT_FALSE(XMLPr::TryExtractVal("<JOB job_id=\"42/>", "job_id=\"", "\"", value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(XMLPr::TryExtractVal(answer, "recordCount=\"", "\"", value));
    EXPECT_EQ(messageOf([] { XMLPr::ExtractVal("<JOB job_id=\"42/>", "job_id=\"", "\""); }),
              "Exception: XMLPr.ExtractVal:\rXML format error!");
    // ExtractIntVal converts with the integer conversion's own EConvertError, and an empty value
    // fails the same way.
    EXPECT_EQ(messageOf([] { XMLPr::ExtractIntVal("<JOB job_id=\"4x\"/>", "job_id=\"", "\""); }),
              "EConvertError: '4x' — неверное целое число");
    EXPECT_EQ(messageOf([] { XMLPr::ExtractIntVal("<JOB job_id=\"\"/>", "job_id=\"", "\""); }),
              "EConvertError: '' — неверное целое число");
}

TEST(XmlNode, NodeKindsValuesAndEditing) {
    XmlNode root = XMLPr::LoadRootNode("<R>t<![CDATA[c]]><!--m--><E a='1'>v</E></R>");
    const QList<XmlNode> children = root.childNodes();
    // childNodes lists every kind, not only elements: text, CDATA, comment and element.
    ASSERT_EQ(children.size(), 4);
    EXPECT_EQ(children[0].nodeType(), XmlNode::ntText);
    EXPECT_EQ(children[0].nodeName(), "#text");
    EXPECT_EQ(children[1].nodeName(), "#cdata-section");
    EXPECT_EQ(children[2].nodeType(), XmlNode::ntComment);
    EXPECT_EQ(children[3].nodeValue().toString(), "v");
    // text() joins text and CDATA through the whole subtree and leaves comments out: "t" + "c" +
    // "v" gives "tcv".
    EXPECT_EQ(root.text(), "tcv");
    EXPECT_TRUE(IsNull(root.nodeValue())); // several children

    XmlNode copy = XMLPr::NewRootNode("COPY");
    // The copy is deep and crosses documents, carrying attributes and text.
    copy.appendCopy(children[3]);
    EXPECT_EQ(copy.xml(), "<COPY><E a=\"1\">v</E></COPY>");
    EXPECT_TRUE(root.removeChild(children[0]));
    // children[1] belongs to root, not to copy, so removeChild refuses it and returns false.
    EXPECT_FALSE(copy.removeChild(children[1])); // not its child
    root.removeAllChildren();
    // An element left without children prints in self-closing form.
    EXPECT_EQ(root.xml(), "<R/>");

    // Building on "no node" is an error, reading answers empty values.
    XmlNode none;
    // Building on a null node throws, while reading from one gives Null attributes and empty text.
    EXPECT_THROW(none.appendElement("X"), Exception);
    EXPECT_TRUE(IsNull(none.attribute("a")));
    EXPECT_EQ(none.xml(), "");
}

TEST(XmlNode, Base64Values) {
    XmlNode file = XMLPr::NewRootNode("FILE");
    const QByteArray bytes("\x00\x01\xff piece of a file", 20);
    file.setBase64Value(bytes);
    bool ok = false;
    // The encoding set by setBase64Value survives serialising and reading back, and ok reports
    // success.
    EXPECT_EQ(XMLPr::LoadRootNode(file.xml()).base64Value(&ok), bytes);
    EXPECT_TRUE(ok);
    // Line breaks inside the text, as servers write long values, are ignored.
    EXPECT_EQ(XMLPr::LoadRootNode("<FILE>AAH/\r\n IHBp\nZWNl</FILE>").base64Value(&ok),
              QByteArray("\x00\x01\xff piece", 9));
    EXPECT_TRUE(ok);
    // A character outside the alphabet gives an empty result and sets ok to false.
    EXPECT_TRUE(XMLPr::LoadRootNode("<FILE>not*base64</FILE>").base64Value(&ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(XmlNode, Base64ValuesAgreeWithTheGeneralDecoder) {
    // Canonical texts of every padding, texts split over text and CDATA nodes,
    // and malformed texts all read as the general strict decoder reads them.
    const char* texts[] = {"",       "QQ==",     "QUI=",    "QUJD",     "QUJDRA==", "AAH/IHBp", "QQ",
                           "QQ=",    "Q===",     "====",    "QQ==QQ==", "QU=D",     "QUJD=",    "QUJ\xc3\xa9",
                           "QR==",   "QUJ-",     "QUJ_",    "Q",        "QUJDR",    "/+/+",     "=QUJ",
                           "QU JD",  "QQ=\n=",   " QUJD\t", "QUJD\r\nRA==\n", "QQ== ", "QQ== Q", "QUJDRA=\r\n="};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        QByteArray stripped(text);
        // The expected value is what the strict decoder gives after space, tab, CR and LF are
        // removed, the only characters base64Value may skip.
        stripped.replace(' ', "").replace('\t', "").replace('\r', "").replace('\n', "");
        const auto expected = QByteArray::fromBase64Encoding(stripped, QByteArray::AbortOnBase64DecodingErrors);
        // ok starts as the opposite of the expected outcome, so a base64Value that never writes it
        // fails the check.
        bool ok = !expected;
        XmlNode node = XMLPr::NewRootNode("FILE");
        node.appendText(QString::fromUtf8(text));
        EXPECT_EQ(XMLPr::LoadRootNode(node.xml()).base64Value(&ok), expected ? expected.decoded : QByteArray());
        EXPECT_EQ(ok, bool(expected));
    }
    bool ok = false;
    // Text of the element and of its descendants, CDATA included, is joined in order: "QU" + "JD"
    // + "RA" + "==" gives "QUJDRA==", which decodes to "ABCD".
    EXPECT_EQ(XMLPr::LoadRootNode("<FILE>QU<![CDATA[JD]]><X>RA</X>==</FILE>").base64Value(&ok), "ABCD");
    EXPECT_TRUE(ok);
}

TEST(XMLPr, ControlCharactersInAnswersAreRefusedNotCut) {
    // NUL and the other control characters but TAB, LF and CR, written as they
    // are or as character references, in names' values and texts.
    const char* refused[] = {
        "<A NAME=\"a&#0;b\"/>",
        "<A NAME=\"a&#x0;b\"/>",
        "<A NAME=\"a&#00000;b\"/>",
        "<A>a&#1;b</A>",
        "<A NAME=\"&#x1F;\"/>",
        "<A NAME=\"a\x01z\"/>",
        "<A><![CDATA[a\x02z]]></A>",
        "<A>&#xFFFE;</A>",
        "<A>&#55296;</A>",
        "<A>&#1114112;</A>",
        "<A>&#99999999999999999999;</A>",
        // What only looks like the start of a section, inside an attribute value.
        "<A N=\"x<?\">&#1;</A>",
        "<A N=\"<![CDATA[\">&#0;</A>",
        "<A N=\"<!--\" M=\"&#0;\"/>",
    };
    // Each text must be refused with the parser's own "Invalid character" reason, never read with
    // the value cut at the bad character. The cases include references past the largest code point
    // and one too long for any integer. The last three hide "<?", "<![CDATA[" or "<!--" inside a
    // quoted value, which must not hide a later bad reference.
    for (const char* text : refused) {
        const QString message = messageOf([&] { XMLPr::LoadRootNode(QString::fromUtf8(text)); });
        EXPECT_TRUE(message.startsWith("EDOMParseError: Invalid character (code 0x"))
            << text << " -> " << message.toStdString();
    }
    // A NUL that reaches the text itself (not only as a reference).
    EXPECT_TRUE(messageOf([] {
                    // A real NUL character in the text, not a reference, is refused too.
                    XMLPr::LoadRootNode(QString("<A NAME=\"a") + QChar(0) + "b\"/>");
                }).contains("code 0x0"));
    // Line and position of the fault, as the parser's own reasons give them.
    EXPECT_TRUE(messageOf([] {
                    XMLPr::LoadRootNode("<A>\n<B N=\"x&#0;\"/></A>");
                }).endsWith("Line: 2\r\nPosition: 8"));

    // TAB, LF and CR stay; references inside CDATA and comments are plain text.
    const XmlNode root =
        XMLPr::LoadRootNode("<A N=\"a&#9;b&#10;c&#13;d\"><!-- &#0; --><![CDATA[x&#0;y]]></A>");
    // The allowed references &#9;, &#10; and &#13; are decoded into the value rather than refused.
    EXPECT_EQ(VarToStr(root.attribute("N")), "a\tb\nc\rd");
    // Inside CDATA and comments the reference stays literal text, and the comment contributes
    // nothing to the CDATA value.
    EXPECT_EQ(VarToStr(XMLPr::GetChildCData(root.ownerDocument(), "A")), "x&#0;y");
}

// Elements written straight in UTF-8 (as nodes, or as text appended to a
// node) read and print as those built attribute by attribute, and a
// document's bytes are its text's.
TEST(XmlNode, Utf8ElementsAndMarkupMatchTheTextRoute) {
    // The values cover markup characters, non-ASCII text, tab and CRLF, the empty string and edge
    // spaces, all of which must survive every route.
    const QStringList values = {
        "plain", "a&b<c>d\"e'f", QString::fromUtf8("Бюджет\\2024 €.dat"), "tab\there\r\nline",
        "",      "  spaced  "};
    // Three documents get the same content: one attribute by attribute, one through
    // appendElementUtf8 with UTF-8 pairs, and one through writeElementUtf8 into a buffer appended
    // in one call by appendWrittenUtf8.
    XmlNode by_text = XMLPr::NewRootNode("CLIENTUPDATE");
    XmlNode by_bytes = XMLPr::NewRootNode("CLIENTUPDATE");
    XmlNode by_written = XMLPr::NewRootNode("CLIENTUPDATE");
    for (const XmlNode& root : {by_text, by_bytes, by_written})
        XmlNode(root).setAttribute("action", "compare_files");
    XmlNode list_text = by_text.appendElement("FILE");
    XmlNode list_bytes = by_bytes.appendElement("FILE");
    XmlNode list_written = by_written.appendElement("FILE");
    QByteArray written;
    for (const QString& value : values) {
        XmlNode file = list_text.appendElement("FILE");
        file.setAttribute("NAME", value);
        file.setAttribute("SIZE", "4096");
        list_bytes.appendElementUtf8("FILE", {{"NAME", value.toUtf8()}, {"SIZE", "4096"}});
        XmlNode::writeElementUtf8(written, "FILE", {{"NAME", value.toUtf8()}, {"SIZE", "4096"}});
    }
    list_written.appendWrittenUtf8(written);
    // An element appended after the batch shows that later appends land after the written elements
    // in each document.
    by_text.appendElement("RESOURCE").setAttribute("NAME", "after");
    by_bytes.appendElement("RESOURCE").setAttribute("NAME", "after");
    by_written.appendElement("RESOURCE").setAttribute("NAME", "after");
    EXPECT_EQ(by_bytes.xml(), by_text.xml());
    EXPECT_EQ(by_written.xml(), by_text.xml());
    EXPECT_EQ(by_written.ownerDocument().xmlUtf8(), by_text.ownerDocument().xmlUtf8());
    const XmlNode document = by_bytes.ownerDocument();
    // xmlUtf8 must equal the UTF-8 encoding of xml(), for the whole document as well as for a
    // single node.
    EXPECT_EQ(document.xmlUtf8(), document.xml().toUtf8());
    EXPECT_TRUE(document.xml().startsWith("<?xml version=\"1.0\"?>\r\n<CLIENTUPDATE"));
    EXPECT_EQ(by_bytes.xmlUtf8(), by_bytes.xml().toUtf8());
    const XmlNode reread = XMLPr::LoadRootNode(by_bytes.xml());
    int i = 0;
    // Reading back, the elements under the first child carry every value exactly, tab, CRLF and
    // edge spaces included, and their count matches.
    for (const XmlNode& file : XMLPr::ChildElements(reread.firstChild()))
        EXPECT_EQ(VarToStr(file.attribute("NAME")), values.value(i++));
    EXPECT_EQ(i, values.size());
    // A null node serialises to empty bytes.
    EXPECT_EQ(XmlNode().xmlUtf8(), QByteArray());

    // The one difference: "?>" in a written value would end its wrapping, so ">" is escaped there.
    XmlNode odd = XMLPr::NewRootNode("CLIENTUPDATE");
    QByteArray odd_written;
    XmlNode::writeElementUtf8(odd_written, "FILE", {{"NAME", "a?>b?"}});
    odd.appendWrittenUtf8(odd_written);
    odd.appendElement("RESOURCE");
    // In every other route ">" stays as written inside attribute values; only the written route
    // escapes it.
    EXPECT_EQ(odd.xml(), "<CLIENTUPDATE><FILE NAME=\"a?&gt;b?\"/><RESOURCE/></CLIENTUPDATE>");
    EXPECT_EQ(VarToStr(XMLPr::LoadRootNode(odd.xml()).firstChild().attribute("NAME")), "a?>b?");
}

TEST(XMLPr, ControlCharactersAreRefusedWhenDocumentsAreBuilt) {
    XmlNode root = XMLPr::NewRootNode("TASK");
    root.setAttribute("file_name", "a.dll");
    const QString nul = QString("a") + QChar(0) + "b";
    const QString bell = QString("a") + QChar(7) + "b";
    struct Case {
        const char* label;
        std::function<void()> build;
    } cases[] = {
        {"attribute value", [&] { root.setAttribute("file_name", nul); }},
        {"new attribute", [&] { root.setAttribute("other", bell); }},
        {"attribute name", [&] { root.setAttribute(nul, "x"); }},
        {"element name", [&] { root.appendElement(nul); }},
        {"text", [&] { root.appendText(bell); }},
        {"node value", [&] { root.setNodeValue(nul); }},
        {"element with UTF-8 attributes",
         [&] {
             root.appendElementUtf8("FILE", {{"NAME", "ok"}, {"SIZE", bell.toUtf8()}});
         }},
        {"UTF-8 value with NUL",
         [&] {
             root.appendElementUtf8("FILE", {{"NAME", QByteArrayView("a\0b", 3)}});
         }},
        {"written element",
         [&] {
             QByteArray written;
             XmlNode::writeElementUtf8(written, "FILE", {{"NAME", "ok"}, {"SIZE", bell.toUtf8()}});
             root.appendWrittenUtf8(written);
         }},
    };
    // The snapshot lets each case prove that a refused build leaves the document unchanged. This
    // includes the written-element and UTF-8 cases, whose valid NAME attribute must not be added
    // before the bad SIZE is found.
    const QString before = root.xml();
    for (const Case& c : cases) {
        EXPECT_TRUE(messageOf(c.build).contains("Invalid character")) << c.label;
        EXPECT_EQ(root.xml(), before) << c.label << ": the document is unchanged";
    }
    XmlNode other = XMLPr::NewRootNode("TASK");
    // A refused SetChildCData must not leave a child or section behind, so a later read of DATA
    // gives "".
    EXPECT_TRUE(messageOf([&] { XMLPr::SetChildCData(other, "DATA", nul); }).contains("Invalid character"));
    EXPECT_EQ(VarToStr(XMLPr::GetChildCData(other, "DATA")), "") << "no CDATA section was made";
    // Tab and CRLF are allowed when building, and they read back unchanged.
    root.setAttribute("text", "a\tb\r\nc");
    EXPECT_EQ(VarToStr(XMLPr::LoadRootNode(root.xml()).attribute("text")), "a\tb\r\nc");
}

namespace {
// The nodes of two trees, walked side by side: the same kinds, names,
// attributes and values, a text read apart standing for the base64 whose
// decoded value it holds.
void expectSameTree(pugi::xml_node apart, pugi::xml_node plain, XmlBase64Texts& texts, int& standIns) {
    // A mismatch in node kind stops this branch, because comparing names and children of different
    // kinds says nothing useful.
    ASSERT_EQ(apart.type(), plain.type());
    EXPECT_STREQ(apart.name(), plain.name());
    QByteArray decoded;
    // For a text that was held aside, its decoded bytes stand in for the value and must equal
    // base64Value of the same node in the ordinary tree. Any other node must match its raw value
    // exactly.
    if (texts.take(apart, decoded)) {
        ++standIns;
        bool ok = false;
        EXPECT_EQ(decoded, XmlNode(nullptr, plain).base64Value(&ok));
        EXPECT_TRUE(ok);
    } else {
        EXPECT_STREQ(apart.value(), plain.value());
    }
    pugi::xml_attribute a = apart.first_attribute(), b = plain.first_attribute();
    for (; a && b; a = a.next_attribute(), b = b.next_attribute()) {
        EXPECT_STREQ(a.name(), b.name());
        EXPECT_STREQ(a.value(), b.value());
    }
    // Both attribute lists must end together, so one extra attribute on either side fails.
    EXPECT_FALSE(a || b);
    pugi::xml_node x = apart.first_child(), y = plain.first_child();
    for (; x && y; x = x.next_sibling(), y = y.next_sibling())
        expectSameTree(x, y, texts, standIns);
    // Both child lists must end together in the same way, or a subtree is missing on one side.
    EXPECT_FALSE(x || y) << "children differ under " << plain.name();
}
} // namespace

// A document read with its long base64 texts apart is the document ParseUtf8
// (or pugixml's default reading) makes of it, each such text decoded as the
// node's base64 value; whatever could read differently is not read apart at all.
TEST(XmlNode, Base64TextsReadApartLeaveTheTreeOfTheOrdinaryReading) {
    // The bytes follow i*7 + i/13 so the base64 text varies across the whole alphabet; 1500 bytes
    // encode to 2000 characters.
    QByteArray bytes(1500, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 13);
    const QByteArray b64 = bytes.toBase64();
    QByteArray lines; // broken into lines of 76, CRLF
    for (qsizetype i = 0; i < b64.size(); i += 76)
        lines += b64.mid(i, 76) + "\r\n";
    // 1200 bytes encode to 1600 characters, so this second text is also long enough to be held
    // aside.
    const QByteArray other = QByteArray(1200, 'Q').toBase64();
    struct Case {
        const char* what;
        QByteArray text;
        int apart; // texts read apart; 0: the reading declines
    };
    // Only a text of the element's body that is long enough and canonical, with no reference or
    // other character beside it, is held aside. Any document-wide fault, such as a forbidden
    // character, a duplicate attribute, two roots or an unclosed element, makes the whole reading
    // decline with a null node and no texts.
    const Case cases[] = {
        {"a file piece", "<A part_size=\"1500\"><FILE>" + b64 + "</FILE></A>", 1},
        {"in lines, with a declaration", "<?xml version=\"1.0\"?>\r\n<A><FILE>\r\n" + lines + "</FILE></A>", 1},
        {"warnings beside it", "<A><WARNINGS><W>" + other + "</W></WARNINGS><FILE>" + b64 + "</FILE></A>", 2},
        {"two texts in one element", "<A><FILE>" + b64 + "<B/>" + other + "</FILE></A>", 2},
        {"too short", "<A><FILE>QUJD</FILE></A>", 0},
        {"only whitespace", "<A><FILE>" + QByteArray(2000, ' ') + "</FILE></A>", 0},
        {"not canonical", "<A><FILE>" + b64.left(400) + "=" + b64.mid(400) + "</FILE></A>", 0},
        {"with a reference", "<A><FILE>" + b64 + "&amp;</FILE></A>", 0},
        {"after a '>' of the text", "<A><FILE>x>" + b64 + "</FILE></A>", 0},
        {"in an attribute", "<A v=\">" + b64 + "<\"><FILE/></A>", 0},
        {"in a comment", "<A><!-- >" + b64 + "< --><FILE/></A>", 0},
        {"in a CDATA section", "<A><![CDATA[>" + b64 + "<]]></A>", 0},
        {"outside the root", "<?xml version=\"1.0\"?>" + b64 + "<A/>", 0},
        {"a forbidden character elsewhere", "<A>\x01<FILE>" + b64 + "</FILE></A>", 0},
        {"a forbidden reference elsewhere", "<A v=\"&#1;\"><FILE>" + b64 + "</FILE></A>", 0},
        {"a duplicate attribute", "<A v=\"1\" v=\"2\"><FILE>" + b64 + "</FILE></A>", 0},
        {"two roots", "<A><FILE>" + b64 + "</FILE></A><B/>", 0},
        {"not closed", "<A><FILE>" + b64 + "</FILE>", 0},
    };
    for (const Case& c : cases) {
        // Each case runs in both modes: AsParseUtf8 is compared against ParseUtf8, and
        // ElementsAndTexts against pugixml's default load_buffer.
        for (const auto nodes : {XmlNode::ReadNodes::AsParseUtf8, XmlNode::ReadNodes::ElementsAndTexts}) {
            SCOPED_TRACE(std::string(c.what) + (nodes == XmlNode::ReadNodes::AsParseUtf8 ? "" : ", elements and texts"));
            XmlBase64Texts texts;
            // 1024 is the length bound: the 2000- and 1600-character texts pass it while "QUJD"
            // does not.
            const XmlNode apart = XmlNode::ParseUtf8Base64Apart(c.text, 1024, nodes, texts);
            if (c.apart == 0) {
                EXPECT_FALSE(apart);
                EXPECT_TRUE(texts.empty());
                continue;
            }
            ASSERT_TRUE(apart);
            // countUnder counts the texts held for nodes of the returned tree, which must match
            // the expected number per case.
            EXPECT_EQ(texts.countUnder(apart.raw()), c.apart);
            pugi::xml_document defaults;
            XmlNode plain = XmlNode::ParseUtf8(c.text);
            if (nodes == XmlNode::ReadNodes::ElementsAndTexts) {
                ASSERT_TRUE(defaults.load_buffer(c.text.constData(), size_t(c.text.size())));
                // Wraps the pugixml document directly so the default reading can be walked with
                // the same helper.
                plain = XmlNode(nullptr, defaults);
            }
            ASSERT_TRUE(plain);
            int standIns = 0;
            expectSameTree(apart.raw(), plain.raw(), texts, standIns);
            // Each held text must be met exactly once during the walk, so the counts agree.
            EXPECT_EQ(standIns, c.apart);
        }
    }
}

// Long texts (read in blocks of many characters at a time) with whitespace,
// padding and foreign characters anywhere read as the general strict decoder reads them.
TEST(XmlNode, LongBase64ValuesAgreeWithTheGeneralDecoder) {
    quint32 seed = 12345;
    // A linear congruential step; the shift drops the low bits, which repeat with short periods in
    // such generators.
    const auto next = [&seed](quint32 bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    const QByteArray foreign = QByteArray("=-_.!@#%^*()[]{}~`|\\\"' \t\r\n:;,?<>&") + "\xc3\xa9";
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes(qsizetype(next(400)), '\0');
        for (char& c : bytes)
            c = char(next(256));
        QByteArray text = bytes.toBase64();
        // Most texts stay canonical (a few whitespace runs); the rest get one foreign character.
        const int edits = int(next(4));
        for (int e = 0; e < edits && !text.isEmpty(); ++e) {
            const qsizetype at = qsizetype(next(quint32(text.size())));
            if (round % 3 == 0)
                text[at] = foreign[qsizetype(next(quint32(foreign.size() - 1)))];
            else
                text.insert(at, next(2) ? "\r\n" : " ");
        }
        SCOPED_TRACE(text.toStdString());
        QByteArray stripped = text;
        stripped.replace(' ', "").replace('\t', "").replace('\r', "").replace('\n', "");
        const auto expected = QByteArray::fromBase64Encoding(stripped, QByteArray::AbortOnBase64DecodingErrors);
        XmlNode node = XMLPr::NewRootNode("FILE");
        node.appendText(QString::fromUtf8(text));
        // ok starts opposite to the expected outcome so that an unwritten flag is caught.
        bool ok = !expected;
        // The target starts non-empty, so on success base64ValueInto must replace its content
        // rather than append to it.
        QByteArray into("reused");
        const XmlNode read = XMLPr::LoadRootNode(node.xml());
        ASSERT_EQ(read.base64Value(&ok), expected ? expected.decoded : QByteArray());
        ASSERT_EQ(ok, bool(expected));
        ASSERT_EQ(read.base64ValueInto(into), bool(expected));
        if (expected)
            ASSERT_EQ(into, expected.decoded);
    }
}
