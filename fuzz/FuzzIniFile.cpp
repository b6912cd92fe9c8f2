// The ini-file reader: any file. Loading it, saving it and loading the saved
// bytes gives the same sections, keys and values, and saving again the same
// bytes; a value written can be read back.
#include "FuzzTarget.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"

using namespace qub;

namespace {

struct Snapshot {
    QStringList sections;
    QList<QStringList> keys;
    QList<QStringList> values;
    QList<QStringList> lines;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const IniFile& ini) {
    Snapshot s;
    s.sections = ini.sections();
    for (const QString& section : s.sections) {
        const QStringList keys = ini.section_keys(section);
        QStringList values;
        for (const QString& key : keys)
            values << ini.read_string(section, key);
        s.keys << keys;
        s.values << values;
        s.lines << ini.section_values(section);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IniFile first;
    first.load_bytes(fuzz::bytesOf(data, size));
    const Snapshot before = snapshot(first);
    const QByteArray saved = first.bytes();

    IniFile second;
    second.load_bytes(saved);
    QUB_FUZZ_CHECK(second.encoding() == first.encoding());
    QUB_FUZZ_CHECK(snapshot(second) == before);
    QUB_FUZZ_CHECK(second.bytes() == saved);

    // A value taken from the input, written under a new key, reads back trimmed.
    const QStringList lines = first.text().split(QStringLiteral("\r\n"));
    QString value = lines.value(lines.size() / 2);
    value.remove(QLatin1Char('\r'));
    value.remove(QLatin1Char('\n'));
    second.write_string(QStringLiteral("Fuzz Section"), QStringLiteral("FuzzKey"), value);
    QUB_FUZZ_CHECK(second.read_string(QStringLiteral("fuzz section"), QStringLiteral("FUZZKEY")) ==
                   value.trimmed());
    const bool fits = second.encoding() == IniEncoding::Ansi ? fits_ansi(value) : value.isValidUtf16();
    IniFile third;
    third.load_bytes(second.bytes());
    QUB_FUZZ_CHECK(!fits ||
                   third.read_string(QStringLiteral("Fuzz Section"), QStringLiteral("FuzzKey")) ==
                       second.read_string(QStringLiteral("Fuzz Section"), QStringLiteral("FuzzKey")));
    return 0;
}
