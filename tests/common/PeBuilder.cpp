/*
 * Builds version-resource bytes and a minimal PE image in memory for tests. buildVersionResource
 * nests blocks made by block(), each written with a zero length that is patched once its children
 * are appended. buildPeImage wraps any payload in a three-level resource directory inside one
 * section that follows a 0x200-byte header area. Every multi-byte field is written little-endian
 * through the put and set helpers.
 */
#include "PeBuilder.h"

#include <QtEndian>

namespace qub::test {

namespace {

void put16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}
void put32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}
// Writes in place, so at plus the field width must lie inside out; block uses this to patch the
// length word it first wrote as zero.
void set16(QByteArray& out, qsizetype at, quint16 v) {
    qToLittleEndian(v, out.data() + at);
}
void set32(QByteArray& out, qsizetype at, quint32 v) {
    qToLittleEndian(v, out.data() + at);
}
// Aligns relative to the start of out; this matches alignment in the finished resource only
// because each block is itself appended at a multiple of four.
void pad4(QByteArray& out) {
    while (out.size() % 4)
        out.append('\0');
}

// Each QChar is one UTF-16 code unit, so "A" gives four bytes: the letter and the zero terminator.
QByteArray utf16z(const QString& text) {
    QByteArray out;
    for (QChar c : text)
        put16(out, c.unicode());
    put16(out, 0);
    return out;
}

// One block: wLength, wValueLength, wType, key, padding, value, padding, children.
QByteArray block(const QString& key, const QByteArray& value, quint16 type, quint16 valueLength,
                 const QList<QByteArray>& children) {
    QByteArray out;
    // The length is set at the end to the whole block, counting the padding before each child but
    // none after the last one, and must fit 16 bits. Example: stringBlock("A", "1.0") has 6 header
    // bytes, a 4-byte key padded from 10 to 12, and an 8-byte value, so wLength is 20.
    put16(out, 0);
    put16(out, valueLength);
    put16(out, type);
    out.append(utf16z(key));
    pad4(out);
    out.append(value);
    for (const QByteArray& child : children) {
        pad4(out);
        out.append(child);
    }
    set16(out, 0, quint16(out.size()));
    return out;
}

QByteArray stringBlock(const QString& key, const QString& value) {
    const QByteArray text = utf16z(value);
    // Text values count UTF-16 units with the terminator, not bytes: "1.0" gives 4 against 8
    // bytes.
    return block(key, text, 1, quint16(text.size() / 2), {});
}

} // namespace

QByteArray buildVersionResource(const VersionFixture& fixture) {
    QByteArray fixed;
    // Thirteen 32-bit words, 52 bytes, with the fixture's versions as the third to sixth words.
    for (quint32 v : {0xFEEF04BDu, 0x00010000u, fixture.fileVersionMS, fixture.fileVersionLS, fixture.productVersionMS,
                      fixture.productVersionLS, 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u})
        put32(fixed, v);

    QList<QByteArray> children;
    QList<QByteArray> strings;
    for (const auto& [name, value] : fixture.strings)
        strings.append(stringBlock(name, value));
    // The defaults 0x0419 and 0x04E3 give "041904e3", or "041904E3" with upperCaseTableKey.
    QString tableKey = QStringLiteral("%1%2")
                           .arg(fixture.language, 4, 16, QLatin1Char('0'))
                           .arg(fixture.codePage, 4, 16, QLatin1Char('0'));
    if (fixture.upperCaseTableKey)
        tableKey = tableKey.toUpper();
    children.append(block(QStringLiteral("StringFileInfo"), {}, 1, 0, {block(tableKey, {}, 1, 0, strings)}));
    if (fixture.withTranslation) {
        QByteArray translation;
        put16(translation, fixture.language);
        put16(translation, fixture.codePage);
        children.append(block(QStringLiteral("VarFileInfo"), {}, 1, 0,
                              {block(QStringLiteral("Translation"), translation, 0, 4, {})}));
    }
    return block(QStringLiteral("VS_VERSION_INFO"), fixed, 0, quint16(fixed.size()), children);
}

QByteArray buildPeImage(const QByteArray& versionResource, bool pe32Plus) {
    constexpr quint32 kSectionRva = 0x1000;
    constexpr quint32 kRawPointer = 0x200;
    const quint16 resourceType = versionResource.isEmpty() ? 14 : 16;
    const QByteArray payload = versionResource.isEmpty() ? QByteArray(32, '\x11') : versionResource;

    // Resource section: three directory levels, one data entry, the data.
    QByteArray rsrc;
    // Each call writes 24 bytes, so directories sit at 0, 0x18 and 0x30, the data entry at 0x48
    // and the payload at 0x58; the high bit in target marks a subdirectory.
    const auto directory = [&](quint16 id, quint32 target) {
        put32(rsrc, 0);
        put32(rsrc, 0);
        put16(rsrc, 4);
        put16(rsrc, 0);
        put16(rsrc, 0); // named entries
        put16(rsrc, 1); // id entries
        put32(rsrc, id);
        put32(rsrc, target);
    };
    directory(resourceType, 0x80000000u | 0x18);
    directory(1, 0x80000000u | 0x30);
    directory(0x0419, 0x48);
    // The data entry takes an address, so the payload offset 0x58 is added to the section RVA.
    put32(rsrc, kSectionRva + 0x58);
    put32(rsrc, quint32(payload.size()));
    put32(rsrc, 0);
    put32(rsrc, 0);
    rsrc.append(payload);
    // The unpadded size is the virtual size; only the raw size is padded, so a 32-byte filler
    // gives 120 and 512.
    const quint32 rsrcSize = quint32(rsrc.size());
    while (rsrc.size() % 0x200)
        rsrc.append('\0');

    QByteArray image(kRawPointer, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    set32(image, 0x3C, 0x40);
    const quint16 optionalSize = pe32Plus ? 240 : 224;
    qsizetype at = 0x40;
    image.replace(at, 4, QByteArray("PE\0\0", 4));
    set16(image, at + 4, pe32Plus ? 0x8664 : 0x14C);
    set16(image, at + 6, 1);
    set16(image, at + 20, optionalSize);
    set16(image, at + 22, 0x0102);
    const qsizetype optional = at + 24;
    set16(image, optional, pe32Plus ? 0x20B : 0x10B);
    // The count sits 92 bytes into a PE32 optional header and 108 into PE32+; the resource
    // directory is the third 8-byte entry after it.
    const qsizetype countAt = optional + (pe32Plus ? 108 : 92);
    set32(image, countAt, 16);
    set32(image, countAt + 4 + 2 * 8, kSectionRva);
    set32(image, countAt + 4 + 2 * 8 + 4, rsrcSize);
    // The section header starts at 0x118 for PE32 or 0x128 for PE32+, inside the 0x200 header
    // area.
    const qsizetype section = optional + optionalSize;
    image.replace(section, 6, QByteArray(".rsrc\0", 6));
    set32(image, section + 8, rsrcSize);
    set32(image, section + 12, kSectionRva);
    set32(image, section + 16, quint32(rsrc.size()));
    set32(image, section + 20, kRawPointer);
    set32(image, section + 36, 0x40000040u);
    image.append(rsrc);
    return image;
}

} // namespace qub::test
