#pragma once
// The CRC-32 of client files as fast as the disk cache allows: a carry-less
// multiply checksum (libdeflate), plain reads into one reused buffer per
// thread, read-ahead hints for large files, and several files at a time.
#include <QByteArray>
#include <cstddef>
#include <functional>
#include <sys/stat.h>

namespace qub {

// Continues a CRC-32 (ISO-HDLC, as zlib's crc32; start with 0) over n bytes.
quint32 Crc32Update(quint32 crc, const void* data, size_t n);

// The CRC-32 of everything from the descriptor's offset to its end. False on a
// read error (errno tells which).
bool Crc32OfDescriptor(int fd, quint32& crc);

// Opens a file (a Linux path) for reading and answers its CRC-32; when st is
// given it receives the status of the opened file, i.e. of exactly what was
// read. False, with errno set, when the file cannot be opened or read.
bool Crc32OfPath(const QByteArray& linuxPath, quint32& crc, struct stat* st = nullptr);

// Runs job(i) for every i below count on up to threads threads (the calling
// thread among them) and returns when all are done. Each i runs exactly once.
void ForEachParallel(size_t count, int threads, const std::function<void(size_t)>& job);

// How many threads checksum a set of files of the given count and total
// size: one for a handful of small files, more where reading pays.
int ChecksumThreads(size_t files, qint64 bytes);

} // namespace qub
