#include "sim/streams.hpp"

#include <vector>

#include "sim/runtime_call.hpp"
#include "sim/runtime_state.hpp"

namespace sim {

cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<CUstream_st>& out) {
    Runtime& r = rt();
    std::lock_guard lock(r.objects_mutex);
    if (handle == nullptr) {
        auto& null_stream = r.null_streams[thread_device];
        if (!null_stream) null_stream = std::make_shared<CUstream_st>(thread_device, 0u);
        out = null_stream;
        return cudaSuccess;
    }
    const auto it = r.streams.find(handle);
    if (it == r.streams.end()) return cudaErrorInvalidResourceHandle;
    out = it->second;
    return cudaSuccess;
}

void synchronize_streams(int device) {
    Runtime& r = rt();
    std::vector<std::pair<std::shared_ptr<CUstream_st>, std::uint64_t>> waits;
    {
        std::lock_guard lock(r.objects_mutex);
        auto add = [&](const std::shared_ptr<CUstream_st>& s) {
            if (s && (device < 0 || s->device == device)) waits.emplace_back(s, s->ticket());
        };
        for (const auto& [handle, stream] : r.streams) add(stream);
        for (const auto& stream : r.null_streams) add(stream);
    }
    for (auto& [stream, ticket] : waits) stream->wait_for(ticket);
}

}  // namespace sim

using sim::call;
using sim::thread_device;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    return call("cudaStreamCreateWithFlags", [&] {
        if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return cudaErrorInvalidValue;
        auto s = std::make_shared<CUstream_st>(thread_device, flags);
        sim::Runtime& r = sim::rt();
        std::lock_guard lock(r.objects_mutex);
        r.streams.emplace(s.get(), s);
        *stream = s.get();
        return cudaSuccess;
    });
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    return call("cudaStreamDestroy", [&] {
        std::shared_ptr<CUstream_st> s;
        {
            sim::Runtime& r = sim::rt();
            std::lock_guard lock(r.objects_mutex);
            const auto it = r.streams.find(stream);
            if (it == r.streams.end()) return cudaErrorInvalidResourceHandle;
            s = std::move(it->second);
            r.streams.erase(it);
        }
        s->stop();
        return cudaSuccess;
    });
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    return call("cudaStreamSynchronize", [&] {
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = sim::resolve_stream(stream, s); error != cudaSuccess) return error;
        s->wait_for(s->ticket());
        return cudaSuccess;
    });
}
