#include "support/posix/system_error.hpp"

#include <cstring>

namespace kiru::posix {

std::string system_text(int err) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in the buffer.
    return strerror_r(err, buffer, sizeof buffer);
}

Error system_error(std::string_view what, const std::filesystem::path& path, int err) {
    return make_error(std::string(what) + " " + path.string() + ": " + system_text(err));
}

}  // namespace kiru::posix
