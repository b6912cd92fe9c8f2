// Date and text conversions: date-time texts, delimited array texts and
// 8-bit texts. The first byte of an input picks the conversion.
//   0: TextToDateTime; a value it gives prints (DateTimeToText) as a text that reads back the same.
//   1: VarArrayToText of the values separated by byte 0x01, read back by TextToVarArray.
//   2: TextToVarArray of the text with counts taken from its first bytes.
//   3: bytes of the ANSI code page decoded and encoded back, unchanged.
#include "FuzzTarget.h"
#include "common/Exceptions.h"
#include "common/NDataTypes.h"
#include "common/Variants.h"
#include "platform/CodePage.h"

#include <cmath>

using namespace qub;

namespace {

void dateTime(const QString& text) {
    TDateTime value = 0;
    try {
        value = TextToDateTime(text);
    } catch (const Exception&) {
        return;
    }
    const QString printed = DateTimeToText(value);
    TDateTime back = 0;
    try {
        back = TextToDateTime(printed);
    } catch (const Exception&) {
        std::fprintf(stderr, "%s -> %s does not read back\n", qPrintable(text), qPrintable(printed));
        QUB_FUZZ_CHECK(false);
    }
    // Within half a millisecond: both are a day count with the time as a fraction.
    QUB_FUZZ_CHECK(std::fabs(back - value) < 0.5 / 86400000.0);
    QUB_FUZZ_CHECK(DateTimeToText(back) == printed);
}

void arrayRoundTrip(const QString& text) {
    const QStringList parts = text.split(QChar(1));
    QVariantList list;
    for (const QString& p : parts)
        list << p;
    const QString joined = VarArrayToText(QVariant(list));
    QVariant back;
    TextToVarArray(joined, int(list.size()), 0, true, back);
    const QVariantList values = back.toList();
    QUB_FUZZ_CHECK(values.size() == list.size());
    // Every value comes back without its CR; the last one is never stored
    // (nothing ends it), unless the array was empty to begin with.
    for (qsizetype i = 0; i + 1 < list.size(); ++i)
        QUB_FUZZ_CHECK(values[i].toString() == QString(parts[i]).remove(QLatin1Char('\r')));
    if (joined != QLatin1String("emptyArray"))
        QUB_FUZZ_CHECK(values.last().toString().isEmpty());
}

void arrayCounts(const QByteArray& bytes) {
    if (bytes.size() < 3)
        return;
    const int count1 = static_cast<signed char>(bytes[0]) * 300;
    const int count2 = static_cast<signed char>(bytes[1]) * 300;
    const bool oneDimensional = bytes[2] & 1;
    const QString text = QString::fromUtf8(bytes.mid(3));
    QVariant value;
    try {
        TextToVarArray(text, count1, count2, oneDimensional, value);
    } catch (const EVariantError&) {
        return;
    }
    if (oneDimensional)
        QUB_FUZZ_CHECK(value.toList().size() == qMax(count1, 0));
    else
        QUB_FUZZ_CHECK(value.value<VarArray2D>().count1() == qMax(count1, 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray rest = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        dateTime(QString::fromUtf8(rest));
        break;
    case 1:
        arrayRoundTrip(QString::fromUtf8(rest));
        break;
    case 2:
        arrayCounts(rest);
        break;
    default: {
        const QString text = from_ansi(rest);
        QUB_FUZZ_CHECK(text.size() == rest.size());
        QUB_FUZZ_CHECK(to_ansi(text) == rest);
        QUB_FUZZ_CHECK(fits_ansi(text));
        break;
    }
    }
    return 0;
}
