/*
 * Loads XML text into an XmlNode document and hands back its root element, raising an Exception or
 * answering "no node" on failure. It also finds child elements by exact name, gathers CDATA text,
 * and turns "&#10;" and "&#13;" references into line breaks. The private lineBreakRefAt test
 * serves both the search pass and the copy pass of DecodeLineBreaks.
 */
#include "common/XMLUtils.h"

#include "common/Exceptions.h"

namespace qub {

namespace {
// The search is depth-first and preorder: a child is tested before its own subtree, and the whole
// subtree of an earlier child is searched before a later sibling, which gives document order. The
// node passed in is never tested itself.
XmlNode findDescendant(const XmlNode& node, const QString& name) {
    for (XmlNode child = node.firstChild(); child; child = child.nextSibling()) {
        if (!child.isElement())
            continue;
        if (child.nodeName() == name)
            return child;
        if (XmlNode found = findDescendant(child, name))
            return found;
    }
    return XmlNode();
}

// True when a "&#10;" or "&#13;" reference starts at i.
bool lineBreakRefAt(const QString& text, qsizetype i) {
    // The i + 4 < size check makes sure all five characters exist before any of them is read.
    return i + 4 < text.size() && text[i] == QLatin1Char('&') && text[i + 1] == QLatin1Char('#') &&
           text[i + 2] == QLatin1Char('1') &&
           (text[i + 3] == QLatin1Char('0') || text[i + 3] == QLatin1Char('3')) &&
           text[i + 4] == QLatin1Char(';');
}
} // namespace

namespace {

// A failed parse answers "no node", whose documentElement is again "no node". A text without an
// element gives a document without a root, together with a reason.
XmlNode document_element(const XmlNode& document, const QString& reason, bool raiseOnError) {
    const XmlNode root = document.documentElement();
    if (root)
        return root;
    if (!raiseOnError)
        return XmlNode();
    if (reason.isEmpty())
        throw Exception(QStringLiteral("Error loading XML"));
    throw Exception(QStringLiteral("Error loading XML:\r\n") + reason);
}

} // namespace

XmlNode LoadXMLElement(const QString& text, bool raiseOnError) {
    QString reason;
    const XmlNode document = XmlNode::Parse(text, &reason);
    return document_element(document, reason, raiseOnError);
}

XmlNode LoadXMLElementUtf8(QByteArray&& utf8, bool raiseOnError) {
    QString reason;
    const XmlNode document = XmlNode::ParseUtf8(utf8, &reason);
    // The caller's bytes are released once the parse is done, before the root is looked up.
    utf8 = QByteArray();
    return document_element(document, reason, raiseOnError);
}

XmlNode FindChildElement(const XmlNode& element, const QString& name) {
    for (XmlNode child = element.firstChild(); child; child = child.nextSibling())
        if (child.isElement() && child.nodeName() == name)
            return child;
    return XmlNode();
}

XmlNode FirstChildElement(const XmlNode& element) {
    for (XmlNode child = element.firstChild(); child; child = child.nextSibling())
        if (child.isElement())
            return child;
    return XmlNode();
}

// Non-element siblings and elements of other names are skipped. An unassigned node answers "no
// node" at once.
XmlNode NextSameNameElement(const XmlNode& element) {
    if (!element)
        return XmlNode();
    const QString name = element.nodeName();
    for (XmlNode sibling = element.nextSibling(); sibling; sibling = sibling.nextSibling())
        if (sibling.isElement() && sibling.nodeName() == name)
            return sibling;
    return XmlNode();
}

QString GetCDataText(const XmlNode& node) {
    QString result;
    for (XmlNode child = node.firstChild(); child; child = child.nextSibling())
        if (child.nodeType() == XmlNode::ntCData)
            result += child.nodeValue().toString();
    return result;
}

QString GetElementCDataText(const XmlNode& element, const QString& tagName) {
    const XmlNode found = findDescendant(element, tagName);
    return found ? GetCDataText(found) : QString();
}

QString DecodeLineBreaks(const QString& text, bool crlf) {
    qsizetype first = -1;
    // "&#1" also begins references such as "&#12;", which lineBreakRefAt turns down; the search
    // then resumes one character later.
    for (qsizetype i = text.indexOf(QLatin1String("&#1")); i >= 0;
         i = text.indexOf(QLatin1String("&#1"), i + 1)) {
        if (lineBreakRefAt(text, i)) {
            first = i;
            break;
        }
    }
    if (first < 0)
        return text;
    QString result;
    result.reserve(qsizetype(text.size() * 1.2));
    result.append(QStringView(text).left(first));
    const QString lineBreak = crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
    for (qsizetype i = first; i < text.size();) {
        if (lineBreakRefAt(text, i)) {
            // Only "&#10;" adds a break, while "&#13;" is skipped over; "a&#13;&#10;b" gives
            // "a\nb", or "a\r\nb" with crlf.
            if (text[i + 3] == QLatin1Char('0'))
                result.append(lineBreak);
            i += 5;
        } else {
            result.append(text[i]);
            ++i;
        }
    }
    return result;
}

} // namespace qub
