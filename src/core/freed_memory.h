// give_back_freed_memory: what the calling thread has freed handed back to
// the system now. mimalloc keeps a thread's freed pages for that thread's
// later use until its step ends; a synchronisation that lets go of tens of
// megabytes part way (a held table once written) would otherwise carry
// them to its peak. Nothing under the system allocator. Any thread; it
// costs a millisecond or two after a large release, so it is called only
// after one.
#pragma once

// Resolved only when the executable is linked with mimalloc.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace hs {

inline void give_back_freed_memory() {
  if (mi_collect) mi_collect(false);
}

}  // namespace hs
