// arc4random for programs that carry their own libstdc++.
//
// libstdc++ built against glibc 2.36 draws std::random_device's bits from
// arc4random, and its archive brings that code along with the
// copy-on-write string shims that any program using std::string links;
// the linker's --gc-sections drops it only where no random_device is made.
// Defined here, in every program, the reference resolves inside the
// program instead of to GLIBC_2.36, with getrandom(2) (glibc 2.25). Hidden: the program's own runtime calls it,
// and no shared library is handed it in place of the C library's.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((used, visibility("hidden"))) std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = getrandom(out + filled, sizeof value - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            // arc4random has no way to fail: a caller must never get bits that are not random.
            std::perror("arc4random: getrandom");
            std::abort();
        }
    }
    return value;
}
