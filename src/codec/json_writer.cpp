/*
 * Writes a JSON value as text, from simdjson's tree or nlohmann's, in one of two layouts.
 * write_json picks Writer<Compact> or Writer<Pretty>, and the layout type supplies the
 * indentation, the name separator and the form of doubles. Writer::value recurses through
 * container for arrays and objects, appending straight to the sink's string. As a value ends, the
 * sink may hand that string over and empty it, so the code only ever appends and never looks back
 * at what it wrote. Nesting beyond max_nesting returns false up through every level.
 */
#include "codec/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/json_escape.hpp"
#include "codec/json_text.hpp"

namespace kiru::codec {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Copies plain runs whole and escapes the single byte that ends each run. The loop ends when a run
// reaches the end of the text, so an empty string gives just the two quotes.
void put_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    while (true) {
        std::size_t run = json_plain_run(s.data(), s.size());
        out.append(s.data(), run);
        if (run == s.size()) break;
        auto c = static_cast<unsigned char>(s[run]);
        out.push_back('\\');
        if (char e = json_escapes[c]; e != 'u') {
            out.push_back(e);
        } else {
            const char escape[] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(escape, sizeof escape);
        }
        s.remove_prefix(run + 1);
    }
    out.push_back('"');
}

template <class Int>
void put_integer(std::string& out, Int value) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// Members sorted by name, byte by byte; of repeated names only the last is kept.
template <class Value>
void sort_members(std::vector<std::pair<std::string_view, Value>>& members) {
    auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (members.size() <= 16) {
        // The page's objects have a handful of members: an insertion sort, stable as well, needs no buffer.
        for (auto it = members.begin() + (members.empty() ? 0 : 1); it < members.end(); ++it) {
            auto member = *it;
            auto hole = it;
            for (; hole != members.begin() && before(member, *(hole - 1)); --hole) *hole = *(hole - 1);
            *hole = member;
        }
    } else {
        // Stability matters: repeated names stay in the order of the text, so the last of equal
        // neighbours is also the last one read.
        std::stable_sort(members.begin(), members.end(), before);
    }
    auto same_name = [](const auto& a, const auto& b) { return a.first == b.first; };
    auto first_repeat = std::adjacent_find(members.begin(), members.end(), same_name);
    if (first_repeat == members.end()) return;  // the common case
    // Compacts in place: a repeat overwrites the kept member, a new name moves on one slot. With
    // a1 b1 b2 c1, `kept` starts at b1, takes b2, then c1 lands in the next slot, leaving a1 b2
    // c1.
    auto kept = first_repeat;
    for (auto it = first_repeat + 1; it != members.end(); ++it) {
        if (!same_name(*kept, *it)) ++kept;
        *kept = *it;
    }
    members.erase(kept + 1, members.end());
}

struct Compact {
    static constexpr bool indented = false;
    static constexpr std::string_view name_separator = ":";

    // nlohmann's own number writer, so that this form stays the ordinary path's to the byte.
    static void put_double(std::string& out, double value) { out.append(nlohmann::json(value).dump()); }
};

struct Pretty {
    static constexpr bool indented = true;
    static constexpr std::string_view name_separator = ": ";

    // The shortest text that reads back as the same double, laid out as Python's float repr does:
    // positional for decimal exponents from -4 to 15 (with ".0" on whole numbers), otherwise d.ddde±XX.
    static void put_double(std::string& out, double value) {
        if (!std::isfinite(value)) {  // no JSON text reads as these; the JSON writers agree on null
            out.append("null");
            return;
        }
        // to_chars gives the shortest digits that read back, at most 17 of them, so both buffers
        // here have room to spare.
        char sci[40];
        const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
        const char* p = sci;
        if (*p == '-') {
            out.push_back('-');
            ++p;
        }
        const char* e = std::find(p, end, 'e');
        char digit_buffer[24];
        std::size_t count = 0;
        digit_buffer[count++] = p[0];
        // Starts past the decimal point. For a single digit, as in 5e+00, p + 2 is already beyond
        // `e` and nothing is copied.
        for (const char* q = p + 2; q < e; ++q) digit_buffer[count++] = *q;
        const std::string_view digits(digit_buffer, count);
        int exponent = 0;
        // from_chars accepts no plus sign, so reading starts after the sign and a minus is applied
        // by hand.
        std::from_chars(e + 2, end, exponent);
        if (e[1] == '-') exponent = -exponent;

        const int point = exponent + 1;  // digits before the decimal point
        // These bounds are exponents below -4 or above 15: 1e16 is written 1e+16, and 0.00001
        // becomes 1e-05, its exponent padded to two digits.
        if (point <= -4 || point > 16) {
            out.push_back(digits[0]);
            if (count > 1) out.append(".").append(digits.substr(1));
            out.append(exponent < 0 ? "e-" : "e+");
            const int magnitude = std::abs(exponent);
            if (magnitude < 10) out.push_back('0');
            put_integer(out, magnitude);
        } else if (point <= 0) {
            // For 0.00015 the digits are 15 and point is -3, so three zeros go between "0." and
            // the digits.
            out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
        } else if (static_cast<std::size_t>(point) >= count) {
            // For 150 the digits are 15 and point is 3: one zero is added, then ".0". Zero itself
            // comes out as 0.0.
            out.append(digits).append(static_cast<std::size_t>(point) - count, '0').append(".0");
        } else {
            // The point falls among the digits: 12.5 has digits 125 and point 2.
            const auto whole = static_cast<std::size_t>(point);
            out.append(digits.substr(0, whole)).append(".").append(digits.substr(whole));
        }
    }
};

// Walks one value depth first. `out_` refers to the sink's own string, so text appended here is
// what value_done measures and drains. A writer serves one call, and its member lists go with it.
template <class Layout>
class Writer {
  public:
    explicit Writer(JsonSink& sink) : sink_(sink), out_(sink.text()) {}

    // The value_unsafe calls skip simdjson's error check, which the switch on the type has already
    // settled for each case.
    bool value(element value, std::size_t depth) {
        if (depth > max_nesting) return false;
        switch (value.type()) {
            case element_type::ARRAY: {
                simdjson::dom::array array = value.get_array().value_unsafe();
                auto write_item = [&](element item) { return this->value(item, depth + 1); };
                if (!container('[', ']', array, depth, write_item)) return false;
                break;
            }
            case element_type::OBJECT: {
                simdjson::dom::object object = value.get_object().value_unsafe();
                // One list of members per level, kept for the next object at that level.
                if (members_.size() <= depth) members_.resize(depth + 1);
                // This reference is held while nested objects add deeper levels to members_. A
                // deque keeps references to its elements when it grows at the end; a vector could
                // move them.
                auto& members = members_[depth];
                members.clear();
                for (simdjson::dom::key_value_pair field : object) {
                    members.emplace_back(field.key, field.value);
                }
                // simdjson yields members in text order with duplicates kept, so order and
                // uniqueness are made here.
                sort_members(members);
                auto write_member = [&](const std::pair<std::string_view, element>& member) {
                    name(member.first);
                    return this->value(member.second, depth + 1);
                };
                if (!container('{', '}', members, depth, write_member)) return false;
                break;
            }
            case element_type::STRING:
                put_string(out_, value.get_string().value_unsafe());
                break;
            case element_type::INT64:
                put_integer(out_, int64_t(value.get_int64().value_unsafe()));
                break;
            case element_type::UINT64:
                put_integer(out_, uint64_t(value.get_uint64().value_unsafe()));
                break;
            case element_type::DOUBLE:
                Layout::put_double(out_, value.get_double().value_unsafe());
                break;
            case element_type::BOOL:
                out_.append(value.get_bool().value_unsafe() ? "true" : "false");
                break;
            case element_type::NULL_VALUE:
                out_.append("null");
                break;
        }
        // May empty the string, even inside an open container. The comma or bracket that follows
        // then simply begins the next chunk.
        sink_.value_done();
        return true;
    }

    // Same walk over nlohmann's model, which needs neither sorting nor member lists.
    bool value(const nlohmann::json& value, std::size_t depth) {
        using t = nlohmann::json::value_t;
        if (depth > max_nesting) return false;
        switch (value.type()) {
            case t::array: {
                auto write_item = [&](const nlohmann::json& item) { return this->value(item, depth + 1); };
                if (!container('[', ']', value, depth, write_item)) return false;
                break;
            }
            case t::object: {  // kept in name order, one member a name
                auto write_member = [&](const auto& member) {
                    name(member.key());
                    return this->value(member.value(), depth + 1);
                };
                if (!container('{', '}', value.items(), depth, write_member)) return false;
                break;
            }
            case t::string:
                put_string(out_, value.get_ref<const std::string&>());
                break;
            case t::number_integer:
                put_integer(out_, value.get<std::int64_t>());
                break;
            case t::number_unsigned:
                put_integer(out_, value.get<std::uint64_t>());
                break;
            case t::number_float:
                Layout::put_double(out_, value.get<double>());
                break;
            case t::boolean:
                out_.append(value.get<bool>() ? "true" : "false");
                break;
            // Null lands here, as would nlohmann's binary and discarded values, which have no JSON
            // form.
            default:
                out_.append("null");
                break;
        }
        sink_.value_done();
        return true;
    }

  private:
    // Shared by arrays and objects of both models; only `write_item` differs. An empty container
    // closes at once, as [] or {}, without a line break even in the pretty layout.
    template <class Items, class WriteItem>
    bool container(char open, char close, const Items& items, std::size_t depth, WriteItem& write_item) {
        auto it = items.begin();
        const auto end = items.end();
        out_.push_back(open);
        if (it == end) {
            out_.push_back(close);
            return true;
        }
        for (bool first = true; it != end; ++it, first = false) {
            if (!first) out_.push_back(',');
            newline(depth + 1);
            // Stops without closing the bracket, so after a false the sink holds unfinished text.
            if (!write_item(*it)) return false;
        }
        newline(depth);
        out_.push_back(close);
        return true;
    }

    // Calls put_string directly rather than value(), so the sink is never drained between a name
    // and its value.
    void name(std::string_view name) {
        put_string(out_, name);
        out_.append(Layout::name_separator);
    }

    void newline(std::size_t depth) {
        // Decided at compile time, so the compact writer carries no indentation code. In the
        // pretty one, items of the root sit at depth 1, two spaces in.
        if constexpr (Layout::indented) {
            out_.push_back('\n');
            out_.append(2 * depth, ' ');
        }
    }

    JsonSink& sink_;
    std::string& out_;
    std::deque<std::vector<std::pair<std::string_view, element>>> members_;  // grows without moving a level
};

// Depth starts at 0 for the root, so a number inside 1024 arrays is at depth 1024 and is still
// written.
template <class Value>
bool write_in(JsonSink& sink, const Value& value, JsonLayout layout) {
    if (layout == JsonLayout::compact) return Writer<Compact>(sink).value(value, 0);
    return Writer<Pretty>(sink).value(value, 0);
}

}  // namespace

bool write_json(JsonSink& sink, simdjson::dom::element value, JsonLayout layout) {
    return write_in(sink, value, layout);
}

bool write_json(JsonSink& sink, const nlohmann::json& value, JsonLayout layout) {
    return write_in(sink, value, layout);
}

// Goes straight to the string with no sink, so nothing is drained; the surrounding quotes are
// included.
void append_json_string(std::string& out, std::string_view text) {
    put_string(out, text);
}

}  // namespace kiru::codec
