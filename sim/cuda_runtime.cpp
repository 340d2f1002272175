/*
 * Provides the CUDA runtime calls on the host: each stream is a thread draining a FIFO of
 * operations, kernels run as grids whose blocks the stream worker and a shared pool execute one
 * thread at a time, and device memory is ordinary aligned heap memory tracked by address. Most API
 * functions go through call or query_call, which first apply armed faults and holds, then (call
 * only) a lost device context, then the status of the device list read from VEZEZIRUZ_SIM_DEVICES,
 * and store any failure as the thread's last error. All shared state sits in one never-destroyed
 * Runtime whose separate mutexes guard devices, handles, memory maps and faults, while the current
 * device and last error are per thread.
 */
#include "sim/cuda_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/env_list.hpp"
#include "sim/pci_bus_id.hpp"

using Clock = std::chrono::steady_clock;
using Operation = std::move_only_function<void()>;

// A FIFO of operations run in order by a thread of its own.
struct CUstream_st {
    // The worker thread starts running here; stop() has to be called before the object is
    // destroyed, because destroying a still-joinable std::thread terminates the process.
    CUstream_st(int device_, unsigned flags_) : device(device_), flags(flags_), worker([this] { run(); }) {}

    // Counting enqueued under the same lock as the push keeps ticket numbers in queue order: the
    // nth operation enqueued is the nth to complete, so completed >= n means it and all before it
    // have run. After three enqueues ticket() is 3, and wait_for(3) returns once the third
    // finishes.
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
    // Waiting from this stream's own worker would never return, since the operation running there
    // is counted only after it ends.
    void wait_for(std::uint64_t ticket) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return completed >= ticket; });
    }
    // Runs what is queued, then ends the worker.
    void stop() {
        {
            std::lock_guard lock(mutex);
            // Only the worker waits on work, so one notify is enough; it acts on stopping only
            // once the queue is empty, so everything queued before stop still runs before join
            // returns.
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
            // The operation runs without the lock, so other threads can enqueue and take tickets
            // while it runs.
            op();
            // Destroying the operation before counting it releases what it captured, such as a
            // grid or a staged buffer, before any waiter wakes.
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

// Completion of an event's records: `recorded` counts cudaEventRecord
// calls; `done` is the highest record that its stream has reached.
struct CUevent_st {
    CUevent_st(int device_, unsigned flags_) : device(device_), flags(flags_) {}

    const int device;
    const unsigned flags;
    std::mutex mutex;
    std::condition_variable reached;
    // recorded is bumped at cudaEventRecord time; done and time are set only by a queued record
    // that exceeds done, so time stays at its zero value until some record is reached.
    std::uint64_t recorded = 0, done = 0;
    Clock::time_point time{};
};

namespace sim {

thread_local constinit ThreadCoordinates coordinates;

namespace {

// Set by cudaSetDevice for the calling thread; take_blocks sets it to the grid's device, so
// runtime calls made from a kernel body see the launching device.
thread_local int thread_device = 0;
// set_last writes only failures here; cudaGetLastError reads it and resets it.
thread_local cudaError_t last_error = cudaSuccess;

constexpr int MAX_THREADS_PER_BLOCK = 1024;
// launch checks each grid and block dimension against these limits and the product of the block
// dimensions against MAX_THREADS_PER_BLOCK.
constexpr unsigned MAX_BLOCK_DIM[3] = {1024, 1024, 64};
constexpr unsigned MAX_GRID_DIM[3] = {0x7fffffffu, 65535, 65535};
// 16 GiB per device: the budget cudaMalloc enforces and the total cudaGetDeviceProperties reports.
constexpr std::size_t DEVICE_MEMORY = std::size_t{16} << 30;
// Every allocation starts on this boundary and its size is rounded up to a multiple of it.
constexpr std::size_t ALIGNMENT = 256;
constexpr unsigned char FRESH_MEMORY = 0xa5;  // what a new allocation holds

// ---- Devices ----------------------------------------------------------------

struct Device {
    std::string name;
    // major and minor come from the two-digit capability; bus_id keeps the text as given and pci
    // its parsed form.
    int multiprocessors = 0, major = 0, minor = 0;
    std::string bus_id;
    PciAddress pci{};
};

struct DeviceList {
    cudaError_t status = cudaSuccess;  // returned by every call when not success
    std::vector<Device> devices;
};

// What may stand around a field of the runtime's settings.
constexpr std::string_view BLANKS = " \t";

// Accepts only a string that from_chars parses whole, in range and no smaller than least: "12"
// passes, while "", " 12", "+12", "12x" and out-of-range text fail.
std::optional<int> int_at_least(std::string_view s, int least) {
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value < least) return std::nullopt;
    return value;
}

// "name,multiprocessors,compute capability,bus id"; the name may hold commas.
std::optional<Device> parse_device(std::string_view entry) {
    std::string_view fields[3];
    // Fields are cut from the right, so commas in the name survive: "A, B,2,90,0000:01:00.0"
    // yields bus id "0000:01:00.0", capability "90", multiprocessors "2" and name "A, B".
    for (int i = 2; i >= 0; --i) {
        const auto comma = entry.rfind(',');
        if (comma == std::string_view::npos) return std::nullopt;
        fields[i] = trim(entry.substr(comma + 1), BLANKS);
        entry = entry.substr(0, comma);
    }
    Device d;
    d.name = trim(entry, BLANKS);
    // No real device has no multiprocessor; the stand-in allows one, for the
    // tests of how the miner takes such a reading.
    const auto sms = int_at_least(fields[0], 0);
    const auto cc = int_at_least(fields[1], 1);
    const auto pci = parse_pci_bus_id(fields[2]);
    // Capabilities under 10 are rejected so that major is at least 1; 90 gives major 9 and minor
    // 0. Any field that fails rejects the whole entry.
    if (d.name.empty() || !sms || !cc || *cc < 10 || !pci) return std::nullopt;
    d.multiprocessors = *sms;
    d.major = *cc / 10;
    d.minor = *cc % 10;
    d.bus_id = fields[2];
    d.pci = *pci;
    return d;
}

DeviceList read_devices() {
    const char* text = std::getenv("VEZEZIRUZ_SIM_DEVICES");
    // Without the variable the list holds this one device.
    if (text == nullptr) text = "Simulated GPU,2,90,0000:01:00.0";
    DeviceList list;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view entry = take_entry(rest);
        // Entries of only blanks are skipped rather than rejected.
        if (trim(entry, BLANKS).empty()) continue;
        auto device = parse_device(entry);
        // One malformed entry, or a valid one beyond MAX_DEVICES, discards every device and makes
        // the whole list fail with an initialization error; the size test runs before the push, so
        // exactly MAX_DEVICES entries are accepted.
        if (!device || list.devices.size() == MAX_DEVICES) {
            std::fprintf(stderr, "sim: VEZEZIRUZ_SIM_DEVICES: %s \"%.*s\"\n",
                         device ? "more devices than the stand-in holds at" : "malformed entry",
                         static_cast<int>(entry.size()), entry.data());
            return {cudaErrorInitializationError, {}};
        }
        list.devices.push_back(std::move(*device));
    }
    // An empty list is not a parse failure, but its status makes every checked call fail with no
    // device.
    if (list.devices.empty()) list.status = cudaErrorNoDevice;
    return list;
}

// ---- Block pool ---------------------------------------------------------------

struct Grid {
    // blocks is the product of the grid dimensions in 64 bits; even at the largest allowed
    // dimensions it stays below 2^64.
    Grid(int device_, dim3 grid_, dim3 block_, std::function<void()> body_)
        : device(device_), grid(grid_), block(block_), body(std::move(body_)),
          blocks(std::uint64_t{grid.x} * grid.y * grid.z) {}

    const int device;
    const dim3 grid, block;
    const std::function<void()> body;
    const std::uint64_t blocks;
    // next hands out block indices; finished, guarded by mutex, counts blocks done, and
    // finished_cv wakes run once it equals blocks.
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::uint64_t finished = 0;
};

void run_block(const Grid& g, std::uint64_t index) {
    // Block index from the linear index, x fastest: grid (4, 3, 2) and index 17 give (17 % 4, 17 /
    // 4 % 3, 17 / 12) = (1, 1, 1).
    const dim3 block_idx(static_cast<unsigned>(index % g.grid.x), static_cast<unsigned>(index / g.grid.x % g.grid.y),
                         static_cast<unsigned>(index / (std::uint64_t{g.grid.x} * g.grid.y)));
    // A block's threads run one after another on this thread, z slowest and x fastest, each after
    // coordinates is set for it.
    for (unsigned z = 0; z < g.block.z; ++z)
        for (unsigned y = 0; y < g.block.y; ++y)
            for (unsigned x = 0; x < g.block.x; ++x) {
                coordinates = {dim3(x, y, z), block_idx, g.block, g.grid};
                g.body();
            }
}

// Takes blocks of `g` until none is left.
void take_blocks(Grid& g) {
    // Runtime calls from the body then use the grid's device, whatever this thread held before.
    thread_device = g.device;
    std::uint64_t ran = 0;
    for (;;) {
        // Relaxed order suffices because the counter only hands out distinct indices and
        // completion is published under g.mutex; each taker's last fetch overshoots blocks.
        const std::uint64_t index = g.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= g.blocks) break;
        run_block(g, index);
        ++ran;
    }
    // A thread that ran nothing skips the lock; the others add their count once, and the one that
    // brings finished to blocks wakes run.
    if (ran == 0) return;
    std::lock_guard lock(g.mutex);
    g.finished += ran;
    if (g.finished == g.blocks) g.finished_cv.notify_all();
}

// Threads, one per core, that help the stream worker running a grid.
class BlockPool {
public:
    // Called on the stream worker that dequeued the launch, so later work on that stream waits
    // until it returns. The grid is queued for the pool and the caller takes blocks too, so the
    // grid finishes even if no pool thread reaches it.
    void run(std::shared_ptr<Grid> g) {
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty()) {
                // hardware_concurrency may report 0, so at least one thread starts; the pool
                // threads serve until the process ends.
                const unsigned n = std::max(1u, std::thread::hardware_concurrency());
                for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
            }
            grids_.push_back(g);
            available_.notify_all();
        }
        take_blocks(*g);
        {
            std::unique_lock lock(g->mutex);
            // Waiting on finished rather than on next covers blocks that other threads claimed but
            // have not finished.
            g->finished_cv.wait(lock, [&] { return g->finished == g->blocks; });
        }
        std::lock_guard lock(mutex_);
        // A pool thread may have popped the grid already, so it is searched for rather than
        // assumed present.
        if (const auto it = std::find(grids_.begin(), grids_.end(), g); it != grids_.end()) grids_.erase(it);
    }

private:
    // Pool threads work on the front grid, several at once, each claiming its own blocks; a thread
    // that finds it exhausted pops it if it is still the front, so the next grid is taken up.
    void serve() {
        for (;;) {
            std::shared_ptr<Grid> g;
            {
                std::unique_lock lock(mutex_);
                available_.wait(lock, [&] { return !grids_.empty(); });
                g = grids_.front();
            }
            take_blocks(*g);
            std::lock_guard lock(mutex_);
            if (!grids_.empty() && grids_.front() == g) grids_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::shared_ptr<Grid>> grids_;
    std::vector<std::thread> threads_;
};

// ---- Errors -----------------------------------------------------------------------

// Every code the stand-in returns, or accepts as an injected fault, with
// the runtime's text. `loses_context`: the runtime's documentation says the
// error leaves the process in an inconsistent state, every later call on
// the device returning it.
struct ErrorEntry {
    cudaError_t code;
    const char* text;
    bool loses_context = false;
};

// Looked up by code, so the order does not matter; cudaGetErrorString returns the text and
// parse_faults accepts only codes listed here.
constexpr ErrorEntry ERRORS[] = {
    {cudaSuccess, "no error"},
    {cudaErrorInvalidValue, "invalid argument"},
    {cudaErrorMemoryAllocation, "out of memory"},
    {cudaErrorInitializationError, "initialization error"},
    {cudaErrorInvalidConfiguration, "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "invalid device ordinal"},
    {cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"},
    {cudaErrorContained, "Invalid access of peer GPU memory over nvlink or a hardware error", true},
    {cudaErrorInvalidResourceHandle, "invalid resource handle"},
    {cudaErrorNotReady, "device not ready"},
    {cudaErrorIllegalAddress, "an illegal memory access was encountered", true},
    {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "the launch timed out and was terminated", true},
    {cudaErrorAssert, "device-side assert triggered", true},
    {cudaErrorHardwareStackError, "hardware stack error", true},
    {cudaErrorIllegalInstruction, "an illegal instruction was encountered", true},
    {cudaErrorMisalignedAddress, "misaligned address", true},
    {cudaErrorInvalidAddressSpace, "operation not supported on global/shared address space", true},
    {cudaErrorInvalidPc, "invalid program counter", true},
    {cudaErrorLaunchFailure, "unspecified launch failure", true},
    {cudaErrorCooperativeLaunchTooLarge, "too many blocks in cooperative launch"},
    {cudaErrorTensorMemoryLeak, "tensor memory not completely freed", true},
    {cudaErrorExternalDevice, "an async error has occured in external entity outside of CUDA", true},
    {cudaErrorUnknown, "unknown error"},
};

const ErrorEntry* error_entry(cudaError_t code) {
    for (const ErrorEntry& e : ERRORS)
        if (e.code == code) return &e;
    return nullptr;
}

// A failure the table holds (not success).
bool known_error(cudaError_t code) { return code != cudaSuccess && error_entry(code) != nullptr; }

// Codes not in the table never lose the context.
bool loses_context(cudaError_t code) {
    const ErrorEntry* e = error_entry(code);
    return e != nullptr && e->loses_context;
}

// ---- Module images ----------------------------------------------------------------

struct RegisteredImage {
    // kernels holds the kernel addresses and symbols the integer start and size of each symbol
    // passed to register_module.
    ModuleImage image;
    std::vector<KernelAddress> kernels;
    std::vector<std::pair<std::uintptr_t, std::size_t>> symbols;
};

// Filled by static initialisers before main, read after: never destroyed.
struct ImageRegistry {
    std::mutex mutex;
    std::vector<RegisteredImage> images;
};

ImageRegistry& image_registry() {
    // A function-local static is built on first use, so registrations from other files' static
    // initialisers find it ready whatever order they run in.
    static ImageRegistry* const registry = new ImageRegistry;
    return *registry;
}

// Codes are major times ten plus minor; machine code runs only on the same major with a minor no
// higher, so 86 runs on 89 but not on 80 or 90.
bool machine_code_runs_on(int code, int cc) { return code / 10 == cc / 10 && code % 10 <= cc % 10; }

// Success when `cc` runs what `owns` finds in a registered image, or when
// none holds it.
template <typename Owns>
cudaError_t image_check(int cc, Owns&& owns) {
    // The first registered image that owns the item decides; an item no image owns passes. owns
    // runs with the registry lock held.
    ImageRegistry& registry = image_registry();
    std::lock_guard lock(registry.mutex);
    for (const RegisteredImage& r : registry.images)
        if (owns(r)) return image_runs_on(r.image, cc) ? cudaSuccess : cudaErrorNoKernelImageForDevice;
    return cudaSuccess;
}

// ---- Process-wide state ---------------------------------------------------------

// A failure, or with `hold` set a delay: the call waits that long, then
// runs as usual.
struct Fault {
    std::string function;
    // remaining counts matching calls down to the one that fires; a hold keeps error at success.
    int remaining;
    cudaError_t error;
    std::chrono::milliseconds hold{0};
};

constexpr std::string_view HOLD_PREFIX = "hold=";

// Parses "function@n:code" and "function@n:hold=ms" entries separated by
// ";"; nullopt when one is malformed, names a code the error table does not
// hold, or there is none.
std::optional<std::vector<Fault>> parse_faults(std::string_view text) {
    std::vector<Fault> parsed;
    while (!text.empty()) {
        const std::string_view entry = trim(take_entry(text), BLANKS);
        if (entry.empty()) continue;
        const std::size_t at = entry.find('@');
        const std::size_t colon = at == std::string_view::npos ? at : entry.find(':', at);
        // The function is the text before the first '@'; an empty name, no ':' after it, an nth
        // below 1, a hold under 1 ms or an unlisted code rejects the whole text.
        // "cudaMalloc@2:hold=50" holds the second cudaMalloc call for 50 ms.
        if (at == 0 || colon == std::string_view::npos) return std::nullopt;
        const auto nth = int_at_least(entry.substr(at + 1, colon - at - 1), 1);
        if (!nth) return std::nullopt;
        std::string_view what = entry.substr(colon + 1);
        if (what.starts_with(HOLD_PREFIX)) {
            const auto ms = int_at_least(what.substr(HOLD_PREFIX.size()), 1);
            if (!ms) return std::nullopt;
            parsed.push_back({std::string(entry.substr(0, at)), *nth, cudaSuccess, std::chrono::milliseconds(*ms)});
            continue;
        }
        // Success cannot be injected: a code must be at least 1 and a failure the table holds.
        const auto code = int_at_least(what, 1);
        if (!code || !known_error(static_cast<cudaError_t>(*code))) return std::nullopt;
        parsed.push_back({std::string(entry.substr(0, at)), *nth, static_cast<cudaError_t>(*code)});
    }
    // Text holding only blank entries counts as malformed.
    if (parsed.empty()) return std::nullopt;
    return parsed;
}

// A device-to-host copy whose delivery gets one bit flipped.
struct Corruption {
    // A copy counts toward a corruption only when its byte count equals count exactly; byte
    // indexes into that copy.
    std::size_t count;
    int remaining;
    std::size_t byte;
};

struct Allocation {
    // device lets cudaFree return the size to that device's budget and wait for that device's
    // streams.
    std::size_t size;
    int device;
};

struct Runtime {
    std::mutex devices_mutex;
    // Read on first use and kept until reload_devices replaces it.
    std::optional<DeviceList> devices;

    std::mutex objects_mutex;
    // Keyed by the raw pointers handed out as handles; the map holds the owning reference.
    std::unordered_map<CUstream_st*, std::shared_ptr<CUstream_st>> streams;
    // One per device, made on first use by resolve_stream and never destroyed.
    std::shared_ptr<CUstream_st> null_streams[MAX_DEVICES];
    std::unordered_map<CUevent_st*, std::shared_ptr<CUevent_st>> events;

    std::mutex memory_mutex;
    // Keyed by start address so upper_bound can find the allocation that holds an address;
    // device_bytes is the per-device total cudaMalloc checks against DEVICE_MEMORY.
    std::map<std::uintptr_t, Allocation> device_memory;
    std::size_t device_bytes[MAX_DEVICES] = {};
    std::map<std::uintptr_t, std::size_t> host_memory;  // pinned: start and size

    std::mutex faults_mutex;
    std::vector<Fault> faults;
    std::vector<Corruption> corruptions;
    // Every change to either list under faults_mutex also stores whether one is non-empty here, so
    // take_fault and take_corruption return without locking when nothing is armed.
    std::atomic<bool> faults_armed{false};

    // Per device: the context-losing error every later call returns, or
    // success.
    std::atomic<cudaError_t> lost[MAX_DEVICES] = {};

    BlockPool pool;
};

// The faults of VEZEZIRUZ_SIM_FAIL, armed when the runtime first initialises.
void arm_faults_from_environment(Runtime& r) {
    const char* text = std::getenv("VEZEZIRUZ_SIM_FAIL");
    // Unset arms nothing; a malformed value is reported on stderr and also arms nothing.
    if (text == nullptr) return;
    if (auto faults = parse_faults(text)) {
        r.faults = std::move(*faults);
        return;
    }
    std::fprintf(stderr,
                 "sim: VEZEZIRUZ_SIM_FAIL: malformed \"%s\" (\"function@n:code\" with a code the runtime can "
                 "return, or \"function@n:hold=ms\"), no fault armed\n",
                 text);
}

// Never destroyed: stream and pool threads may still run at exit.
Runtime& rt() {
    static Runtime* const runtime = [] {
        auto* r = new Runtime;
        arm_faults_from_environment(*r);
        // The faults are parsed before the Runtime is first handed out, so the first call already
        // sees them.
        r->faults_armed.store(!r->faults.empty(), std::memory_order_release);
        return r;
    }();
    return *runtime;
}

const DeviceList& devices_locked(Runtime& r) {
    // The caller must hold devices_mutex; the environment is read once and the result kept until
    // reload_devices.
    if (!r.devices) r.devices = read_devices();
    return *r.devices;
}

cudaError_t device_status() {
    Runtime& r = rt();
    std::lock_guard lock(r.devices_mutex);
    return devices_locked(r).status;
}

// The device, or 101 for an ordinal that names none.
cudaError_t find_device(int ordinal, Device& out) {
    Runtime& r = rt();
    std::lock_guard lock(r.devices_mutex);
    const auto& list = devices_locked(r).devices;
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= list.size()) return cudaErrorInvalidDevice;
    // The entry is copied out under the lock, so a concurrent reload_devices cannot change what
    // the caller reads.
    out = list[static_cast<std::size_t>(ordinal)];
    return cudaSuccess;
}

// A hold that comes due is waited out here, without the lock, before the
// call goes on (or fails, when a failure comes due with it).
bool take_fault(std::string_view function, cudaError_t& error) {
    Runtime& r = rt();
    if (!r.faults_armed.load(std::memory_order_acquire)) return false;
    bool hit = false;
    std::chrono::milliseconds hold{0};
    {
        std::lock_guard lock(r.faults_mutex);
        for (auto it = r.faults.begin(); it != r.faults.end();) {
            // Every fault for this function counts this call, not only the first; all that reach
            // zero fire and are removed together. With several due, the longest hold is slept and
            // the first failure in arming order is returned, so a 100 ms hold and a failure due on
            // the same call wait, then fail.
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
        r.faults_armed.store(!r.faults.empty() || !r.corruptions.empty(), std::memory_order_release);
    }
    // The sleep comes after the lock is released, so other calls are not held as well.
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    return hit;
}

// The byte to flip in a device-to-host copy of `count` bytes, if a test
// asked for this one.
std::optional<std::size_t> take_corruption(std::size_t count) {
    Runtime& r = rt();
    if (!r.faults_armed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(r.faults_mutex);
    std::optional<std::size_t> byte;
    for (auto it = r.corruptions.begin(); it != r.corruptions.end();) {
        // Keyed on the exact byte count; corruptions due on the same copy are all removed and the
        // first one's byte is used.
        if (it->count == count && --it->remaining <= 0) {
            if (!byte) byte = it->byte;
            it = r.corruptions.erase(it);
        } else {
            ++it;
        }
    }
    r.faults_armed.store(!r.faults.empty() || !r.corruptions.empty(), std::memory_order_release);
    return byte;
}

cudaError_t set_last(cudaError_t error) {
    // Success never clears the stored error, so a failure stays until cudaGetLastError reads it.
    if (error != cudaSuccess) last_error = error;
    return error;
}

cudaError_t context_error(int device) { return rt().lost[device].load(std::memory_order_acquire); }

// A context-losing error leaves the device's context unusable for the rest
// of the process; the first such error stays.
void note_fault(int device, cudaError_t error) {
    if (!loses_context(error)) return;
    cudaError_t none = cudaSuccess;
    // The exchange succeeds only from success, so the first context-losing error on a device stays
    // and later ones do not replace it.
    rt().lost[device].compare_exchange_strong(none, error, std::memory_order_acq_rel);
}

// Every runtime call: an armed fault (counted even when the device is
// lost), the device list, the lost context of the calling thread's device,
// then the call.
template <typename Body>
cudaError_t call(std::string_view function, Body&& body) {
    cudaError_t injected = cudaSuccess;
    const bool hit = take_fault(function, injected);
    // A lost context outranks an injected fault, which has still been consumed; an injected
    // context-losing error marks the calling thread's device lost for every later call.
    if (const cudaError_t lost = context_error(thread_device); lost != cudaSuccess) return set_last(lost);
    if (hit) {
        note_fault(thread_device, injected);
        return set_last(injected);
    }
    if (const cudaError_t status = device_status(); status != cudaSuccess) return set_last(status);
    // The body runs only when the device list loaded; its result, success or not, passes through
    // set_last.
    return set_last(body());
}

// The calls that only read device facts or select a device: they answer
// even once the device's context is lost.
template <typename Body>
cudaError_t query_call(std::string_view function, Body&& body) {
    // Same order as call without the lost-context check, so these calls still answer after a
    // device fault.
    if (cudaError_t injected; take_fault(function, injected)) {
        note_fault(thread_device, injected);
        return set_last(injected);
    }
    if (const cudaError_t status = device_status(); status != cudaSuccess) return set_last(status);
    return set_last(body());
}

// The calling thread's device's compute capability (0 for none).
int device_capability() {
    Device d;
    // A thread whose device no longer names one gets 0, as after reload_devices shortens the list.
    if (find_device(thread_device, d) != cudaSuccess) return 0;
    return 10 * d.major + d.minor;
}

cudaError_t kernel_image_check(KernelAddress kernel) {
    // Launches made without a kernel address skip the check.
    if (kernel == nullptr) return cudaSuccess;
    return image_check(device_capability(), [&](const RegisteredImage& r) {
        return std::find(r.kernels.begin(), r.kernels.end(), kernel) != r.kernels.end();
    });
}

cudaError_t symbol_image_check(const void* device_copy) {
    const auto address = reinterpret_cast<std::uintptr_t>(device_copy);
    return image_check(device_capability(), [&](const RegisteredImage& r) {
        // Unsigned wraparound folds both bounds into one test: for a symbol at 1000 of size 16,
        // address 1008 gives 8 < 16 and matches, while 990 wraps to a huge value and does not.
        return std::any_of(r.symbols.begin(), r.symbols.end(),
                           [&](const auto& s) { return address - s.first < s.second; });
    });
}

// ---- Streams and events -----------------------------------------------------------

cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<CUstream_st>& out) {
    Runtime& r = rt();
    std::lock_guard lock(r.objects_mutex);
    // A null handle means the calling thread's device's null stream, made with flags 0 on first
    // use; any other handle must be one still in the map.
    if (handle == nullptr) {
        auto& null_stream = r.null_streams[thread_device];
        if (!null_stream) null_stream = std::make_shared<CUstream_st>(thread_device, 0u);
        out = null_stream;
        return cudaSuccess;
    }
    const auto it = r.streams.find(handle);
    if (it == r.streams.end()) return cudaErrorInvalidResourceHandle;
    // The caller shares ownership, so the stream object stays alive while it is used even if it is
    // destroyed meanwhile.
    out = it->second;
    return cudaSuccess;
}

cudaError_t resolve_event(cudaEvent_t handle, std::shared_ptr<CUevent_st>& out) {
    Runtime& r = rt();
    std::lock_guard lock(r.objects_mutex);
    const auto it = r.events.find(handle);
    if (it == r.events.end()) return cudaErrorInvalidResourceHandle;
    out = it->second;
    return cudaSuccess;
}

// Waits for the work enqueued so far on every stream of `device` (all
// devices for -1).
void synchronize_streams(int device) {
    Runtime& r = rt();
    std::vector<std::pair<std::shared_ptr<CUstream_st>, std::uint64_t>> waits;
    {
        std::lock_guard lock(r.objects_mutex);
        auto add = [&](const std::shared_ptr<CUstream_st>& s) {
            // Null streams not yet created are skipped.
            if (s && (device < 0 || s->device == device)) waits.emplace_back(s, s->ticket());
        };
        for (const auto& [handle, stream] : r.streams) add(stream);
        for (const auto& stream : r.null_streams) add(stream);
    }
    // Tickets are taken under the lock and waited for without it, so streams can be created and
    // used meanwhile; work enqueued after the tickets were taken is not waited for.
    for (auto& [stream, ticket] : waits) stream->wait_for(ticket);
}

cudaError_t create_event(cudaEvent_t* event, unsigned flags) {
    // Only BlockingSync and DisableTiming may be set; the event belongs to the calling thread's
    // device.
    if (event == nullptr || (flags & ~(cudaEventBlockingSync | cudaEventDisableTiming)) != 0)
        return cudaErrorInvalidValue;
    auto e = std::make_shared<CUevent_st>(thread_device, flags);
    Runtime& r = rt();
    std::lock_guard lock(r.objects_mutex);
    r.events.emplace(e.get(), e);
    *event = e.get();
    return cudaSuccess;
}

// ---- Memory ---------------------------------------------------------------------

// The start and size of the device allocation that holds `p`, if one does.
std::optional<std::pair<std::uintptr_t, std::size_t>> allocation_at(const void* p) {
    Runtime& r = rt();
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(r.memory_mutex);
    // upper_bound gives the first allocation starting after address, so only its predecessor can
    // hold it; the unsigned difference also rejects addresses at or past that allocation's end.
    auto it = r.device_memory.upper_bound(address);
    if (it == r.device_memory.begin()) return std::nullopt;
    --it;
    if (address - it->first >= it->second.size) return std::nullopt;
    return std::pair{it->first, it->second.size};
}

// Whether [p, p + count) lies inside one pinned host allocation
// (cudaHostAlloc).
bool in_pinned_memory(const void* p, std::size_t count) {
    Runtime& r = rt();
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(r.memory_mutex);
    auto it = r.host_memory.upper_bound(address);
    if (it == r.host_memory.begin()) return false;
    --it;
    // Testing count <= size - offset rather than offset + count <= size cannot overflow: with size
    // 64 and offset 60, count 4 fits and count 5 does not.
    return address - it->first < it->second && count <= it->second - (address - it->first);
}

// Whether [p, p + count) lies inside one device allocation.
bool in_device_memory(const void* p, std::size_t count) {
    const auto a = allocation_at(p);
    // The same fit test against the allocation allocation_at found; a zero count inside an
    // allocation passes.
    return a && count <= a->second - (reinterpret_cast<std::uintptr_t>(p) - a->first);
}

void* allocate(std::size_t size) {
    // aligned_alloc needs a size that is a multiple of the alignment, so 1 byte becomes 256 and
    // 300 become 512; only the requested bytes get FRESH_MEMORY.
    void* p = std::aligned_alloc(ALIGNMENT, (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
    if (p != nullptr) std::memset(p, FRESH_MEMORY, size);
    return p;
}

cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    // A kind outside the enum range fails first; with count zero no pointer is examined.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    const bool device_dst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool device_src = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    // A device side must fit wholly inside a single allocation; under Default neither side is
    // checked here.
    if (device_dst && !in_device_memory(dst, count)) return cudaErrorInvalidValue;
    if (device_src && !in_device_memory(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// A copy whose source is host memory. The runtime stages such a source
// before the call returns (so the caller may reuse it at once, as the host
// layer does with a block on its stack); the stand-in stages every one.
bool from_host_memory(const void* src, std::size_t count, cudaMemcpyKind kind) {
    // Under Default, src is host memory unless [src, src + count) lies inside one device
    // allocation.
    if (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost) return true;
    return kind == cudaMemcpyDefault && !in_device_memory(src, count);
}

// The work of one copy, with a host source copied aside now.
std::function<void()> copy_work(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (from_host_memory(src, count, kind)) {
        // The bytes are taken from src now; sharing the buffer keeps copies of the std::function
        // from duplicating them.
        auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                                   static_cast<const unsigned char*>(src) + count);
        return [dst, staged] { std::memcpy(dst, staged->data(), staged->size()); };
    }
    // A device source is read when the stream runs the copy, so it must stay allocated until then.
    return [dst, src, count] { std::memcpy(dst, src, count); };
}

cudaError_t enqueue_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                         bool wait) {
    if (const cudaError_t error = check_copy(dst, src, count, kind); error != cudaSuccess) return error;
    std::shared_ptr<CUstream_st> s;
    if (const cudaError_t error = resolve_stream(stream, s); error != cudaSuccess) return error;
    // Zero bytes succeed after validation and stream lookup, with nothing queued.
    if (count == 0) return cudaSuccess;
    std::function<void()> work = copy_work(dst, src, count, kind);
    const bool to_host = kind == cudaMemcpyDeviceToHost || (kind == cudaMemcpyDefault && !in_device_memory(dst, count));
    // A due corruption whose byte is not below count is consumed without effect; otherwise the low
    // bit of that byte of dst is flipped right after the copy, inside the same stream operation.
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

// ---- sim:: ------------------------------------------------------------------------

int current_device() { return thread_device; }

cudaError_t memcpy_to_symbol_async(void* device_copy, std::size_t symbol_size, const void* src, std::size_t count,
                                   std::size_t offset, cudaStream_t stream) {
    return memcpy_to_symbol_async(device_copy, symbol_size, src, count, offset, cudaMemcpyHostToDevice, stream);
}

cudaError_t memcpy_to_symbol_async(void* device_copy, std::size_t symbol_size, const void* src, std::size_t count,
                                   std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
    return call("cudaMemcpyToSymbolAsync", [&] {
        if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
            return cudaErrorInvalidMemcpyDirection;
        // offset is tested first so symbol_size - offset cannot wrap; a 16-byte symbol takes
        // offset 8 with count 8 but not count 9.
        if (device_copy == nullptr || offset > symbol_size || count > symbol_size - offset)
            return cudaErrorInvalidValue;
        // Fails when the image that owns the symbol has no code for the calling thread's device.
        if (const cudaError_t error = symbol_image_check(device_copy); error != cudaSuccess) return error;
        if (count > 0 && (src == nullptr || (kind == cudaMemcpyDeviceToDevice && !in_device_memory(src, count))))
            return cudaErrorInvalidValue;
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = resolve_stream(stream, s); error != cudaSuccess) return error;
        if (count > 0) {
            void* dst = static_cast<unsigned char*>(device_copy) + offset;
            // Not waited for; a host source is staged now, so src may be reused as soon as this
            // returns.
            s->enqueue(copy_work(dst, src, count, kind));
        }
        return cudaSuccess;
    });
}

bool image_runs_on(const ModuleImage& image, int cc) {
    // Each list ends at its first 0 or after MAX_IMAGE_CODES entries. PTX runs on any capability
    // at or above its own, unlike machine code: PTX 80 runs on 90, machine code 80 does not.
    for (int i = 0; i < MAX_IMAGE_CODES && image.machine_code[i] != 0; ++i)
        if (machine_code_runs_on(image.machine_code[i], cc)) return true;
    for (int i = 0; i < MAX_IMAGE_CODES && image.ptx[i] != 0; ++i)
        if (image.ptx[i] <= cc) return true;
    return false;
}

bool register_module(const ModuleImage& image, std::initializer_list<KernelAddress> kernels,
                     std::initializer_list<std::pair<const void*, std::size_t>> symbols) {
    // Symbol starts are stored as integers for the wraparound range test in symbol_image_check.
    RegisteredImage r{image, kernels, {}};
    for (const auto& [start, size] : symbols) r.symbols.emplace_back(reinterpret_cast<std::uintptr_t>(start), size);
    ImageRegistry& registry = image_registry();
    std::lock_guard lock(registry.mutex);
    registry.images.push_back(std::move(r));
    return true;
}

void launch(const char* kernel_name, unsigned launch_bound, dim3 grid, dim3 block, cudaStream_t stream,
            std::function<void()> body) {
    // Without a kernel address the image check is skipped.
    launch(nullptr, kernel_name, launch_bound, grid, block, stream, std::move(body));
}

void launch(KernelAddress kernel, const char* /*kernel_name*/, unsigned launch_bound, dim3 grid, dim3 block,
            cudaStream_t stream, std::function<void()> body) {
    call("launch", [&] {
        // Checks run in order: image, each dimension between 1 and its limit, threads per block
        // within 1024 and within the launch bound when it is non-zero, then the stream, whose
        // device must be the caller's. Block (32, 32, 2) has 2048 threads and fails.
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
        // The grid runs on the stream's worker through the pool, so later work on the stream
        // starts only after every block ends. launch returns nothing: a failure shows only as the
        // thread's last error.
        s->enqueue([g = std::move(g)] { rt().pool.run(g); });
        return cudaSuccess;
    });
}

void fail_call(const std::string& function, int nth, cudaError_t error) {
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    // nth below 1 is taken as 1, the next matching call.
    r.faults.push_back({function, std::max(nth, 1), error});
    r.faults_armed.store(true, std::memory_order_release);
}

void hold_call(const std::string& function, int nth, std::chrono::milliseconds hold) {
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    // A hold under 1 ms is raised to 1 ms: with a zero hold take_fault would treat the entry as a
    // failure whose error is success, and the call would return success without running.
    r.faults.push_back({function, std::max(nth, 1), cudaSuccess, std::max(hold, std::chrono::milliseconds(1))});
    r.faults_armed.store(true, std::memory_order_release);
}

bool fail_calls(std::string_view text) {
    // Adds to what is already armed; malformed text adds nothing and returns false.
    std::optional<std::vector<Fault>> faults = parse_faults(text);
    if (!faults) return false;
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    r.faults.insert(r.faults.end(), faults->begin(), faults->end());
    r.faults_armed.store(true, std::memory_order_release);
    return true;
}

void corrupt_copy_to_host(std::size_t count, int nth, std::size_t byte) {
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    // nth counts only copies of exactly count bytes, not all copies.
    r.corruptions.push_back({count, std::max(nth, 1), byte});
    r.faults_armed.store(true, std::memory_order_release);
}

void clear_faults() {
    Runtime& r = rt();
    std::lock_guard lock(r.faults_mutex);
    r.faults.clear();
    r.corruptions.clear();
    r.faults_armed.store(false, std::memory_order_release);
    // Lost contexts are reset too, so calls on a faulted device work again.
    for (auto& lost : r.lost) lost.store(cudaSuccess, std::memory_order_release);
}

AllocationRange allocation_holding(const void* p) {
    const auto a = allocation_at(p);
    // The whole allocation is returned even when p points into its middle.
    if (!a) return {nullptr, 0};
    return {reinterpret_cast<const void*>(a->first), a->second};
}

LiveObjects live_objects() {
    Runtime& r = rt();
    LiveObjects live{};
    {
        // The two locks are taken one after the other, so the counts need not form one consistent
        // snapshot.
        std::lock_guard lock(r.objects_mutex);
        live.streams = r.streams.size();
        live.events = r.events.size();
    }
    std::lock_guard lock(r.memory_mutex);
    live.device_allocations = r.device_memory.size();
    live.host_allocations = r.host_memory.size();
    return live;
}

void reload_devices() {
    Runtime& r = rt();
    std::lock_guard lock(r.devices_mutex);
    // Replaces the cached list, failed status included; streams, memory and devices already
    // selected by threads are left as they are.
    r.devices = read_devices();
}

}  // namespace sim

// ---- The runtime functions ------------------------------------------------------------

using sim::call;
using sim::thread_device;

const char* cudaGetErrorString(cudaError_t error) {
    const sim::ErrorEntry* e = sim::error_entry(error);
    // Codes outside the table get a fixed text rather than null.
    return e != nullptr ? e->text : "unrecognized error code";
}

// A fault here is returned as it is; the thread's last error stays.
// A lost context's error is not cleared: the runtime keeps returning it.
cudaError_t cudaGetLastError() {
    if (cudaError_t error; sim::take_fault("cudaGetLastError", error)) return error;
    if (const cudaError_t lost = sim::context_error(sim::thread_device); lost != cudaSuccess) return lost;
    // Returns the stored error and resets it to success in one step; the device list status is not
    // checked here.
    return std::exchange(sim::last_error, cudaSuccess);
}

cudaError_t cudaPeekAtLastError() {
    // Like cudaGetLastError, but the stored error stays in place.
    if (cudaError_t error; sim::take_fault("cudaPeekAtLastError", error)) return error;
    if (const cudaError_t lost = sim::context_error(sim::thread_device); lost != cudaSuccess) return lost;
    return sim::last_error;
}

cudaError_t cudaGetDeviceCount(int* count) {
    // Bypasses call, so a lost context does not stop it; the count is written even when the list
    // failed, as 0 after a bad entry, and the list's status is returned with it.
    if (cudaError_t error; sim::take_fault("cudaGetDeviceCount", error)) return sim::set_last(error);
    if (count == nullptr) return sim::set_last(cudaErrorInvalidValue);
    sim::Runtime& r = sim::rt();
    std::lock_guard lock(r.devices_mutex);
    const auto& list = sim::devices_locked(r);
    *count = static_cast<int>(list.devices.size());
    return sim::set_last(list.status);
}

cudaError_t cudaSetDevice(int device) {
    return sim::query_call("cudaSetDevice", [&] {
        sim::Device d;
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
        // Only the calling thread switches; streams and events made earlier keep the device they
        // were created on.
        thread_device = device;
        return cudaSuccess;
    });
}

cudaError_t cudaGetDevice(int* device) {
    return sim::query_call("cudaGetDevice", [&] {
        if (device == nullptr) return cudaErrorInvalidValue;
        *device = thread_device;
        return cudaSuccess;
    });
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
    // Unlike cudaSetDevice this goes through call, so it fails once the thread's device has lost
    // its context.
    return call("cudaSetDeviceFlags", [&] {
        // One of auto (0), spin (1), yield (2), blocking sync (4); how a
        // thread waits is not observable here.
        const bool schedule = flags == 0 || flags == 1 || flags == 2 || flags == cudaDeviceScheduleBlockingSync;
        return schedule ? cudaSuccess : cudaErrorInvalidValue;
    });
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    return sim::query_call("cudaGetDeviceProperties", [&] {
        if (prop == nullptr) return cudaErrorInvalidValue;
        sim::Device d;
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
        *prop = cudaDeviceProp{};
        std::snprintf(prop->name, sizeof prop->name, "%s", d.name.c_str());
        prop->multiProcessorCount = d.multiprocessors;
        prop->major = d.major;
        prop->minor = d.minor;
        prop->maxThreadsPerBlock = sim::MAX_THREADS_PER_BLOCK;
        prop->totalGlobalMem = sim::DEVICE_MEMORY;
        prop->pciBusID = static_cast<int>(d.pci.bus);
        prop->pciDeviceID = static_cast<int>(d.pci.device);
        prop->pciDomainID = static_cast<int>(d.pci.domain);
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    return sim::query_call("cudaDeviceGetAttribute", [&] {
        if (value == nullptr) return cudaErrorInvalidValue;
        sim::Device d;
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
        // Attributes not listed fall through to invalid value.
        switch (attr) {
            case cudaDevAttrMaxThreadsPerBlock: *value = sim::MAX_THREADS_PER_BLOCK; return cudaSuccess;
            case cudaDevAttrMultiProcessorCount: *value = d.multiprocessors; return cudaSuccess;
            case cudaDevAttrComputeCapabilityMajor: *value = d.major; return cudaSuccess;
            case cudaDevAttrComputeCapabilityMinor: *value = d.minor; return cudaSuccess;
        }
        return cudaErrorInvalidValue;
    });
}

cudaError_t cudaDeviceGetPCIBusId(char* pci_bus_id, int len, int device) {
    return sim::query_call("cudaDeviceGetPCIBusId", [&] {
        sim::Device d;
        // The device is checked before the buffer, so a bad ordinal is reported even with a bad
        // buffer.
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
        if (pci_bus_id == nullptr || len <= 0) return cudaErrorInvalidValue;
        // At most len - 1 characters are copied, then a terminator: with len 8, "0000:01:00.0"
        // becomes "0000:01".
        const std::size_t n = std::min(d.bus_id.size(), static_cast<std::size_t>(len) - 1);
        std::memcpy(pci_bus_id, d.bus_id.data(), n);
        pci_bus_id[n] = '\0';
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceSynchronize() {
    return call("cudaDeviceSynchronize", [&] {
        // Covers only the calling thread's device, and only work enqueued before this call.
        sim::synchronize_streams(thread_device);
        return cudaSuccess;
    });
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    return call("cudaStreamCreateWithFlags", [&] {
        // Only NonBlocking may be set; the stream belongs to the calling thread's device.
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
            // Removed from the map under the lock so no later lookup finds it; stop runs outside
            // the lock because it waits for all queued work.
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
        // Covers work enqueued before the call; work added later may still be running when it
        // returns.
        s->wait_for(s->ticket());
        return cudaSuccess;
    });
}

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
    return call("cudaMalloc", [&] {
        if (ptr == nullptr) return cudaErrorInvalidValue;
        // Zero bytes give a null pointer and success, with nothing recorded.
        if (size == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        sim::Runtime& r = sim::rt();
        std::lock_guard lock(r.memory_mutex);
        std::size_t& used = r.device_bytes[thread_device];
        // Written as size > DEVICE_MEMORY - used so it cannot overflow, since used never exceeds
        // DEVICE_MEMORY; with 15 GiB used, a 2 GiB request fails.
        if (size > sim::DEVICE_MEMORY - used) return cudaErrorMemoryAllocation;
        void* p = sim::allocate(size);
        if (p == nullptr) return cudaErrorMemoryAllocation;
        // The exact start pointer is the key, so cudaFree accepts only pointers cudaMalloc
        // returned.
        r.device_memory.emplace(reinterpret_cast<std::uintptr_t>(p), sim::Allocation{size, thread_device});
        used += size;
        *ptr = p;
        return cudaSuccess;
    });
}

cudaError_t cudaFree(void* ptr) {
    return call("cudaFree", [&] {
        if (ptr == nullptr) return cudaSuccess;
        sim::Runtime& r = sim::rt();
        const auto address = reinterpret_cast<std::uintptr_t>(ptr);
        int device;
        {
            std::lock_guard lock(r.memory_mutex);
            const auto it = r.device_memory.find(address);
            if (it == r.device_memory.end()) return cudaErrorInvalidDevicePointer;
            device = it->second.device;
        }
        // Queued work on the owning device's streams may still touch the memory, so it is waited
        // for first; the lock is dropped during the wait and the entry looked up again after it,
        // since another thread may have freed it meanwhile.
        sim::synchronize_streams(device);
        {
            std::lock_guard lock(r.memory_mutex);
            const auto it = r.device_memory.find(address);
            if (it == r.device_memory.end()) return cudaErrorInvalidDevicePointer;
            r.device_bytes[device] -= it->second.size;
            r.device_memory.erase(it);
        }
        std::free(ptr);
        return cudaSuccess;
    });
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
    return call("cudaHostAlloc", [&] {
        // Portable (1), mapped (2) and write-combined (4) change nothing here.
        if (ptr == nullptr || (flags & ~7u) != 0) return cudaErrorInvalidValue;
        if (size == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        // Pinned memory counts against no budget and belongs to no device; its range is recorded
        // so copies into it can return without waiting.
        void* p = sim::allocate(size);
        if (p == nullptr) return cudaErrorMemoryAllocation;
        sim::Runtime& r = sim::rt();
        std::lock_guard lock(r.memory_mutex);
        r.host_memory.emplace(reinterpret_cast<std::uintptr_t>(p), size);
        *ptr = p;
        return cudaSuccess;
    });
}

cudaError_t cudaFreeHost(void* ptr) {
    return call("cudaFreeHost", [&] {
        if (ptr == nullptr) return cudaSuccess;
        sim::Runtime& r = sim::rt();
        {
            std::lock_guard lock(r.memory_mutex);
            if (!r.host_memory.contains(reinterpret_cast<std::uintptr_t>(ptr))) return cudaErrorInvalidValue;
        }
        // A stream of any device may copy into or out of pinned memory, so every stream is waited
        // for.
        sim::synchronize_streams(-1);
        {
            std::lock_guard lock(r.memory_mutex);
            // erase finds nothing if another thread freed the pointer during the wait.
            if (r.host_memory.erase(reinterpret_cast<std::uintptr_t>(ptr)) == 0) return cudaErrorInvalidValue;
        }
        std::free(ptr);
        return cudaSuccess;
    });
}

cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t count, cudaStream_t stream) {
    return call("cudaMemsetAsync", [&] {
        // Only the destination must be device memory; a zero count passes with any pointer but
        // still needs a valid stream.
        if (count > 0 && !sim::in_device_memory(dst, count)) return cudaErrorInvalidValue;
        std::shared_ptr<CUstream_st> s;
        if (const cudaError_t error = sim::resolve_stream(stream, s); error != cudaSuccess) return error;
        // memset stores value converted to unsigned char, so 0x1ff writes 0xff into each byte.
        if (count > 0) s->enqueue([=] { std::memset(dst, value, count); });
        return cudaSuccess;
    });
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    return call("cudaMemcpyAsync", [&] { return sim::enqueue_copy(dst, src, count, kind, stream, false); });
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    return call("cudaMemcpy", [&] { return sim::enqueue_copy(dst, src, count, kind, nullptr, true); });
}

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
        // The stream's device must match the event's.
        if (e->device != s->device) return cudaErrorInvalidResourceHandle;
        std::uint64_t record;
        {
            std::lock_guard lock(e->mutex);
            // Record numbers are taken at call time in call order, so cudaEventSynchronize can
            // wait for the latest one before any stream has run it.
            record = ++e->recorded;
        }
        s->enqueue([e = std::move(e), record] {
            const Clock::time_point now = Clock::now();
            std::lock_guard lock(e->mutex);
            // Records on different streams may be reached out of order; done only rises, so an
            // earlier record reached late neither lowers it nor overwrites time.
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
        // Waits for the records made before this call; an event never recorded has recorded 0 and
        // returns at once.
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
            // Both events need timing enabled and at least one record; if either still has a
            // record not yet reached, the result is not ready.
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
        // Only the handle is removed; an unknown or already destroyed handle fails with invalid
        // resource handle.
        std::lock_guard lock(r.objects_mutex);
        // A record still queued keeps its own reference.
        return r.events.erase(event) == 1 ? cudaSuccess : cudaErrorInvalidResourceHandle;
    });
}
