// mimalloc's settings for the server and the benchmarks, made before main
// (compiled into each executable that links the allocator, never into a
// library). mimalloc hands freed memory back to the system 25 ms after it
// falls free by default; an orders-file append frees and takes again buffers
// the size of the orders file within the same step, and paid the system's
// page faults for them every time. A second's grace keeps them for reuse
// and still returns them once the step is over. A MIMALLOC_DECOMMIT_DELAY
// given in the environment wins.
#include <mimalloc.h>

#include <cstdlib>

namespace {

struct MimallocSettings {
  MimallocSettings() {
    if (!std::getenv("MIMALLOC_DECOMMIT_DELAY")) mi_option_set(mi_option_decommit_delay, 1000);
  }
};

const MimallocSettings settings;

}  // namespace
