// The two C library functions every program defines for itself
// (src/runtime/): the unwinder finds its tables through _dl_find_object,
// and libstdc++ may draw random bits from arc4random.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Cleanup {
    int& runs;
    ~Cleanup() { ++runs; }
};

[[gnu::noinline]] int throw_from_depth(int depth, int& cleanups) {
    const Cleanup cleanup{cleanups};
    if (depth == 0) throw std::runtime_error("from depth");
    return throw_from_depth(depth - 1, cleanups) + 1;
}

std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

TEST(RuntimeFloor, FindsTheObjectHoldingAnAddress) {
    struct Case {
        const char* what;
        void* address;
        bool found;
    };
    int on_stack = 0;
    const Case cases[] = {
        {"this program's code", reinterpret_cast<void*>(&throw_from_depth), true},
        {"the C library's code", dlsym(RTLD_DEFAULT, "getpid"), true},
        {"the stack", &on_stack, false},
        {"null", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.address || !c.found);
        dl_find_object object{};
        ASSERT_EQ(_dl_find_object(c.address, &object), c.found ? 0 : -1);
        if (!c.found) continue;
        EXPECT_LE(address_of(object.dlfo_map_start), address_of(c.address));
        EXPECT_LT(address_of(c.address), address_of(object.dlfo_map_end));
        ASSERT_NE(object.dlfo_eh_frame, nullptr);
        EXPECT_LE(address_of(object.dlfo_map_start), address_of(object.dlfo_eh_frame));
        EXPECT_LT(address_of(object.dlfo_eh_frame), address_of(object.dlfo_map_end));
    }
    dl_find_object program{};
    dl_find_object libc{};
    ASSERT_EQ(_dl_find_object(reinterpret_cast<void*>(&throw_from_depth), &program), 0);
    ASSERT_EQ(_dl_find_object(dlsym(RTLD_DEFAULT, "getpid"), &libc), 0);
    EXPECT_NE(program.dlfo_map_start, libc.dlfo_map_start) << "two objects";
}

TEST(RuntimeFloor, ExceptionsUnwindThroughTheStaticRuntime) {
    int cleanups = 0;
    EXPECT_THROW(throw_from_depth(5, cleanups), std::runtime_error);
    EXPECT_EQ(cleanups, 6) << "every frame's destructor ran";
    // Thrown from inside libstdc++.
    const std::vector<int> empty;
    EXPECT_THROW(static_cast<void>(empty.at(1)), std::out_of_range);
    EXPECT_THROW(static_cast<void>(std::stoi("x")), std::invalid_argument);
}

TEST(RuntimeFloor, Arc4randomGivesEveryBitBothWays) {
    std::uint32_t any_set = 0;
    std::uint32_t all_set = ~0u;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t value = arc4random();
        any_set |= value;
        all_set &= value;
    }
    EXPECT_EQ(any_set, ~0u);
    EXPECT_EQ(all_set, 0u);
}
