// Oracle vectors: known answers of the proof-of-work hash, read from text
// lines "header nonce hash" in hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/error.hpp"

struct SelftestVector {
    Bytes32 header;
    Bytes64 nonce;  // bytes 56-63: the 64-bit counter, big-endian
    Bytes64 hash;
};

// The vectors of `text` in order; the first malformed line fails the whole
// parse. `label` starts the messages that name a line ("vec.txt:5 : ...").
Result<std::vector<SelftestVector>> parse_vectors(std::string_view text, std::string_view label);

// "{path}: {error}" for a vector file that cannot be read as text.
Error vector_file_error(std::string_view path, const Error& io_error);

// The largest vector file read: 16 MiB holds some 52 000 lines of 323
// bytes, twelve times the embedded table, while the text and its parse stay
// a few tens of megabytes. A larger file is not a vector file.
inline constexpr std::size_t VECTOR_FILE_MAX_BYTES = 16 * 1024 * 1024;

// Reads `path` whole as UTF-8 and parses it; `label` names the file in the
// messages (the path itself when empty). Only a regular file (a link to one
// is followed) of at most VECTOR_FILE_MAX_BYTES is read; a device, a FIFO or
// a directory is refused at once.
Result<std::vector<SelftestVector>> load_vector_file(const std::string& path, std::string_view label = {});

// The 4096 vectors carried inside the program (1,323,008 bytes of ASCII).
extern const std::string_view SELFTEST_VECTORS;
inline constexpr std::string_view EMBEDDED_VECTORS_LABEL = "embedded vectors";
