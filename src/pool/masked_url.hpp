// Pool URLs, and any text that may hold one, as the console may show them:
// without their passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The URL as given, with the password that libcurl would send for it
// written as "***" (http://miner:***@host). The user and password are found
// by libcurl's own URL parser, read as the HTTP agent's CURLOPT_URL reads
// it, so the forms it takes beside "scheme://" ("http:/u:p@h",
// "http:///u:p@h", "u:p@h" with no scheme) are masked too. What the server
// takes as the password starts at the first colon of "user:password" once
// decoded, so a user part with an encoded colon ("u%3Ax:p@h", sent as
// "u:x:p") is masked from that colon on. A URL that parser refuses, which
// is never sent, has everything from the first colon (":" or "%3A") after
// its scheme (or from the start of its user part) to its last "@" masked,
// so no reading of it shows a byte of the password; so has a URL in which
// the parser reads no login though a colon after its scheme comes before
// an "@" ("http://u:#pw@h", "http://u:80/pw@h": what was typed as a
// password is one, whatever libcurl makes of it).
std::string masked_url(std::string_view url);

// Any text that quotes what was typed (an argument, an option's value, a
// piece of one) with every URL in it shown as masked_url shows it, wherever
// the URL begins: at the start, after "=", ",", a quote or a blank, or at
// its "scheme:/" ("--pool:http://u:p@h" shows "--pool:http://u:***@h").
std::string without_passwords(std::string_view text);

// The bytes [from, to) of `text`, each byte of a password of `text` that
// falls there written as part of one "***": a piece of a list masked as
// the whole value reads, so a password with the separator in it is hidden
// in every piece.
std::string piece_without_passwords(std::string_view text, std::size_t from, std::size_t to);
