// The runtime's error codes that the stand-in knows: their texts and which
// of them lose a device's context.
#pragma once

#include "sim/cuda_runtime.hpp"

namespace sim {

// A failure the error table holds (not success).
bool known_error(cudaError_t code);

// Whether the runtime's documentation says the error leaves the process in
// an inconsistent state, every later call on the device returning it.
bool loses_context(cudaError_t code);

}  // namespace sim
