#pragma once
// Writes the smallest Windows program file that carries a version resource
// (one .rsrc section with RT_VERSION / 1 / 0x0409 and a VS_VERSIONINFO holding
// only the fixed file information), so that client-version tests have a real
// file to read.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

namespace qub::test {

inline QByteArray makePeWithVersion(quint16 major, quint16 minor, quint16 release, quint16 build) {
    QByteArray f(0x400, '\0');
    auto put16 = [&](int at, quint16 v) { qToLittleEndian(v, f.data() + at); };
    auto put32 = [&](int at, quint32 v) { qToLittleEndian(v, f.data() + at); };

    // DOS header.
    f[0] = 'M';
    f[1] = 'Z';
    put32(0x3C, 0x40);
    // PE signature and file header.
    f[0x40] = 'P';
    f[0x41] = 'E';
    const int coff = 0x44;
    put16(coff + 0, 0x14C); // i386
    put16(coff + 2, 1);     // one section
    put16(coff + 16, 224);  // size of optional header
    put16(coff + 18, 0x0102);
    // Optional header (PE32).
    const int opt = coff + 20;
    put16(opt + 0, 0x10B);
    put32(opt + 32, 0x1000); // section alignment
    put32(opt + 36, 0x200);  // file alignment
    put32(opt + 56, 0x2000); // size of image
    put32(opt + 60, 0x200);  // size of headers
    put16(opt + 68, 2);      // GUI subsystem
    put32(opt + 92, 16);     // number of data directories
    const int rsrcRva = 0x1000;
    const int rsrcSize = 0x200;
    put32(opt + 96 + 2 * 8, rsrcRva); // resource directory
    put32(opt + 96 + 2 * 8 + 4, rsrcSize);
    // Section table.
    const int sec = opt + 224;
    memcpy(f.data() + sec, ".rsrc", 5);
    put32(sec + 8, rsrcSize);  // virtual size
    put32(sec + 12, rsrcRva);  // virtual address
    put32(sec + 16, rsrcSize); // size of raw data
    put32(sec + 20, 0x200);    // pointer to raw data
    put32(sec + 36, 0x40000040);

    // Resource tree at file offset 0x200 (RVA 0x1000).
    const int r = 0x200;
    auto dir = [&](int at, quint32 id, quint32 target) {
        put16(at + 14, 1); // one id entry
        put32(at + 16, id);
        put32(at + 20, target);
    };
    dir(r + 0x00, 16, 0x80000000u | 0x18); // RT_VERSION
    dir(r + 0x18, 1, 0x80000000u | 0x30);  // name 1
    dir(r + 0x30, 0x0409, 0x48);           // language -> data entry
    const int dataOffset = 0x58;
    const int versionSize = 92;
    put32(r + 0x48, rsrcRva + dataOffset);
    put32(r + 0x4C, versionSize);

    // VS_VERSIONINFO with the fixed file information only.
    const int v = r + dataOffset;
    put16(v + 0, versionSize);
    put16(v + 2, 52);
    put16(v + 4, 0);
    const char16_t key[] = u"VS_VERSION_INFO";
    for (int i = 0; key[i]; ++i)
        put16(v + 6 + 2 * i, key[i]);
    const int fixed = v + 40; // 6 + 32 bytes of key, padded to 4
    put32(fixed + 0, 0xFEEF04BD);
    put32(fixed + 4, 0x00010000);
    put32(fixed + 8, (quint32(major) << 16) | minor);
    put32(fixed + 12, (quint32(release) << 16) | build);
    put32(fixed + 16, (quint32(major) << 16) | minor);
    put32(fixed + 20, (quint32(release) << 16) | build);
    put32(fixed + 32, 0x40004); // VOS_NT_WINDOWS32
    put32(fixed + 36, 1);       // VFT_APP
    return f;
}

// Writes such a file to path; false when it cannot be written.
inline bool writePeWithVersion(const QString& path, quint16 major, quint16 minor, quint16 release = 0,
                               quint16 build = 0) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(makePeWithVersion(major, minor, release, build)) > 0;
}

} // namespace qub::test
