// The kernel module images registered at start-up, and whether the calling
// thread's device runs the one that holds a kernel or constant symbol.
#pragma once

#include "sim/cuda_runtime.hpp"

namespace sim {

// Success, or cudaErrorNoKernelImageForDevice when the registered image
// that holds `kernel` does not run on the calling thread's device.
cudaError_t kernel_image_check(KernelAddress kernel);

// The same for the image whose constant symbol holds `device_copy`.
cudaError_t symbol_image_check(const void* device_copy);

}  // namespace sim
