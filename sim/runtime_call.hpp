// How every runtime function runs: the checks before its own work, and its
// result kept as the calling thread's last error.
#pragma once

#include <string_view>

#include "sim/cuda_runtime.hpp"
#include "sim/devices.hpp"
#include "sim/faults.hpp"
#include "sim/runtime_state.hpp"

namespace sim {

inline cudaError_t set_last(cudaError_t error) {
    if (error != cudaSuccess) last_error = error;
    return error;
}

// Every runtime call: an armed fault (counted even when the device is
// lost), the device list, the lost context of the calling thread's device,
// then the call.
template <typename Body>
cudaError_t call(std::string_view function, Body&& body) {
    cudaError_t injected = cudaSuccess;
    const bool hit = take_fault(function, injected);
    if (const cudaError_t lost = context_error(thread_device); lost != cudaSuccess) return set_last(lost);
    if (hit) {
        note_fault(thread_device, injected);
        return set_last(injected);
    }
    if (const cudaError_t status = device_status(); status != cudaSuccess) return set_last(status);
    return set_last(body());
}

// The calls that only read device facts or select a device: they answer
// even once the device's context is lost.
template <typename Body>
cudaError_t query_call(std::string_view function, Body&& body) {
    if (cudaError_t injected; take_fault(function, injected)) {
        note_fault(thread_device, injected);
        return set_last(injected);
    }
    if (const cudaError_t status = device_status(); status != cudaSuccess) return set_last(status);
    return set_last(body());
}

}  // namespace sim
