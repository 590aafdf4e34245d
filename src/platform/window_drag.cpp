/*
 * Turns the page's JSON report into three lists of rectangles and answers from them whether a
 * press at a point moves the window, resizes it or does neither. update() refills the lists;
 * contains() and edge_at() only read them, so before a first successful report no point matches.
 * contains() asks edge_at() first, which lets a resize zone win over a drag area beneath it.
 */
#include "platform/window_drag.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "codec/json_text.hpp"

namespace kiru::platform {

namespace {

// An entry of `size` items whose first four are numbers.
std::optional<Rect> rect_of(const nlohmann::json& r, std::size_t size) {
    // The size is tested before the items are read: indexing a const JSON array past its end is
    // undefined.
    if (!r.is_array() || r.size() != size || !r[0].is_number() || !r[1].is_number() || !r[2].is_number() ||
        !r[3].is_number()) {
        return std::nullopt;
    }
    return Rect{r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
}

std::vector<Rect> rects(const nlohmann::json& list) {
    std::vector<Rect> out;
    if (!list.is_array()) return out;
    for (const auto& r : list) {
        if (auto rect = rect_of(r, 4)) out.push_back(*rect);
    }
    return out;
}

std::optional<Edge> edge_named(const nlohmann::json& name) {
    if (!name.is_string()) return std::nullopt;
    static constexpr std::pair<std::string_view, Edge> names[] = {
        {"nw", Edge::north_west}, {"n", Edge::north},       {"ne", Edge::north_east},
        {"w", Edge::west},        {"e", Edge::east},        {"sw", Edge::south_west},
        {"s", Edge::south},       {"se", Edge::south_east},
    };
    const auto& text = name.get_ref<const std::string&>();
    for (const auto& [n, edge] : names) {
        if (text == n) return edge;
    }
    return std::nullopt;
}

}  // namespace

Status DragRegions::update(std::string_view message) {
    auto parsed = codec::parse(message);
    if (!parsed) return make_error(parsed.error());
    if (!parsed->is_object()) return make_error("the drag areas are not a JSON object");
    // value() throws on anything but an object, hence the check above. A missing key gives null,
    // which rects() turns into an empty list.
    drag_ = rects(parsed->value("drag", nlohmann::json()));
    no_drag_ = rects(parsed->value("noDrag", nlohmann::json()));
    resize_.clear();
    const auto zones = parsed->value("resize", nlohmann::json());
    if (zones.is_array()) {
        for (const auto& z : zones) {
            auto rect = rect_of(z, 5);
            // z[4] is read only after rect_of has confirmed five items. [0, 0, 8, 8, "nw"] becomes
            // a zone; with "top" it is dropped.
            auto edge = rect ? edge_named(z[4]) : std::nullopt;
            if (edge) resize_.push_back({*rect, *edge});
        }
    }
    return Status::success();
}

bool DragRegions::contains(double x, double y) const {
    auto inside = [&](const Rect& r) { return r.contains(x, y); };
    return !edge_at(x, y) && std::any_of(drag_.begin(), drag_.end(), inside) &&
           std::none_of(no_drag_.begin(), no_drag_.end(), inside);
}

std::optional<Edge> DragRegions::edge_at(double x, double y) const {
    for (const auto& z : resize_) {
        if (z.rect.contains(x, y)) return z.edge;
    }
    return std::nullopt;
}

}  // namespace kiru::platform
