#pragma once
// The JSON writer, in the two exact forms the program needs. Any thread.
//
// Both write the members of every object in byte order of their names (code point order for UTF-8), the
// last of duplicate names winning as every reader here keeps it, and escape strings alike. Each form keeps
// its own reference's numbers, and those differ: doubles from 1e15 up to 1e16 are positional in the pretty
// form ("1000000000000000.0") and exponents in the compact one ("1e+15"), and for about one double in 700
// nlohmann's digits are not the shortest closest ones that read back ("4.1752050594835004e+78" against
// "4.1752050594835e+78").

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>
#include <nlohmann/json_fwd.hpp>

namespace kiru::codec {

enum class JsonLayout {
    // No white space: the very bytes of nlohmann's dump() (the body sent to the AI service, the gateway's
    // texts), which the ordinary path writes for what this writer cannot read.
    compact,
    // The chat file, which people read and diff: the very bytes of Python's
    // json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False).
    pretty,
};

// Where the text goes: appended to a string the caller owns. With a drain, the string is handed over (and
// emptied) whenever a value ends with `chunk` bytes or more in it, so that a 50 MB text never needs a second
// 50 MB buffer; flush() hands over the rest.
class JsonSink {
  public:
    explicit JsonSink(std::string& text) : text_(text) {}
    JsonSink(std::string& text, std::size_t chunk, std::function<void(std::string_view)> drain)
        : text_(text), chunk_(chunk), drain_(std::move(drain)) {}

    std::string& text() { return text_; }
    void value_done() {
        if (text_.size() >= chunk_) flush();
    }
    void flush() {
        if (!drain_) return;
        drain_(text_);
        text_.clear();
    }

  private:
    std::string& text_;
    std::size_t chunk_ = std::numeric_limits<std::size_t>::max();
    std::function<void(std::string_view)> drain_;
};

// Writes `value` to the sink. False when it is nested deeper than max_nesting (json_text.hpp); what was
// written up to there stays in the sink.
bool write_json(JsonSink& sink, simdjson::dom::element value, JsonLayout layout);
// The same from the general reader's model, for what simdjson does not read (integers beyond 64 bits).
bool write_json(JsonSink& sink, const nlohmann::json& value, JsonLayout layout);

// Appends a string as JSON text, escaped as both forms escape it.
void append_json_string(std::string& out, std::string_view text);

// Appends a value read by simdjson in the compact form. False for a value it cannot write.
inline bool append_compact(std::string& out, simdjson::dom::element value) {
    JsonSink sink(out);
    return write_json(sink, value, JsonLayout::compact);
}

}  // namespace kiru::codec
