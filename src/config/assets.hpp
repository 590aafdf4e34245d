#pragma once
// Files compiled into the executable: the page, the bridge script and the icons.

#include <optional>
#include <string_view>
#include <vector>

namespace kiru::assets {

struct Asset {
    std::string_view path;  // relative to the source tree, e.g. "frontend/index.html"
    std::string_view bytes;
};

const std::vector<Asset>& all();

inline std::optional<std::string_view> find(std::string_view path) {
    for (const Asset& a : all()) {
        if (a.path == path) return a.bytes;
    }
    return std::nullopt;
}

// The MIME type for a page asset, from its file name; nothing for names the page never asks for.
std::optional<std::string_view> mime_type(std::string_view path);

}  // namespace kiru::assets
