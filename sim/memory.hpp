// Device and pinned host memory, both in host memory.
#pragma once

#include <cstddef>

namespace sim {

// Whether [p, p + count) lies inside one device allocation.
bool in_device_memory(const void* p, std::size_t count);

// Whether [p, p + count) lies inside one pinned host allocation
// (cudaHostAlloc).
bool in_pinned_memory(const void* p, std::size_t count);

}  // namespace sim
