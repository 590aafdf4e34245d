#pragma once
// Where the user's own files live. One implementation per platform, chosen by CMake.

#include <filesystem>

#include "base/result.hpp"

namespace kiru::platform {

// The per-user folder for application data that follows the user (the XDG data home on Linux, the roaming
// application-data folder on Windows). Looked up afresh on every call, so a changed environment counts.
// Reads the environment: call it from the thread that owns the environment (the UI thread), never
// concurrently with setenv.
Result<std::filesystem::path> user_data_home();

}  // namespace kiru::platform
