// _dl_find_object for programs that carry their own libgcc.
//
// The unwinder in a static libgcc built against glibc 2.35 or newer finds
// the unwind tables of the code that throws with _dl_find_object, which
// older C libraries lack. Defined here, in every program, it resolves
// inside the program instead of to GLIBC_2.35, with dl_iterate_phdr (in
// glibc since 2.2.5): the object whose loaded segments hold the address,
// its mapping and its PT_GNU_EH_FRAME segment. dlfo_link_map stays null;
// the unwinder does not read it. Hidden: the program's own runtime calls
// it, and no shared library is handed it in place of the C library's.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>

#ifdef DLFO_EH_SEGMENT_TYPE

namespace {

struct Search {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
};

bool holds(const dl_phdr_info& object, std::uintptr_t address) {
    for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object.dlpi_phdr[i];
        const std::uintptr_t start = object.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) return true;
    }
    return false;
}

void describe(const dl_phdr_info& object, dl_find_object& result) {
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    result = dl_find_object{};
    for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object.dlpi_phdr[i];
        const std::uintptr_t segment_start = object.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            if (segment_start < start) start = segment_start;
            if (segment_start + segment.p_memsz > end) end = segment_start + segment.p_memsz;
        }
        if (segment.p_type == DLFO_EH_SEGMENT_TYPE) result.dlfo_eh_frame = reinterpret_cast<void*>(segment_start);
    }
    result.dlfo_map_start = reinterpret_cast<void*>(start);
    result.dlfo_map_end = reinterpret_cast<void*>(end);
}

int visit(dl_phdr_info* object, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    if (!holds(*object, search.address)) return 0;
    describe(*object, *search.result);
    search.found = true;
    return 1;
}

}  // namespace

extern "C" __attribute__((used, visibility("hidden"))) int _dl_find_object(void* address,
                                                                        dl_find_object* result) noexcept {
    Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
    dl_iterate_phdr(visit, &search);
    return search.found ? 0 : -1;
}

#endif
