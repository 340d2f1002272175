// The simulated devices, as VEZEZIRUZ_SIM_DEVICES lists them, and what each
// one offers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/cuda_runtime.hpp"
#include "sim/pci_bus_id.hpp"

namespace sim {

inline constexpr int MAX_THREADS_PER_BLOCK = 1024;
inline constexpr std::size_t DEVICE_MEMORY = std::size_t{16} << 30;

struct Device {
    std::string name;
    int multiprocessors = 0, major = 0, minor = 0;
    std::string bus_id;
    PciAddress pci{};
};

struct DeviceList {
    cudaError_t status = cudaSuccess;  // returned by every call when not success
    std::vector<Device> devices;
};

// The device list's status: success, or what every call returns.
cudaError_t device_status();

// The calling thread's device's compute capability (0 for none).
int device_capability();

}  // namespace sim
