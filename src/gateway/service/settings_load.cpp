/*
 * Finds the default settings path and turns the file there, or its absence, into Settings. The
 * path is probed first: a missing default file leads to the default settings, while other failures
 * are reported. The file's text and permission bits are then handed to settings_from_text, which
 * gives them their meaning.
 */
#include "gateway/service/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "support/posix/fd.hpp"

namespace kiru::gateway {

namespace {

// Reads the file through one descriptor, so that the permissions checked are those of the bytes read.
Result<std::string> read_settings_file(const std::string& path, mode_t& mode) {
    // Without waiting: opening a FIFO for reading would block until a writer came, for ever at start.
    posix::Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened) return make_error(path + ": " + std::strerror(errno));
    const int fd = opened.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return make_error(path + ": not a regular file");
    // Refuses a large file before reading any of it; the check in the loop catches one that grows
    // meanwhile.
    if (static_cast<std::uintmax_t>(st.st_size) > max_settings_size)
        return make_error(path + ": larger than 1 MiB, not a settings file");
    mode = st.st_mode;
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > max_settings_size)
            return make_error(path + ": larger than 1 MiB, not a settings file");
    }
    return text;
}

}  // namespace

std::string default_config_path(const Environment& env) {
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, so the path does not hang on the working directory;
    // HOME is tried next, then GLib's own answer.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
        base = *xdg;
    } else if (auto home = env("HOME"); home && !home->empty()) {
        base = *home + "/.config";
    } else {
        base = g_get_user_config_dir();
    }
    return base + "/kiru/gateway.conf";
}

Result<Settings> load_settings(const std::string& path, bool explicit_path, const Environment& env) {
    struct stat probe {};
    bool exists = ::stat(path.c_str(), &probe) == 0;
    // errno is still that of stat. Only ENOENT counts as missing, so a folder that may not be
    // searched is an error even for the default path.
    if (!exists && (explicit_path || errno != ENOENT)) {
        return make_error(path + ": " + std::strerror(errno));
    }
    if (!exists) return default_settings(path, env);
    mode_t mode = 0;
    auto text = read_settings_file(path, mode);
    if (!text) return Error{text.error()};
    // Any group or other bit counts, not only reading: 0640 leaves 0040 and is open to others,
    // 0600 leaves 0.
    return settings_from_text(*text, path, env, (mode & (S_IRWXG | S_IRWXO)) != 0);
}

}  // namespace kiru::gateway
