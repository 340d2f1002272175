#include "src/gpu/variant_limits.hpp"

#include "cuda/modules.hpp"
#include "src/gpu/device.hpp"

#include <fmt/format.h>

namespace {

// "8.0, 9.0" from a list ended by 0; "none" for an empty one.
std::string capabilities_text(const int (&codes)[8]) {
    std::string text;
    for (const int cc : codes) {
        if (cc == 0) break;
        text += fmt::format("{}{}.{}", text.empty() ? "" : ", ", cc / 10, cc % 10);
    }
    return text.empty() ? "none" : text;
}

}  // namespace

Result<void> check_capability(int device, KernelKind kind, RefusalWording wording) {
    if (kind == KernelKind::none) return {};
    const KernelVariant& variant = kernel_variant(kind);
    const Result<int> capability = gpu_compute_capability(device);
    if (!capability) return fail(capability.error());
    if (!variant.runs_on.contains(*capability))
        return fail("{}", wording == RefusalWording::at_open ? variant.refusal_at_open : variant.refusal_of_choice);
    return check_module_code(device, *capability, variant);
}

Result<void> check_module_code(int device, int capability, const KernelVariant& variant) {
    const QtcModule* module = variant_module(variant);
    if (module == nullptr || qtc_module_runs_on(*module, capability)) return {};
    const QtcModuleCode& code = qtc_module_code(*module);
    return fail("GPU{} (cc {}.{}): the {} kernels of this build carry no code it can run (machine code for {}, PTX "
                "for {})",
                device, capability / 10, capability % 10, variant.name, capabilities_text(code.machine_code),
                capabilities_text(code.ptx));
}

std::uint32_t gpu_max_threads(KernelKind kind, int device) {
    const KernelVariant& variant = kernel_variant(kind);
    if (variant.wider_bound && gpu_compute_capability(device).value_or(0) == variant.wider_bound->capability)
        return variant.wider_bound->threads;
    return static_cast<std::uint32_t>(variant_module(variant)->max_threads());
}
