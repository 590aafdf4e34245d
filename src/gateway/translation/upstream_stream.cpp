#include "gateway/translation/upstream_stream.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "codec/text.hpp"
#include "codec/utf8.hpp"

namespace kiru::gateway {

namespace {

// A line this long is no server's event: the stream is given up rather than held in memory without end.
constexpr size_t max_line = size_t{16} << 20;

// The blanks a server may put around an event's data; a form feed is no part of them.
constexpr std::string_view data_blanks = " \t\r\n";

std::string scalar_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return {};
}

StreamEvent error_event(const nlohmann::json& error) {
    StreamEvent e{StreamEvent::Kind::error, {}, {}};
    if (error.is_object()) {
        if (auto m = error.find("message"); m != error.end()) e.text = scalar_text(*m);
        if (auto c = error.find("code"); c != error.end()) e.code = scalar_text(*c);
        if (e.code.empty()) {
            if (auto t = error.find("type"); t != error.end()) e.code = scalar_text(*t);
        }
        if (e.text.empty()) e.text = error.dump();
    } else if (error.is_string()) {
        e.text = error.get<std::string>();
    } else {
        e.text = error.dump();
    }
    return e;
}

int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// JSON text with every ill-formed UTF-8 sequence and every unpaired surrogate escape (`\ud800` alone) made
// U+FFFD: a server that cuts a character in two, or an emoji between its halves, still said the rest of its
// piece, and the JSON reader refuses the whole value for either.
std::string repaired(std::string_view data) {
    std::string text = codec::to_utf8_lossy(std::string(data));
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i++]);
            continue;
        }
        int unit = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
        if (unit < 0xD800 || unit > 0xDFFF) {  // another escape, or no surrogate: as it came
            std::size_t n = unit < 0 ? 2 : 6;
            out.append(text, i, n);
            i += n;
            continue;
        }
        bool paired = unit <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0 && hex4(text, i + 8) >= 0xDC00 &&
                      hex4(text, i + 8) <= 0xDFFF;
        if (paired) {
            out.append(text, i, 12);
            i += 12;
        } else {
            out += "\\ufffd";
            i += 6;
        }
    }
    return out;
}

nlohmann::json parse_value(std::string_view data) {
    auto value = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
    std::string fixed = repaired(data);
    return nlohmann::json::parse(fixed.begin(), fixed.end(), nullptr, /*allow_exceptions=*/false);
}

bool is_json_value(std::string_view data) {
    if (nlohmann::json::accept(data.begin(), data.end())) return true;
    std::string fixed = repaired(data);
    return nlohmann::json::accept(fixed.begin(), fixed.end());
}

const nlohmann::json* first_choice(const nlohmann::json& value) {
    auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty()) return nullptr;
    const auto& first = (*choices)[0];
    return first.is_object() ? &first : nullptr;
}

// The string member `content` of choice[member], when it is a non-empty string.
const std::string* content_of(const nlohmann::json& choice, const char* member) {
    auto part = choice.find(member);
    if (part == choice.end() || !part->is_object()) return nullptr;
    auto content = part->find("content");
    if (content == part->end() || !content->is_string()) return nullptr;
    const auto& text = content->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

}  // namespace

void read_event_data(std::string_view data, std::vector<StreamEvent>& out) {
    data = codec::trim(data, data_blanks);
    if (data == "[DONE]") {
        out.push_back({StreamEvent::Kind::done, {}, {}});
        return;
    }
    auto value = parse_value(data);
    if (!value.is_object()) return;  // a parse failure is a discarded value
    if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
        out.push_back(error_event(*error));
        return;
    }
    const nlohmann::json* choice = first_choice(value);
    if (!choice) return;
    const std::string* text = content_of(*choice, "delta");
    if (!text) text = content_of(*choice, "message");
    if (text) out.push_back({StreamEvent::Kind::piece, *text, {}});
    // Servers that leave out [DONE] still end with a reason; a stream with neither was cut.
    if (auto reason = choice->find("finish_reason"); reason != choice->end() && reason->is_string())
        out.push_back({StreamEvent::Kind::finish, reason->get<std::string>(), {}});
}

std::vector<StreamEvent> read_completion_body(std::string_view body) {
    std::vector<StreamEvent> out;
    read_event_data(body, out);
    return out;
}

void UpstreamStreamReader::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
    while (!bytes.empty()) {
        const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
        if (!lf) {
            if (partial_.size() + bytes.size() > max_line) {
                partial_.clear();
                out.push_back({StreamEvent::Kind::error, "the model's stream has a line over 16 MiB", {}});
                return;
            }
            partial_.append(bytes);
            return;
        }
        size_t n = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
        std::string_view text = bytes.substr(0, n);
        bytes.remove_prefix(n + 1);
        if (!partial_.empty()) {
            partial_.append(text);
            std::string whole;
            whole.swap(partial_);
            if (whole.ends_with('\r')) whole.pop_back();
            line(whole, out);
        } else {
            if (text.ends_with('\r')) text.remove_suffix(1);
            line(text, out);
        }
    }
}

void UpstreamStreamReader::finish(std::vector<StreamEvent>& out) {
    if (!partial_.empty()) {
        std::string last;
        last.swap(partial_);
        if (last.ends_with('\r')) last.pop_back();
        line(last, out);
    }
    dispatch(out);
}

void UpstreamStreamReader::line(std::string_view text, std::vector<StreamEvent>& out) {
    if (!first_line_read_) {
        // A stream may begin with a byte-order mark, which is not part of its first line.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        first_line_read_ = true;
    }
    if (text.empty()) {
        dispatch(out);
        return;
    }
    if (text.front() == ':') return;  // a comment: a server's keep-alive
    auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    if (field != "data") return;  // event, id, retry: nothing the answer needs
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (has_data_) {
        // Servers end every event with a blank line; one that does not would run all its events together.
        // A complete value already held is its own event.
        std::string_view held = codec::trim(data_, data_blanks);
        if (held == "[DONE]" || is_json_value(held)) {
            dispatch(out);
        } else {
            data_.push_back('\n');
        }
    }
    if (data_.size() + value.size() > max_line) {
        data_.clear();
        has_data_ = false;
        out.push_back({StreamEvent::Kind::error, "the model's stream has an event over 16 MiB", {}});
        return;
    }
    data_.append(value);
    has_data_ = true;
}

void UpstreamStreamReader::dispatch(std::vector<StreamEvent>& out) {
    if (!has_data_) return;
    read_event_data(data_, out);
    data_.clear();
    has_data_ = false;
}

}  // namespace kiru::gateway
