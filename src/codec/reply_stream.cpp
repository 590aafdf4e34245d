#include "codec/reply_stream.hpp"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "codec/utf8.hpp"

namespace kiru::codec {

namespace {

// The multi-byte White_Space characters in UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> wide_spaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white-space character at the start (or end) of text, 0 when there is none.
size_t space_at_front(std::string_view text) {
    if (text.empty()) return 0;
    if (ascii_space(text.front())) return 1;
    for (std::string_view s : wide_spaces) {
        if (text.starts_with(s)) return s.size();
    }
    return 0;
}

size_t space_at_back(std::string_view text) {
    if (text.empty()) return 0;
    if (ascii_space(text.back())) return 1;
    for (std::string_view s : wide_spaces) {
        if (text.ends_with(s)) return s.size();
    }
    return 0;
}

void add_piece(std::string_view line, std::string& reply) {
    static constexpr std::string_view prefix = "data: ";
    if (!line.starts_with(prefix)) return;
    std::string_view rest = trim_unicode_space(line.substr(prefix.size()));
    if (rest == "[DONE]") return;
    auto value = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return;  // a parse failure is a discarded value, not an object
    auto it = value.find("content");
    if (it == value.end() || !it->is_string()) return;
    reply += it->get_ref<const std::string&>();
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (size_t n = space_at_front(text)) text.remove_prefix(n);
    while (size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::string join_reply_stream(std::string_view text) {
    std::string reply;
    size_t start = 0;
    while (start < text.size()) {
        const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
        size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
        std::string_view line = text.substr(start, end - start);
        if (lf && line.ends_with('\r')) line.remove_suffix(1);
        add_piece(line, reply);
        start = end + 1;
    }
    return reply;
}

std::string reply_from_body(std::string body) {
    return join_reply_stream(to_utf8_lossy(std::move(body)));
}

namespace {

// The length of the ending of `bytes` that is the start of a well-formed character still missing bytes (at
// most 3): decoding must wait for the rest, or a character cut by a read would turn into U+FFFD.
size_t incomplete_tail(std::string_view bytes) {
    size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        auto lead = static_cast<unsigned char>(bytes[n - back]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
        if (lead > 0xF4 || need <= back) return 0;
        // Only a prefix that can still become a character is held; one that is already ill-formed is
        // replaced now, exactly as decoding the whole body would.
        std::string probe(bytes.substr(n - back));
        // Completed with the smallest continuation the lead allows (E0 and F0 take A0 and 90 next).
        if (back == 1 && lead == 0xE0) probe.push_back('\xA0');
        if (back == 1 && lead == 0xF0) probe.push_back('\x90');
        probe.resize(need, '\x80');
        return valid_utf8_prefix(probe) == need ? back : 0;
    }
    return 0;
}

}  // namespace

void ReplyStreamReader::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    size_t keep = incomplete_tail(bytes);
    held_.assign(bytes.substr(bytes.size() - keep));
    bytes.remove_suffix(keep);
    if (valid_utf8_prefix(bytes) == bytes.size()) {
        decoded(bytes);
    } else {
        decoded(to_utf8_lossy(std::string(bytes)));
    }
}

void ReplyStreamReader::finish() {
    if (!held_.empty()) {
        std::string rest = std::move(held_);
        held_.clear();
        decoded(to_utf8_lossy(std::move(rest)));
    }
    if (!line_.empty()) {
        // A last line without LF keeps a CR at its end, as in the whole body.
        add_piece(line_, reply_);
        line_.clear();
    }
}

void ReplyStreamReader::decoded(std::string_view text) {
    while (!text.empty()) {
        const void* lf = std::memchr(text.data(), '\n', text.size());
        if (!lf) {
            line_.append(text);
            return;
        }
        size_t n = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
        std::string_view line = text.substr(0, n);
        if (!line_.empty()) {
            line_.append(line);
            line = line_;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        add_piece(line, reply_);
        line_.clear();
        text.remove_prefix(n + 1);
    }
}

}  // namespace kiru::codec
