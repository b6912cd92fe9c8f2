/*
 * Keeps two atomic flags, one for the ending session and one for the user's stop, that any thread
 * sets and every safe point reads.
 */
#include "common/EndOfSession.h"

#include <atomic>

namespace qub {

namespace {
// Lock-free, so that a signal handler may store into it.
std::atomic<bool> g_ending{false};
std::atomic<bool> g_user_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
} // namespace

void RequestEndOfSession() noexcept {
    g_ending.store(true, std::memory_order_relaxed);
}

void RequestUserStop() noexcept {
    g_user_stop.store(true, std::memory_order_relaxed);
}

bool EndOfSessionRequested() noexcept {
    return g_ending.load(std::memory_order_relaxed) || g_user_stop.load(std::memory_order_relaxed);
}

bool UserStopRequested() noexcept {
    return g_user_stop.load(std::memory_order_relaxed) && !g_ending.load(std::memory_order_relaxed);
}

void CheckEndOfSession() {
    // The user's stop is tested first, and UserStopRequested is false once the session is ending
    // too, so the end of the session wins over the stop.
    if (UserStopRequested())
        throw EUserStop();
    if (EndOfSessionRequested())
        throw EEndOfSession();
}

void ResetEndOfSession() noexcept {
    g_ending.store(false, std::memory_order_relaxed);
    g_user_stop.store(false, std::memory_order_relaxed);
}

} // namespace qub
