#include "sim/memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sim/runtime_call.hpp"
#include "sim/runtime_state.hpp"
#include "sim/streams.hpp"

namespace sim {

namespace {

constexpr std::size_t ALIGNMENT = 256;
constexpr unsigned char FRESH_MEMORY = 0xa5;  // what a new allocation holds

// The start and size of the device allocation that holds `p`, if one does.
std::optional<std::pair<std::uintptr_t, std::size_t>> allocation_at(const void* p) {
    Runtime& r = rt();
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(r.memory_mutex);
    auto it = r.device_memory.upper_bound(address);
    if (it == r.device_memory.begin()) return std::nullopt;
    --it;
    if (address - it->first >= it->second.size) return std::nullopt;
    return std::pair{it->first, it->second.size};
}

void* allocate(std::size_t size) {
    void* p = std::aligned_alloc(ALIGNMENT, (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
    if (p != nullptr) std::memset(p, FRESH_MEMORY, size);
    return p;
}

}  // namespace

bool in_pinned_memory(const void* p, std::size_t count) {
    Runtime& r = rt();
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(r.memory_mutex);
    auto it = r.host_memory.upper_bound(address);
    if (it == r.host_memory.begin()) return false;
    --it;
    return address - it->first < it->second && count <= it->second - (address - it->first);
}

bool in_device_memory(const void* p, std::size_t count) {
    const auto a = allocation_at(p);
    return a && count <= a->second - (reinterpret_cast<std::uintptr_t>(p) - a->first);
}

AllocationRange allocation_holding(const void* p) {
    const auto a = allocation_at(p);
    if (!a) return {nullptr, 0};
    return {reinterpret_cast<const void*>(a->first), a->second};
}

}  // namespace sim

using sim::call;
using sim::thread_device;

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
    return call("cudaMalloc", [&] {
        if (ptr == nullptr) return cudaErrorInvalidValue;
        if (size == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        sim::Runtime& r = sim::rt();
        std::lock_guard lock(r.memory_mutex);
        std::size_t& used = r.device_bytes[thread_device];
        if (size > sim::DEVICE_MEMORY - used) return cudaErrorMemoryAllocation;
        void* p = sim::allocate(size);
        if (p == nullptr) return cudaErrorMemoryAllocation;
        r.device_memory.emplace(reinterpret_cast<std::uintptr_t>(p), sim::Allocation{size, thread_device});
        used += size;
        *ptr = p;
        return cudaSuccess;
    });
}

cudaError_t cudaFree(void* ptr) {
    return call("cudaFree", [&] {
        if (ptr == nullptr) return cudaSuccess;
        sim::Runtime& r = sim::rt();
        const auto address = reinterpret_cast<std::uintptr_t>(ptr);
        int device;
        {
            std::lock_guard lock(r.memory_mutex);
            const auto it = r.device_memory.find(address);
            if (it == r.device_memory.end()) return cudaErrorInvalidDevicePointer;
            device = it->second.device;
        }
        sim::synchronize_streams(device);
        {
            std::lock_guard lock(r.memory_mutex);
            const auto it = r.device_memory.find(address);
            if (it == r.device_memory.end()) return cudaErrorInvalidDevicePointer;
            r.device_bytes[device] -= it->second.size;
            r.device_memory.erase(it);
        }
        std::free(ptr);
        return cudaSuccess;
    });
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
    return call("cudaHostAlloc", [&] {
        // Portable (1), mapped (2) and write-combined (4) change nothing here.
        if (ptr == nullptr || (flags & ~7u) != 0) return cudaErrorInvalidValue;
        if (size == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        void* p = sim::allocate(size);
        if (p == nullptr) return cudaErrorMemoryAllocation;
        sim::Runtime& r = sim::rt();
        std::lock_guard lock(r.memory_mutex);
        r.host_memory.emplace(reinterpret_cast<std::uintptr_t>(p), size);
        *ptr = p;
        return cudaSuccess;
    });
}

cudaError_t cudaFreeHost(void* ptr) {
    return call("cudaFreeHost", [&] {
        if (ptr == nullptr) return cudaSuccess;
        sim::Runtime& r = sim::rt();
        {
            std::lock_guard lock(r.memory_mutex);
            if (!r.host_memory.contains(reinterpret_cast<std::uintptr_t>(ptr))) return cudaErrorInvalidValue;
        }
        sim::synchronize_streams(-1);
        {
            std::lock_guard lock(r.memory_mutex);
            if (r.host_memory.erase(reinterpret_cast<std::uintptr_t>(ptr)) == 0) return cudaErrorInvalidValue;
        }
        std::free(ptr);
        return cudaSuccess;
    });
}

cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t count, cudaStream_t stream) {
    return call("cudaMemsetAsync", [&] {
        if (count > 0 && !sim::in_device_memory(dst, count)) return cudaErrorInvalidValue;
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = sim::resolve_stream(stream, s); error != cudaSuccess) return error;
        if (count > 0) s->enqueue([=] { std::memset(dst, value, count); });
        return cudaSuccess;
    });
}
