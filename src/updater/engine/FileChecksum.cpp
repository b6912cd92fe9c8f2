#include "updater/engine/FileChecksum.h"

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

namespace {

// Large enough that a big file costs few reads, small enough to stay in the
// processor's cache; allocated once per thread and never cleared.
constexpr size_t kBufferSize = size_t(1) << 20;
// Files below this size are read in one or two calls; a hint would only add one.
constexpr off_t kHintThreshold = off_t(kBufferSize);

char* thread_buffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    return buffer.get();
}

} // namespace

quint32 Crc32Update(quint32 crc, const void* data, size_t n) {
    return libdeflate_crc32(crc, data, n);
}

bool Crc32OfDescriptor(int fd, quint32& crc) {
    char* buffer = thread_buffer();
    quint32 value = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, kBufferSize);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        value = libdeflate_crc32(value, buffer, size_t(n));
    }
    crc = value;
    return true;
}

bool Crc32OfPath(const QByteArray& linuxPath, quint32& crc, struct stat* st) {
    const int fd = ::open(linuxPath.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat own {};
    struct stat* status = st ? st : &own;
    bool ok = ::fstat(fd, status) == 0;
    if (ok && status->st_size >= kHintThreshold)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ok = ok && Crc32OfDescriptor(fd, crc);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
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
        pool.emplace_back(run);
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
