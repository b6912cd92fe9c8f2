/*
 * Writes and reads the marked gzip payload. Compression writes the marker, a hand-built gzip
 * header, a raw deflate stream and a trailer of CRC and length. Decompression uses Source to parse
 * one gzip member from either a buffer or a stream. It inflates the member into an AnswerBuffer,
 * which refuses bytes beyond the size limit, then checks the trailer and trims trailing bytes
 * below 33. Limits are checked twice: on the raw bytes before decoding, and on the decoded bytes
 * as inflation proceeds, both through RaiseAnswerTooLarge.
 */
#include "server/transport/http/CompressionUtils.h"

#include <QBuffer>
#include <QIODevice>
#include <utility>
#include <zlib.h>

namespace qub {

namespace {

const QByteArray& marker() {
    // The explicit size keeps the literal's terminating NUL out of the six marker bytes.
    static const QByteArray m(kCompressionMarker, kCompressionMarkerSize);
    return m;
}

[[noreturn]] void data_error(const QString& why) {
    throw EZDecompressionError(QStringLiteral("Decompression error: %1").arg(why));
}

[[noreturn]] void data_error(const char* why) {
    data_error(QLatin1String(why));
}

// Writes the member by hand so that its header is exactly the one the server
// expects: no name, time 0, extra flags 0, operating system 0.
QByteArray gzip_member(const QByteArray& data) {
    // The CRC covers the plain bytes; it goes into the trailer after the deflate data.
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.constData()),
                            static_cast<uInt>(data.size()));
    z_stream zs{};
    // A negative window size makes zlib write raw deflate with no zlib wrapper, because the gzip
    // header and trailer are written here by hand.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Exception(QStringLiteral("Compression error: deflateInit2"));
    const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 0};
    QByteArray out(header, sizeof header);
    const qsizetype start = out.size();
    // deflateBound is the worst-case size, so one deflate call with Z_FINISH always fits. The
    // extra 8 bytes leave room for the trailer.
    out.resize(start + static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))) + 8);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    zs.avail_out = static_cast<uInt>(out.size() - start);
    const int rc = deflate(&zs, Z_FINISH);
    const qsizetype produced = static_cast<qsizetype>(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw Exception(QStringLiteral("Compression error: deflate"));
    out.resize(start + produced);
    const quint32 size = static_cast<quint32>(data.size());
    // CRC first, then size, each in little-endian order: a 300-byte input ends with the size bytes
    // 2C 01 00 00.
    for (quint32 v : {static_cast<quint32>(crc), size})
        for (int i = 0; i < 4; ++i)
            out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// Reads bytes on demand from a buffer or a stream.
class Source {
public:
    explicit Source(const char* data, qsizetype size) : data_(data), size_(size) {}
    explicit Source(QIODevice* dev) : dev_(dev) {}

    // Refills from the device between chunks. Returns false when the source runs dry first,
    // possibly after copying part of the bytes.
    bool read(char* to, qsizetype n) {
        while (n > 0) {
            if (!fill())
                return false;
            const qsizetype take = std::min(n, size_ - pos_);
            memcpy(to, data_ + pos_, static_cast<size_t>(take));
            pos_ += take;
            to += take;
            n -= take;
        }
        return true;
    }
    int byte() {
        char c;
        return read(&c, 1) ? static_cast<unsigned char>(c) : -1;
    }
    // The unread part of the current chunk (refilled when empty).
    bool fill() {
        // A buffer source never refills, so once pos_ reaches size_ it is exhausted. A device
        // source reads up to 64 KB per call, and an empty read ends it.
        if (pos_ < size_)
            return true;
        if (!dev_)
            return false;
        chunk_ = dev_->read(65536);
        data_ = chunk_.constData();
        size_ = chunk_.size();
        pos_ = 0;
        return size_ > 0;
    }
    const char* data() const { return data_ + pos_; }
    qsizetype available() const { return size_ - pos_; }
    // Lets inflate_member report how much of data() zlib used, without copying.
    void consume(qsizetype n) { pos_ += n; }

private:
    QIODevice* dev_ = nullptr;
    QByteArray chunk_;
    const char* data_ = nullptr;
    qsizetype size_ = 0;
    qsizetype pos_ = 0;
};

// FNAME and FCOMMENT end with a NUL; reaching the end of the source before the NUL counts as a
// truncated header.
void skip_zero_terminated(Source& src) {
    for (;;) {
        const int c = src.byte();
        if (c < 0)
            data_error("truncated header");
        if (c == 0)
            return;
    }
}

QByteArray inflate_member(Source& src, qint64 maxSize) {
    char head[10];
    if (!src.read(head, 10))
        data_error("truncated header");
    if (static_cast<unsigned char>(head[0]) != 0x1F || static_cast<unsigned char>(head[1]) != 0x8B ||
        head[2] != 8)
        data_error("bad header");
    const int flags = static_cast<unsigned char>(head[3]);
    // Bits 5 to 7 of the flag byte are reserved and must be zero.
    if (flags & 0xE0)
        data_error("reserved flags set");
    if (flags & 0x04) { // FEXTRA
        char len[2];
        if (!src.read(len, 2))
            data_error("truncated header");
        // The extra field's length is two little-endian bytes: 05 01 skips 261 bytes.
        QByteArray skip(static_cast<unsigned char>(len[0]) | (static_cast<unsigned char>(len[1]) << 8), '\0');
        if (!src.read(skip.data(), skip.size()))
            data_error("truncated header");
    }
    if (flags & 0x08)
        skip_zero_terminated(src); // FNAME
    if (flags & 0x10)
        skip_zero_terminated(src); // FCOMMENT
    // The two header-CRC bytes are read and not compared.
    if (flags & 0x02) {            // FHCRC
        char crc[2];
        if (!src.read(crc, 2))
            data_error("truncated header");
    }

    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        data_error("inflateInit2");
    // The limit applies to the decoded bytes, whatever the compressed size.
    AnswerBuffer decoded(maxSize);
    char buffer[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (!src.fill()) {
            inflateEnd(&zs);
            data_error("truncated data");
        }
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
        zs.avail_in = static_cast<uInt>(src.available());
        // Inflation repeats while it fills the whole 64 KB output, since more output may be
        // pending. Z_BUF_ERROR only means no progress is possible, and the outer loop then
        // supplies more input.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof buffer;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                inflateEnd(&zs);
                data_error("invalid deflate data");
            }
            const qsizetype produced = static_cast<qsizetype>(sizeof buffer - zs.avail_out);
            if (!decoded.Append(buffer, produced)) {
                inflateEnd(&zs);
                RaiseAnswerTooLarge(maxSize);
            }
        } while (rc == Z_OK && zs.avail_out == 0);
        // Marks as read only what zlib used. With 65536 bytes available and 1000 left in avail_in,
        // 64536 are consumed. After Z_STREAM_END, the unused bytes stay in Source for the trailer
        // read.
        src.consume(src.available() - zs.avail_in);
    }
    inflateEnd(&zs);
    const QByteArray out = decoded.Take();

    unsigned char trailer[8];
    if (!src.read(reinterpret_cast<char*>(trailer), 8))
        data_error("truncated trailer");
    auto le32 = [](const unsigned char* p) {
        return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
    };
    const quint32 crc =
        static_cast<quint32>(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(out.constData()),
                                     static_cast<z_size_t>(out.size())));
    // The length is compared modulo 2^32, as gzip stores it.
    if (le32(trailer) != crc)
        data_error("CRC mismatch");
    if (le32(trailer + 4) != static_cast<quint32>(out.size()))
        data_error("length mismatch");
    return out;
}

void trim_trailing(QByteArray& bytes) {
    qsizetype n = bytes.size();
    // Strips spaces and control characters, including NUL, from the end only.
    while (n > 0 && static_cast<unsigned char>(bytes[n - 1]) < 33)
        --n;
    bytes.truncate(n);
}

} // namespace

void AnswerBuffer::Expect(qint64 length) {
    // Applies only to a fresh buffer. A length that is not positive, or is above the limit, is
    // ignored. Otherwise the first buffer holds exactly the announced length, and any excess opens
    // 1 MB blocks.
    if (FTotal > 0 || !FFull.isEmpty() || length <= 0 || length > FMaxSize)
        return;
    FCurrent.reserve(static_cast<qsizetype>(length));
    FCurrentLimit = static_cast<qsizetype>(length);
}

bool AnswerBuffer::Append(const char* data, qsizetype n) {
    // Checked before any byte is copied, so a refused call leaves the buffer unchanged.
    if (n > FMaxSize - FTotal)
        return false;
    while (n > 0) {
        // A full current buffer moves into FFull, and later buffers are 1 MB blocks.
        if (FCurrent.size() >= FCurrentLimit) {
            FFull.append(std::exchange(FCurrent, QByteArray()));
            FCurrentLimit = kBlock;
        }
        // With capacity 0, a first append of 100 bytes asks for 100. A further 50 asks for
        // max(150, 2*100) = 200, never beyond FCurrentLimit.
        const qsizetype take = std::min(n, FCurrentLimit - FCurrent.size());
        // A small answer stays small; a block grows to its size by doubling.
        if (FCurrent.size() + take > FCurrent.capacity())
            FCurrent.reserve(
                std::min(std::max(FCurrent.size() + take, 2 * FCurrent.capacity()), FCurrentLimit));
        FCurrent.append(data, take);
        data += take;
        n -= take;
        FTotal += take;
    }
    return true;
}

QByteArray AnswerBuffer::Take() {
    // A single buffer is handed back without copying.
    if (FFull.isEmpty())
        return std::exchange(FCurrent, QByteArray());
    QByteArray out;
    // Reserving the total once means each byte is copied once. Each block is freed as soon as it
    // is copied, so the peak is about the total plus one block.
    out.reserve(static_cast<qsizetype>(FTotal));
    for (QByteArray& block : FFull) {
        out.append(block);
        block = QByteArray();
    }
    out.append(FCurrent);
    FCurrent = QByteArray();
    FFull.clear();
    FTotal = 0;
    FCurrentLimit = kBlock;
    return out;
}

QString AnswerTooLargeText(qint64 maxSize, qint64 announced) {
    const qint64 mb = 1024 * 1024;
    // 64 MB prints as "64 МБ"; 1000000 prints in bytes, since it is not a whole number of
    // megabytes.
    const QString limit = maxSize % mb == 0 ? QStringLiteral("%1 МБ").arg(maxSize / mb)
                                            : QStringLiteral("%1 байт").arg(maxSize);
    const QString what = announced >= 0
                             ? QStringLiteral("Сервер объявил ответ размером %1 байт, больше допустимых %2.")
                                   .arg(announced)
                                   .arg(limit)
                             : QStringLiteral("Ответ сервера больше допустимых %1.").arg(limit);
    return what + QStringLiteral(" Предел задаёт параметр MaxAnswerMB раздела [SERVER] файла Qub2Clnt.ini.");
}

void RaiseAnswerTooLarge(qint64 maxSize, qint64 announced) {
    throw EAnswerTooLarge(AnswerTooLargeText(maxSize, announced));
}

bool IsCompressed(const QByteArray& bytes) {
    return bytes.size() >= kCompressionMarkerSize && bytes.startsWith(marker());
}

void CompressBytes(QByteArray& bytes, const QByteArray& prefix) {
    // The gzip member directly follows the prefix. CompressIfLarge passes the marker as the
    // prefix.
    bytes = prefix + gzip_member(bytes);
}

void CompressIfLarge(QByteArray& bytes) {
    // 8192 bytes stay plain; 8193 are compressed.
    if (bytes.size() > kCompressionThreshold)
        CompressBytes(bytes, marker());
}

void DecompressBytes(QByteArray& bytes, int offset, qint64 maxSize) {
    // An offset equal to the size is allowed; it leaves an empty source, which fails as a
    // truncated header.
    if (offset < 0 || offset > bytes.size())
        data_error("bad offset");
    Source src(bytes.constData() + offset, bytes.size() - offset);
    QByteArray out = inflate_member(src, maxSize);
    trim_trailing(out);
    bytes = out;
}

void DecompressIfMarked(QByteArray& bytes, qint64 maxSize) {
    // The raw size is checked before decoding, so a marked buffer above the limit is refused even
    // when its member would decode smaller.
    if (bytes.size() > maxSize)
        RaiseAnswerTooLarge(maxSize);
    if (IsCompressed(bytes))
        DecompressBytes(bytes, kCompressionMarkerSize, maxSize);
}

QByteArray ReadStreamBytes(QIODevice& stream, qint64 maxSize) {
    stream.seek(0);
    const QByteArray head = stream.read(kCompressionMarkerSize);
    if (head != marker()) {
        if (stream.size() > maxSize)
            RaiseAnswerTooLarge(maxSize);
        // A body held in memory is handed over as it is, not copied.
        if (const auto* buffer = qobject_cast<const QBuffer*>(&stream))
            return buffer->data();
        // Reading the six head bytes moved the position, so the stream is rewound before readAll.
        stream.seek(0);
        return stream.readAll();
    }
    // Reading resumes just after the marker, in 64 KB chunks, so the compressed body is never held
    // whole in memory.
    Source src(&stream);
    QByteArray out = inflate_member(src, maxSize);
    trim_trailing(out);
    return out;
}

} // namespace qub
