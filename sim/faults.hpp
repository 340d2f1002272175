// Injected faults: failing and held calls, corrupted copies to the host,
// and the device contexts that a failure loses.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sim/cuda_runtime.hpp"

namespace sim {

struct Runtime;

// A failure, or with `hold` set a delay: the call waits that long, then
// runs as usual.
struct Fault {
    std::string function;
    int remaining;
    cudaError_t error;
    std::chrono::milliseconds hold{0};
};

// A device-to-host copy whose delivery gets one bit flipped.
struct Corruption {
    std::size_t count;
    int remaining;
    std::size_t byte;
};

// The faults of VEZEZIRUZ_SIM_FAIL, armed when the runtime first initialises.
void arm_faults_from_environment(Runtime& r);

// Whether a failure of `function` comes due now, its code in `error`.
// A hold that comes due is waited out here, without the lock, before the
// call goes on (or fails, when a failure comes due with it).
bool take_fault(std::string_view function, cudaError_t& error);

// The byte to flip in a device-to-host copy of `count` bytes, if a test
// asked for this one.
std::optional<std::size_t> take_corruption(std::size_t count);

// The context-losing error that every call on `device` returns, or success.
cudaError_t context_error(int device);

// A context-losing error leaves the device's context unusable for the rest
// of the process; the first such error stays.
void note_fault(int device, cudaError_t error);

}  // namespace sim
