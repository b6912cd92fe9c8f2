#include "platform/HeapPages.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qub {

namespace {

constexpr size_t kReserve = size_t(256) << 20;
// The C library places a thread's heap in a stretch of this size aligned to it.
constexpr uintptr_t kThreadHeapSpan = uintptr_t(64) << 20;

std::atomic<uintptr_t> g_main_heap_start{0};
thread_local bool t_thread_heap_done = false;

} // namespace

void UseLargePagesForHeap() {
    // Blocks up to the C library's largest threshold (32 MiB) come from the
    // heap, and the heap is never trimmed: either would hand memory back and
    // take it anew on small pages.
    if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0 || mallopt(M_TRIM_THRESHOLD, int(kReserve * 4)) == 0)
        return;
    // Every thread allocates from this one heap: a worker's blocks then lie on
    // large pages too, and the space one step of a run frees (the listings,
    // the checksum cache) serves the next one (the request), where heaps of
    // their own would each keep their own high-water mark.
    mallopt(M_ARENA_MAX, 1);
    // A block larger than all the heap has free makes it grow, by the pad.
    const size_t free_bytes = mallinfo2().fordblks;
    if (free_bytes > (size_t(16) << 20))
        return;
    const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
    mallopt(M_TOP_PAD, int(kReserve));
    // Through a volatile pointer: a block allocated and freed unused may be left out by the compiler.
    void* volatile block = std::malloc(free_bytes + (size_t(1) << 20));
    std::free(block);
    mallopt(M_TOP_PAD, 128 * 1024);
    const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
    // From the page the heap ended on: large pages fill the aligned stretches.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = before & ~(page - 1);
    const uintptr_t end = after & ~(page - 1);
    if (before == uintptr_t(-1) || after == uintptr_t(-1) || end <= start)
        return;
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) == 0)
        g_main_heap_start.store(start);
}

void UseLargePagesForThreadHeap() {
    const uintptr_t main_start = g_main_heap_start.load();
    if (main_start == 0 || t_thread_heap_done)
        return;
    t_thread_heap_done = true;
    void* volatile probe = std::malloc(64);
    const auto at = reinterpret_cast<uintptr_t>(probe);
    std::free(probe);
    // A block of the main heap: that one is done.
    if (at == 0 || (at >= main_start && at < reinterpret_cast<uintptr_t>(sbrk(0))))
        return;
    madvise(reinterpret_cast<void*>(at & ~(kThreadHeapSpan - 1)), kThreadHeapSpan, MADV_HUGEPAGE);
}

} // namespace qub
