// A pool URL as the console may show it: without its password.
#pragma once

#include <string>
#include <string_view>

// The URL as given, with the password that libcurl would send for it
// written as "***" (http://miner:***@host). The user and password are found
// by libcurl's own URL parser, read as the HTTP agent's CURLOPT_URL reads
// it, so the forms it takes beside "scheme://" ("http:/u:p@h",
// "http:///u:p@h", "u:p@h" with no scheme) are masked too. A URL that
// parser refuses, which is never sent, has everything from the first ":"
// after its scheme (or from the start of its user part) to its last "@"
// masked, so no reading of it shows a byte of the password.
std::string masked_url(std::string_view url);
