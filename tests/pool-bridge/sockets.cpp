#include "tests/pool-bridge/sockets.hpp"

#include <poll.h>

void wait_for_client_to_leave(int fd, const std::function<bool()>& give_up, std::chrono::milliseconds slice) {
    pollfd connection{fd, POLLRDHUP, 0};
    while (!give_up()) {
        const int ready = ::poll(&connection, 1, static_cast<int>(slice.count()));
        if (ready > 0 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
}
