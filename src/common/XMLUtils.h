#pragma once
// Operations on raw DOM elements: loading a text, walking child elements by
// exact name, reading CDATA, and the line-break references the server writes.
#include "common/XmlNode.h"

#include <QString>

namespace qub {

// A new document loaded from the text; answers its document element. Without
// a document element (a parse error counts as none): with raiseOnError raises
// Exception "Error loading XML:" CR LF + the parser's reason, or "Error loading
// XML" when the parser gave none; otherwise answers "no node".
XmlNode LoadXMLElement(const QString& text, bool raiseOnError = true);
// The same for a text given as its UTF-8 bytes (released once parsed).
XmlNode LoadXMLElementUtf8(QByteArray&& utf8, bool raiseOnError = true);
// The first child element whose name equals name exactly (case matters); "no node" otherwise.
XmlNode FindChildElement(const XmlNode& element, const QString& name);
// The first child element, whatever its name; "no node" when there is none.
XmlNode FirstChildElement(const XmlNode& element);
// The next following sibling element with exactly the same name; "no node" after the last.
XmlNode NextSameNameElement(const XmlNode& element);
// The CDATA-section children of a node concatenated in document order (text nodes ignored).
QString GetCDataText(const XmlNode& node);
// GetCDataText of the first descendant element with the tag name (document order, any depth); empty when
// none.
QString GetElementCDataText(const XmlNode& element, const QString& tagName);
// Turns "&#10;" into a line break (CR LF with crlf, LF otherwise) and drops every "&#13;".
QString DecodeLineBreaks(const QString& text, bool crlf);

} // namespace qub
