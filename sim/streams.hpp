// Streams, and how a call finds and waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "sim/cuda_runtime.hpp"

// A FIFO of operations run in order by a thread of its own.
struct CUstream_st {
    using Operation = std::move_only_function<void()>;

    CUstream_st(int device_, unsigned flags_) : device(device_), flags(flags_), worker([this] { run(); }) {}

    void enqueue(Operation op) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(op));
        ++enqueued;
        work.notify_one();
    }
    // Work enqueued so far; wait_for(ticket()) returns once it has all run.
    std::uint64_t ticket() {
        std::lock_guard lock(mutex);
        return enqueued;
    }
    void wait_for(std::uint64_t ticket) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return completed >= ticket; });
    }
    // Runs what is queued, then ends the worker.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            work.notify_one();
        }
        worker.join();
    }

    const int device;
    const unsigned flags;

private:
    void run() {
        for (;;) {
            Operation op;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return !queue.empty() || stopping; });
                if (queue.empty()) return;
                op = std::move(queue.front());
                queue.pop_front();
            }
            op();
            op = nullptr;
            std::lock_guard lock(mutex);
            ++completed;
            done.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable work, done;
    std::deque<Operation> queue;
    std::uint64_t enqueued = 0, completed = 0;
    bool stopping = false;
    std::thread worker;  // last: starts once the rest is built
};

namespace sim {

// The stream `handle` names: the calling thread's device's null stream for
// none, cudaErrorInvalidResourceHandle for one that is not alive.
cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<CUstream_st>& out);

// Waits for the work enqueued so far on every stream of `device` (all
// devices for -1).
void synchronize_streams(int device);

}  // namespace sim
