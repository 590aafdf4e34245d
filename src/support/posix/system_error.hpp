#pragma once
// Errors of the POSIX calls in the system's own words.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kiru::posix {

// strerror's text for `err`, safe on any thread.
std::string system_text(int err);

// "<what> <path>: <system text>", such as "cannot open /x/chats.json: Permission denied".
Error system_error(std::string_view what, const std::filesystem::path& path, int err);

}  // namespace kiru::posix
