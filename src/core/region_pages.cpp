#include "core/region_pages.h"

#include "core/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace hs {
namespace {

// madvise(advice) over the whole pages inside the region, a slice per
// thread; each slice large enough that its thread pays for itself.
void advise_in_parts(void* at, std::size_t bytes, int advice) {
  if (bytes < REGION_IN_PARTS_BYTES) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(at) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) / page * page;
  const std::size_t pages = (end - start) / page;
  const std::size_t parts = std::clamp<std::size_t>(bytes / (REGION_IN_PARTS_BYTES / 2), 1, parallel_parts_max());
  run_in_parts(parts, [&](std::size_t p) {
    const std::uintptr_t from = start + pages * p / parts * page, to = start + pages * (p + 1) / parts * page;
    (void)::madvise(reinterpret_cast<void*>(from), to - from, advice);
  });
}

}  // namespace

void fault_in_parts(void* at, std::size_t bytes) { advise_in_parts(at, bytes, MADV_POPULATE_WRITE); }

void give_back_in_parts(void* at, std::size_t bytes) { advise_in_parts(at, bytes, MADV_DONTNEED); }

}  // namespace hs
