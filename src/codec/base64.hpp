#pragma once
// Base64 with the standard alphabet (RFC 4648: letters, digits, "+", "/"), padded with "=", no line breaks.
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiru::codec {

constexpr std::size_t base64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Appends the encoding of `size` bytes to `out`.
void append_base64(const std::uint8_t* data, std::size_t size, std::string& out);

}  // namespace kiru::codec
