/*
 * Builds the list of simulated devices from the VEZEZIRUZ_SIM_DEVICES variable, or from a
 * one-device default, and answers the runtime's device queries from it. The list is read on first
 * use into the shared Runtime under devices_mutex and is kept until reload_devices reads it again.
 * Each query copies the Device it needs while holding the lock, so the lock is released before any
 * work on the result. The list's status carries any parse failure: the device count call returns
 * it, and the list is then empty, so every ordinal is refused.
 */
#include "sim/devices.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "sim/env_list.hpp"
#include "sim/runtime_call.hpp"
#include "sim/runtime_state.hpp"
#include "sim/setting_fields.hpp"
#include "sim/streams.hpp"

namespace sim {

namespace {

// "name,multiprocessors,compute capability,bus id"; the name may hold commas.
std::optional<Device> parse_device(std::string_view entry) {
    // The three fixed fields are split off the right end with rfind, so any commas left over
    // belong to the name; e.g. "A,B GPU,4,86,0000:02:00.0" gives name "A,B GPU", 4
    // multiprocessors, capability 86 and bus id "0000:02:00.0".
    std::string_view fields[3];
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
    // A capability is two digits or more, tens as major and the last digit as minor: 86 gives 8.6
    // and 123 gives 12.3; below 10 the major would be 0, so such a value is rejected.
    const auto cc = int_at_least(fields[1], 1);
    const auto pci = parse_pci_bus_id(fields[2]);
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
    // The default is one device with 2 multiprocessors and compute capability 9.0.
    if (text == nullptr) text = "Simulated GPU,2,90,0000:01:00.0";
    DeviceList list;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view entry = take_entry(rest);
        // Blank entries are skipped, so stray or trailing separators are harmless.
        if (trim(entry, BLANKS).empty()) continue;
        auto device = parse_device(entry);
        // One bad entry, or one entry past MAX_DEVICES, fails the whole list with an
        // initialization error and no devices; no partial list is ever kept.
        if (!device || list.devices.size() == MAX_DEVICES) {
            std::fprintf(stderr, "sim: VEZEZIRUZ_SIM_DEVICES: %s \"%.*s\"\n",
                         device ? "more devices than the stand-in holds at" : "malformed entry",
                         static_cast<int>(entry.size()), entry.data());
            return {cudaErrorInitializationError, {}};
        }
        list.devices.push_back(std::move(*device));
    }
    // A variable that holds only blank entries leaves an empty list, reported as no device.
    if (list.devices.empty()) list.status = cudaErrorNoDevice;
    return list;
}

// The caller must hold devices_mutex; the first call parses the variable and later calls return
// the cached list.
const DeviceList& devices_locked(Runtime& r) {
    if (!r.devices) r.devices = read_devices();
    return *r.devices;
}

// The device, or 101 for an ordinal that names none.
cudaError_t find_device(int ordinal, Device& out) {
    Runtime& r = rt();
    std::lock_guard lock(r.devices_mutex);
    const auto& list = devices_locked(r).devices;
    // A list that failed to parse holds no devices, so every ordinal is invalid then.
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= list.size()) return cudaErrorInvalidDevice;
    // The Device is copied out so the caller can use it after the lock is released.
    out = list[static_cast<std::size_t>(ordinal)];
    return cudaSuccess;
}

}  // namespace

cudaError_t device_status() {
    Runtime& r = rt();
    std::lock_guard lock(r.devices_mutex);
    return devices_locked(r).status;
}

int device_capability() {
    Device d;
    // Gives 0 when the thread's ordinal names no device; e.g. capability 8.6 gives 86.
    if (find_device(thread_device, d) != cudaSuccess) return 0;
    return 10 * d.major + d.minor;
}

int current_device() { return thread_device; }

void reload_devices() {
    Runtime& r = rt();
    std::lock_guard lock(r.devices_mutex);
    r.devices = read_devices();
}

}  // namespace sim

using sim::call;
using sim::thread_device;

cudaError_t cudaGetDeviceCount(int* count) {
    // An injected fault wins over every other check, even a null pointer.
    if (cudaError_t error; sim::take_fault("cudaGetDeviceCount", error)) return sim::set_last(error);
    if (count == nullptr) return sim::set_last(cudaErrorInvalidValue);
    sim::Runtime& r = sim::rt();
    std::lock_guard lock(r.devices_mutex);
    const auto& list = sim::devices_locked(r);
    *count = static_cast<int>(list.devices.size());
    // The count is written even on failure and is then 0, because a failed list holds no devices.
    return sim::set_last(list.status);
}

cudaError_t cudaSetDevice(int device) {
    return sim::query_call("cudaSetDevice", [&] {
        sim::Device d;
        // An invalid ordinal leaves the thread's device unchanged.
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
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
    return call("cudaSetDeviceFlags", [&] {
        // One of auto (0), spin (1), yield (2), blocking sync (4); how a
        // thread waits is not observable here.
        const bool schedule = flags == 0 || flags == 1 || flags == 2 || flags == cudaDeviceScheduleBlockingSync;
        // Only the single values are accepted; a combination such as 1|2 is rejected, and accepted
        // flags are not stored.
        return schedule ? cudaSuccess : cudaErrorInvalidValue;
    });
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    return sim::query_call("cudaGetDeviceProperties", [&] {
        if (prop == nullptr) return cudaErrorInvalidValue;
        sim::Device d;
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
        *prop = cudaDeviceProp{};
        // snprintf cuts a long name to fit the field and always ends it with a terminator.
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
        switch (attr) {
            case cudaDevAttrMaxThreadsPerBlock: *value = sim::MAX_THREADS_PER_BLOCK; return cudaSuccess;
            case cudaDevAttrMultiProcessorCount: *value = d.multiprocessors; return cudaSuccess;
            case cudaDevAttrComputeCapabilityMajor: *value = d.major; return cudaSuccess;
            case cudaDevAttrComputeCapabilityMinor: *value = d.minor; return cudaSuccess;
        }
        // Any attribute other than the four above is refused as an invalid value.
        return cudaErrorInvalidValue;
    });
}

cudaError_t cudaDeviceGetPCIBusId(char* pci_bus_id, int len, int device) {
    return sim::query_call("cudaDeviceGetPCIBusId", [&] {
        sim::Device d;
        // The ordinal is checked before the buffer, so a bad ordinal wins over a bad buffer.
        if (const cudaError_t error = sim::find_device(device, d); error != cudaSuccess) return error;
        if (pci_bus_id == nullptr || len <= 0) return cudaErrorInvalidValue;
        // At most len - 1 characters are copied to leave room for the terminator; with len 5,
        // "0000:01:00.0" becomes "0000".
        const std::size_t n = std::min(d.bus_id.size(), static_cast<std::size_t>(len) - 1);
        std::memcpy(pci_bus_id, d.bus_id.data(), n);
        pci_bus_id[n] = '\0';
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceSynchronize() {
    return call("cudaDeviceSynchronize", [&] {
        // Only the streams of the calling thread's current device are waited on.
        sim::synchronize_streams(thread_device);
        return cudaSuccess;
    });
}
