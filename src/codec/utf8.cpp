/*
 * Checks, repairs, filters and walks UTF-8 text. One matcher decides what a well-formed sequence
 * is, and the prefix check, the lossy repair, the printable filter and the code point reader rest
 * on it, directly or through the prefix check. Counting and cutting only tell continuation bytes
 * from the others, so they accept ill-formed text too. Nothing is kept between calls.
 */
#include "codec/utf8.hpp"

#include <algorithm>

#include <cstdint>
#include <cstring>

namespace kiru::codec {

namespace {

// Length of the well-formed sequence starting at p[0] (p[0] >= 0x80), or 0 when it is ill-formed; in that
// case *subpart is the length of its maximal subpart (at least 1), the bytes one U+FFFD stands for.
size_t sequence_length(const unsigned char* p, size_t avail, size_t* subpart) {
    unsigned char b0 = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only spell code points below 0x80, which one byte already holds. They fall
    // to the last branch with stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // A smaller second byte would be an overlong form: E0 9F BF would spell U+07FF, which fits
        // in two bytes. F0 has the same limit below U+10000.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *subpart = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < need && i < avail; ++i) {
        unsigned char b = p[i];
        bool fits = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!fits) break;
    }
    // When the loop stops early, i counts the bytes that did fit, lead included. F0 9F 41 gives 2,
    // so the 41 is read afresh as "A".
    if (i == need) return need;
    *subpart = i;
    return 0;
}

size_t ascii_run(const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // A copy, because p + i need not be aligned for a 64-bit read.
        std::memcpy(&w, p + i, 8);
        // The mask is the same in every byte, so byte order does not matter. The byte loop below
        // then finds the exact end within this block.
        if (w & 0x8080808080808080ULL) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        i += ascii_run(p + i, n - i);
        // Past this check p[i] is at least 0x80, as sequence_length requires; without it the byte
        // after the end would be read.
        if (i == n) break;
        size_t subpart = 0;
        size_t len = sequence_length(p + i, n - i, &subpart);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

std::string to_utf8_lossy(std::string bytes) {
    size_t good = valid_utf8_prefix(bytes);
    if (good == bytes.size()) return bytes;
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    // Only a first guess: a lone bad byte grows to three, and the string grows further if needed.
    out.reserve(bytes.size() + bytes.size() / 8);
    out.append(bytes, 0, good);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = good;
    while (i < n) {
        size_t run = ascii_run(p + i, n - i);
        out.append(bytes, i, run);
        i += run;
        if (i == n) break;
        size_t subpart = 0;
        size_t len = sequence_length(p + i, n - i, &subpart);
        if (len) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out.append(replacement);
            i += subpart;
        }
    }
    return out;
}

namespace {

// The code point of the well-formed sequence of `len` bytes at p.
char32_t decode(const unsigned char* p, size_t len) {
    if (len == 1) return p[0];
    // Keeps the lead's payload bits: for three bytes the mask is 0x0F, so E2 82 AC gives 2, then
    // 0x82, then 0x20AC.
    char32_t c = p[0] & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    bool spaced = false;  // the last thing written is a space standing for controls
    // Tested before each character, so the result can pass the limit by the rest of one character
    // and the ellipsis.
    while (i < n && out.size() < limit) {
        size_t len = 1, subpart = 1;
        if (p[i] >= 0x80) len = sequence_length(p + i, n - i, &subpart);
        if (len == 0) {
            out += '?';
            i += subpart;
            spaced = false;
            continue;
        }
        const char32_t c = decode(p + i, len);
        if (is_control(c)) {
            if (!spaced) out += ' ';
            // A dropped bidi control leaves this flag alone, so controls on both sides of it still
            // share one space.
            spaced = true;
        } else if (!is_bidi_control(c)) {
            out.append(text.substr(i, len));
            spaced = false;
        }
        i += len;
    }
    if (i < n) out += "…";
    return out;
}

std::size_t text_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string cut_to(std::string_view text, std::size_t length) {
    if (text_length(text) <= length) return std::string(text);
    if (length == 0) return {};
    // Characters up to length - 1, then the ellipsis.
    std::size_t kept = 0, at = 0;
    for (; at < text.size(); ++at) {
        // Stops at the lead byte of character number `length`: "abcd" cut to 3 stops at "c" and
        // gives "ab…".
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++kept == length) break;
    }
    return std::string(text.substr(0, at)) + "…";
}

std::size_t character_start(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return std::nullopt;
    const std::size_t rest = text.size() - at;
    // Four bytes hold the longest character, so a long text is not scanned again on each call.
    const std::size_t whole = valid_utf8_prefix(text.substr(at, std::min<std::size_t>(rest, 4)));
    if (whole == 0) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > whole) return std::nullopt;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3Fu);
    at += length;
    return c;
}

bool is_blank_or_invisible(char32_t c) {
    // Cc, then Zs/Zl/Zp, then Cf, as Unicode 15 lists them.
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x0000, 0x0020},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
        {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
        {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& r : ranges) {
        // Relies on the ranges being sorted and disjoint: 0x41 lies past the first and before the
        // second, so the search ends there.
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
}

}  // namespace kiru::codec
