#pragma once
// The compressed payload shared by both transports: the six ASCII bytes
// "gzipv2" followed by exactly one gzip member (RFC 1952) of the plain bytes.
// Plain payloads are the UTF-8 text itself; a payload is recognised as
// compressed by the marker alone.
#include "common/Exceptions.h"

#include <QByteArray>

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
// bytes would exceed maxSize, for a member that decodes to more.
void DecompressBytes(QByteArray& bytes, int offset, qint64 maxSize = kDefaultMaxAnswerSize);
// DecompressBytes(bytes, 6, maxSize) when the buffer carries the marker.
void DecompressIfMarked(QByteArray& bytes, qint64 maxSize = kDefaultMaxAnswerSize);
// The whole stream from its start; when it starts with the marker, the
// decoded member that follows it instead, trimmed as by DecompressBytes.
// Raises EZDecompressionError for a damaged member and for one that decodes
// to more than maxSize bytes.
QByteArray ReadStreamBytes(QIODevice& stream, qint64 maxSize = kDefaultMaxAnswerSize);

} // namespace qub
