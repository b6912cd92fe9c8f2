// Body decompression: any answer body, marked or not. The buffer and stream
// readers agree, nothing is taken past a small limit, and whatever is
// compressed decodes back to itself (less the trimmed trailing bytes).
#include "FuzzTarget.h"
#include "server/transport/http/CompressionUtils.h"

#include <QBuffer>

using namespace qub;

namespace {

// Small, so that each run stays fast; the seeds include a member beyond it.
constexpr qint64 kLimit = 64 * 1024;

QByteArray trimmed(QByteArray bytes) {
    while (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) < 33)
        bytes.chop(1);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = fuzz::bytesOf(data, size);

    QByteArray fromBuffer = input;
    bool bufferOk = true;
    try {
        DecompressIfMarked(fromBuffer, kLimit);
    } catch (const EZDecompressionError&) {
        bufferOk = false;
    } catch (const EAnswerTooLarge&) {
        bufferOk = false;
    }
    QBuffer stream;
    stream.setData(input);
    stream.open(QIODevice::ReadOnly);
    QByteArray fromStream;
    bool streamOk = true;
    try {
        fromStream = ReadStreamBytes(stream, kLimit);
    } catch (const EZDecompressionError&) {
        streamOk = false;
    } catch (const EAnswerTooLarge&) {
        streamOk = false;
    }
    QUB_FUZZ_CHECK(bufferOk == streamOk);
    if (bufferOk)
        QUB_FUZZ_CHECK(fromBuffer == fromStream);
    if (IsCompressed(input)) {
        if (bufferOk)
            QUB_FUZZ_CHECK(fromBuffer.size() <= kLimit);
        return 0;
    }
    // A plain answer is taken as it is, up to the limit.
    if (input.size() > kLimit) {
        QUB_FUZZ_CHECK(!bufferOk);
        return 0;
    }
    QUB_FUZZ_CHECK(bufferOk && fromBuffer == input);

    // A plain input as the text of a payload (compressing costs far more than
    // the rest, so marked inputs skip it).
    QByteArray packed = input;
    CompressBytes(packed, QByteArray(kCompressionMarker, kCompressionMarkerSize));
    QUB_FUZZ_CHECK(IsCompressed(packed));
    DecompressIfMarked(packed, kLimit);
    QUB_FUZZ_CHECK(packed == trimmed(input));
    return 0;
}
