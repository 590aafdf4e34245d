#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kiru::platform {

namespace {

// The base directory specification treats relative values as invalid and says to ignore them.
const char* absolute_env(const char* name) {
    const char* value = std::getenv(name);
    return (value && value[0] == '/') ? value : nullptr;
}

}  // namespace

Result<std::filesystem::path> user_data_home() {
    if (const char* data_home = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(data_home);
    if (const char* home = absolute_env("HOME")) return std::filesystem::path(home) / ".local" / "share";

    // No usable HOME (a service started without one): the password database still knows the home folder.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == 0 && found && found->pw_dir && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir) / ".local" / "share";
    }
    return make_error(
        "the user's data folder cannot be determined: XDG_DATA_HOME and HOME are not set and user " +
        std::to_string(getuid()) + " has no home folder");
}

}  // namespace kiru::platform
