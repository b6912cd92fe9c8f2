#include "common/XmlNode.h"

#include "common/Exceptions.h"
#include "common/Variants.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qub {

namespace {

constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi;

QString fromUtf8(const char* text) {
    return QString::fromUtf8(text);
}

QByteArray toUtf8(const QString& text) {
    return text.toUtf8();
}

// The parser's reason with the line and position of the fault, counted in characters.
QString parseReason(const pugi::xml_parse_result& result, const QByteArray& data) {
    const qsizetype offset = qBound<qsizetype>(0, qsizetype(result.offset), data.size());
    const QString before = QString::fromUtf8(data.constData(), offset);
    const qsizetype lastBreak = before.lastIndexOf(QLatin1Char('\n'));
    const qsizetype line = before.count(QLatin1Char('\n')) + 1;
    const qsizetype position = before.size() - lastBreak;
    return QStringLiteral("%1\r\nLine: %2\r\nPosition: %3")
        .arg(QString::fromLatin1(result.description()))
        .arg(line)
        .arg(position);
}

// Collects pugixml's output in a byte array, with no stream in between.
class ByteArrayWriter : public pugi::xml_writer {
public:
    explicit ByteArrayWriter(QByteArray& out) : out_(out) {}
    void write(const void* data, size_t size) override {
        out_.append(static_cast<const char*>(data), qsizetype(size));
    }

private:
    QByteArray& out_;
};

// The processing instruction that holds elements written ahead (appendWrittenUtf8).
constexpr char kWrittenTarget[] = "qub-written";
constexpr QByteArrayView kWrittenOpen("<?qub-written ");
constexpr QByteArrayView kWrittenClose("?>");

void printUtf8(pugi::xml_node node, const char* indent, unsigned flags, QByteArray& out) {
    const qsizetype start = out.size();
    ByteArrayWriter writer(out);
    if (node.type() == pugi::node_document)
        flags |= pugi::format_no_declaration;
    node.print(writer, indent, flags);
    // Elements written ahead lose their wrapping in place: "<" is escaped in
    // every text and value, so the wrapping cannot appear otherwise.
    for (qsizetype at = out.indexOf(kWrittenOpen, start); at >= 0; at = out.indexOf(kWrittenOpen, at)) {
        const qsizetype close = out.indexOf(kWrittenClose, at + kWrittenOpen.size());
        if (close < 0)
            break;
        out.remove(close, kWrittenClose.size());
        out.remove(at, kWrittenOpen.size());
        at = close - kWrittenOpen.size();
    }
}

QString print(pugi::xml_node node, const char* indent, unsigned flags) {
    QByteArray out;
    printUtf8(node, indent, flags, out);
    return QString::fromUtf8(out);
}

void collectText(pugi::xml_node node, QString& out) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            out += fromUtf8(child.value());
            break;
        case pugi::node_element:
            collectText(child, out);
            break;
        default:
            break;
        }
    }
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The text of a node and its descendants in document order, as collectText, in UTF-8.
void collectUtf8Text(pugi::xml_node node, QByteArray& out) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            out.append(child.value());
            break;
        case pugi::node_element:
            collectUtf8Text(child, out);
            break;
        default:
            break;
        }
    }
}

// The 32-bit value whose first three bytes in memory are b0, b1, b2 (the fourth zero).
quint32 toMemoryOrder(quint32 b0, quint32 b1, quint32 b2) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(b0), static_cast<unsigned char>(b1),
                                    static_cast<unsigned char>(b2), 0};
    quint32 v;
    std::memcpy(&v, bytes, 4);
    return v;
}

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Decodes 32 characters at a time into 24 bytes for as long as they are all
// of the alphabet (no whitespace, no "="), leaving src and dst after them;
// the rest is for the caller's loops. Each block's validity is judged by
// two nibble lookups (a character's low and high nibble classes share a bit
// only for characters outside the alphabet); the values come from one more
// lookup by the high nibble ('/' set apart), then the four 6-bit values of
// each 32-bit lane are merged into 24 bits by two multiply-adds. At least 48
// characters are left whenever a block is stored: the 28 bytes the two
// 16-byte stores touch stay within the output sized for the whole text.
__attribute__((target("avx2"))) void decodeBase64Avx2(const unsigned char*& src, const unsigned char* end,
                                                      unsigned char*& dst) {
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                          10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    while (end - src >= 48) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
        const __m256i loNibbles = _mm256_and_si256(in, mask2F);
        const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
        const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
        if (!_mm256_testz_si256(lo, hi))
            return;
        const __m256i eq2F = _mm256_cmpeq_epi8(in, mask2F);
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
        const __m256i values = _mm256_add_epi8(in, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i triples = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_shuffle_epi8(triples, pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm256_extracti128_si256(bytes, 1));
        src += 32;
        dst += 24;
    }
}
#else
const bool kHasAvx2 = false;
void decodeBase64Avx2(const unsigned char*&, const unsigned char*, unsigned char*&) {}
#endif

// Decodes base64 in its canonical form, whitespace aside (whole quanta of the
// standard alphabet, "=" only as the one or two last characters); false for
// anything else, which the general decoder then judges.
bool decodeCanonicalBase64(const char* text, qsizetype n, QByteArray& out) {
    static const auto table = [] {
        std::array<qint8, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = qint8(i);
        return t;
    }();
    // Tables for the four positions of a quantum (see the fast loop below).
    static const auto fast = [] {
        struct {
            std::array<quint32, 256> d0, d1, d2, d3;
        } t;
        for (int c = 0; c < 256; ++c) {
            const int v = table[size_t(c)];
            if (v < 0) {
                t.d0[size_t(c)] = t.d1[size_t(c)] = t.d2[size_t(c)] = t.d3[size_t(c)] = 0xFFFFFFFFu;
                continue;
            }
            const quint32 u = quint32(v);
            // Output bytes in memory order: b0 = a<<2 | b>>4, b1 = b<<4 | c>>2, b2 = c<<6 | d.
            t.d0[size_t(c)] = toMemoryOrder(u << 2, 0, 0);
            t.d1[size_t(c)] = toMemoryOrder(u >> 4, (u & 0xF) << 4, 0);
            t.d2[size_t(c)] = toMemoryOrder(0, u >> 2, (u & 0x3) << 6);
            t.d3[size_t(c)] = toMemoryOrder(0, 0, u);
        }
        return t;
    }();
    // The fourth byte in memory, set only by a character outside the alphabet.
    static const quint32 invalid = ~toMemoryOrder(0xFF, 0xFF, 0xFF);
    out.resize(n / 4 * 3 + 4);
    const auto* src = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = src + n;
    auto* const begin = reinterpret_cast<unsigned char*>(out.data());
    auto* dst = begin;
    int quantum[4];
    int k = 0;   // characters of the current quantum
    int pad = 0; // "=" in it
    while (src < end) {
        if (k == 0) {
            // Whole quanta without whitespace, the usual case, four characters at
            // a time: each table holds its character's bits already in place in
            // the three output bytes (in memory order), and a fourth byte that is
            // non-zero only for a character outside the alphabet. The output has
            // room for the one byte more that each store writes.
            if (kHasAvx2)
                decodeBase64Avx2(src, end, dst);
            for (; end - src >= 4; src += 4) {
                const quint32 v = fast.d0[src[0]] | fast.d1[src[1]] | fast.d2[src[2]] | fast.d3[src[3]];
                if (v & invalid)
                    break;
                std::memcpy(dst, &v, 4);
                dst += 3;
            }
            if (src == end)
                break;
        }
        const unsigned char ch = *src++;
        if (isXmlSpace(char(ch)))
            continue;
        if (ch == '=') {
            if (k < 2)
                return false;
            ++pad;
            quantum[k++] = 0;
        } else {
            if (pad || table[ch] < 0)
                return false;
            quantum[k++] = table[ch];
        }
        if (k < 4)
            continue;
        const quint32 v = quint32(quantum[0]) << 18 | quint32(quantum[1]) << 12 | quint32(quantum[2]) << 6 |
                          quint32(quantum[3]);
        *dst++ = static_cast<unsigned char>(v >> 16);
        if (pad < 2)
            *dst++ = static_cast<unsigned char>(v >> 8);
        if (pad < 1)
            *dst++ = static_cast<unsigned char>(v);
        k = 0;
        if (pad) {
            // The padded quantum ends the text.
            for (; src < end; ++src)
                if (!isXmlSpace(char(*src)))
                    return false;
        }
    }
    if (k != 0)
        return false;
    out.truncate(dst - begin);
    return true;
}

// True for the code points XML 1.0 allows in a document.
bool isXmlChar(quint32 c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point of the character reference at data[at] ("&#...;"), or -1
// when no complete reference starts there (the parser then keeps the text).
qint64 characterReference(const char* data, qsizetype n, qsizetype at) {
    qsizetype i = at + 2;
    const bool hex = i < n && data[i] == 'x';
    if (hex)
        ++i;
    qint64 value = 0;
    const qsizetype first = i;
    for (; i < n && data[i] != ';'; ++i) {
        const char c = data[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        value = qMin<qint64>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    return i < n && i > first ? value : -1;
}

// The parser's reason for a forbidden character at an offset of the text.
QString forbiddenReason(const QByteArray& data, qsizetype at, qint64 code) {
    const QString before = QString::fromUtf8(data.constData(), at);
    const qsizetype line = before.count(QLatin1Char('\n')) + 1;
    const qsizetype position = before.size() - before.lastIndexOf(QLatin1Char('\n'));
    return QStringLiteral("Invalid character (code 0x%1) in the document\r\nLine: %2\r\nPosition: %3")
        .arg(code, 0, 16)
        .arg(line)
        .arg(position);
}

// The offset of the first character reference at or after from whose code
// point XML 1.0 does not allow, wherever it stands; -1 when there is none.
qsizetype nextForbiddenReference(const QByteArray& data, qsizetype from, qint64* code = nullptr) {
    const char* p = data.constData();
    const qsizetype n = data.size();
    // memchr for the '&': a file piece's base64 has none, and a general
    // two-byte search walks the whole answer byte by byte.
    const auto next = [&](qsizetype at) -> qsizetype {
        while (at < n) {
            const void* hit = std::memchr(p + at, '&', size_t(n - at));
            if (!hit)
                return -1;
            at = static_cast<const char*>(hit) - p;
            if (at + 1 < n && p[at + 1] == '#')
                return at;
            ++at;
        }
        return -1;
    };
    for (qsizetype i = next(from); i >= 0; i = next(i + 2)) {
        const qint64 value = characterReference(p, n, i);
        if (value >= 0 && !isXmlChar(quint32(value))) {
            if (code)
                *code = value;
            return i;
        }
    }
    return -1;
}

// The node after node in a depth-first walk of the tree under root, without
// recursion; none after the last.
pugi::xml_node nextInTree(pugi::xml_node node, pugi::xml_node root) {
    if (node.first_child())
        return node.first_child();
    while (node && node != root && !node.next_sibling())
        node = node.parent();
    if (!node || node == root)
        return pugi::xml_node();
    return node.next_sibling();
}

// The first forbidden reference inside a value of the tree (texts and
// attribute values, read with their references undecoded): its offset in
// data and its code point; -1 when there is none.
qsizetype forbiddenReferenceInValues(pugi::xml_node root, const QByteArray& data, qint64& code) {
    const auto inValue = [&](const char* value, ptrdiff_t nodeOffset) -> qsizetype {
        const QByteArray text = QByteArray::fromRawData(value, qsizetype(std::strlen(value)));
        if (nextForbiddenReference(text, 0, &code) < 0)
            return -1;
        // The same reference in the text: the first forbidden one after the node starts.
        return nextForbiddenReference(data, qMax<ptrdiff_t>(nodeOffset, 0));
    };
    for (pugi::xml_node node = root; node; node = nextInTree(node, root)) {
        qsizetype at = -1;
        if (node.type() == pugi::node_pcdata)
            at = inValue(node.value(), node.offset_debug());
        for (pugi::xml_attribute a = node.first_attribute(); a && at < 0; a = a.next_attribute())
            at = inValue(a.value(), node.offset_debug());
        if (at >= 0)
            return at;
    }
    return -1;
}

// Where a document holds a character that XML 1.0 does not allow (a control
// character other than TAB, LF and CR, written as it is anywhere, or as a
// character reference in a text or an attribute value), the parser's reason;
// empty for a clean text. The DOM of the client's platform refuses such
// documents, and the parser here would silently cut a value at a NUL.
QString forbiddenCharacter(const QByteArray& data) {
    const char* p = data.constData();
    const qsizetype n = data.size();
    qsizetype i = 0;
    // Eight bytes at a time: only a word holding a byte below 0x20 (seldom
    // more than a line break) is looked at byte by byte.
    constexpr quint64 kOnes = 0x0101010101010101ULL;
    for (; i + 8 <= n; i += 8) {
        quint64 w;
        std::memcpy(&w, p + i, 8);
        if (((w - kOnes * 0x20) & ~w & (kOnes * 0x80)) == 0)
            continue;
        for (qsizetype k = i; k < i + 8; ++k) {
            const auto c = static_cast<unsigned char>(p[k]);
            if (c < 0x20 && !isXmlChar(c))
                return forbiddenReason(data, k, c);
        }
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 && !isXmlChar(c))
            return forbiddenReason(data, i, c);
    }
    // A reference counts only where the parser decodes it (not in CDATA
    // sections, comments or processing instructions); so where the text holds
    // one at all (seldom), the parser's own reading of it decides.
    if (nextForbiddenReference(data, 0) < 0)
        return QString();
    pugi::xml_document raw;
    if (!raw.load_buffer(data.constData(), size_t(data.size()), kParseOptions & ~pugi::parse_escapes,
                         pugi::encoding_utf8))
        return QString(); // not a document: the parse itself will say why
    qint64 code = 0;
    const qsizetype at = forbiddenReferenceInValues(raw, data, code);
    return at < 0 ? QString() : forbiddenReason(data, at, code);
}

// The UTF-8 bytes of a name or value going into a document. A character XML
// cannot carry (a control character other than TAB, LF and CR) is refused:
// a NUL would end the value here without a word.
// The node itself when it is text, or its only child when that is text; none otherwise.
pugi::xml_node singleTextNode(pugi::xml_node node) {
    const auto is_text = [](pugi::xml_node n) {
        return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
    };
    if (is_text(node))
        return node;
    if (pugi::xml_node first = node.first_child(); first && !first.next_sibling() && is_text(first))
        return first;
    return pugi::xml_node();
}

QByteArray valueUtf8(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 && !isXmlChar(c.unicode()))
            throw Exception(QStringLiteral("Invalid character (code 0x%1) in an XML name or value: %2")
                                .arg(c.unicode(), 0, 16)
                                .arg(QString(text).replace(c, QLatin1Char('?')).left(100)));
    return text.toUtf8();
}

// The name of the first attribute that occurs twice in one element of the tree; null when none does.
const char* duplicateAttribute(pugi::xml_node root) {
    for (pugi::xml_node node = root; node; node = nextInTree(node, root)) {
        if (node.type() == pugi::node_element)
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
                for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute())
                    if (std::strcmp(a.name(), b.name()) == 0)
                        return a.name();
    }
    return nullptr;
}

} // namespace

XmlNode::XmlNode(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node node)
    : doc_(std::move(doc)), node_(node) {}

XmlNode XmlNode::NewDocument() {
    auto doc = std::make_shared<pugi::xml_document>();
    pugi::xml_node decl = doc->append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    return XmlNode(doc, *doc);
}

XmlNode XmlNode::Parse(const QString& text, QString* error) {
    return ParseUtf8(toUtf8(text), error);
}

XmlNode XmlNode::ParseUtf8(const QByteArray& data, QString* error) {
    auto doc = std::make_shared<pugi::xml_document>();
    if (const QString reason = forbiddenCharacter(data); !reason.isEmpty()) {
        if (error)
            *error = reason;
        return XmlNode();
    }
    pugi::xml_parse_result result =
        doc->load_buffer(data.constData(), size_t(data.size()), kParseOptions, pugi::encoding_utf8);
    if (error)
        error->clear();
    if (result.status == pugi::status_no_document_element) {
        // A text without an element is a document without root; the reason still tells why.
        if (error)
            *error = parseReason(result, data);
        return XmlNode(doc, *doc);
    }
    if (result.status == pugi::status_ok) {
        // The DOM accepts one top-level element only.
        int elements = 0;
        for (pugi::xml_node child = doc->first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element)
                ++elements;
        if (elements > 1) {
            if (error)
                *error = QStringLiteral("Only one top level element is allowed.");
            return XmlNode();
        }
        if (const char* name = duplicateAttribute(*doc)) {
            if (error)
                *error = QStringLiteral("Duplicate attribute \"%1\".").arg(fromUtf8(name));
            return XmlNode();
        }
        return XmlNode(doc, *doc);
    }
    if (error)
        *error = parseReason(result, data);
    return XmlNode();
}

XmlNode XmlNode::ParseUtf8Base64Apart(const QByteArray& data, qsizetype minSize, ReadNodes nodes,
                                      XmlBase64Texts& texts) {
    texts = XmlBase64Texts();
    const char* const p = data.constData();
    const qsizetype n = data.size();
    // The texts between a '>' and the next '<' (both found by memchr, never
    // byte by byte): a long one that decodes is read apart. A '>' that ends no
    // tag (in a value or a comment) only makes a candidate the parse below
    // does not confirm.
    qsizetype apart = 0;
    for (qsizetype at = 0; at < n;) {
        const auto* gt = static_cast<const char*>(std::memchr(p + at, '>', size_t(n - at)));
        if (!gt)
            break;
        const qsizetype from = gt - p + 1;
        const auto* lt = static_cast<const char*>(std::memchr(p + from, '<', size_t(n - from)));
        if (!lt)
            break;
        const qsizetype size = lt - p - from;
        at = lt - p + 1;
        if (size < qMax<qsizetype>(minSize, 1))
            continue;
        QByteArray decoded;
        // Only whitespace is no text of the tree at all: it is left in place.
        if (!decodeCanonicalBase64(p + from, size, decoded) || decoded.isEmpty())
            continue;
        texts.entries_.push_back({nullptr, from, size, std::move(decoded)});
        apart += size - 1;
    }
    if (texts.entries_.empty())
        return XmlNode();
    const auto none = [&texts] {
        texts = XmlBase64Texts();
        return XmlNode();
    };
    // The text without them, each replaced by its stand-in, in a buffer the document owns.
    const size_t compactSize = size_t(n - apart);
    auto* buffer = static_cast<char*>(pugi::get_memory_allocation_function()(compactSize));
    if (!buffer)
        return none();
    char* out = buffer;
    qsizetype copied = 0;
    for (XmlBase64Texts::Entry& e : texts.entries_) {
        std::memcpy(out, p + copied, size_t(e.from - copied));
        out += e.from - copied;
        e.standIn = out;
        *out++ = XmlBase64Texts::kStandIn;
        copied = e.from + e.size;
    }
    std::memcpy(out, p + copied, size_t(n - copied));
    // The texts read apart hold base64 and whitespace only: what the checks
    // of ParseUtf8 look for can only be in the rest.
    if (!forbiddenCharacter(QByteArray::fromRawData(buffer, qsizetype(compactSize))).isEmpty()) {
        pugi::get_memory_deallocation_function()(buffer);
        return none();
    }
    auto doc = std::make_shared<pugi::xml_document>();
    const unsigned options = nodes == ReadNodes::AsParseUtf8 ? kParseOptions : pugi::parse_default;
    if (doc->load_buffer_inplace_own(buffer, compactSize, options, pugi::encoding_utf8).status !=
        pugi::status_ok)
        return none();
    int elements = 0;
    for (pugi::xml_node child = doc->first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            ++elements;
    if (elements != 1 || duplicateAttribute(*doc))
        return none();
    // Each stand-in must be the whole value of a text node: then the text it
    // stands for was exactly that value, parsed the same way.
    qsizetype confirmed = 0;
    for (pugi::xml_node node = *doc; node; node = nextInTree(node, *doc))
        if (node.type() == pugi::node_pcdata && texts.find(node.value()))
            ++confirmed;
    if (confirmed != qsizetype(texts.entries_.size()))
        return none();
    texts.source_ = data;
    return XmlNode(doc, *doc);
}

const XmlBase64Texts::Entry* XmlBase64Texts::find(const char* standIn) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), standIn,
                                     [](const Entry& e, const char* at) { return std::less<>()(e.standIn, at); });
    if (it == entries_.end() || it->standIn != standIn || standIn[0] != kStandIn || standIn[1] != '\0')
        return nullptr;
    return &*it;
}

qsizetype XmlBase64Texts::countUnder(pugi::xml_node node) const {
    if (entries_.empty())
        return 0;
    qsizetype count = 0;
    for (pugi::xml_node n = node; n; n = nextInTree(n, node))
        if (n.type() == pugi::node_pcdata && find(n.value()))
            ++count;
    return count;
}

bool XmlBase64Texts::take(pugi::xml_node text, QByteArray& out) {
    if (text.type() != pugi::node_pcdata)
        return false;
    auto* e = const_cast<Entry*>(find(text.value()));
    if (!e || e->taken)
        return false;
    out = std::move(e->decoded);
    e->decoded = QByteArray();
    e->taken = true;
    return true;
}

QByteArrayView XmlBase64Texts::source(const char* standIn) const {
    const Entry* e = find(standIn);
    return e ? QByteArrayView(source_.constData() + e->from, e->size) : QByteArrayView();
}

void XmlNode::requireNode(const char* operation) const {
    if (!node_)
        throw Exception(QStringLiteral("XML node is not assigned (%1)").arg(QString::fromLatin1(operation)));
}

int XmlNode::nodeType() const {
    switch (node_.type()) {
    case pugi::node_element:
        return ntElement;
    case pugi::node_pcdata:
        return ntText;
    case pugi::node_cdata:
        return ntCData;
    case pugi::node_comment:
        return ntComment;
    case pugi::node_pi:
    case pugi::node_declaration:
        return ntProcessingInstr;
    case pugi::node_document:
        return ntDocument;
    case pugi::node_doctype:
        return ntDocType;
    default:
        return ntNone;
    }
}

QString XmlNode::nodeName() const {
    switch (node_.type()) {
    case pugi::node_element:
    case pugi::node_pi:
    case pugi::node_declaration:
        return fromUtf8(node_.name());
    case pugi::node_pcdata:
        return QStringLiteral("#text");
    case pugi::node_cdata:
        return QStringLiteral("#cdata-section");
    case pugi::node_comment:
        return QStringLiteral("#comment");
    case pugi::node_document:
        return QStringLiteral("#document");
    default:
        return QString();
    }
}

QVariant XmlNode::nodeValue() const {
    switch (node_.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
        return fromUtf8(node_.value());
    case pugi::node_element: {
        pugi::xml_node child = node_.first_child();
        if (child && !child.next_sibling() &&
            (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata))
            return fromUtf8(child.value());
        return MakeNull();
    }
    default:
        return node_ ? MakeNull() : QVariant();
    }
}

void XmlNode::setNodeValue(const QVariant& value) {
    requireNode("setNodeValue");
    switch (node_.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
        node_.set_value(valueUtf8(VarToStr(value)).constData());
        break;
    case pugi::node_element: {
        const QString text = IsNull(value) ? QString() : VarToStr(value);
        valueUtf8(text); // refused before the old children go
        removeAllChildren();
        if (!IsNull(value))
            appendText(text);
        break;
    }
    default:
        throw Exception(QStringLiteral("This node has no value"));
    }
}

QString XmlNode::text() const {
    if (node_.type() == pugi::node_pcdata || node_.type() == pugi::node_cdata)
        return fromUtf8(node_.value());
    QString result;
    collectText(node_, result);
    return result;
}

QByteArray XmlNode::base64Value(bool* ok) const {
    // The text's UTF-8 bytes; a non-ASCII character is not base64 in either
    // form, so reading bytes instead of characters changes no answer. A single
    // text node (the usual case) is read where it lies.
    const pugi::xml_node single = singleTextNode(node_);
    QByteArray joined;
    if (single)
        joined = QByteArray::fromRawData(single.value(), qsizetype(std::strlen(single.value())));
    else
        collectUtf8Text(node_, joined);
    QByteArray decoded;
    if (decodeCanonicalBase64(joined.constData(), joined.size(), decoded)) {
        if (ok)
            *ok = true;
        return decoded;
    }
    QByteArray encoded;
    encoded.reserve(joined.size());
    for (char c : joined)
        if (!isXmlSpace(c))
            encoded.append(c);
    const auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (ok)
        *ok = bool(result);
    return result ? result.decoded : QByteArray();
}

bool XmlNode::base64ValueInto(QByteArray& out) const {
    const pugi::xml_node single = singleTextNode(node_);
    if (!single) {
        bool ok = false;
        out = base64Value(&ok);
        return ok;
    }
    const char* text = single.value();
    const qsizetype n = qsizetype(std::strlen(text));
    if (decodeCanonicalBase64(text, n, out))
        return true;
    bool ok = false;
    out = base64Value(&ok);
    return ok;
}

void XmlNode::setBase64Value(const QByteArray& data) {
    requireNode("setBase64Value");
    removeAllChildren();
    appendText(QString::fromLatin1(data.toBase64()));
}

XmlNode XmlNode::parentNode() const {
    return node_ ? XmlNode(doc_, node_.parent()) : XmlNode();
}
XmlNode XmlNode::firstChild() const {
    return node_ ? XmlNode(doc_, node_.first_child()) : XmlNode();
}
XmlNode XmlNode::lastChild() const {
    return node_ ? XmlNode(doc_, node_.last_child()) : XmlNode();
}
XmlNode XmlNode::nextSibling() const {
    return node_ ? XmlNode(doc_, node_.next_sibling()) : XmlNode();
}
XmlNode XmlNode::previousSibling() const {
    return node_ ? XmlNode(doc_, node_.previous_sibling()) : XmlNode();
}

QList<XmlNode> XmlNode::childNodes() const {
    QList<XmlNode> result;
    for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling())
        result.append(XmlNode(doc_, child));
    return result;
}

int XmlNode::childCount() const {
    int count = 0;
    for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling())
        ++count;
    return count;
}

XmlNode XmlNode::ownerDocument() const {
    return node_ ? XmlNode(doc_, node_.root()) : XmlNode();
}

XmlNode XmlNode::documentElement() const {
    if (!node_)
        return XmlNode();
    for (pugi::xml_node child = node_.root().first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return XmlNode(doc_, child);
    return XmlNode();
}

QVariant XmlNode::attribute(const QString& name) const {
    if (node_.type() != pugi::node_element && node_.type() != pugi::node_declaration)
        return MakeNull();
    pugi::xml_attribute attr = node_.attribute(toUtf8(name).constData());
    if (!attr)
        return MakeNull();
    return fromUtf8(attr.value());
}

bool XmlNode::hasAttribute(const QString& name) const {
    return bool(node_.attribute(toUtf8(name).constData()));
}

void XmlNode::setAttribute(const QString& name, const QVariant& value) {
    requireNode("setAttribute");
    if (node_.type() != pugi::node_element && node_.type() != pugi::node_declaration)
        throw Exception(QStringLiteral("Only elements have attributes"));
    const QByteArray key = valueUtf8(name);
    if (IsNull(value)) {
        node_.remove_attribute(key.constData());
        return;
    }
    const QByteArray bytes = valueUtf8(VarToStr(value));
    pugi::xml_attribute attr = node_.attribute(key.constData());
    if (!attr)
        attr = node_.append_attribute(key.constData());
    attr.set_value(bytes.constData());
}

void XmlNode::appendElementUtf8(const char* name, std::initializer_list<Utf8Attribute> attributes) {
    requireNode("appendElement");
    for (const Utf8Attribute& a : attributes)
        for (const char c : a.value)
            if (static_cast<unsigned char>(c) < 0x20 && !isXmlChar(char16_t(c)))
                valueUtf8(QString::fromUtf8(a.value)); // raises setAttribute's error
    pugi::xml_node child = node_.append_child(name);
    if (!child)
        throw Exception(QStringLiteral("Cannot add element \"%1\" here").arg(QString::fromLatin1(name)));
    for (const Utf8Attribute& a : attributes)
        child.append_attribute(a.name).set_value(a.value.data(), size_t(a.value.size()));
}

void XmlNode::writeElementUtf8(QByteArray& out, const char* name, std::initializer_list<Utf8Attribute> attributes) {
    for (const Utf8Attribute& a : attributes)
        for (const char c : a.value)
            if (static_cast<unsigned char>(c) < 0x20 && !isXmlChar(char16_t(c)))
                valueUtf8(QString::fromUtf8(a.value)); // raises setAttribute's error
    out.append('<').append(name);
    for (const Utf8Attribute& a : attributes) {
        out.append(' ').append(a.name).append("=\"");
        // As the document escapes an attribute's value; a ">" after a "?" as
        // well, so that written elements never hold the end of their wrapping.
        char previous = 0;
        for (const char ch : a.value) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append(previous == '?' ? "&gt;" : ">"); break;
            case '"': out.append("&quot;"); break;
            default:
                if (c < 0x20) {
                    const char code[] = {'&', '#', char('0' + c / 10), char('0' + c % 10), ';'};
                    out.append(code, sizeof code);
                } else {
                    out.append(ch);
                }
            }
            previous = ch;
        }
        out.append('"');
    }
    out.append("/>");
}

void XmlNode::appendWrittenUtf8(const QByteArray& xml) {
    requireNode("appendWrittenUtf8");
    if (xml.isEmpty())
        return;
    // Written elements never hold "?>" (writeElementUtf8 escapes it), which would end the wrapping early.
    if (xml.contains(kWrittenClose))
        throw Exception(QStringLiteral("Cannot add written elements here"));
    pugi::xml_node holder = node_.append_child(pugi::node_pi);
    if (!holder || !holder.set_name(kWrittenTarget) || !holder.set_value(xml.constData(), size_t(xml.size())))
        throw Exception(QStringLiteral("Cannot add written elements here"));
}

bool XmlNode::removeAttribute(const QString& name) {
    return node_ && node_.remove_attribute(toUtf8(name).constData());
}

QList<QPair<QString, QString>> XmlNode::attributes() const {
    QList<QPair<QString, QString>> result;
    for (pugi::xml_attribute attr = node_.first_attribute(); attr; attr = attr.next_attribute())
        result.append({fromUtf8(attr.name()), fromUtf8(attr.value())});
    return result;
}

XmlNode XmlNode::appendElement(const QString& name) {
    requireNode("appendElement");
    pugi::xml_node child = node_.append_child(valueUtf8(name).constData());
    if (!child)
        throw Exception(QStringLiteral("Cannot add element \"%1\" here").arg(name));
    return XmlNode(doc_, child);
}

XmlNode XmlNode::appendText(const QString& text) {
    requireNode("appendText");
    const QByteArray bytes = valueUtf8(text);
    pugi::xml_node child = node_.append_child(pugi::node_pcdata);
    if (!child)
        throw Exception(QStringLiteral("Cannot add text here"));
    child.set_value(bytes.constData());
    return XmlNode(doc_, child);
}

XmlNode XmlNode::appendCData(const QString& text) {
    requireNode("appendCData");
    const QByteArray bytes = valueUtf8(text);
    pugi::xml_node child = node_.append_child(pugi::node_cdata);
    if (!child)
        throw Exception(QStringLiteral("Cannot add a CDATA section here"));
    child.set_value(bytes.constData());
    return XmlNode(doc_, child);
}

XmlNode XmlNode::appendComment(const QString& text) {
    requireNode("appendComment");
    const QByteArray bytes = valueUtf8(text);
    pugi::xml_node child = node_.append_child(pugi::node_comment);
    if (!child)
        throw Exception(QStringLiteral("Cannot add a comment here"));
    child.set_value(bytes.constData());
    return XmlNode(doc_, child);
}

XmlNode XmlNode::appendCopy(const XmlNode& node) {
    requireNode("appendCopy");
    node.requireNode("appendCopy");
    pugi::xml_node copy =
        node.node_.type() == pugi::node_document ? pugi::xml_node() : node_.append_copy(node.node_);
    if (!copy)
        throw Exception(QStringLiteral("Cannot copy node \"%1\" here").arg(node.nodeName()));
    return XmlNode(doc_, copy);
}

bool XmlNode::removeChild(const XmlNode& child) {
    return node_ && child.node_ && child.node_.parent() == node_ && node_.remove_child(child.node_);
}

void XmlNode::removeAllChildren() {
    if (!node_)
        return;
    while (pugi::xml_node child = node_.first_child())
        node_.remove_child(child);
}

QString XmlNode::xml() const {
    return QString::fromUtf8(xmlUtf8());
}

QByteArray XmlNode::xmlUtf8() const {
    QByteArray result;
    if (!node_)
        return result;
    if (node_.type() == pugi::node_document) {
        // Declaration and top-level nodes, each on its own line, as the DOM writes a document.
        for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
            printUtf8(child, "", pugi::format_raw, result);
            result.append("\r\n");
        }
        return result;
    }
    printUtf8(node_, "", pugi::format_raw, result);
    return result;
}

QString XmlNode::xmlIndented() const {
    return node_ ? print(node_, "  ", pugi::format_indent) : QString();
}

} // namespace qub
