// The stand-in's state: the process-wide objects behind every runtime call,
// and each thread's current device and last error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim/block_pool.hpp"
#include "sim/cuda_runtime.hpp"
#include "sim/devices.hpp"
#include "sim/faults.hpp"

namespace sim {

// The calling thread's device (a block pool thread takes its grid's) and
// the last failure of its calls.
extern thread_local constinit int thread_device;
extern thread_local constinit cudaError_t last_error;

struct Allocation {
    std::size_t size;
    int device;
};

struct Runtime {
    std::mutex devices_mutex;
    std::optional<DeviceList> devices;

    std::mutex objects_mutex;
    std::unordered_map<CUstream_st*, std::shared_ptr<CUstream_st>> streams;
    std::shared_ptr<CUstream_st> null_streams[MAX_DEVICES];
    std::unordered_map<CUevent_st*, std::shared_ptr<CUevent_st>> events;

    std::mutex memory_mutex;
    std::map<std::uintptr_t, Allocation> device_memory;
    std::size_t device_bytes[MAX_DEVICES] = {};
    std::map<std::uintptr_t, std::size_t> host_memory;  // pinned: start and size

    std::mutex faults_mutex;
    std::vector<Fault> faults;
    std::vector<Corruption> corruptions;
    std::atomic<bool> faults_armed{false};

    // Per device: the context-losing error every later call returns, or
    // success.
    std::atomic<cudaError_t> lost[MAX_DEVICES] = {};

    BlockPool pool;
};

// Never destroyed: stream and pool threads may still run at exit.
Runtime& rt();

}  // namespace sim
