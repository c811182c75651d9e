// The pages of one large region of memory, made present or given back on a
// few threads at once. A 200 MB message is copied and let go of several
// times on its way to a record, and on one thread the kernel's work on its
// 50,000 pages (zeroing and mapping them at the first write, unmapping them
// at the free) costs more than the copies themselves. Any thread.
#pragma once

#include <cstddef>

namespace hs {

// Regions smaller than this are left to the first write and the free, as
// ever: the threads would cost more than they spare.
inline constexpr std::size_t REGION_IN_PARTS_BYTES = std::size_t(16) << 20;

// Makes the whole pages of [at, at + bytes) present and writable, their
// content unchanged (fresh ones read as zeros), ahead of a write that
// would fault them in one at a time. Best effort: a kernel without
// MADV_POPULATE_WRITE (before 5.14) leaves them to the write.
void fault_in_parts(void* at, std::size_t bytes);

// Gives the whole pages inside [at, at + bytes) back to the system; they
// read as zeros afterwards. For a region about to be freed, whose free
// would otherwise unmap them all on the calling thread. The partial pages
// at either end are kept: they may hold the allocator's own records.
void give_back_in_parts(void* at, std::size_t bytes);

}  // namespace hs
