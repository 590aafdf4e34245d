#include <array>

#include "codec/base64.hpp"

namespace kiru::codec {

namespace {

// One table per position in a group of four characters, each holding the character's six bits already
// shifted into place, so that a group costs four loads and three ORs. Characters outside the alphabet carry
// a bit above the 24 data bits: one OR over the group tells whether any of them was invalid.
constexpr std::uint32_t invalid = 1u << 24;

constexpr int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr std::array<std::uint32_t, 256> make_table(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        int v = sextet(static_cast<unsigned char>(c));
        table[c] = v < 0 ? invalid : static_cast<std::uint32_t>(v) << shift;
    }
    return table;
}

constexpr auto table0 = make_table(18);
constexpr auto table1 = make_table(12);
constexpr auto table2 = make_table(6);
constexpr auto table3 = make_table(0);

inline std::uint32_t group(const unsigned char* in) {
    return table0[in[0]] | table1[in[1]] | table2[in[2]] | table3[in[3]];
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::vector<std::uint8_t>{};

    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t groups = text.size() / 4;
    // Padding may only fill the last group's final one or two places.
    std::size_t padding = in[text.size() - 1] == '=' ? (in[text.size() - 2] == '=' ? 2 : 1) : 0;

    std::vector<std::uint8_t> out(groups * 3 - padding);
    std::uint8_t* o = out.data();
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
        std::uint32_t v = group(in);
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (bad & invalid) return std::nullopt;

    // The last group: "=" stands in for the missing characters, and the bits of the last real character
    // that fall outside the data must be zero, as every encoder writes them; anything else is not the
    // canonical text of any bytes.
    std::uint32_t v;
    if (padding == 0) {
        v = group(in);
    } else if (padding == 1) {
        v = table0[in[0]] | table1[in[1]] | table2[in[2]];
        if (v & 0xff) return std::nullopt;
    } else {
        v = table0[in[0]] | table1[in[1]];
        if (v & 0xffff) return std::nullopt;
    }
    if (v & invalid) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (padding < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
    if (padding < 1) o[2] = static_cast<std::uint8_t>(v);
    return out;
}

}  // namespace kiru::codec
