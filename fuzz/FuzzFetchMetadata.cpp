// The fetch and metadata parsers: any fetch answer text, any metadata answer
// as text, and any metadata answer in the variant-array form (read from the
// input by a small grammar: "[" opens a list, "]" closes it, "," separates,
// anything else is text). The first byte picks which.
#include "FuzzTarget.h"
#include "common/Exceptions.h"
#include "common/Variants.h"
#include "server/session/NServerMain.h"

using namespace qub;

namespace {

QVariant parseList(const QString& text, qsizetype& at, int depth) {
    QVariantList list;
    QString atom;
    bool hasAtom = false;
    while (at < text.size()) {
        const QChar c = text[at++];
        if (c == u'[' && depth < 8) {
            list << parseList(text, at, depth + 1);
            hasAtom = false;
        } else if (c == u']') {
            break;
        } else if (c == u',') {
            if (hasAtom)
                list << atom;
            atom.clear();
            hasAtom = false;
        } else {
            atom += c;
            hasAtom = true;
        }
    }
    if (hasAtom)
        list << atom;
    return list;
}

void checkFields(const QList<TNServerFieldDef>& defs) {
    for (const TNServerFieldDef& d : defs)
        QUB_FUZZ_CHECK(!d.unused);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QString text = fuzz::textOf(data + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            const TNFetchAnswer answer = ParseFetchAnswer(text);
            const VarArray2D rows = answer.rows.value<VarArray2D>();
            // Nothing larger than the answer justifies.
            QUB_FUZZ_CHECK(qint64(rows.count1()) * rows.count2() <= qMax<qint64>(4096, text.size() + 1));
            QUB_FUZZ_CHECK(answer.header.toList().size() <= qMax<qint64>(4096, text.size() + 1));
            QUB_FUZZ_CHECK(answer.deletedRecords.toList().size() <= qMax<qint64>(4096, text.size() + 1));
            break;
        }
        case 1: {
            const TNServerMetadata m = ParseMetadata(QVariant(text));
            checkFields(m.Fields);
            checkFields(m.Header);
            checkFields(m.Params);
            break;
        }
        default: {
            qsizetype at = 0;
            const TNServerMetadata m = ParseMetadata(parseList(text, at, 0));
            checkFields(m.Fields);
            QUB_FUZZ_CHECK(m.Fields.size() <= text.size());
            break;
        }
        }
    } catch (const Exception&) {
    }
    return 0;
}
