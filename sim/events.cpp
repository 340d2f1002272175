// Events: completion of their records in stream order, with steady-clock
// times.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/runtime_call.hpp"
#include "sim/runtime_state.hpp"
#include "sim/streams.hpp"

using Clock = std::chrono::steady_clock;

// Completion of an event's records: `recorded` counts cudaEventRecord
// calls; `done` is the highest record that its stream has reached.
struct CUevent_st {
    CUevent_st(int device_, unsigned flags_) : device(device_), flags(flags_) {}

    // The thread's device at creation; a record must use a stream on the same device.
    const int device;
    const unsigned flags;
    std::mutex mutex;
    std::condition_variable reached;
    std::uint64_t recorded = 0, done = 0;
    // Clock time at which the highest completed record ran in its stream.
    Clock::time_point time{};
};

namespace sim {

namespace {

// Hands out shared ownership, so the event stays valid even if another thread destroys its handle
// during the call.
cudaError_t resolve_event(cudaEvent_t handle, std::shared_ptr<CUevent_st>& out) {
    Runtime& r = rt();
    std::lock_guard lock(r.objects_mutex);
    const auto it = r.events.find(handle);
    if (it == r.events.end()) return cudaErrorInvalidResourceHandle;
    out = it->second;
    return cudaSuccess;
}

cudaError_t create_event(cudaEvent_t* event, unsigned flags) {
    // Any flag bit beyond blocking sync and timing disabled is refused.
    if (event == nullptr || (flags & ~(cudaEventBlockingSync | cudaEventDisableTiming)) != 0)
        return cudaErrorInvalidValue;
    auto e = std::make_shared<CUevent_st>(thread_device, flags);
    Runtime& r = rt();
    std::lock_guard lock(r.objects_mutex);
    // The handle is the raw pointer itself; the map holds the owning reference until destroy.
    r.events.emplace(e.get(), e);
    *event = e.get();
    return cudaSuccess;
}

}  // namespace

}  // namespace sim

using sim::call;

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return call("cudaEventCreate", [&] { return sim::create_event(event, cudaEventDefault); });
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
    return call("cudaEventCreateWithFlags", [&] { return sim::create_event(event, flags); });
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    return call("cudaEventRecord", [&] {
        std::shared_ptr<CUevent_st> e;
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = sim::resolve_event(event, e); error != cudaSuccess) return error;
        if (const cudaError_t error = sim::resolve_stream(stream, s); error != cudaSuccess) return error;
        if (e->device != s->device) return cudaErrorInvalidResourceHandle;
        std::uint64_t record;
        {
            std::lock_guard lock(e->mutex);
            // The record number is taken under the event's mutex, so concurrent records get
            // distinct, rising numbers.
            record = ++e->recorded;
        }
        // The queued task keeps its own reference, so the event outlives a destroy that runs
        // before the stream reaches the task.
        s->enqueue([e = std::move(e), record] {
            const Clock::time_point now = Clock::now();
            std::lock_guard lock(e->mutex);
            // Only a newer record moves done and the time; if record 2 finishes on one stream
            // before record 1 finishes on another, done stays 2 and its time is kept.
            if (record > e->done) {
                e->done = record;
                e->time = now;
            }
            e->reached.notify_all();
        });
        return cudaSuccess;
    });
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    return call("cudaEventSynchronize", [&] {
        std::shared_ptr<CUevent_st> e;
        if (const cudaError_t error = sim::resolve_event(event, e); error != cudaSuccess) return error;
        std::unique_lock lock(e->mutex);
        // Waits only for records made before this call; a record made later does not lengthen the
        // wait, and an event never recorded returns at once.
        const std::uint64_t record = e->recorded;
        e->reached.wait(lock, [&] { return e->done >= record; });
        return cudaSuccess;
    });
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return call("cudaEventElapsedTime", [&] {
        if (ms == nullptr) return cudaErrorInvalidValue;
        std::shared_ptr<CUevent_st> events[2];
        if (const cudaError_t error = sim::resolve_event(start, events[0]); error != cudaSuccess) return error;
        if (const cudaError_t error = sim::resolve_event(end, events[1]); error != cudaSuccess) return error;
        if (events[0]->device != events[1]->device) return cudaErrorInvalidResourceHandle;
        Clock::time_point times[2];
        bool complete = true;
        for (int i = 0; i < 2; ++i) {
            CUevent_st& e = *events[i];
            std::lock_guard lock(e.mutex);
            // A timing-disabled or never-recorded event is refused before completion is checked,
            // so that error wins over not ready.
            if ((e.flags & cudaEventDisableTiming) != 0 || e.recorded == 0) return cudaErrorInvalidResourceHandle;
            complete = complete && e.done == e.recorded;
            times[i] = e.time;
        }
        if (!complete) return cudaErrorNotReady;
        *ms = std::chrono::duration<float, std::milli>(times[1] - times[0]).count();
        return cudaSuccess;
    });
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return call("cudaEventDestroy", [&] {
        sim::Runtime& r = sim::rt();
        std::lock_guard lock(r.objects_mutex);
        // A record still queued keeps its own reference.
        return r.events.erase(event) == 1 ? cudaSuccess : cudaErrorInvalidResourceHandle;
    });
}
