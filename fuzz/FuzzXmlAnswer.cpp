// The XML answer layer: any text a server may answer goes through the parser,
// the node and element helpers and the error-document reader. Beyond "no
// crash": a parsed document holds no character XML forbids, and printing it
// gives a text that parses again and then prints the same.
#include "FuzzTarget.h"
#include "common/Exceptions.h"
#include "common/NXMLUtils.h"
#include "common/XMLUtils.h"
#include "server/errors/NServerResult.h"

using namespace qub;

namespace {

// Below U+0020 only tab, LF and CR are allowed; any other control character makes the text fail.
bool clean(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
    return true;
}

// Reads everything the other layers read from a node, recursively.
void walk(const XmlNode& node, int depth) {
    // This cap bounds recursion on deeply nested input; nodes more than 200 levels down go
    // unchecked.
    if (depth > 200)
        return;
    QUB_FUZZ_CHECK(clean(node.nodeName()));
    QUB_FUZZ_CHECK(clean(node.nodeValue().toString()));
    for (const auto& [name, value] : node.attributes()) {
        QUB_FUZZ_CHECK(clean(name) && clean(value));
        QVariant found;
        // Every attribute listed must be found again by its name through FindAttr.
        QUB_FUZZ_CHECK(XMLPr::FindAttr(node, name, found));
    }
    (void)node.text();
    bool ok = false;
    const QByteArray decoded = node.base64Value(&ok);
    // Base64 decoding may fail, but a failure must give empty bytes.
    QUB_FUZZ_CHECK(ok || decoded.isEmpty());
    (void)GetCDataText(node);
    (void)XMLPr::GetChildCData(node, QStringLiteral("MESSAGE"));
    XmlNode child;
    if (XMLPr::FindChildNode(node, QStringLiteral("file"), child))
        QUB_FUZZ_CHECK(child.isElement());
    // Stepping through same-name siblings from the first FILE child must yield only FILE nodes.
    for (XmlNode e = FindChildElement(node, QStringLiteral("FILE")); e; e = NextSameNameElement(e))
        QUB_FUZZ_CHECK(e.nodeName() == QLatin1String("FILE"));
    int elements = 0;
    for (const XmlNode& e : XMLPr::ChildElements(node)) {
        QUB_FUZZ_CHECK(e.isElement());
        ++elements;
    }
    int counted = 0;
    for (XmlNode c = node.firstChild(); c; c = c.nextSibling()) {
        counted += c.isElement() ? 1 : 0;
        walk(c, depth + 1);
    }
    // The count from ChildElements must equal the number of elements among the direct children
    // counted here.
    QUB_FUZZ_CHECK(counted == elements);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = fuzz::textOf(data, size);
    QString reason;
    const XmlNode doc = XmlNode::Parse(text, &reason);
    if (doc) {
        walk(doc, 0);
        const QString printed = doc.xml();
        const XmlNode again = XmlNode::Parse(printed, &reason);
        QUB_FUZZ_CHECK(!again.isNull());
        // The first print is not compared with the input. Once reparsed, though, printing must be
        // stable: parsing and printing again gives the identical text.
        QUB_FUZZ_CHECK(XmlNode::Parse(again.xml()).xml() == again.xml());
    } else {
        // A failed parse must leave a reason.
        QUB_FUZZ_CHECK(!reason.isEmpty());
    }
    try {
        // Text the loader rejects throws a library Exception, which is swallowed here; a crash or
        // any other exception type still ends the run.
        const XmlNode root = XMLPr::LoadRootNode(text);
        QUB_FUZZ_CHECK(root.isElement());
        (void)GetElementCDataText(root, QStringLiteral("MESSAGE"));
        (void)XMLPr::GetAttrDef(root, QStringLiteral("action"), QVariant());
        (void)XMLPr::GetChildNode(root, QStringLiteral("status"));
    } catch (const Exception&) {
    }
    try {
        (void)LoadXMLElement(text, true);
    } catch (const Exception&) {
    }
    for (const bool crlf : {false, true}) {
        const QString decoded = DecodeLineBreaks(text, crlf);
        // Decoding line breaks never lengthens the text, in either mode.
        QUB_FUZZ_CHECK(decoded.size() <= text.size());
    }
    try {
        (void)XMLPr::ExtractIntVal(text, QStringLiteral("job_id=\""), QStringLiteral("\""));
    } catch (const Exception&) {
    }
    try {
        // The error accessors run only when the text reads as a server error. Their results are
        // discarded, so only crashes and unexpected throws count.
        if (const INServerErrorPtr error = ServerErrorFromText(text)) {
            (void)error->GetMessageText();
            (void)error->GetExInfo();
            (void)error->GetParams();
            (void)error->GetCode();
            (void)error->GetIgnorable();
            (void)error->HasIgnoreParams();
            (void)error->CreateException();
        }
    } catch (const Exception&) {
    }
    return 0;
}
