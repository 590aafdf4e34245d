#pragma once
// The in-process gateway's settings: the same key file as kiru-gateway's (gateway/service/settings.hpp), at
// %APPDATA%\kiru\gateway.conf. A file that holds an api_key must be the user's alone, as on Linux: its DACL
// may let nobody read it but its owner, LocalSystem and the Administrators; written (the set-up's save), it
// is replaced in one step by a file whose DACL says exactly that. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway::inprocess {

// %APPDATA%\kiru\gateway.conf (the roaming application data folder); empty when the system names none.
std::string default_settings_path();

// Whether anyone but the file's owner, LocalSystem and the Administrators may read the file at `path`. An
// error when its security cannot be read.
Result<bool> readable_by_others(const std::string& path);

// Reads the settings as kiru-gateway's load_settings does: a missing file means the defaults; anything but a
// regular file, or a file larger than 1 MiB, is an error; a file that holds an api_key and is readable by
// others is refused with what to do about it.
Result<Settings> load_settings_file(const std::string& path, const Environment& env);

// Replaces the file with `text`: a file beside it, readable and writable by the user alone, written, flushed
// and moved over it. A missing folder is made.
Status write_private_file(const std::string& path, std::string_view text);

// What tells a changed file from the one read: its size and last write. Nothing when it is not there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_stamp(const std::string& path);

}  // namespace kiru::gateway::inprocess
