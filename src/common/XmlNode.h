#pragma once
// XmlNode: a handle to one node of an XML document that keeps its document
// alive. The documents the system exchanges with the server are read and built
// through it; attribute order and CDATA sections are kept as they are.
// A default-constructed handle is "no node" (the DOM's nil): every reading
// operation on it answers an empty value, every building operation raises Exception.
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <initializer_list>
#include <memory>
#include <pugixml.hpp>
#include <vector>

namespace qub {

class XmlBase64Texts;

class XmlNode {
public:
    // Node types, numbered as in the DOM.
    enum NodeType : int {
        ntNone = 0,
        ntElement = 1,
        ntAttribute = 2,
        ntText = 3,
        ntCData = 4,
        ntProcessingInstr = 7,
        ntComment = 8,
        ntDocument = 9,
        ntDocType = 10,
    };

    XmlNode() = default;
    XmlNode(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node node);

    // A new empty document (XML version "1.0", no encoding declared); answers the document node.
    static XmlNode NewDocument();
    // Parses a text into a new document and answers the document node. On a
    // parse error the answer is "no node"; a text without any element answers a
    // document without root. In both cases error (when given) receives the
    // parser's reason with line and position; it is cleared otherwise.
    static XmlNode Parse(const QString& text, QString* error = nullptr);
    // Parse of a text given as its UTF-8 bytes, read as they are (no text copy).
    static XmlNode ParseUtf8(const QByteArray& data, QString* error = nullptr);
    // How ParseUtf8Base64Apart reads the nodes of a document: as ParseUtf8
    // does, or elements and texts only (comments and processing instructions
    // left out, as pugixml reads by default).
    enum class ReadNodes { AsParseUtf8, ElementsAndTexts };
    // Reads a document as ParseUtf8 would read it without error, except that
    // every text of at least minSize characters that is the whole text between
    // two tags and base64 in its canonical form (whitespace aside) is decoded
    // as it is found and not parsed: it stands in the tree as a text node of
    // the one character XmlBase64Texts::kStandIn, and texts holds its value.
    // A file piece's megabyte of base64 costs the parser nothing then. Answers
    // "no node" (texts empty) when the text holds no such value, or anything
    // would read differently than by ParseUtf8 (an error included): the
    // caller then parses as always.
    static XmlNode ParseUtf8Base64Apart(const QByteArray& data, qsizetype minSize, ReadNodes nodes,
                                        XmlBase64Texts& texts);

    // True when the handle refers to a node.
    bool isNull() const { return !node_; }
    explicit operator bool() const { return bool(node_); }
    // Two handles to the same node of the same document.
    bool operator==(const XmlNode& other) const { return node_ == other.node_; }

    // The DOM node type; ntNone for "no node".
    int nodeType() const;
    bool isElement() const { return nodeType() == ntElement; }
    // The DOM node name: the tag name of an element, "#text", "#cdata-section",
    // "#comment", "#document" for the others, the target of a processing instruction.
    QString nodeName() const;
    // The DOM node value as a variant. Text, CDATA, comment, processing
    // instruction: their text. An element: the text of its single text or CDATA
    // child, Null when it has no children, Null when it has other children.
    QVariant nodeValue() const;
    // Sets the text of a text, CDATA or comment node; for an element replaces
    // all children by one text node (no text node for Null).
    void setNodeValue(const QVariant& value);
    // The DOM "text": all text and CDATA below the node, concatenated in document order.
    QString text() const;
    // The node's text read as the DOM's "bin.base64" typed value: whitespace is
    // ignored; ok (when given) is false and the answer empty for text that is not base64.
    QByteArray base64Value(bool* ok = nullptr) const;
    // base64Value decoded into out, whose storage is reused from call to call
    // (a piece of a file after another); answers ok.
    bool base64ValueInto(QByteArray& out) const;
    // Replaces the children of an element by one text node holding the bytes in base64.
    void setBase64Value(const QByteArray& data);

    // Navigation; each answers "no node" where there is none.
    XmlNode parentNode() const;
    XmlNode firstChild() const;
    XmlNode lastChild() const;
    XmlNode nextSibling() const;
    XmlNode previousSibling() const;
    // The child nodes in document order (elements, texts, CDATA sections, ...).
    QList<XmlNode> childNodes() const;
    int childCount() const;
    bool hasChildNodes() const { return bool(firstChild()); }
    // The document node of the node's document.
    XmlNode ownerDocument() const;
    // The first element among the document's children; "no node" when there is none.
    XmlNode documentElement() const;

    // The attribute's value as a text; Null when absent.
    QVariant attribute(const QString& name) const;
    bool hasAttribute(const QString& name) const;
    // Sets or replaces an attribute with the value's text form (VarToStr); a Null
    // value removes it. New attributes go after the existing ones.
    void setAttribute(const QString& name, const QVariant& value);
    // Removes an attribute; false when there was none.
    bool removeAttribute(const QString& name);
    // All attributes, in document order.
    QList<QPair<QString, QString>> attributes() const;

    // Appends a new child element and answers it.
    XmlNode appendElement(const QString& name);
    // One attribute of appendElementUtf8: name in ASCII, value in UTF-8.
    struct Utf8Attribute {
        const char* name;
        QByteArrayView value;
    };
    // Appends a new child element with the given attributes in order, for
    // documents of many elements: no handle is made per element and no text
    // converted. Values are refused as setAttribute refuses them.
    void appendElementUtf8(const char* name, std::initializer_list<Utf8Attribute> attributes);
    // Writes to out an element with the given attributes and no children as
    // the document prints it (values escaped the same way, refused as
    // setAttribute refuses them), for appendWrittenUtf8.
    static void writeElementUtf8(QByteArray& out, const char* name, std::initializer_list<Utf8Attribute> attributes);
    // Appends elements already written as XML (writeElementUtf8) after the
    // children: they are printed as written and are no nodes of the tree. A
    // request of tens of thousands of elements is written and sent, never read:
    // as nodes, each would cost several times its text.
    void appendWrittenUtf8(const QByteArray& xml);
    // Appends a text node / a CDATA section / a comment and answers it.
    XmlNode appendText(const QString& text);
    XmlNode appendCData(const QString& text);
    XmlNode appendComment(const QString& text);
    // Appends a deep copy of a node of any document and answers the copy.
    XmlNode appendCopy(const XmlNode& node);
    // Removes a child of this node; false when it is not one.
    bool removeChild(const XmlNode& child);
    // Removes all children.
    void removeAllChildren();

    // The DOM "xml" of the node: for the document node the whole document with
    // its declaration, otherwise the node's own markup, without indentation.
    QString xml() const;
    // xml() as UTF-8 bytes, written without a text copy.
    QByteArray xmlUtf8() const;
    // The markup indented by two blanks per level, for people reading logs or windows.
    QString xmlIndented() const;

    // The underlying pugixml node and document, for code that needs the library directly.
    pugi::xml_node raw() const { return node_; }
    const std::shared_ptr<pugi::xml_document>& document() const { return doc_; }

private:
    void requireNode(const char* operation) const;

    std::shared_ptr<pugi::xml_document> doc_;
    pugi::xml_node node_;
};

// The base64 texts a document was read without (XmlNode::ParseUtf8Base64Apart).
class XmlBase64Texts {
public:
    // What a text read apart stands as in the tree: never part of base64,
    // printed as it is, and no XML whitespace.
    static constexpr char kStandIn = '\x7f';

    bool empty() const { return entries_.empty(); }
    // How many texts read apart stand in the tree under node (itself included).
    qsizetype countUnder(pugi::xml_node node) const;
    // Moves the decoded value of text into out when text stands for one (once only); false otherwise.
    bool take(pugi::xml_node text, QByteArray& out);
    // The text as it stood in the document for the stand-in at standIn; empty for any other.
    QByteArrayView source(const char* standIn) const;

private:
    friend class XmlNode;
    struct Entry {
        const char* standIn; // in the parsed buffer
        qsizetype from;      // in source_
        qsizetype size;
        QByteArray decoded;
        bool taken = false;
    };
    const Entry* find(const char* standIn) const;
    std::vector<Entry> entries_; // in document order, which is the order of standIn
    QByteArray source_;
};

// The name used by the node layer of the system.
using IXMLNode = XmlNode;

} // namespace qub
