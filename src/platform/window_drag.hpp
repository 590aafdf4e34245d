#pragma once
// Where a press may move or resize the window. WebKit does not act on -webkit-app-region, and a window
// without a frame has no edge to grab, so the page reports its drag areas, the no-drag areas within them
// and the edge zones that resize the window (webkit_channel.js, again whenever its layout changes), and the
// host starts the move or resize itself. No GUI types: every backend applies the same rules.

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiru::platform {

// In the page's CSS pixels; the host divides its view's coordinates by the page's zoom before asking.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    // The left and top edges are inside, the right and bottom ones are not.
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// The side or corner a press resizes from, as a framed window's border would.
enum class Edge { north_west, north, north_east, west, east, south_west, south, south_east };

class DragRegions {
  public:
    // The page's message, {"drag": [[x, y, w, h], …], "noDrag": [[x, y, w, h], …], "resize": [[x, y, w, h,
    // "se"], …]}, replaces all three lists; a resize zone names its edge as a compass point ("n", "ne", "e",
    // "se", "s", "sw", "w", "nw"). A text that is not a JSON object is refused and the areas stay as they
    // were; an entry of another shape is left out, a list that is missing or not a list is empty.
    Status update(std::string_view message);

    // In a drag area and in none of the no-drag ones (nor in a resize zone).
    bool contains(double x, double y) const;

    // The edge of the first resize zone holding the point, if any. Resize zones come before drag areas.
    std::optional<Edge> edge_at(double x, double y) const;

  private:
    struct Zone {
        Rect rect;
        Edge edge;
    };
    std::vector<Rect> drag_;
    std::vector<Rect> no_drag_;
    std::vector<Zone> resize_;
};

}  // namespace kiru::platform
