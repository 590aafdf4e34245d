#pragma once
// Small pieces of plain-text handling that several readers of settings, terminals and streams share, so that
// each rule is written once. ASCII only: whatever is not ASCII is kept as it is. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kiru::codec {

// What C's isspace calls a blank in the "C" locale, less the vertical tab: the set GLib's key files and the
// terminal's answers have always been trimmed by.
inline constexpr std::string_view ascii_blanks = " \t\n\f\r";

// `text` without the characters of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = ascii_blanks);

// The lines of `text`, without their "\n"; a "\r" before it is kept for the caller to judge. The text after
// the last "\n" is a line of its own when it is not empty, so "a\nb" and "a\nb\n" are both two lines.
std::vector<std::string_view> split_lines(std::string_view text);

// A URL's base as it is joined to "/chat/completions" and compared: any "/" at its end dropped.
std::string without_trailing_slash(std::string url);

}  // namespace kiru::codec
