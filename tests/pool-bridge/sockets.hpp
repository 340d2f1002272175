// What a fault handler does with the connection under its request.
#pragma once

#include <chrono>
#include <functional>

// Returns once the client of connection `fd` has closed its end, or
// `give_up` answers true (asked every `slice`).
void wait_for_client_to_leave(int fd, const std::function<bool()>& give_up, std::chrono::milliseconds slice);
