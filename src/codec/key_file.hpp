#pragma once
// The settings file's format, read line by line so that every setting keeps the number of the line it stands
// on: the key files of the freedesktop.org desktop entries, as GLib's GKeyFile reads and writes them (the
// format kiru-gateway's settings have always had), to the letter where a file of ours can reach it. After
// leading blanks a line is empty, a comment ("#…"), a group ("[name]", blanks after it) or "key=value"
// inside a group; a key may carry a "[locale]". A group named again goes on where it left off, and of a key
// set twice the last value counts. Pure functions, any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiru::codec {

struct KeyFileLine {
    std::string_view text;  // as in the file, without its "\n" (a "\r" before it stays); into the text read
    std::string group;      // the group it stands in or opens; empty before the first
    bool opens_group = false;
    std::string key;    // the key it sets; empty for a blank, a comment or a group's line
    std::string value;  // as written, blanks before it dropped, escapes not yet read (key_file_string)
};

class KeyFile {
  public:
    // Every line up to the first refused one.
    const std::vector<KeyFileLine>& lines() const { return lines_; }
    // The number (from 1) of the first line that is none of the four kinds; 0 when each is one.
    std::size_t refused_line() const { return refused_line_; }
    // The first group says, with Encoding=, that the file is not UTF-8: refused as a whole.
    bool foreign_encoding() const { return foreign_encoding_; }
    bool readable() const { return refused_line_ == 0 && !foreign_encoding_; }

    // Each group once, in the order the file first names them.
    const std::vector<std::string>& groups() const { return groups_; }
    // The number of the first line that opens `group`; 0 when none does.
    std::size_t group_line(std::string_view group) const;
    // The number of the last line that sets `key` in `group`, the one whose value counts; 0 when none does.
    std::size_t key_line(std::string_view group, std::string_view key) const;

  private:
    friend KeyFile read_key_file(std::string_view text);

    std::vector<KeyFileLine> lines_;
    std::size_t refused_line_ = 0;
    bool foreign_encoding_ = false;
    std::vector<std::string> groups_;
    // Found in one step each: a file of a megabyte of lines is looked up in for every line it names.
    std::map<std::string, std::size_t, std::less<>> group_lines_;
    std::map<std::pair<std::string, std::string>, std::size_t> key_lines_;
};

KeyFile read_key_file(std::string_view text);

// A value as written (KeyFileLine::value) read as text: its escapes "\s", "\t", "\n", "\r" and "\\" read.
// Nothing for a value that is not UTF-8, holds another escape, or ends in a lone "\".
std::optional<std::string> key_file_string(std::string_view value);

// `text` as a value that key_file_string reads back as given: a backslash and line ends escaped, and the
// blanks it starts with, which reading would drop.
std::string key_file_value(std::string_view text);

}  // namespace kiru::codec
