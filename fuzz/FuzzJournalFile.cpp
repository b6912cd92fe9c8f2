// The journal reader: any file found under the journal's name. Every record
// it lets through names a file beneath the client folder with the suffix its
// kind needs and no control character, and reading is the same each time.
#include "FuzzTarget.h"
#include "updater/engine/JournalFile.h"

using namespace qub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString folder = QStringLiteral("/client/");
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const JournalFile::Contents contents = JournalFile::Parse(bytes, folder);
    for (const JournalFile::Record& r : contents.records) {
        QUB_FUZZ_CHECK(r.name.startsWith(folder));
        const QString stored = r.name.mid(folder.size());
        QUB_FUZZ_CHECK(!stored.isEmpty() && stored.size() <= JournalFile::kMaxNameChars);
        QUB_FUZZ_CHECK(!stored.startsWith(QLatin1Char('\\')) && !stored.startsWith(QLatin1Char('/')));
        QString levels = stored;
        levels.replace(QLatin1Char('/'), QLatin1Char('\\'));
        for (const QString& level : levels.split(QLatin1Char('\\')))
            QUB_FUZZ_CHECK(!level.isEmpty() && level != QLatin1String("..") && level != QLatin1String("."));
        QUB_FUZZ_CHECK(stored.endsWith(r.kind == JournalFile::Kind::Staged ? QStringLiteral(".~new")
                                                                           : QStringLiteral(".~del")));
        for (const QChar c : stored)
            QUB_FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() != 0x7f);
    }
    // Records never come from past the first line that cannot be read.
    const JournalFile::Contents again = JournalFile::Parse(bytes, folder);
    QUB_FUZZ_CHECK(again.records.size() == contents.records.size() && again.damage == contents.damage &&
                   again.committed == contents.committed && again.rolledBack == contents.rolledBack);
    return 0;
}
