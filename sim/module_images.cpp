#include "sim/module_images.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/devices.hpp"

namespace sim {

namespace {

struct RegisteredImage {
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
    static ImageRegistry* const registry = new ImageRegistry;
    return *registry;
}

bool machine_code_runs_on(int code, int cc) { return code / 10 == cc / 10 && code % 10 <= cc % 10; }

// Success when `cc` runs what `owns` finds in a registered image, or when
// none holds it.
template <typename Owns>
cudaError_t image_check(int cc, Owns&& owns) {
    ImageRegistry& registry = image_registry();
    std::lock_guard lock(registry.mutex);
    for (const RegisteredImage& r : registry.images)
        if (owns(r)) return image_runs_on(r.image, cc) ? cudaSuccess : cudaErrorNoKernelImageForDevice;
    return cudaSuccess;
}

}  // namespace

cudaError_t kernel_image_check(KernelAddress kernel) {
    if (kernel == nullptr) return cudaSuccess;
    return image_check(device_capability(), [&](const RegisteredImage& r) {
        return std::find(r.kernels.begin(), r.kernels.end(), kernel) != r.kernels.end();
    });
}

cudaError_t symbol_image_check(const void* device_copy) {
    const auto address = reinterpret_cast<std::uintptr_t>(device_copy);
    return image_check(device_capability(), [&](const RegisteredImage& r) {
        return std::any_of(r.symbols.begin(), r.symbols.end(),
                           [&](const auto& s) { return address - s.first < s.second; });
    });
}

bool image_runs_on(const ModuleImage& image, int cc) {
    for (int i = 0; i < MAX_IMAGE_CODES && image.machine_code[i] != 0; ++i)
        if (machine_code_runs_on(image.machine_code[i], cc)) return true;
    for (int i = 0; i < MAX_IMAGE_CODES && image.ptx[i] != 0; ++i)
        if (image.ptx[i] <= cc) return true;
    return false;
}

bool register_module(const ModuleImage& image, std::initializer_list<KernelAddress> kernels,
                     std::initializer_list<std::pair<const void*, std::size_t>> symbols) {
    RegisteredImage r{image, kernels, {}};
    for (const auto& [start, size] : symbols) r.symbols.emplace_back(reinterpret_cast<std::uintptr_t>(start), size);
    ImageRegistry& registry = image_registry();
    std::lock_guard lock(registry.mutex);
    registry.images.push_back(std::move(r));
    return true;
}

}  // namespace sim
