#include "sim/runtime_state.hpp"

namespace sim {

thread_local constinit int thread_device = 0;
thread_local constinit cudaError_t last_error = cudaSuccess;

Runtime& rt() {
    static Runtime* const runtime = [] {
        auto* r = new Runtime;
        arm_faults_from_environment(*r);
        r->faults_armed.store(!r->faults.empty(), std::memory_order_release);
        return r;
    }();
    return *runtime;
}

LiveObjects live_objects() {
    Runtime& r = rt();
    LiveObjects live{};
    {
        std::lock_guard lock(r.objects_mutex);
        live.streams = r.streams.size();
        live.events = r.events.size();
    }
    std::lock_guard lock(r.memory_mutex);
    live.device_allocations = r.device_memory.size();
    live.host_allocations = r.host_memory.size();
    return live;
}

}  // namespace sim
