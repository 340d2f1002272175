// The threads that run a launched grid's blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sim/cuda_runtime.hpp"

namespace sim {

struct Grid {
    Grid(int device_, dim3 grid_, dim3 block_, std::function<void()> body_)
        : device(device_), grid(grid_), block(block_), body(std::move(body_)),
          blocks(std::uint64_t{grid.x} * grid.y * grid.z) {}

    const int device;
    const dim3 grid, block;
    const std::function<void()> body;
    const std::uint64_t blocks;
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::uint64_t finished = 0;
};

// Threads, one per core, that help the stream worker running a grid.
class BlockPool {
public:
    void run(std::shared_ptr<Grid> g);

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::shared_ptr<Grid>> grids_;
    std::vector<std::thread> threads_;
};

}  // namespace sim
