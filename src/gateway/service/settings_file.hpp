#pragma once
// The user's settings file as `kiru-gateway setup` changes it (settings_text.hpp): read, and replaced in one
// step. Main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/service/settings_text.hpp"

namespace kiru::gateway {

// The file itself, at most 1 MiB; nothing when it is not there. A symbolic link is read through.
Result<std::optional<std::string>> read_settings_text(const std::string& path);

// Replaces the file at `path` (the file a symbolic link there points to) with `text`: a temporary file in
// its folder, mode 0600, written, flushed, renamed over it, and the folder flushed. A missing folder is made
// with mode 0700. Should the process be ended by a signal on the way, the temporary file goes with it, and
// the old file stays as it was unless the rename had been done.
Status write_settings_file(const std::string& path, std::string_view text);

// Called first thing in a signal handler that ends the process: removes the temporary file, if one is being
// written. Async-signal-safe.
void remove_settings_temporary() noexcept;

}  // namespace kiru::gateway
