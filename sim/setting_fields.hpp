// The fields of the runtime stand-in's settings, VEZEZIRUZ_SIM_DEVICES and
// VEZEZIRUZ_SIM_FAIL (their lists are split with sim/env_list.hpp).
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace sim {

// What may stand around a field of the runtime's settings.
inline constexpr std::string_view BLANKS = " \t";

inline std::optional<int> int_at_least(std::string_view s, int least) {
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value < least) return std::nullopt;
    return value;
}

}  // namespace sim
