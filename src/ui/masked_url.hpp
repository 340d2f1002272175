// A pool URL as the console may show it: without its password.
#pragma once

#include <string>
#include <string_view>

// The URL with the password of its user part written as "***"
// (http://miner:***@host); anything else as given. The user part is what
// lies before the last "@" of the authority (after "scheme://", up to the
// first "/", "?" or "#"), so no reading of a malformed URL shows a byte of
// the password. The URL itself is sent as given.
std::string masked_url(std::string_view url);
