#pragma once
// The system's ANSI code page: the 8-bit encoding of the product's texts
// (ini files without a byte-order mark, password digests, texts without a
// byte-order mark). Conversions go through glibc iconv.
#include <QByteArray>
#include <QString>

namespace qub {

// Name of the ANSI code page as iconv knows it: the value given to
// set_ansi_code_page, else QUB_ANSI_CODEPAGE, else "CP1251". A bare number
// ("1252") means "CP" + number.
QString ansi_code_page();

// Overrides the ANSI code page for this process (empty text: back to the default).
void set_ansi_code_page(const QString& iconv_name);

// Encodes text in the ANSI code page; a character the code page cannot hold
// becomes '?', as the Windows conversion does by default.
QByteArray to_ansi(const QString& text);

// Decodes bytes of the ANSI code page. A byte the code page leaves undefined
// becomes the character of the same number (0x98 in Windows-1251: U+0098), as
// on the client's platform, and to_ansi gives the byte back.
QString from_ansi(const QByteArray& bytes);

// Encodes text in the named iconv code page, unmappable characters as '?'
// (in a single-byte code page, the characters that stand for its undefined
// bytes encode to those bytes).
// Raises EConvertError when iconv does not know the code page.
QByteArray encode_code_page(const QString& text, const QString& iconv_name);

// Decodes bytes of the named iconv code page. In a single-byte code page an
// undefined byte becomes the character of the same number (see from_ansi);
// invalid sequences of other code pages become U+FFFD.
// Raises EConvertError when iconv does not know the code page.
QString decode_code_page(const QByteArray& bytes, const QString& iconv_name);

// True when every character of text survives a round trip through the ANSI code page.
bool fits_ansi(const QString& text);

} // namespace qub
