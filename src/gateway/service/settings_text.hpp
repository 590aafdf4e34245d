#pragma once
// Changing the user's settings file's text (both set-ups): the values set are changed or added, every other
// line and comment of the file is kept. Reading and replacing the file is the platform's. Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiru::gateway {

// The file's lines, changed one setting at a time; every line not changed stays byte for byte (its comments,
// blanks and spacing, whatever the order of its sections), and so do a byte-order mark before them and the
// file's line ends (CR LF), which the lines added take.
class SettingsText {
  public:
    // A file's text, or "" for a file not there yet. An error when it is no key file (codec/key_file.hpp).
    static Result<SettingsText> parse(std::string_view text);

    // Every line that sets `key` in `group` now sets it to `value` (escaped as the format wants, so that any
    // text reads back as given); without one, a line is added after the group's last setting, or the group
    // at the end of the file.
    void set(const std::string& group, const std::string& key, const std::string& value);
    // Every line that sets `key` in `group` goes.
    void remove(const std::string& group, const std::string& key);
    std::string text() const;

  private:
    SettingsText(std::vector<std::string> lines, bool bom, bool crlf)
        : lines_(std::move(lines)), bom_(bom), crlf_(crlf) {}
    // The group of each line, and the key it sets (empty for a comment, a blank or a group's line).
    struct Place {
        std::string group;
        std::string key;
        bool header = false;
    };
    std::vector<Place> places() const;

    std::vector<std::string> lines_;  // without their ends ("\n"; a CR before it stays with the line)
    bool bom_ = false;                // the file starts with UTF-8's byte-order mark, kept
    bool crlf_ = false;               // its lines end in CR LF, and so do those added
};

}  // namespace kiru::gateway
