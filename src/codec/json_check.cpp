/*
 * Proves that a text is JSON by walking it once with simdjson's on-demand reader. That reader
 * parses lazily, so an error inside a value shows only when the value is visited; probe_value
 * therefore descends into every array item and object member. Keys and strings come back raw, with
 * their escapes unchecked, and go to valid_raw_string. quick_check_json opens the document, starts
 * the walk at the root and then looks for trailing text. An error at any step ends the walk with
 * false.
 */
#include "codec/json_check.hpp"

#include <cctype>
#include <cstddef>

#include "codec/json_escape.hpp"
#include "codec/json_text.hpp"

namespace kiru::codec {

namespace {

// Checks the string whose text starts at `p` (after the opening quote) up to its closing quote.
bool valid_raw_string(const char* p, const char* limit) {
    while (p < limit) {
        // The run stops at a quote, a backslash or a control character; reaching `limit` instead
        // means the string never closes.
        p += json_plain_run(p, static_cast<std::size_t>(limit - p));
        if (p >= limit) return false;
        char c = *p;
        if (c == '"') return true;
        if (c != '\\') return false;  // a control character
        if (p + 1 >= limit) return false;
        switch (p[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p += 2;
                break;
            case 'u':
                // The whole escape takes six bytes, so this keeps p[2] to p[5] inside the text.
                if (limit - p < 6) return false;
                for (int k = 2; k < 6; ++k) {
                    if (!std::isxdigit(static_cast<unsigned char>(p[k]))) return false;
                }
                p += 6;
                break;
            default:
                return false;
        }
    }
    return false;
}

bool probe_value(simdjson::ondemand::value value, const char* limit, std::size_t depth) {
    using simdjson::ondemand::json_type;
    // The root is level 1 and scalars count too, so a number inside 1024 arrays sits at 1025 and
    // gives false. This also bounds the recursion.
    if (depth > max_nesting) return false;
    json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
        case json_type::array: {
            simdjson::ondemand::array array;
            if (value.get_array().get(array)) return false;
            for (auto item : array) {
                simdjson::ondemand::value v;
                if (item.get(v) || !probe_value(v, limit, depth + 1)) return false;
            }
            return true;
        }
        case json_type::object: {
            simdjson::ondemand::object object;
            if (value.get_object().get(object)) return false;
            for (auto member : object) {
                simdjson::ondemand::field field;
                if (std::move(member).get(field) || !valid_raw_string(field.key().raw(), limit)) return false;
                if (!probe_value(field.value(), limit, depth + 1)) return false;
            }
            return true;
        }
        case json_type::string: {
            simdjson::ondemand::raw_json_string raw;
            return !value.get_raw_json_string().get(raw) && valid_raw_string(raw.raw(), limit);
        }
        case json_type::number: {
            // Reading the number as a double makes simdjson parse all of it; the type came from
            // its first character alone.
            double d;
            return !value.get_double().get(d);
        }
        case json_type::boolean: {
            bool b;
            return !value.get_bool().get(b);
        }
        case json_type::null: {
            bool null = false;
            // The type rests on the first letter, so the word itself must still prove to be null.
            return !value.is_null().get(null) && null;
        }
    }
    return false;
}

}  // namespace

bool quick_check_json(simdjson::ondemand::parser& parser, const std::string& text) {
    simdjson::ondemand::document doc;
    // simdjson compares capacity with size and reports an error when the padding is too small.
    if (parser.iterate(text.data(), text.size(), text.capacity()).get(doc)) return false;
    simdjson::ondemand::json_type type;
    if (doc.type().get(type)) return false;
    if (type != simdjson::ondemand::json_type::array && type != simdjson::ondemand::json_type::object)
        return false;
    simdjson::ondemand::value root;
    if (doc.get_value().get(root)) return false;
    if (!probe_value(root, text.data() + text.size(), 1)) return false;
    // Nothing may follow the value.
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace kiru::codec
