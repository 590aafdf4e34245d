#include "codec/json_compact.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace kiru::codec {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Which bytes dump_compact escapes, and how: 0 none, 'u' as \u00xx, else the letter after the backslash.
constexpr std::array<char, 256> escapes = [] {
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

// The index of the first byte at or after `from` that needs an escape, or n. Screenshots make up most of a
// chat's bytes, as long base64 strings without a single such byte: skip them sixteen bytes at a time.
size_t next_escape(const unsigned char* p, size_t from, size_t n) {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Unsigned v <= 0x1f is min(v, 0x1f) == v.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
        if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        if (escapes[p[i]]) return i;
    }
    return n;
}

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), run = 0;
    for (size_t i = next_escape(p, 0, n); i < n; i = next_escape(p, i + 1, n)) {
        char e = escapes[p[i]];
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            out.append("u00");
            out.push_back(hex[p[i] >> 4]);
            out.push_back(hex[p[i] & 15]);
        } else {
            out.push_back(e);
        }
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

bool write_value(std::string& out, element value) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            out.append("null");
            return true;
        case element_type::BOOL:
            out.append(bool(value.get_bool().value_unsafe()) ? "true" : "false");
            return true;
        case element_type::INT64:
            out.append(std::to_string(int64_t(value.get_int64().value_unsafe())));
            return true;
        case element_type::UINT64:
            out.append(std::to_string(uint64_t(value.get_uint64().value_unsafe())));
            return true;
        case element_type::DOUBLE: {
            // Written by the same number writer as the ordinary path ("1.0", "1e+300", "-0.0").
            out.append(nlohmann::json(double(value.get_double().value_unsafe())).dump());
            return true;
        }
        case element_type::STRING:
            write_string(out, std::string_view(value.get_string().value_unsafe()));
            return true;
        case element_type::ARRAY: {
            out.push_back('[');
            bool first = true;
            simdjson::dom::array array = value.get_array().value_unsafe();
            for (element item : array) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_value(out, item)) return false;
            }
            out.push_back(']');
            return true;
        }
        case element_type::OBJECT: {
            std::vector<std::pair<std::string_view, element>> members;
            simdjson::dom::object object = value.get_object().value_unsafe();
            for (auto field : object) members.emplace_back(field.key, field.value);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            out.push_back('{');
            bool first = true;
            for (size_t i = 0; i < members.size(); ++i) {
                if (i + 1 < members.size() && members[i + 1].first == members[i].first)
                    continue;  // last wins
                if (!first) out.push_back(',');
                first = false;
                write_string(out, members[i].first);
                out.push_back(':');
                if (!write_value(out, members[i].second)) return false;
            }
            out.push_back('}');
            return true;
        }
    }
    return false;
}

}  // namespace

static_assert(read_padding >= simdjson::SIMDJSON_PADDING);

void append_json_string(std::string& out, std::string_view text) {
    write_string(out, text);
}

bool append_compact(std::string& out, simdjson::dom::element value) {
    return write_value(out, value);
}

std::optional<std::string> member_compact(const std::string& text, std::string_view key) {
    // Surrogate escapes, lone ones above all, are the full reader's to read (it repairs them); the page
    // writes them only for a lone surrogate, so this path rarely gives way.
    if (text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos) {
        return std::nullopt;
    }
    // Fresh pages cost more than the reading itself: a 50 MB chat takes ~80 ms to fault in a new parser's
    // buffers, ~35 ms to read into warm ones.
    thread_local simdjson::dom::parser parser;
    // Though not at the size of the largest chat ever sent: past a modest size its memory goes back after
    // the call.
    struct Trim {
        ~Trim() {
            if (parser.capacity() > (std::size_t{8} << 20)) parser = simdjson::dom::parser{};
        }
    } trim;
    const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
    element root;
    if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<element> member;
    for (auto field : object) {
        if (field.key == key) member = field.value;  // the last of duplicates, as the full reader keeps
    }
    if (!member) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    if (!write_value(out, *member)) return std::nullopt;
    return out;
}

}  // namespace kiru::codec
