#include "platform/HeapPages.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string thp_mode() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = all.find('['), close = all.find(']');
    return open == std::string::npos || close == std::string::npos ? std::string()
                                                                   : all.substr(open + 1, close - open - 1);
}

// The THPeligible line of the mapping that holds address, from /proc/self/smaps; -1 when not found.
int thp_eligible(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            inside = a >= from && a < to;
            continue;
        }
        if (inside && line.rfind("THPeligible:", 0) == 0)
            return std::atoi(line.c_str() + 12);
    }
    return -1;
}

constexpr const char* kChildVariable = "QUB_HEAP_PAGES_CHILD";

// The checks, in the fresh process; the exit status carries one bit per failed one.
[[noreturn]] void check_in_fresh_process() {
    qub::UseLargePagesForHeap();
    int failures = 0;
    // Blocks the heap as it stood could not hold (small ones may reuse what it had free).
    for (const size_t size : {size_t(3) << 20, size_t(20) << 20, size_t(1) << 20}) {
        void* block = std::malloc(size);
        const void* end_before = sbrk(0);
        if (thp_eligible(static_cast<const char*>(block) + size - 1) != 1)
            failures |= 1;
        std::free(block);
        if (sbrk(0) != end_before)
            failures |= 2;
    }
    // A worker thread's own heap, once the thread asked for it.
    std::thread([&failures] {
        qub::UseLargePagesForThreadHeap();
        void* block = std::malloc(size_t(3) << 20);
        if (thp_eligible(static_cast<const char*>(block) + (size_t(3) << 20) - 1) != 1)
            failures |= 4;
        std::free(block);
    }).join();
    _exit(failures);
}

} // namespace

// Blocks of the run land on the heap marked for
// large pages, and freeing one does not hand the heap back to the system.
TEST(HeapPages, LaterBlocksLieOnLargePagesAndStay) {
    if (std::getenv(kChildVariable))
        check_in_fresh_process();
    const std::string mode = thp_mode();
    if (mode.empty() || mode == "never")
        GTEST_SKIP() << "transparent huge pages are off on this machine (" << mode << ")";
    // A fresh process of its own: the setting holds for the rest of a process, and
    // it is meant for a heap as it stands at start (earlier tests of this program
    // leave theirs with free space, which the setting rightly leaves alone).
    // Everything the child needs is made before the fork: other threads may hold locks.
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    std::string marker = std::string(kChildVariable) + "=1";
    environment.push_back(marker.data());
    environment.push_back(nullptr);
    const char* const arguments[] = {"test_platform",
                                     "--gtest_filter=HeapPages.LaterBlocksLieOnLargePagesAndStay", nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve("/proc/self/exe", const_cast<char* const*>(arguments), environment.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 127) << "the test program could not be started again";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a block lies outside the large-page heap";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "freeing a block gave the heap back";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a worker thread's block lies outside large pages";
}
