/*
 * Runs next_zoom over a table of current factor, step and expected factor, including factors that
 * are not levels themselves.
 */
#include <gtest/gtest.h>

#include "platform/page_zoom.hpp"

using kiru::platform::next_zoom;
using kiru::platform::ZoomStep;

namespace {

TEST(PageZoom, StepsThroughTheLevelsAndStopsAtTheEnds) {
    struct Case {
        double from;
        ZoomStep step;
        double to;
    };
    // An exact comparison would take 1.0999 only to 1.1, a step nobody would see. Outside the
    // levels a step never turns back: 4.0 stays on larger, 0.3 on smaller.
    const Case cases[] = {
        {1.0, ZoomStep::larger, 1.1},     {1.1, ZoomStep::larger, 1.25},  {1.0, ZoomStep::smaller, 0.9},
        {0.67, ZoomStep::smaller, 0.5},   {0.5, ZoomStep::smaller, 0.5},  {3.0, ZoomStep::larger, 3.0},
        {1.3, ZoomStep::larger, 1.5},     {1.3, ZoomStep::smaller, 1.25},  // between levels: the next one
        {1.0999, ZoomStep::larger, 1.25},                                  // a level read back inexactly
        {4.0, ZoomStep::larger, 4.0},     {4.0, ZoomStep::smaller, 3.0},  {0.3, ZoomStep::smaller, 0.3},
        {2.5, ZoomStep::reset, 1.0},      {0.5, ZoomStep::reset, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(next_zoom(c.from, c.step), c.to) << c.from << " step " << static_cast<int>(c.step);
    }
}

}  // namespace
