// The time during which at least one mining kernel of a two-stream context
// ran: the union of the collected batches' kernel intervals, where the
// summed kernel time (busy_ms) counts the overlap of the two streams once
// for each. The GPU bench divides its nonces by it; the miner's own figures
// never use it.
//
// CUDA events give only the time between two events, so every interval is
// placed against an origin event: the start of the batch collected last.
// After each collect that batch's start event is swapped into the origin
// (its spare goes back to the buffer, to be recorded by the next launch),
// so the offsets stay within a few batches and the runtime's float
// milliseconds keep their microseconds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cuda/portability.hpp"

namespace qtc_host {

struct KernelUnion {
    cudaEvent_t origin;    // the start of the batch collected last; null when it could not be created
    double closed_ms;      // the intervals that ended before the current block began
    double block_from_ms;  // the current block of overlapping intervals, in ms from the origin
    double block_to_ms;
    std::int32_t counted;  // 1 once an interval is in: the origin has been recorded
};

// Adds the interval [from, to] (ms from the origin). Batches of the two
// buffers are collected in turn, so an interval reaches back at most into
// the current block or just before it.
inline void add_interval(KernelUnion& u, double from, double to) {
    if (u.counted == 0) {
        u.block_from_ms = from;
        u.block_to_ms = to;
        u.counted = 1;
    } else if (from > u.block_to_ms) {
        u.closed_ms += u.block_to_ms - u.block_from_ms;
        u.block_from_ms = from;
        u.block_to_ms = to;
    } else if (to < u.block_from_ms) {
        u.closed_ms += to - from;
    } else {
        u.block_from_ms = std::min(u.block_from_ms, from);
        u.block_to_ms = std::max(u.block_to_ms, to);
    }
}

inline double union_ms(const KernelUnion& u) {
    return u.counted == 0 ? 0.0 : u.closed_ms + (u.block_to_ms - u.block_from_ms);
}

// Offsets from now on count from a point `offset_ms` after the origin.
inline void move_origin(KernelUnion& u, double offset_ms) {
    u.block_from_ms -= offset_ms;
    u.block_to_ms -= offset_ms;
}

// The signed time from `origin` to `event`, both complete; false when the
// runtime cannot say. Whether it reports an event before the origin as a
// negative time or as 0 is not documented, so a 0 is asked the other way
// round: either reading gives the signed offset.
inline bool offset_from(cudaEvent_t origin, cudaEvent_t event, double& offset_ms) {
    float ms = 0.0f;
    if (cudaEventElapsedTime(&ms, origin, event) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    float back = 0.0f;
    if (ms == 0.0f) {
        if (cudaEventElapsedTime(&back, event, origin) == cudaSuccess)
            ms = -back;
        else
            cudaGetLastError();
    }
    offset_ms = static_cast<double>(ms);
    return true;
}

// A collected batch whose kernel started at `batch_start` and ran
// `kernel_ms`; its start event becomes the origin. A batch whose offset the
// runtime cannot give is left out.
inline void add_batch(KernelUnion& u, cudaEvent_t& batch_start, float kernel_ms) {
    if (u.origin == nullptr) return;
    double from = 0.0;
    if (u.counted != 0 && !offset_from(u.origin, batch_start, from)) return;
    add_interval(u, from, from + static_cast<double>(kernel_ms));
    move_origin(u, from);
    std::swap(u.origin, batch_start);
}

}  // namespace qtc_host
