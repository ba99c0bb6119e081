#pragma once
// Keeps the resident size of a long-lived, many-threaded process close to what it holds.
// Collection passes allocate page-sized response texts and trees on whichever thread runs them;
// the allocator's defaults would keep one arena per thread and raise the mmap threshold to the
// largest buffer ever freed, so freed pages stayed resident between passes and every thread's
// arena grew to its own peak.

namespace vmwp {

// Few arenas and a fixed mmap threshold: large buffers are mapped and unmapped, not left in an
// arena. Called once at start-up, before other threads run.
void TuneAllocator();

// Gives free pages of every arena back to the system; called after a collection pass.
void ReleaseFreeMemory();

}  // namespace vmwp
