#include "gateway/service/settings_text.hpp"

#include <cstddef>
#include <optional>

#include "codec/key_file.hpp"
#include "codec/text.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

Result<SettingsText> SettingsText::parse(std::string_view text) {
    const bool bom = text.starts_with(utf8_bom);
    if (bom) text.remove_prefix(utf8_bom.size());
    // The refusal does not name the line: what stands there may be a key.
    if (!codec::read_key_file(text).readable())
        return make_error("not a settings file (GLib's key file format)");
    std::vector<std::string> lines;
    for (auto line : codec::split_lines(text)) lines.emplace_back(line);
    // The file's own line end, by its first line: what is added ends as the user's lines do.
    const std::size_t first_end = text.find('\n');
    const bool crlf = first_end != std::string_view::npos && first_end > 0 && text[first_end - 1] == '\r';
    if (crlf && !text.ends_with('\n') && !lines.back().ends_with('\r')) lines.back() += '\r';
    return SettingsText(std::move(lines), bom, crlf);
}

// Read as the gateway reads them; the text is known to be a key file.
std::vector<SettingsText::Place> SettingsText::places() const {
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    std::vector<Place> out;
    const auto file = codec::read_key_file(text);
    for (const auto& line : file.lines()) out.push_back(Place{line.group, line.key, line.opens_group});
    return out;
}

void SettingsText::set(const std::string& group, const std::string& key, const std::string& value) {
    const std::string line = key + "=" + codec::key_file_value(value);
    auto at = places();
    std::optional<std::size_t>
        after;  // the last line of the group's last section that is no comment or blank
    bool found = false;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (at[i].group != group) continue;
        if (at[i].header) after = i;
        if (!at[i].key.empty()) after = i;
        if (at[i].key == key) {
            // A line that ended in CR keeps its ending.
            lines_[i] = line + (lines_[i].ends_with('\r') ? "\r" : "");
            found = true;
        }
    }
    if (found) return;
    const std::string end = crlf_ ? "\r" : "";
    if (after) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*after + 1), line + end);
        return;
    }
    if (!lines_.empty() && !codec::trim(lines_.back()).empty()) lines_.push_back(end);
    lines_.push_back("[" + group + "]" + end);
    lines_.push_back(line + end);
}

void SettingsText::remove(const std::string& group, const std::string& key) {
    auto at = places();
    for (std::size_t i = at.size(); i-- > 0;) {
        if (at[i].group == group && at[i].key == key)
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::string SettingsText::text() const {
    std::string out(bom_ ? utf8_bom : "");
    for (const auto& line : lines_) out += line + "\n";
    return out;
}

}  // namespace kiru::gateway
