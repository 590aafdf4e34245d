/*
 * Trims text, cuts it into lines and drops a URL's trailing slashes; trimmed text and lines are
 * views, valid only while the caller's buffer lives.
 */
#include "codec/text.hpp"

namespace kiru::codec {

std::string_view trim(std::string_view text, std::string_view blanks) {
    const std::size_t start = text.find_first_not_of(blanks);
    // All blanks: an empty view at the end of `text`.
    if (start == std::string_view::npos) return text.substr(text.size());
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string without_trailing_slash(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

}  // namespace kiru::codec
