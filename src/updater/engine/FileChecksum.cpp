#include "updater/engine/FileChecksum.h"

#include "platform/HeapPages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qub {

quint32 Crc32Update(quint32 crc, const void* data, size_t n) {
    return libdeflate_crc32(crc, data, n);
}

char* ChecksumBuffer() {
    // Large enough that a big file costs few reads, small enough to stay in
    // the processor's cache; never cleared, only overwritten.
    thread_local std::unique_ptr<char[]> buffer(new char[kChecksumBufferSize]);
    return buffer.get();
}

bool Crc32OfDescriptor(int fd, quint32& crc, qint64* length) {
    char* buffer = ChecksumBuffer();
    quint32 value = 0;
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, kChecksumBufferSize);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            crc = value;
            if (length)
                *length = total;
            return false;
        }
        value = libdeflate_crc32(value, buffer, size_t(n));
        total += n;
    }
    crc = value;
    if (length)
        *length = total;
    return true;
}

void AdviseSequential(int fd, qint64 size) {
    // A file read in one or two calls gains nothing from a hint; it would only cost a call.
    if (size > qint64(kChecksumBufferSize))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void ForEachParallel(size_t count, int threads, const std::function<void(size_t)>& job) {
    const size_t workers = std::min(count, size_t(std::max(1, threads)));
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i)
            job(i);
        return;
    }
    std::atomic<size_t> next{0};
    const auto run = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            job(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (size_t t = 1; t < workers; ++t)
        pool.emplace_back([&run] {
            UseLargePagesForThreadHeap();
            run();
        });
    run();
    for (std::thread& t : pool)
        t.join();
}

int ChecksumThreads(size_t files, qint64 bytes) {
    // Starting a thread costs about as much as reading a few small files.
    if (files < 32 && bytes < (qint64(8) << 20))
        return 1;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(cores, 4);
}

} // namespace qub
