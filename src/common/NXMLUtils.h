#pragma once
// Operations on XML nodes that every document of the server protocol goes
// through, with the system's XML error texts, and the enumeration of child
// elements usable in range-for:
//     for (const XmlNode& child : XMLPr::ChildElements(node)) ...
#include "common/XmlNode.h"

#include <QString>
#include <QVariant>
#include <iterator>

namespace qub {

class TXMLChildNodeEnumerator;

// The child elements of one node, as a range.
class TXMLChildNodeEnumeration {
public:
    explicit TXMLChildNodeEnumeration(const XmlNode& node) : FNode(node) {}
    // A fresh enumerator standing before the first child element.
    TXMLChildNodeEnumerator GetEnumerator() const;
    // Range-for support: begin() has already taken the first step.
    TXMLChildNodeEnumerator begin() const;
    std::default_sentinel_t end() const { return {}; }

    const XmlNode& node() const { return FNode; }

private:
    XmlNode FNode;
};

// Walks the child elements of one node in document order; text, comment and
// CDATA children are skipped. The child list is taken on the first step.
class TXMLChildNodeEnumerator {
public:
    explicit TXMLChildNodeEnumerator(const TXMLChildNodeEnumeration& enumeration);
    // Steps to the next child element; false when there is none (and for every later call).
    bool MoveNext();
    // The current child element; "no node" before the first and after the last step.
    const XmlNode& GetCurrent() const { return FCurrentNode; }

    // Range-for support: the enumerator is its own iterator.
    const XmlNode& operator*() const { return FCurrentNode; }
    TXMLChildNodeEnumerator& operator++() {
        MoveNext();
        return *this;
    }
    bool operator!=(std::default_sentinel_t) const { return FCanModeNext; }

private:
    TXMLChildNodeEnumeration FEnumeration; // a copy: the enumerator may outlive the range object
    bool FCanModeNext = true;
    int FIndex = -1;
    QList<XmlNode> FChildNodes;
    XmlNode FCurrentNode;
};

// Class functions on nodes. Failures raise the plain Exception with the texts below.
class XMLPr {
public:
    // A new document (XML version "1.0", no encoding declared) with one root element; answers the root.
    static XmlNode NewRootNode(const QString& rootName);
    // Parses the text and answers its root element. A text without any element
    // raises "XML format error: root not found!" CR CR + its first 100
    // characters; a text that starts an element but is not well-formed raises
    // EDOMParseError with the parser's reason.
    static XmlNode LoadRootNode(const QString& text);
    // The first child of the document that is an element.
    static bool FindRootNode(const XmlNode& document, XmlNode& node);
    // The first child element whose name equals name without regard to the case of ASCII letters.
    static bool FindChildNode(const XmlNode& node, const QString& name, XmlNode& child);
    // FindChildNode; raises "XML format error: child node with name \"<name>\" not found".
    static XmlNode GetChildNode(const XmlNode& node, const QString& name);
    // Stores the value (as text) as the CDATA content of the named child, creating
    // the child when missing; answers the CDATA node written.
    static XmlNode SetChildCData(const XmlNode& node, const QString& name, const QVariant& value);
    // Null when the child is absent, else its CDATA sections concatenated (a QString, maybe empty).
    static QVariant GetChildCData(const XmlNode& node, const QString& name);
    // The attribute; false (value Null) when absent.
    static bool FindAttr(const XmlNode& node, const QString& name, QVariant& value);
    // FindAttr as text; empty when absent.
    static bool FindAttrStr(const XmlNode& node, const QString& name, QString& value);
    // True only when the attribute is present and its text is not empty.
    static bool FindAttrText(const XmlNode& node, const QString& name, QString& value);
    // The attribute; raises "XMLPr: XML node \"<node>\" has no attribute \"<name>\"" when absent.
    static QVariant GetAttr(const XmlNode& node, const QString& name);
    // The attribute, or the default when absent.
    static QVariant GetAttrDef(const XmlNode& node, const QString& name, const QVariant& defaultValue);
    // FindChildNode, then the child's node value.
    static bool FindChildValue(const XmlNode& node, const QString& name, QVariant& value);
    // FindChildValue as text; empty when not found.
    static bool FindChildValueStr(const XmlNode& node, const QString& name, QString& value);
    // The child elements of a node, for range-for.
    static TXMLChildNodeEnumeration ChildElements(const XmlNode& node);
    // The text between the first startMarker and the first endMarker after it
    // (plain text search); false and an empty value when either is missing.
    static bool TryExtractVal(const QString& text, const QString& startMarker, const QString& endMarker,
                              QString& value);
    // TryExtractVal; raises "XMLPr.ExtractVal:" CR "XML format error!" when it fails.
    static QString ExtractVal(const QString& text, const QString& startMarker, const QString& endMarker);
    // ExtractVal converted with StrToInt (EConvertError for a non-number).
    static int ExtractIntVal(const QString& text, const QString& startMarker, const QString& endMarker);
};

} // namespace qub
