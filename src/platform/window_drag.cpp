/*
 * Parses the page's message into two rectangle lists that later hit tests read; update() replaces
 * them and contains() only looks.
 */
#include "platform/window_drag.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/json_text.hpp"

namespace kiru::platform {

namespace {

std::vector<Rect> rects(const nlohmann::json& list) {
    std::vector<Rect> out;
    if (!list.is_array()) return out;
    for (const auto& r : list) {
        if (r.is_array() && r.size() == 4 && r[0].is_number() && r[1].is_number() && r[2].is_number() &&
            r[3].is_number()) {
            out.push_back({r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()});
        }
    }
    return out;
}

}  // namespace

Status DragRegions::update(std::string_view message) {
    auto parsed = codec::parse(message);
    if (!parsed) return make_error(parsed.error());
    if (!parsed->is_object()) return make_error("the drag areas are not a JSON object");
    // A missing key yields a null value here, which rects() turns into an empty list.
    drag_ = rects(parsed->value("drag", nlohmann::json()));
    no_drag_ = rects(parsed->value("noDrag", nlohmann::json()));
    return Status::success();
}

// With drag [0, 0, 800, 40] and noDrag [700, 0, 100, 40], a press at (699, 20) is inside, one at
// (700, 20) is not.
bool DragRegions::contains(double x, double y) const {
    auto inside = [&](const Rect& r) { return r.contains(x, y); };
    return std::any_of(drag_.begin(), drag_.end(), inside) &&
           std::none_of(no_drag_.begin(), no_drag_.end(), inside);
}

}  // namespace kiru::platform
