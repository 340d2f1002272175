// The process's open-file limit: raised at start-up as far as the system
// lets it, and named when running out of descriptors is why something failed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Raises the soft RLIMIT_NOFILE to the hard one; a refusal leaves it as it was.
void raise_open_file_limit();

// For EMFILE and ENFILE, which limit was reached, with the system's text:
// "the process has reached its open-file limit (ulimit -n 6): Too many open
// files (os error 24)". Nothing for any other errno value.
std::optional<std::string> descriptor_shortage_text(int code);

// The same text when the process cannot open `count` more descriptors right
// now (tried with descriptors closed at once), for a failure whose errno
// value was not seen; nothing when it can.
std::optional<std::string> descriptor_shortage_now(std::size_t count);
