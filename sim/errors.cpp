/*
 * Maps each error code the simulator knows to the runtime's message text and to whether it loses a
 * device's context. Lookups scan the fixed table and take the first match; codes not in it get a
 * fallback text and count as neither known nor context-losing. The last-error calls check for an
 * injected fault first, then for a lost context on the thread's device, and only then read the
 * thread's recorded error.
 */
#include "sim/errors.hpp"

#include <utility>

#include "sim/faults.hpp"
#include "sim/runtime_state.hpp"

namespace sim {

namespace {

// Every code the stand-in returns, or accepts as an injected fault, with
// the runtime's text. `loses_context`: the runtime's documentation says the
// error leaves the process in an inconsistent state, every later call on
// the device returning it.
struct ErrorEntry {
    cudaError_t code;
    const char* text;
    bool loses_context = false;
};

// The table includes cudaSuccess so that its text can be looked up, but known_error excludes it,
// so success can never be injected as a fault.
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

// A linear scan over a table of a few dozen entries; nullptr for a code the table lacks.
const ErrorEntry* error_entry(cudaError_t code) {
    for (const ErrorEntry& e : ERRORS)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

bool known_error(cudaError_t code) { return code != cudaSuccess && error_entry(code) != nullptr; }

bool loses_context(cudaError_t code) {
    const ErrorEntry* e = error_entry(code);
    return e != nullptr && e->loses_context;
}

}  // namespace sim

const char* cudaGetErrorString(cudaError_t error) {
    const sim::ErrorEntry* e = sim::error_entry(error);
    // A code outside the table gets a fixed text rather than nullptr, so callers can always print
    // the result.
    return e != nullptr ? e->text : "unrecognized error code";
}

// A fault here is returned as it is; the thread's last error stays.
// A lost context's error is not cleared: the runtime keeps returning it.
cudaError_t cudaGetLastError() {
    if (cudaError_t error; sim::take_fault("cudaGetLastError", error)) return error;
    // A lost context takes precedence over, and leaves in place, whatever error was recorded last.
    if (const cudaError_t lost = sim::context_error(sim::thread_device); lost != cudaSuccess) return lost;
    // Returns the recorded error and resets it to success in one step, so a second call returns
    // success.
    return std::exchange(sim::last_error, cudaSuccess);
}

cudaError_t cudaPeekAtLastError() {
    if (cudaError_t error; sim::take_fault("cudaPeekAtLastError", error)) return error;
    if (const cudaError_t lost = sim::context_error(sim::thread_device); lost != cudaSuccess) return lost;
    // Follows the same order as cudaGetLastError but leaves the recorded error in place.
    return sim::last_error;
}
