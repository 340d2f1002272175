/*
 * Injects test failures into runtime calls: errors returned on a function's nth call, delays
 * (holds) before a call, and byte corruption of host copies of a given size. Specs come from
 * VEZEZIRUZ_SIM_FAIL or the arming functions and wait in the shared Runtime lists under
 * faults_mutex. The atomic faults_armed flag lets take_fault and take_corruption return without
 * locking when nothing is pending, and it is recomputed after each take. Errors that lose a
 * context are remembered per device until clear_faults, which also drops every pending fault.
 */
#include "sim/faults.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sim/env_list.hpp"
#include "sim/errors.hpp"
#include "sim/runtime_state.hpp"
#include "sim/setting_fields.hpp"
#include "sim/streams.hpp"

namespace sim {

namespace {

constexpr std::string_view HOLD_PREFIX = "hold=";

// Parses "function@n:code" and "function@n:hold=ms" entries separated by
// ";"; nullopt when one is malformed, names a code the error table does not
// hold, or there is none.
std::optional<std::vector<Fault>> parse_faults(std::string_view text) {
    std::vector<Fault> parsed;
    while (!text.empty()) {
        const std::string_view entry = trim(take_entry(text), BLANKS);
        if (entry.empty()) continue;
        // An entry needs a non-empty function name, then '@', then ':'; e.g.
        // "cudaMemcpy@2:hold=50" holds the second cudaMemcpy call for 50 ms.
        const std::size_t at = entry.find('@');
        const std::size_t colon = at == std::string_view::npos ? at : entry.find(':', at);
        if (at == 0 || colon == std::string_view::npos) return std::nullopt;
        const auto nth = int_at_least(entry.substr(at + 1, colon - at - 1), 1);
        if (!nth) return std::nullopt;
        std::string_view what = entry.substr(colon + 1);
        if (what.starts_with(HOLD_PREFIX)) {
            const auto ms = int_at_least(what.substr(HOLD_PREFIX.size()), 1);
            if (!ms) return std::nullopt;
            // A hold carries success as its error; a positive hold is what marks it as a delay
            // rather than a failure.
            parsed.push_back({std::string(entry.substr(0, at)), *nth, cudaSuccess, std::chrono::milliseconds(*ms)});
            continue;
        }
        const auto code = int_at_least(what, 1);
        if (!code || !known_error(static_cast<cudaError_t>(*code))) return std::nullopt;
        parsed.push_back({std::string(entry.substr(0, at)), *nth, static_cast<cudaError_t>(*code)});
    }
    // Text with no entries is treated as malformed, just like a bad entry.
    if (parsed.empty()) return std::nullopt;
    return parsed;
}

// Whether any fault or corruption is still pending; under faults_mutex.
void refresh_armed(Runtime& r) {
    // The flag is cleared only when both lists have emptied.
    r.faults_armed.store(!r.faults.empty() || !r.corruptions.empty(), std::memory_order_release);
}

// Queues `fault` behind the pending ones.
void arm_fault(Fault fault) {
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    r.faults.push_back(std::move(fault));
    r.faults_armed.store(true, std::memory_order_release);
}

}  // namespace

void arm_faults_from_environment(Runtime& r) {
    const char* text = std::getenv("VEZEZIRUZ_SIM_FAIL");
    if (text == nullptr) return;
    // The environment replaces the list and does not append to it; a malformed value arms nothing.
    if (auto faults = parse_faults(text)) {
        r.faults = std::move(*faults);
        return;
    }
    std::fprintf(stderr,
                 "sim: VEZEZIRUZ_SIM_FAIL: malformed \"%s\" (\"function@n:code\" with a code the runtime can "
                 "return, or \"function@n:hold=ms\"), no fault armed\n",
                 text);
}

bool take_fault(std::string_view function, cudaError_t& error) {
    Runtime& r = rt();
    if (!r.faults_armed.load(std::memory_order_acquire)) return false;
    bool hit = false;
    std::chrono::milliseconds hold{0};
    {
        std::lock_guard lock(r.faults_mutex);
        for (auto it = r.faults.begin(); it != r.faults.end();) {
            // Every pending fault for this function counts down on each call and is removed once
            // it reaches its call. When several reach it on the same call, the first error in list
            // order is returned and the longest hold is used, e.g. holds of 20 and 50 ms sleep 50
            // ms.
            if (it->function == function && --it->remaining <= 0) {
                if (it->hold.count() > 0) {
                    hold = std::max(hold, it->hold);
                } else {
                    if (!hit) error = it->error;
                    hit = true;
                }
                it = r.faults.erase(it);
            } else {
                ++it;
            }
        }
        refresh_armed(r);
    }
    // The sleep happens after the lock is released, so other threads' calls are not stalled; a
    // call that is only held still proceeds normally.
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    return hit;
}

std::optional<std::size_t> take_corruption(std::size_t count) {
    Runtime& r = rt();
    if (!r.faults_armed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(r.faults_mutex);
    std::optional<std::size_t> byte;
    for (auto it = r.corruptions.begin(); it != r.corruptions.end();) {
        // Corruptions match on the copy's exact byte count; the byte offset of the first one that
        // matures is returned.
        if (it->count == count && --it->remaining <= 0) {
            if (!byte) byte = it->byte;
            it = r.corruptions.erase(it);
        } else {
            ++it;
        }
    }
    refresh_armed(r);
    return byte;
}

cudaError_t context_error(int device) { return rt().lost[device].load(std::memory_order_acquire); }

void note_fault(int device, cudaError_t error) {
    if (!loses_context(error)) return;
    cudaError_t none = cudaSuccess;
    // Only the first context-losing error is kept; later errors never overwrite it until
    // clear_faults.
    rt().lost[device].compare_exchange_strong(none, error, std::memory_order_acq_rel);
}

void fail_call(const std::string& function, int nth, cudaError_t error) {
    arm_fault({function, std::max(nth, 1), error});
}

void hold_call(const std::string& function, int nth, std::chrono::milliseconds hold) {
    // nth is raised to at least 1 and the hold to at least 1 ms, since a zero hold would be taken
    // as an error fault returning success.
    arm_fault({function, std::max(nth, 1), cudaSuccess, std::max(hold, std::chrono::milliseconds(1))});
}

bool fail_calls(std::string_view text) {
    std::optional<std::vector<Fault>> faults = parse_faults(text);
    if (!faults) return false;
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    // Unlike the environment, these faults are appended behind the pending ones; if any entry is
    // malformed, none of them is armed.
    r.faults.insert(r.faults.end(), faults->begin(), faults->end());
    r.faults_armed.store(true, std::memory_order_release);
    return true;
}

void corrupt_copy_to_host(std::size_t count, int nth, std::size_t byte) {
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    r.corruptions.push_back({count, std::max(nth, 1), byte});
    r.faults_armed.store(true, std::memory_order_release);
}

void clear_faults() {
    Runtime& r = rt();
    // A device restored has first run out what its lost context had queued,
    // which would otherwise read the constants of the next context made on
    // it. Before the lock: a copy to the host takes it.
    for (int device = 0; device < MAX_DEVICES; ++device)
        if (context_error(device) != cudaSuccess) synchronize_streams(device);
    std::lock_guard lock(r.faults_mutex);
    r.faults.clear();
    r.corruptions.clear();
    r.faults_armed.store(false, std::memory_order_release);
    // Every device's lost context is cleared together with the pending faults.
    for (auto& lost : r.lost) lost.store(cudaSuccess, std::memory_order_release);
}

}  // namespace sim
