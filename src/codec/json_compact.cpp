#include "codec/json_compact.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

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

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), run = 0;
    for (size_t i = 0; i < n; ++i) {
        char e = escapes[p[i]];
        if (!e) continue;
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
                if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;  // last wins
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

std::optional<std::string> member_compact(std::string_view text, std::string_view key) {
    // Surrogate escapes, lone ones above all, are the full reader's to read (it repairs them); the page
    // writes them only for a lone surrogate, so this path rarely gives way.
    if (text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos) {
        return std::nullopt;
    }
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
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
