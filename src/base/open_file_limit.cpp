#include "src/base/open_file_limit.hpp"

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "src/base/error.hpp"
#include "src/base/owned_fd.hpp"

namespace {

std::string soft_limit_text() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "?";
    if (limit.rlim_cur == RLIM_INFINITY) return "unlimited";
    return fmt::format("{}", limit.rlim_cur);
}

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::string> descriptor_shortage_text(int code) {
    if (code == EMFILE)
        return fmt::format("the process has reached its open-file limit (ulimit -n {}): {}", soft_limit_text(),
                           os_error_text(code));
    // The whole system's table, which no ulimit of this process raises.
    if (code == ENFILE)
        return fmt::format("the system's open-file table is full (fs.file-max): {}", os_error_text(code));
    return std::nullopt;
}

std::optional<std::string> descriptor_shortage_now(std::size_t count) {
    // An eventfd needs no file system and no network: only a descriptor.
    std::vector<OwnedFd> probes;
    while (probes.size() < count) {
        OwnedFd probe(::eventfd(0, EFD_CLOEXEC));
        if (probe.get() < 0) return descriptor_shortage_text(errno);
        probes.push_back(std::move(probe));
    }
    return std::nullopt;
}
