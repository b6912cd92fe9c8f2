/*
 * Reads and writes XML element trees through XmlNode. It finds the root and named children, gets
 * and sets CDATA and attribute values, iterates over child elements, and extracts values between
 * markers in raw text. Child names match without regard to case for ASCII letters only. The Find
 * functions report absence through their result, while the Get and Extract functions raise
 * Exception. TXMLChildNodeEnumeration hands out TXMLChildNodeEnumerator, whose MoveNext steps over
 * non-element children.
 */
#include "common/NXMLUtils.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "common/Variants.h"

namespace qub {

namespace {
// Only A to Z are folded, so non-ASCII letters must match exactly.
char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

bool sameAsciiText(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (asciiLower(a[i].unicode()) != asciiLower(b[i].unicode()))
            return false;
    return true;
}
} // namespace

TXMLChildNodeEnumerator TXMLChildNodeEnumeration::GetEnumerator() const {
    return TXMLChildNodeEnumerator(*this);
}

TXMLChildNodeEnumerator TXMLChildNodeEnumeration::begin() const {
    TXMLChildNodeEnumerator enumerator(*this);
    // Advancing once here puts the enumerator on the first element child, or at the end when there
    // is none.
    enumerator.MoveNext();
    return enumerator;
}

TXMLChildNodeEnumerator::TXMLChildNodeEnumerator(const TXMLChildNodeEnumeration& enumeration)
    : FEnumeration(enumeration) {}

bool TXMLChildNodeEnumerator::MoveNext() {
    // Once the end is reached the flag stays false, and later calls return false without reading
    // the children again.
    if (!FCanModeNext)
        return false;
    // The child list is fetched while FIndex is still negative and kept for all later steps.
    if (FIndex < 0)
        FChildNodes = FEnumeration.node().childNodes();
    for (;;) {
        ++FIndex;
        if (FIndex >= FChildNodes.size())
            break;
        FCurrentNode = FChildNodes[FIndex];
        // Text, comment and other non-element children are skipped.
        if (FCurrentNode.isElement())
            return true;
    }
    FCurrentNode = XmlNode();
    FCanModeNext = false;
    return false;
}

XmlNode XMLPr::NewRootNode(const QString& rootName) {
    XmlNode document = XmlNode::NewDocument();
    return document.appendElement(rootName);
}

XmlNode XMLPr::LoadRootNode(const QString& text) {
    QString reason;
    const XmlNode document = XmlNode::Parse(text, &reason);
    if (document.isNull())
        throw EDOMParseError(reason);
    XmlNode root;
    // The first element child of the document is the root; the error message shows at most the
    // first 100 characters of the text.
    if (!FindRootNode(document, root))
        throw Exception(QStringLiteral("XML format error: root not found!\r\r") + text.left(100));
    return root;
}

bool XMLPr::FindRootNode(const XmlNode& document, XmlNode& node) {
    for (XmlNode child = document.firstChild(); child; child = child.nextSibling()) {
        if (child.isElement()) {
            node = child;
            return true;
        }
    }
    return false;
}

bool XMLPr::FindChildNode(const XmlNode& node, const QString& name, XmlNode& child) {
    for (XmlNode c = node.firstChild(); c; c = c.nextSibling()) {
        // The first matching element wins; later elements with the same name are never reached.
        if (c.isElement() && sameAsciiText(c.nodeName(), name)) {
            child = c;
            return true;
        }
    }
    return false;
}

XmlNode XMLPr::GetChildNode(const XmlNode& node, const QString& name) {
    XmlNode child;
    if (!FindChildNode(node, name, child))
        throw Exception(QStringLiteral("XML format error: child node with name \"%1\" not found").arg(name));
    return child;
}

XmlNode XMLPr::SetChildCData(const XmlNode& node, const QString& name, const QVariant& value) {
    const QString text = VarToStr(value);
    XmlNode child;
    if (FindChildNode(node, name, child)) {
        // A single CDATA child is rewritten in place and returned. Several children are all
        // removed before a new CDATA is appended. A single child of another kind is kept, and the
        // CDATA goes after it. Example: value 5 and name "Name" on <root/> gives
        // <root><Name><![CDATA[5]]></Name></root>.
        const int count = child.childCount();
        if (count == 1) {
            XmlNode only = child.firstChild();
            if (only.nodeType() == XmlNode::ntCData) {
                only.setNodeValue(text);
                return only;
            }
        } else if (count != 0) {
            child.removeAllChildren();
        }
    } else {
        XmlNode parent = node;
        child = parent.appendElement(name);
    }
    return child.appendCData(text);
}

QVariant XMLPr::GetChildCData(const XmlNode& node, const QString& name) {
    XmlNode child;
    if (!FindChildNode(node, name, child))
        return MakeNull();
    // Starts as an empty, non-null string, so an element without CDATA gives "" while a missing
    // element gives Null.
    QString result = QLatin1String("");
    for (XmlNode c = child.firstChild(); c; c = c.nextSibling()) {
        if (c.nodeType() != XmlNode::ntCData)
            continue;
        const QVariant v = c.nodeValue();
        if (!IsNull(v))
            result += v.toString();
    }
    return result;
}

bool XMLPr::FindAttr(const XmlNode& node, const QString& name, QVariant& value) {
    value = node.attribute(name);
    // An attribute counts as present only when its value is not Null.
    return !IsNull(value);
}

bool XMLPr::FindAttrStr(const XmlNode& node, const QString& name, QString& value) {
    QVariant v;
    const bool found = FindAttr(node, name, v);
    value = found ? VarToStr(v) : QString();
    return found;
}

bool XMLPr::FindAttrText(const XmlNode& node, const QString& name, QString& value) {
    // Here an attribute that is present but empty counts as absent.
    return FindAttrStr(node, name, value) && !value.isEmpty();
}

QVariant XMLPr::GetAttr(const XmlNode& node, const QString& name) {
    QVariant value;
    if (!FindAttr(node, name, value))
        throw Exception(
            QStringLiteral("XMLPr: XML node \"%1\" has no attribute \"%2\"").arg(node.nodeName(), name));
    return value;
}

QVariant XMLPr::GetAttrDef(const XmlNode& node, const QString& name, const QVariant& defaultValue) {
    QVariant value;
    return FindAttr(node, name, value) ? value : defaultValue;
}

bool XMLPr::FindChildValue(const XmlNode& node, const QString& name, QVariant& value) {
    XmlNode child;
    if (!FindChildNode(node, name, child)) {
        value = MakeNull();
        return false;
    }
    value = child.nodeValue();
    return true;
}

bool XMLPr::FindChildValueStr(const XmlNode& node, const QString& name, QString& value) {
    QVariant v;
    const bool found = FindChildValue(node, name, v);
    value = found ? VarToStr(v) : QString();
    return found;
}

TXMLChildNodeEnumeration XMLPr::ChildElements(const XmlNode& node) {
    return TXMLChildNodeEnumeration(node);
}

bool XMLPr::TryExtractVal(const QString& text, const QString& startMarker, const QString& endMarker,
                          QString& value) {
    value.clear();
    const qsizetype start = text.indexOf(startMarker);
    if (start < 0)
        return false;
    const qsizetype from = start + startMarker.size();
    // The end marker is searched only after the start marker, and only first occurrences are used.
    // Example: "<v>7</v>" with "<v>" and "</v>" gives from 3, end 4 and value "7".
    const qsizetype end = text.indexOf(endMarker, from);
    if (end < 0)
        return false;
    value = text.mid(from, end - from);
    return true;
}

QString XMLPr::ExtractVal(const QString& text, const QString& startMarker, const QString& endMarker) {
    QString value;
    if (!TryExtractVal(text, startMarker, endMarker, value))
        throw Exception(QStringLiteral("XMLPr.ExtractVal:\rXML format error!"));
    return value;
}

int XMLPr::ExtractIntVal(const QString& text, const QString& startMarker, const QString& endMarker) {
    // The text between the markers goes to StrToInt untrimmed.
    return StrToInt(ExtractVal(text, startMarker, endMarker));
}

} // namespace qub
