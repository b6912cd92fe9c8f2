/*
 * Helpers on string lists, a reader of a program file's version resource, and small text and
 * variant helpers. TFileVersionInfo::Init reads a file through a RangeReader: PeImage walks the PE
 * headers, the section table and three levels of the resource directory down to the version data,
 * and the ELF section table is tried when that yields nothing. InitFromImage does the same PE walk
 * over bytes in memory. The raw block is kept in FInfo, and QueryValue walks its nested blocks by
 * a backslash path; GetFixedInfo, GetVerStr and GetStringValue build on it. Each reader answers
 * empty on short or damaged input rather than raising.
 */
#include "common/NSysUtils.h"

#include "common/NativePath.h"
#include "common/SysUtils.h"
#include "common/Variants.h"

#include <QCoreApplication>
#include <QFile>
#include <QtEndian>
#include <functional>
#include <optional>

namespace qub {

// ---------------------------------------------------------------- string arrays

void TStringArrayPr::Clear(QStringList& arr) {
    arr.clear();
}

void TStringArrayPr::Append(QStringList& arr, const QString& value) {
    arr.append(value);
}

bool TStringArrayPr::Find(const QStringList& arr, const QString& value, int& idx) {
    for (int i = 0; i < arr.size(); ++i) {
        if (arr[i] == value) {
            idx = i;
            return true;
        }
    }
    return false;
}

bool TStringArrayPr::Remove(QStringList& arr, const QString& value) {
    int idx = 0;
    // Find stops at the first match, so with duplicates only the earliest occurrence is removed.
    if (!Find(arr, value, idx))
        return false;
    arr.removeAt(idx);
    return true;
}

// ---------------------------------------------------------------- version resource

namespace {

// Type id of version resources (RT_VERSION), matched at the type level of the resource directory.
constexpr quint16 kResourceTypeVersion = 16;
// Upper bound on the data size taken from a data entry; a larger size is treated as damage and
// yields no resource.
constexpr int kMaxVersionResource = 1024 * 1024;
// Bound on the section count read from the file header; a larger count is treated as a damaged
// image.
constexpr int kMaxSections = 96;
// Required first field of VS_FIXEDFILEINFO; GetFixedInfo rejects a value without it.
constexpr quint32 kFixedInfoSignature = 0xFEEF04BD;

// Reads ranges of a PE image, from a file or from memory; an empty answer means "not there".
using RangeReader = std::function<QByteArray(qint64 offset, qint64 length)>;

// Little-endian reads that give nullopt when the field would run past the buffer, so short reads
// turn into "absent". Example: a 24-byte buffer allows u32 at 20 but not at 21.
std::optional<quint16> u16(const QByteArray& data, qint64 at) {
    if (at < 0 || at + 2 > data.size())
        return std::nullopt;
    return qFromLittleEndian<quint16>(data.constData() + at);
}

std::optional<quint32> u32(const QByteArray& data, qint64 at) {
    if (at < 0 || at + 4 > data.size())
        return std::nullopt;
    return qFromLittleEndian<quint32>(data.constData() + at);
}

struct Section {
    quint32 virtualAddress = 0;
    quint32 virtualSize = 0;
    quint32 rawSize = 0;
    quint32 rawPointer = 0;
};

// readHeaders fills resourceRva_ and sections_, which every later read depends on, so
// versionResource calls it before any other step.
class PeImage {
public:
    explicit PeImage(RangeReader read) : read_(std::move(read)) {}

    // The bytes of the first version resource; empty when there is none or the image is damaged.
    QByteArray versionResource() {
        if (!readHeaders())
            return {};
        // Type level: the entry with the id RT_VERSION; name level and language level: the first entry.
        std::optional<quint32> entry = findEntry(0, kResourceTypeVersion);
        // The name and language levels must both be subdirectories, marked by the high bit; the
        // low 31 bits give the next directory's offset from the resource start.
        for (int level = 0; level < 2 && entry; ++level) {
            if (!(*entry & 0x80000000u))
                return {};
            entry = firstEntry(*entry & 0x7FFFFFFFu);
        }
        // After three levels the entry must be a leaf: the offset of a 16-byte data entry whose
        // first two fields are the data's RVA and size.
        if (!entry || (*entry & 0x80000000u))
            return {};
        const QByteArray dataEntry = readResource(*entry, 16);
        const auto dataRva = u32(dataEntry, 0);
        const auto dataSize = u32(dataEntry, 4);
        // The data RVA is an address in the whole image, not relative to the resource directory,
        // so it goes to readRva rather than readResource.
        if (!dataRva || !dataSize || *dataSize == 0 || *dataSize > quint32(kMaxVersionResource))
            return {};
        return readRva(*dataRva, *dataSize);
    }

private:
    bool readHeaders() {
        const QByteArray dos = read_(0, 64);
        if (dos.size() < 64 || dos[0] != 'M' || dos[1] != 'Z')
            return false;
        // Offset 0x3C of the DOS header holds the file offset of the PE signature; dos has 64
        // bytes here, so the read is in range.
        const quint32 peOffset = *u32(dos, 0x3C);
        const QByteArray pe = read_(peOffset, 24);
        if (pe.size() < 24 || !pe.startsWith(QByteArray("PE\0\0", 4)))
            return false;
        // After the 4-byte signature comes the COFF header, with the section count at 6 and the
        // optional header size at 20.
        const quint16 sectionCount = *u16(pe, 6);
        const quint16 optionalSize = *u16(pe, 20);
        if (sectionCount == 0 || sectionCount > kMaxSections)
            return false;
        const QByteArray optional = read_(qint64(peOffset) + 24, optionalSize);
        if (optional.size() < optionalSize)
            return false;
        const auto magic = u16(optional, 0);
        qint64 countAt = 0;
        // The magic selects PE32 (0x10B) or PE32+ (0x20B); the data directory count sits at 92 or
        // 108, and the 8-byte directories follow it.
        if (magic == 0x10B)
            countAt = 92;
        else if (magic == 0x20B)
            countAt = 108;
        else
            return false;
        const auto directoryCount = u32(optional, countAt);
        if (!directoryCount || *directoryCount < 3)
            return false;
        // The resource directory is data directory 2. For PE32 its RVA is at 92 + 4 + 16 = 112 and
        // its size at 116.
        const auto resourceRva = u32(optional, countAt + 4 + 2 * 8);
        const auto resourceSize = u32(optional, countAt + 4 + 2 * 8 + 4);
        if (!resourceRva || !resourceSize || *resourceRva == 0 || *resourceSize == 0)
            return false;
        resourceRva_ = *resourceRva;

        // The section table follows the optional header at 40 bytes per section; offsets 8, 12, 16
        // and 20 hold virtual size, virtual address, raw size and raw pointer.
        const QByteArray table = read_(qint64(peOffset) + 24 + optionalSize, qint64(sectionCount) * 40);
        if (table.size() < qint64(sectionCount) * 40)
            return false;
        for (int i = 0; i < sectionCount; ++i) {
            Section s;
            s.virtualSize = *u32(table, i * 40 + 8);
            s.virtualAddress = *u32(table, i * 40 + 12);
            s.rawSize = *u32(table, i * 40 + 16);
            s.rawPointer = *u32(table, i * 40 + 20);
            sections_.append(s);
        }
        return true;
    }

    // The bytes at an address of the loaded image, all inside one section's file data.
    QByteArray readRva(quint32 rva, quint32 length) {
        for (const Section& s : sections_) {
            // A section covers its virtual range up to the larger of its two sizes, but only
            // rawSize bytes exist in the file. Example: a section at 0x2000 with rawSize 0x400
            // serves rva 0x2100, length 0x100 from rawPointer + 0x100; length 0x400 there gives
            // empty.
            const quint64 span = qMax(s.virtualSize, s.rawSize);
            if (rva < s.virtualAddress || quint64(rva) >= quint64(s.virtualAddress) + span)
                continue;
            const quint64 inSection = rva - s.virtualAddress;
            if (inSection + length > s.rawSize)
                return {};
            const QByteArray data = read_(qint64(s.rawPointer + inSection), length);
            return data.size() == qsizetype(length) ? data : QByteArray();
        }
        return {};
    }

    QByteArray readResource(quint32 offset, quint32 length) {
        // Offsets are relative to the resource directory start; a sum beyond 32 bits cannot be an
        // RVA and yields empty.
        if (quint64(resourceRva_) + offset > 0xFFFFFFFFu)
            return {};
        return readRva(resourceRva_ + offset, length);
    }

    // The entries of the resource directory at an offset: pairs of (name or id, offset to data).
    QList<QPair<quint32, quint32>> entries(quint32 directoryOffset) {
        QList<QPair<quint32, quint32>> result;
        const QByteArray header = readResource(directoryOffset, 16);
        if (header.size() < 16)
            return result;
        // A directory header is 16 bytes, with the named-entry count at 12 and the id-entry count
        // at 14; the 8-byte entries of both kinds follow it.
        const int count = *u16(header, 12) + *u16(header, 14);
        const QByteArray list = readResource(directoryOffset + 16, quint32(count) * 8);
        if (list.size() < qsizetype(count) * 8)
            return result;
        for (int i = 0; i < count; ++i)
            result.append({*u32(list, i * 8), *u32(list, i * 8 + 4)});
        return result;
    }

    std::optional<quint32> findEntry(quint32 directoryOffset, quint16 id) {
        // Only id entries (high bit of the name clear) can match; named entries are passed over.
        for (const auto& [name, data] : entries(directoryOffset))
            if (!(name & 0x80000000u) && name == id)
                return data;
        return std::nullopt;
    }

    // At the name and language levels the first entry is taken, whatever its name or language.
    std::optional<quint32> firstEntry(quint32 directoryOffset) {
        const auto list = entries(directoryOffset);
        if (list.isEmpty())
            return std::nullopt;
        return list.first().second;
    }

    RangeReader read_;
    quint32 resourceRva_ = 0;
    QList<Section> sections_;
};

// Rounds up to a multiple of 4 (38 gives 40, 40 stays 40); version blocks pad key, value and
// children to 4-byte boundaries.
qint64 align4(qint64 value) {
    return (value + 3) & ~qint64(3);
}

// One block of a version resource: key, value and the range of its children.
struct VersionBlock {
    QString key;
    // Byte positions in the resource data; valueLength is already in bytes, also for text values.
    qint64 valueStart = 0;
    qint64 valueLength = 0;
    bool isText = false;
    qint64 childrenStart = 0;
    // Clipped to the parent's limit, so a child never claims bytes beyond its parent.
    qint64 end = 0;
};

// A block is a 16-bit total length, a value length and a type (1 for text), then a zero-terminated
// UTF-16 key, padding to 4, the value, padding and the children. Example: a root key
// "VS_VERSION_INFO" (15 characters plus terminator) ends at 6 + 32 = 38, the value starts at 40,
// and a 52-byte fixed info puts the children at 92.
std::optional<VersionBlock> parseBlock(const QByteArray& data, qint64 at, qint64 limit) {
    const auto length = u16(data, at);
    const auto valueLength = u16(data, at + 2);
    const auto type = u16(data, at + 4);
    if (!length || !valueLength || !type || *length < 6)
        return std::nullopt;
    VersionBlock block;
    block.end = qMin(at + *length, limit);
    qint64 pos = at + 6;
    for (;;) {
        // A key running to the block end without a terminator makes the block unreadable.
        if (pos + 2 > block.end)
            return std::nullopt;
        const quint16 c = *u16(data, pos);
        pos += 2;
        if (c == 0)
            break;
        block.key.append(QChar(c));
    }
    block.isText = *type == 1;
    block.valueStart = qMin(align4(pos), block.end);
    // A text value's length counts 16-bit characters, so it is doubled; either way it is clipped
    // to the block end.
    block.valueLength =
        qMin<qint64>(block.isText ? qint64(*valueLength) * 2 : *valueLength, block.end - block.valueStart);
    block.childrenStart = qMin(align4(block.valueStart + block.valueLength), block.end);
    return block;
}

// The version resource of a Linux program file: the same VS_VERSIONINFO block
// a Windows program carries, kept in the ELF section ".qub_versioninfo"
// (64-bit little-endian files). Empty when the file has none.
QByteArray elfVersionResource(const RangeReader& read) {
    constexpr qint64 kLimit = 1 << 20; // a version resource is a few hundred bytes
    const QByteArray header = read(0, 64);
    // Requires the ELF magic, class 2 (64-bit) at byte 4 and encoding 1 (little-endian) at byte 5;
    // any other file yields empty.
    if (header.size() < 64 ||
        !header.startsWith("\x7F"
                           "ELF") ||
        header[4] != 2 || header[5] != 1)
        return {};
    // In the 64-bit ELF header: section table offset at 0x28, entry size at 0x3A, entry count at
    // 0x3C and the index of the section-name table at 0x3E.
    const quint64 tableOffset = qFromLittleEndian<quint64>(header.constData() + 0x28);
    const quint16 entrySize = qFromLittleEndian<quint16>(header.constData() + 0x3A);
    const quint16 count = qFromLittleEndian<quint16>(header.constData() + 0x3C);
    const quint16 namesIndex = qFromLittleEndian<quint16>(header.constData() + 0x3E);
    // An entry shorter than 64 bytes would put the offset and size fields read below outside the
    // entry.
    if (entrySize < 64 || count == 0 || namesIndex >= count || tableOffset > quint64(1) << 40)
        return {};
    const QByteArray table = read(qint64(tableOffset), qint64(entrySize) * count);
    if (table.size() != qint64(entrySize) * count)
        return {};
    const auto field64 = [&](int index, int at) {
        return qFromLittleEndian<quint64>(table.constData() + qint64(index) * entrySize + at);
    };
    const auto name32 = [&](int index) {
        return qFromLittleEndian<quint32>(table.constData() + qint64(index) * entrySize);
    };
    // In each section header the name offset is at 0, the file offset at 0x18 and the size at
    // 0x20; the name-table section supplies the names.
    const quint64 namesSize = field64(namesIndex, 0x20);
    if (namesSize > quint64(kLimit))
        return {};
    const QByteArray names = read(qint64(field64(namesIndex, 0x18)), qint64(namesSize));
    for (int i = 0; i < count; ++i) {
        const quint32 at = name32(i);
        if (at >= quint32(names.size()))
            continue;
        if (QByteArray(names.constData() + at) != ".qub_versioninfo")
            continue;
        const quint64 size = field64(i, 0x20);
        if (size > quint64(kLimit))
            return {};
        // The first section with a matching name is returned whole and is read by QueryValue like
        // the PE block.
        return read(qint64(field64(i, 0x18)), qint64(size));
    }
    return {};
}

} // namespace

void TFileVersionInfo::Init(const QString& fileName) {
    // Reset first, so a file that cannot be opened or has no resource leaves the object empty, not
    // holding a previous file's data.
    FSize = 0;
    FInfo.clear();
    const QString path =
        fileName.isEmpty() ? QCoreApplication::applicationFilePath() : ToNativePath(fileName);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    const qint64 fileSize = file.size();
    PeImage image([&](qint64 offset, qint64 length) -> QByteArray {
        // Ranges are checked before seeking; comparing length with fileSize - offset avoids
        // overflowing offset + length.
        if (offset < 0 || length < 0 || offset > fileSize || length > fileSize - offset || !file.seek(offset))
            return {};
        return file.read(length);
    });
    FInfo = image.versionResource();
    // The ELF reader runs only when no PE resource was found.
    if (FInfo.isEmpty()) {
        FInfo = elfVersionResource([&](qint64 offset, qint64 length) -> QByteArray {
            if (offset < 0 || length < 0 || offset > fileSize || length > fileSize - offset ||
                !file.seek(offset))
                return {};
            return file.read(length);
        });
    }
    FSize = int(FInfo.size());
}

void TFileVersionInfo::InitFromImage(const QByteArray& imageBytes) {
    // Only the PE layout is tried here; there is no ELF fallback for bytes in memory.
    PeImage image([&](qint64 offset, qint64 length) -> QByteArray {
        if (offset < 0 || length < 0 || offset > imageBytes.size() || length > imageBytes.size() - offset)
            return {};
        return imageBytes.mid(offset, length);
    });
    FInfo = image.versionResource();
    FSize = int(FInfo.size());
}

bool TFileVersionInfo::QueryValue(const QString& subBlock, QByteArray& value, bool* isText) const {
    if (FInfo.isEmpty())
        return false;
    std::optional<VersionBlock> block = parseBlock(FInfo, 0, FInfo.size());
    if (!block)
        return false;
    // Empty parts are dropped, so "\" gives an empty path and returns the root's own value (the
    // fixed info).
    const QStringList path = subBlock.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (const QString& key : path) {
        std::optional<VersionBlock> found;
        // Children start on 4-byte boundaries; fewer than 6 bytes left cannot hold a header, so
        // the search ends.
        for (qint64 at = block->childrenStart; at + 6 <= block->end;) {
            std::optional<VersionBlock> child = parseBlock(FInfo, at, block->end);
            if (!child)
                break;
            if (SameText(child->key, key)) {
                found = child;
                break;
            }
            const qint64 next = align4(child->end);
            // A child whose end does not move past its start would repeat forever, so the scan
            // stops.
            if (next <= at)
                break;
            at = next;
        }
        if (!found)
            return false;
        block = found;
    }
    value = FInfo.mid(block->valueStart, block->valueLength);
    if (block->isText) {
        // A text ends at its terminating zero.
        for (qsizetype i = 0; i + 1 < value.size(); i += 2) {
            if (value[i] == 0 && value[i + 1] == 0) {
                value.truncate(i);
                break;
            }
        }
        // An odd trailing byte is dropped, so the value holds whole UTF-16 units.
        value.truncate(value.size() & ~qsizetype(1));
    }
    if (isText)
        *isText = block->isText;
    return true;
}

bool TFileVersionInfo::GetFixedInfo(VS_FIXEDFILEINFO& fileInfo) const {
    QByteArray value;
    // The fixed info is the root block's value: 13 little-endian 32-bit fields, 52 bytes.
    if (IsEmpty() || !QueryValue(QStringLiteral("\\"), value) || value.size() < 52)
        return false;
    quint32 fields[13];
    for (int i = 0; i < 13; ++i)
        fields[i] = *u32(value, i * 4);
    if (fields[0] != kFixedInfoSignature)
        return false;
    fileInfo = VS_FIXEDFILEINFO{fields[0], fields[1], fields[2], fields[3],  fields[4],  fields[5], fields[6],
                                fields[7], fields[8], fields[9], fields[10], fields[11], fields[12]};
    return true;
}

QString TFileVersionInfo::ToStr(quint32 version) {
    // Example: 0x00020005 gives "2.5".
    return QStringLiteral("%1.%2").arg(version >> 16).arg(version & 0xFFFF);
}

QString TFileVersionInfo::GetVerStr(bool minorInfo) const {
    VS_FIXEDFILEINFO info;
    if (!GetFixedInfo(info))
        return QString();
    QString result = ToStr(info.dwFileVersionMS);
    if (minorInfo)
        result += QLatin1Char('.') + ToStr(info.dwFileVersionLS);
    return result;
}

QString TFileVersionInfo::GetFileVerStr(const QString& fileName, bool minorInfo) {
    TFileVersionInfo info;
    info.Init(fileName);
    return info.GetVerStr(minorInfo);
}

QString TFileVersionInfo::GetExeVerStr(bool minorInfo) {
    return GetFileVerStr(QString(), minorInfo);
}

QString TFileVersionInfo::GetStringValue(const QString& name) const {
    if (IsEmpty())
        return QString();
    QByteArray translation;
    // Translation holds pairs of 16-bit language and code page; only the first pair is used.
    if (!QueryValue(QStringLiteral("\\VarFileInfo\\Translation"), translation) || translation.size() < 4)
        return QString();
    const quint16 language = *u16(translation, 0);
    const quint16 codePage = *u16(translation, 2);
    // Each part becomes four lower-case hex digits: language 0x0409 and code page 0x04B0 give the
    // key "040904b0".
    const QString path = QStringLiteral("\\StringFileInfo\\%1%2\\%3")
                             .arg(language, 4, 16, QLatin1Char('0'))
                             .arg(codePage, 4, 16, QLatin1Char('0'))
                             .arg(name);
    QByteArray value;
    bool isText = false;
    // A binary value under that key yields empty, the same as a missing one.
    if (!QueryValue(path, value, &isText) || !isText)
        return QString();
    // QueryValue returns an even size for text, so size / 2 is the count of UTF-16 units.
    return Trim(QString::fromUtf16(reinterpret_cast<const char16_t*>(value.constData()), value.size() / 2));
}

// ---------------------------------------------------------------- small helpers

bool IsDeveloperMode() {
    return qgetenv("developer") == "1";
}

void SplitNameValue(const QString& text, QChar separator, QString& name, QString& value) {
    // Only the first separator splits: "a=b=c" with '=' gives name "a" and value "b=c".
    const qsizetype at = text.indexOf(separator);
    if (at < 0) {
        name = Trim(text);
        value.clear();
        return;
    }
    name = Trim(text.left(at));
    value = Trim(text.mid(at + 1));
}

void AppendWithSeparator(QString& target, const QString& value, const QString& separator) {
    // An empty value adds nothing, not even the separator, so empty parts never leave doubled
    // separators.
    if (value.isEmpty())
        return;
    if (target.isEmpty())
        target = value;
    else
        target += separator + value;
}

int VarToIntDef(const QVariant& value, int defaultValue) {
    if (IsNull(value))
        return defaultValue;
    return VarToInt(value);
}

} // namespace qub
