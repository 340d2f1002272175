#include "cuda/modules.hpp"

#include <iterator>

#include "cuda/common.hpp"
#include "kernel_module_headers.inc"

namespace {

// Every module of the list in cuda/CMakeLists.txt, in its order.
const QtcModule MODULES[] = {
#define QTC_KERNEL_MODULE(name, ns, Ctx, times, kernel_union) QTC_MODULE_ENTRY(ns, Ctx, #name, times, kernel_union),
#include "kernel_modules.inc"
#undef QTC_KERNEL_MODULE
};

const QtcModuleCode MODULE_CODES[] = {
#include "kernel_module_codes.inc"
};
static_assert(std::size(MODULE_CODES) == std::size(MODULES));

// Every module's copy forwards these to the same kernel-less functions.
const QtcDeviceQueries DEVICE_QUERIES{
    qtc_host::device_count, qtc_host::device_describe, qtc_host::error_string, qtc_host::sm_count,
    qtc_host::pci_bus_id,   qtc_host::nvml_read,       qtc_compute_capability, qtc_host::context_fault,
};

}  // namespace

const QtcDeviceQueries& qtc_device_queries() { return DEVICE_QUERIES; }

const QtcModule* qtc_module(int index) {
    return index >= 0 && index < static_cast<int>(std::size(MODULES)) ? &MODULES[index] : nullptr;
}

const QtcModuleCode& qtc_module_code(const QtcModule& module) { return MODULE_CODES[&module - MODULES]; }

bool qtc_module_runs_on(const QtcModule& module, int cc) {
    const QtcModuleCode& code = qtc_module_code(module);
    for (const int m : code.machine_code)
        if (m != 0 && m / 10 == cc / 10 && m % 10 <= cc % 10) return true;
    for (const int p : code.ptx)
        if (p != 0 && p <= cc) return true;
    return false;
}

const QtcModule* qtc_module_named(std::string_view name) {
    for (const QtcModule& module : MODULES)
        if (name == module.name) return &module;
    return nullptr;
}
