#pragma once
// The CRC-32 of client files as fast as the disk cache allows: a carry-less
// multiply checksum (libdeflate), plain reads into one reused buffer per
// thread, a sequential read-ahead hint for large files, and several files at
// a time.
#include <QtGlobal>
#include <cstddef>
#include <functional>

namespace qub {

// Continues a CRC-32 (ISO-HDLC, the same value as zlib's crc32; start with 0) over n bytes.
quint32 Crc32Update(quint32 crc, const void* data, size_t n);

// The reading buffer of the calling thread (kChecksumBufferSize bytes),
// allocated on first use and kept for the thread's life.
inline constexpr size_t kChecksumBufferSize = size_t(1) << 20;
char* ChecksumBuffer();

// The CRC-32 and length of everything from the descriptor's offset to its
// end. False on a read error (errno tells which); crc and length then cover
// what was read before it.
bool Crc32OfDescriptor(int fd, quint32& crc, qint64* length = nullptr);

// Asks the kernel to read ahead generously: the whole file is read in order.
// Only files longer than one buffer gain from it.
void AdviseSequential(int fd, qint64 size);

// Runs job(i) for every i below count on up to threads threads (the calling
// thread among them) and returns when all are done. Each i runs exactly once.
void ForEachParallel(size_t count, int threads, const std::function<void(size_t)>& job);

// How many threads checksum a set of files of the given count and total
// size: one for a handful of small files, else min(4, hardware threads).
int ChecksumThreads(size_t files, qint64 bytes);

} // namespace qub
