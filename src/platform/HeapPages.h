#pragma once
// The heap of a run that builds large lists (an inventory of tens of
// thousands of files) on large pages.

namespace qub {

// Reserves the main heap ahead (address space only, no memory) and asks the
// kernel to back it with transparent huge pages where it allows that
// ("madvise" mode), and keeps large blocks on that heap, for every thread. Each first touch of
// a small page is a fault of its own, and on virtual machines faults are
// dear: a large page takes one where small ones take 512. Freed memory then
// stays with the process until it ends, so this is for programs that run
// once and end, and is called first thing in main, before any thread starts.
// Does nothing where the heap cannot grow in place.
void UseLargePagesForHeap();

// The same for the heap the C library gives the calling thread (a worker
// thread has one of its own), once UseLargePagesForHeap has run; called at
// the start of a worker thread's work. Otherwise does nothing.
void UseLargePagesForThreadHeap();

} // namespace qub
