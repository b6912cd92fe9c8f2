#pragma once
// The compressed payload shared by both transports: the six ASCII bytes
// "gzipv2" followed by exactly one gzip member (RFC 1952) of the plain bytes.
// Plain payloads are the UTF-8 text itself; a payload is recognised as
// compressed by the marker alone.
#include "common/Exceptions.h"
#include "server/errors/NError.h"

#include <QByteArray>
#include <QList>

class QIODevice;

namespace qub {

// The marker in front of every compressed payload.
inline constexpr char kCompressionMarker[] = "gzipv2";
inline constexpr int kCompressionMarkerSize = 6;
// Payloads up to this size are never compressed by the client.
inline constexpr int kCompressionThreshold = 8192;
// The largest decoded answer accepted when the client ini file sets no other
// limit: far above any real answer (file pieces are 100000 bytes, file lists
// and data packets a few megabytes), far below what would exhaust memory.
inline constexpr qint64 kDefaultMaxAnswerSize = 64 * 1024 * 1024;

// An answer larger than the limit: refused while it arrives, before it is in memory.
class EAnswerTooLarge : public ENError {
public:
    using ENError::ENError;
};

// The text of an answer larger than maxSize, naming the limit and its setting.
// announced: the length the server gave before sending; -1 when the body
// itself outgrew the limit.
QString AnswerTooLargeText(qint64 maxSize, qint64 announced = -1);
// Raises EAnswerTooLarge with that text.
[[noreturn]] void RaiseAnswerTooLarge(qint64 maxSize, qint64 announced = -1);

// The bytes of an answer as they arrive, never more than a limit. Without a
// known length they are kept in blocks of at most 1 MB, so that growing never
// holds two copies of them; an announced length within the limit sizes one
// buffer at once.
class AnswerBuffer {
public:
    explicit AnswerBuffer(qint64 maxSize) : FMaxSize(maxSize) {}
    qint64 MaxSize() const { return FMaxSize; }
    qint64 Size() const { return FTotal; }
    // Sizes the buffer for the length the sender announced, when it is within the limit.
    void Expect(qint64 length);
    // Appends the bytes; false, keeping none of them, when they would pass the limit.
    bool Append(const char* data, qsizetype n);
    // All the bytes in one buffer (the blocks are released as they are copied).
    QByteArray Take();

private:
    static constexpr qsizetype kBlock = 1 << 20;
    qint64 FMaxSize;
    QList<QByteArray> FFull;
    QByteArray FCurrent;
    qsizetype FCurrentLimit = kBlock; // where the current buffer counts as full
    qint64 FTotal = 0;
};

// A damaged gzip member (bad header, truncated data, wrong CRC or length).
class EZDecompressionError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EZDecompressionError"); }
};

// True when the buffer holds at least six bytes and they are the marker.
bool IsCompressed(const QByteArray& bytes);
// Replaces the buffer by prefix followed by a gzip member of its former bytes.
void CompressBytes(QByteArray& bytes, const QByteArray& prefix);
// CompressBytes with the marker when the buffer is longer than 8192 bytes.
void CompressIfLarge(QByteArray& bytes);
// Replaces the buffer by the decoded gzip member that starts at offset,
// without its trailing bytes below 33 (blanks, control characters, NUL).
// Raises EZDecompressionError for a damaged member and, as soon as the decoded
// bytes would exceed maxSize, RaiseAnswerTooLarge for a member that decodes to more.
void DecompressBytes(QByteArray& bytes, int offset, qint64 maxSize = kDefaultMaxAnswerSize);
// DecompressBytes(bytes, 6, maxSize) when the buffer carries the marker;
// RaiseAnswerTooLarge for a buffer of more than maxSize bytes, marked or not.
void DecompressIfMarked(QByteArray& bytes, qint64 maxSize = kDefaultMaxAnswerSize);
// The whole stream from its start; when it starts with the marker, the
// decoded member that follows it instead, trimmed as by DecompressBytes.
// Raises EZDecompressionError for a damaged member, and RaiseAnswerTooLarge
// for a stream or a decoded member of more than maxSize bytes.
QByteArray ReadStreamBytes(QIODevice& stream, qint64 maxSize = kDefaultMaxAnswerSize);

} // namespace qub
