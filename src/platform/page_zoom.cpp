#include "platform/page_zoom.hpp"

#include <iterator>

namespace kiru::platform {

double next_zoom(double current, ZoomStep step) {
    // Levels within this of each other are the same one: the view keeps its level as a double.
    constexpr double same = 0.005;
    switch (step) {
        case ZoomStep::reset:
            return 1.0;
        case ZoomStep::larger:
            for (double level : zoom_levels) {
                if (level > current + same) return level;
            }
            return current > zoom_levels[std::size(zoom_levels) - 1]
                       ? current
                       : zoom_levels[std::size(zoom_levels) - 1];
        case ZoomStep::smaller:
            break;
    }
    for (auto it = std::rbegin(zoom_levels); it != std::rend(zoom_levels); ++it) {
        if (*it < current - same) return *it;
    }
    return current < zoom_levels[0] ? current : zoom_levels[0];
}

}  // namespace kiru::platform
