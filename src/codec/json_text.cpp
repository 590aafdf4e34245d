#include "codec/json_text.hpp"

#include <cstring>

namespace kiru::codec {

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape starting at text[i] (the backslash), or -1.
long escape_unit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(text[k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

bool is_high(long u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(long u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::optional<std::string> repair_lone_surrogates(std::string_view text) {
    // Backslashes only occur inside strings in valid JSON, and each starts exactly one escape, so walking
    // from backslash to backslash sees every escape without tracking quotes. Invalid text is left to the
    // reader to refuse.
    std::optional<std::string> out;
    size_t copied = 0;
    size_t i = 0;
    while (true) {
        const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
        if (!hit) break;
        i = static_cast<const char*>(hit) - text.data();
        long unit = escape_unit(text, i);
        if (unit < 0) {
            i += 2;  // a two-character escape such as \" or \\, or something the reader will refuse
            if (i >= text.size()) break;
            continue;
        }
        if (is_high(unit) && is_low(escape_unit(text, i + 6))) {
            i += 12;
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            if (!out) {
                out.emplace();
                out->reserve(text.size());
            }
            out->append(text.substr(copied, i - copied));
            out->append("\\ufffd");
            copied = i + 6;
        }
        i += 6;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

namespace {

// nlohmann's own builder, stopped at max_nesting levels. Its reader keeps its own stack, but copying,
// writing and comparing a value recurse once per level: a few hundred kilobytes of `[` from the page would
// run any of them out of stack.
class BoundedBuilder {
  public:
    explicit BoundedBuilder(nlohmann::json& root) : dom_(root) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string& text) {
        return dom_.number_float(v, text);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(nlohmann::json::binary_t& v) { return dom_.binary(v); }
    bool key(std::string& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return dom_.parse_error(at, token, e);  // throws e
    }

    bool too_deep() const { return too_deep_; }

  private:
    bool enter() {
        too_deep_ = ++depth_ > max_nesting;
        return !too_deep_;
    }

    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
    auto repaired = repair_lone_surrogates(text);
    std::string_view input = repaired ? std::string_view(*repaired) : text;
    try {
        nlohmann::json value;
        BoundedBuilder builder(value);
        bool read = nlohmann::json::sax_parse(input.begin(), input.end(), &builder);
        if (builder.too_deep())
            return make_error("nesting too deep: more than " + std::to_string(max_nesting) + " levels");
        if (!read) return make_error("the JSON text could not be read");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return make_error(e.what());
    }
}

std::string describe_type(const nlohmann::json& value) {
    using t = nlohmann::json::value_t;
    switch (value.type()) {
        case t::null:
            return "null";
        case t::boolean:
            return "boolean `" + dump_compact(value) + "`";
        case t::number_integer:
        case t::number_unsigned:
            return "integer `" + dump_compact(value) + "`";
        case t::number_float:
            return "floating point `" + dump_compact(value) + "`";
        case t::string:
            return "string " + dump_compact(value);
        case t::array:
            return "sequence";
        case t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace kiru::codec
