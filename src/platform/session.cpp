/*
 * Decides from two environment values, either of which is enough; with both null the answer is
 * false.
 */
#include "platform/session.hpp"

#include <string_view>

namespace kiru::platform {

bool is_wayland_session(const char* wayland_display, const char* session_type) {
    return (wayland_display && *wayland_display) ||
           (session_type && std::string_view(session_type) == "wayland");
}

}  // namespace kiru::platform
