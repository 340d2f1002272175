// Copies between host and device memory, and into constant symbols, in
// stream order.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/faults.hpp"
#include "sim/memory.hpp"
#include "sim/module_images.hpp"
#include "sim/runtime_call.hpp"
#include "sim/streams.hpp"

namespace sim {

namespace {

// Validates a copy before anything is queued: a kind outside the range HostToHost to Default fails
// first, and a zero count succeeds even with null pointers.
cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    const bool device_dst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool device_src = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    // Each side the kind names as device must lie wholly inside one device allocation; host sides,
    // and both sides under Default, are not checked here.
    if (device_dst && !in_device_memory(dst, count)) return cudaErrorInvalidValue;
    if (device_src && !in_device_memory(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// A copy whose source is host memory. The runtime stages such a source
// before the call returns (so the caller may reuse it at once, as the host
// layer does with a block on its stack); the stand-in stages every one.
bool from_host_memory(const void* src, std::size_t count, cudaMemcpyKind kind) {
    // Under Default, src counts as host memory unless the whole range [src, src + count) sits
    // inside one device allocation.
    if (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost) return true;
    return kind == cudaMemcpyDefault && !in_device_memory(src, count);
}

// The work of one copy, with a host source copied aside now.
std::function<void()> copy_work(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    // A host source is copied into a buffer now and the work owns that buffer; any other source is
    // read only when the stream runs the copy, so it must stay allocated until then.
    if (from_host_memory(src, count, kind)) {
        auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                                   static_cast<const unsigned char*>(src) + count);
        return [dst, staged] { std::memcpy(dst, staged->data(), staged->size()); };
    }
    return [dst, src, count] { std::memcpy(dst, src, count); };
}

cudaError_t enqueue_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                         bool wait) {
    // Validation runs before the stream lookup and the zero-count return, so a zero-byte copy on
    // an unknown stream still fails with an invalid handle.
    if (const cudaError_t error = check_copy(dst, src, count, kind); error != cudaSuccess) return error;
    std::shared_ptr<CUstream_st> s;
    if (const cudaError_t error = resolve_stream(stream, s); error != cudaSuccess) return error;
    if (count == 0) return cudaSuccess;
    std::function<void()> work = copy_work(dst, src, count, kind);
    const bool to_host = kind == cudaMemcpyDeviceToHost || (kind == cudaMemcpyDefault && !in_device_memory(dst, count));
    // A corruption armed for this exact count is consumed here even when its byte lies beyond the
    // copy, and then nothing is flipped; otherwise the low bit of that byte of dst is flipped just
    // after the copy, in the same stream operation.
    if (const auto byte = to_host ? take_corruption(count) : std::nullopt; byte && *byte < count) {
        work = [work = std::move(work), flipped = static_cast<unsigned char*>(dst) + *byte] {
            work();
            *flipped ^= 1;
        };
    }
    s->enqueue(std::move(work));
    // A copy into pageable host memory returns only once it is done.
    if (wait || (to_host && !in_pinned_memory(dst, count))) s->wait_for(s->ticket());
    return cudaSuccess;
}

}  // namespace

cudaError_t memcpy_to_symbol_async(void* device_copy, std::size_t symbol_size, const void* src, std::size_t count,
                                   std::size_t offset, cudaStream_t stream) {
    return memcpy_to_symbol_async(device_copy, symbol_size, src, count, offset, cudaMemcpyHostToDevice, stream);
}

cudaError_t memcpy_to_symbol_async(void* device_copy, std::size_t symbol_size, const void* src, std::size_t count,
                                   std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
    return call("cudaMemcpyToSymbolAsync", [&] {
        if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
            return cudaErrorInvalidMemcpyDirection;
        // offset is tested first so that symbol_size - offset cannot wrap; a 16-byte symbol takes
        // offset 8 with count 8 but rejects count 9.
        if (device_copy == nullptr || offset > symbol_size || count > symbol_size - offset)
            return cudaErrorInvalidValue;
        if (const cudaError_t error = symbol_image_check(device_copy); error != cudaSuccess) return error;
        // Only DeviceToDevice checks that src is device memory; under Default a source inside a
        // device allocation is not staged and is read when the stream runs.
        if (count > 0 && (src == nullptr || (kind == cudaMemcpyDeviceToDevice && !in_device_memory(src, count))))
            return cudaErrorInvalidValue;
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = resolve_stream(stream, s); error != cudaSuccess) return error;
        // Nothing is waited for, and a zero count still resolves the stream, so a bad handle fails
        // even when no bytes move.
        if (count > 0) {
            void* dst = static_cast<unsigned char*>(device_copy) + offset;
            s->enqueue(copy_work(dst, src, count, kind));
        }
        return cudaSuccess;
    });
}

}  // namespace sim

using sim::call;

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    // Returns without waiting, except for a device-to-host copy into pageable memory, which
    // enqueue_copy waits for.
    return call("cudaMemcpyAsync", [&] { return sim::enqueue_copy(dst, src, count, kind, stream, false); });
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    // Uses the calling thread's device's null stream and always waits for the copy to finish.
    return call("cudaMemcpy", [&] { return sim::enqueue_copy(dst, src, count, kind, nullptr, true); });
}
