// Kernel launches: refused as the runtime refuses them, otherwise a grid
// enqueued for the block pool.
#include <cstdint>
#include <memory>
#include <utility>

#include "sim/block_pool.hpp"
#include "sim/devices.hpp"
#include "sim/module_images.hpp"
#include "sim/runtime_call.hpp"
#include "sim/runtime_state.hpp"
#include "sim/streams.hpp"

namespace sim {

namespace {

constexpr unsigned MAX_BLOCK_DIM[3] = {1024, 1024, 64};
constexpr unsigned MAX_GRID_DIM[3] = {0x7fffffffu, 65535, 65535};

}  // namespace

void launch(const char* kernel_name, unsigned launch_bound, dim3 grid, dim3 block, cudaStream_t stream,
            std::function<void()> body) {
    launch(nullptr, kernel_name, launch_bound, grid, block, stream, std::move(body));
}

void launch(KernelAddress kernel, const char* /*kernel_name*/, unsigned launch_bound, dim3 grid, dim3 block,
            cudaStream_t stream, std::function<void()> body) {
    call("launch", [&] {
        if (const cudaError_t error = kernel_image_check(kernel); error != cudaSuccess) return error;
        const unsigned grid_dims[3] = {grid.x, grid.y, grid.z};
        const unsigned block_dims[3] = {block.x, block.y, block.z};
        for (int i = 0; i < 3; ++i) {
            if (grid_dims[i] == 0 || grid_dims[i] > MAX_GRID_DIM[i]) return cudaErrorInvalidConfiguration;
            if (block_dims[i] == 0 || block_dims[i] > MAX_BLOCK_DIM[i]) return cudaErrorInvalidConfiguration;
        }
        const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
        if (threads > MAX_THREADS_PER_BLOCK || (launch_bound != 0 && threads > launch_bound))
            return cudaErrorInvalidConfiguration;
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = resolve_stream(stream, s); error != cudaSuccess) return error;
        if (s->device != thread_device) return cudaErrorInvalidResourceHandle;
        auto g = std::make_shared<Grid>(thread_device, grid, block, std::move(body));
        s->enqueue([g = std::move(g)] { rt().pool.run(g); });
        return cudaSuccess;
    });
}

}  // namespace sim
