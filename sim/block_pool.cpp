/*
 * Runs a launched grid's blocks both on the thread that calls run and on a pool of threads started
 * by the first run, one per reported core and at least one. Every taker claims block indices from
 * the grid's shared atomic counter, so each block runs once, and adds its count to finished under
 * the grid's mutex. run returns only when finished equals blocks, then removes the grid from the
 * queue the pool threads take from.
 */
#include "sim/block_pool.hpp"

#include <algorithm>

#include "sim/runtime_state.hpp"

namespace sim {

thread_local constinit ThreadCoordinates coordinates;

namespace {

void run_block(const Grid& g, std::uint64_t index) {
    // Grid (4, 3, 2) and index 17 give block (1, 1, 1): x is 17 % 4, y is 17 / 4 % 3 and z is 17 /
    // 12.
    const dim3 block_idx(static_cast<unsigned>(index % g.grid.x), static_cast<unsigned>(index / g.grid.x % g.grid.y),
                         static_cast<unsigned>(index / (std::uint64_t{g.grid.x} * g.grid.y)));
    for (unsigned z = 0; z < g.block.z; ++z)
        for (unsigned y = 0; y < g.block.y; ++y)
            for (unsigned x = 0; x < g.block.x; ++x) {
                coordinates = {dim3(x, y, z), block_idx, g.block, g.grid};
                g.body();
            }
}

// Takes blocks of `g` until none is left.
void take_blocks(Grid& g) {
    thread_device = g.device;
    std::uint64_t ran = 0;
    for (;;) {
        const std::uint64_t index = g.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= g.blocks) break;
        run_block(g, index);
        ++ran;
    }
    if (ran == 0) return;
    std::lock_guard lock(g.mutex);
    g.finished += ran;
    if (g.finished == g.blocks) g.finished_cv.notify_all();
}

}  // namespace

void BlockPool::run(std::shared_ptr<Grid> g) {
    {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) {
            const unsigned n = std::max(1u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
        }
        grids_.push_back(g);
        available_.notify_all();
    }
    take_blocks(*g);
    {
        std::unique_lock lock(g->mutex);
        g->finished_cv.wait(lock, [&] { return g->finished == g->blocks; });
    }
    std::lock_guard lock(mutex_);
    if (const auto it = std::find(grids_.begin(), grids_.end(), g); it != grids_.end()) grids_.erase(it);
}

void BlockPool::serve() {
    for (;;) {
        std::shared_ptr<Grid> g;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [&] { return !grids_.empty(); });
            g = grids_.front();
        }
        take_blocks(*g);
        std::lock_guard lock(mutex_);
        // run may already have erased the grid, so only a front that is still this grid is popped.
        if (!grids_.empty() && grids_.front() == g) grids_.pop_front();
    }
}

}  // namespace sim
