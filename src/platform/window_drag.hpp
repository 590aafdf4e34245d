#pragma once
// Where a press may move the window. WebKit does not act on -webkit-app-region, so the page reports its
// drag areas and the no-drag areas within them (webkit_channel.js, again whenever its layout changes), and
// the host starts the move itself. No GUI types: every backend applies the same rules.

#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiru::platform {

// In the view's own coordinates: the page's CSS pixels, as the view is never zoomed.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    // The left and top edges are inside, the right and bottom ones are not.
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

class DragRegions {
  public:
    // The page's message, {"drag": [[x, y, w, h], …], "noDrag": [[x, y, w, h], …]}, replaces both lists.
    // A text that is not a JSON object is refused and the areas stay as they were; an entry that is not four
    // numbers is left out, a list that is missing or not a list is empty.
    Status update(std::string_view message);

    // In a drag area and in none of the no-drag ones.
    bool contains(double x, double y) const;

  private:
    std::vector<Rect> drag_;
    std::vector<Rect> no_drag_;
};

}  // namespace kiru::platform
