#pragma once
// Base64 with the standard alphabet (RFC 4648: letters, digits, "+", "/"), padded with "=", no line breaks.
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiru::codec {

constexpr std::size_t base64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Appends the encoding of `size` bytes to `out`.
void append_base64(const std::uint8_t* data, std::size_t size, std::string& out);

// Decodes standard padded base64 (length a multiple of 4, "=" only at the end). Nothing for any other
// text: a character outside the alphabet, white space, missing or misplaced padding.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace kiru::codec
