/*
 * Turns key-file text into numbered lines with their groups, keys and raw values, and converts
 * single values between their escaped and plain forms. The reader makes one pass, carrying the
 * current group from line to line, and stops at the first line it refuses or at a foreign
 * encoding, keeping what it had read before. Values are stored with their escapes untouched, so a
 * bad escape does not stop the reading and shows up only when that value is decoded. Lookups
 * answer from two indexes filled during the pass: the first line of a group, the last line of a
 * key.
 */
#include "codec/key_file.hpp"

#include <algorithm>

#include "codec/text.hpp"
#include "codec/utf8.hpp"

namespace kiru::codec {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_control(char c) {
    // Without the cast, a signed char would make every byte from 0x80 up negative and so a control
    // character, refusing any group name beyond ASCII.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "[name]" and nothing after it but blanks: the name, else nothing. GKeyFile steps over the bytes that
// continue a UTF-8 character when it looks past the "]", so they pass for blanks there too.
std::optional<std::string_view> group_name(std::string_view line) {
    if (!line.starts_with('[')) return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (char c : line.substr(close + 1)) {
        if (c != ' ' && c != '\t' && !is_continuation(c)) return std::nullopt;
    }
    // The first "]" ends the name, so it cannot hold one. "[]" gives an empty name here, not
    // nothing: the line still counts as a group's and valid_group_name refuses it.
    return line.substr(1, close - 1);
}

bool valid_group_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c == '[' || is_control(c)) return false;
    }
    return true;
}

// A key is anything without "=", "[" or "]" that neither starts nor ends in a space, then perhaps a locale
// in brackets: letters, digits and "-_.@" (GKeyFile takes any Unicode letter or digit there; any character
// beyond ASCII is taken here, which accepts a little more and refuses nothing it read).
bool valid_key(std::string_view key) {
    const std::size_t open = key.find_first_of("[]");
    const std::string_view name = key.substr(0, open);
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    if (open == std::string_view::npos) return true;
    // For "Name[de]" `open` is 4 and the loop below checks the two bytes "de". A second bracket
    // inside fails that check.
    if (key[open] == ']' || !key.ends_with(']')) return false;
    for (char c : key.substr(open + 1, key.size() - open - 2)) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != '@' &&
            static_cast<unsigned char>(c) < 0x80)
            return false;
    }
    return true;
}

bool equals_utf8(std::string_view value) {
    if (value.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        char c = value[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Only letters were folded to upper case, so "utf-8" matches and "UTF8" does not.
        if (c != "UTF-8"[i]) return false;
    }
    return true;
}

}  // namespace

KeyFile read_key_file(std::string_view text) {
    KeyFile file;
    std::string group;
    const auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        KeyFileLine out;
        out.text = lines[i];
        std::string_view line = lines[i];
        // A "\r" goes with the "\n" after it; the last line, without one, keeps it.
        const bool ended = number < lines.size() || text.ends_with('\n');
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        // GKeyFile reads a line as a C string: whatever follows a NUL is not there.
        line = line.substr(0, line.find('\0'));
        // On a line of blanks alone the search gives npos, which min turns into the whole length,
        // leaving the line empty.
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(ascii_blanks)));
        if (line.empty() || line.starts_with('#')) {
            out.group = group;
        } else if (auto name = group_name(line)) {
            if (!valid_group_name(*name)) {
                file.refused_line_ = number;
                return file;
            }
            group = std::string(*name);
            // emplace leaves an existing entry alone, so a group opened again keeps its first line
            // number and is not listed twice.
            if (file.group_lines_.emplace(group, number).second) file.groups_.push_back(group);
            out.group = group;
            out.opens_group = true;
        } else {
            const std::size_t equals = line.find('=');
            const std::string_view key =
                equals == std::string_view::npos ? std::string_view() : trim(line.substr(0, equals));
            // A line without "=" has an empty key and is refused here, so `equals` is a real
            // position below.
            if (group.empty() || key.empty() || !valid_key(key)) {
                file.refused_line_ = number;
                return file;
            }
            std::string_view value = line.substr(equals + 1);
            value.remove_prefix(std::min(value.size(), value.find_first_not_of(ascii_blanks)));
            // front() needs a group to exist; the check above has made sure that one is open.
            if (group == file.groups_.front() && key == "Encoding" && !equals_utf8(value)) {
                file.foreign_encoding_ = true;
                return file;
            }
            out.group = group;
            out.key = std::string(key);
            out.value = std::string(value);
            // Assignment, unlike the emplace for groups, lets a later line replace an earlier one.
            file.key_lines_[{group, out.key}] = number;
        }
        file.lines_.push_back(std::move(out));
    }
    return file;
}

std::size_t KeyFile::group_line(std::string_view group) const {
    auto found = group_lines_.find(group);
    return found == group_lines_.end() ? 0 : found->second;
}

std::size_t KeyFile::key_line(std::string_view group, std::string_view key) const {
    auto found = key_lines_.find({std::string(group), std::string(key)});
    // Line numbers start at 1, which leaves 0 free to mean absent.
    return found == key_lines_.end() ? 0 : found->second;
}

std::optional<std::string> key_file_string(std::string_view value) {
    if (valid_utf8_prefix(value) != value.size()) return std::nullopt;
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps onto the character after the backslash; the loop's own increment then passes it.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's':
                out += ' ';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::string key_file_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // True until the first character that is neither a blank nor a line end: "  a b" becomes
    // "\s\sa b", the inner space left as it is. Line ends do not clear it, so a space right after
    // one is escaped too and reads back the same.
    bool leading = true;
    for (char c : text) {
        switch (c) {
            case ' ':
                out += leading ? "\\s" : " ";
                break;
            case '\t':
                out += leading ? "\\t" : "\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                leading = false;
                break;
            default:
                out += c;
                leading = false;
                break;
        }
    }
    return out;
}

}  // namespace kiru::codec
