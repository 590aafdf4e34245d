/*
 * Picks a MIME type by the path's ending, compared case-sensitively, so "A.PNG" gets none.
 */
#include "config/assets.hpp"

namespace kiru::assets {

std::optional<std::string_view> mime_type(std::string_view path) {
    auto ends_with = [&](std::string_view suffix) {
        // The length test comes first: for a shorter path the subtraction would wrap and substr
        // would throw.
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html")) return "text/html";
    if (ends_with(".js")) return "text/javascript";
    if (ends_with(".css")) return "text/css";
    if (ends_with(".png")) return "image/png";
    if (ends_with(".svg")) return "image/svg+xml";
    return std::nullopt;
}

}  // namespace kiru::assets
