#pragma once
// The page's zoom for the run (Ctrl+= larger, Ctrl+- smaller, Ctrl+0 as it was): the steps browsers take, so
// that a reader finds the size they are used to. Not kept: every run starts at 100 %. No GUI types.

namespace kiru::platform {

enum class ZoomStep { smaller, reset, larger };

inline constexpr double zoom_levels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The level after `step` from `current`: the next level up or down (a level in between, as another program
// may have set, goes to the nearest one in that direction); at either end it stays.
double next_zoom(double current, ZoomStep step);

}  // namespace kiru::platform
