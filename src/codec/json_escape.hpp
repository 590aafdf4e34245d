#pragma once
// The bytes a JSON string cannot hold as they are, shared by the writer (which escapes them) and the quick
// check (which finds where a string's escapes are). Any thread.

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiru::codec {

// How each byte is written inside a JSON string: 0 as it is, 'u' as \u00xx, otherwise the letter after the
// backslash. The quotation mark, the backslash and U+0000 to U+001F, as both nlohmann's and Python's writers
// escape them (U+007F and everything above as it is).
inline constexpr std::array<char, 256> json_escapes = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// The length of the leading run of `p` that a string holds unescaped. Screenshots make up most of a chat's
// bytes, as long base64 strings without a single byte to escape: they are skipped sixteen bytes at a time.
inline std::size_t json_plain_run(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Unsigned v <= 0x1f is min(v, 0x1f) == v.
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
        __m128i hit =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        if (json_escapes[static_cast<unsigned char>(p[i])]) break;
    }
    return i;
}

}  // namespace kiru::codec
