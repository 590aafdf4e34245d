/*
 * Encodes bytes as padded base64 onto the end of the caller's string, grown once to its final
 * length.
 */
#include "codec/base64.hpp"

namespace kiru::codec {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void append_base64(const std::uint8_t* data, std::size_t size, std::string& out) {
    std::size_t start = out.size();
    out.resize(start + base64_size(size));
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes make 24 bits, cut into four sixes: 4D 61 6E gives 19, 22, 5, 46, so TWFu.
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    if (std::size_t rest = size - i) {
        // The missing low bits stay zero: a lone 4D gives 19 and 16, so TQ==.
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

}  // namespace kiru::codec
