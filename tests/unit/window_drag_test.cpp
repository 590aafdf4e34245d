#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_drag.hpp"

using kiru::platform::DragRegions;
using kiru::platform::Edge;

namespace {

using Point = std::pair<double, double>;

// A title bar 0..300 × 0..30 with a button 250..290 × 5..25 in it, as the page reports them.
constexpr const char* title_bar = R"({"drag": [[0, 0, 300, 30]], "noDrag": [[250, 5, 40, 20]]})";

TEST(DragRegions, APressMovesTheWindowOnlyInADragAreaOutsideItsNoDragAreas) {
    DragRegions regions;
    ASSERT_TRUE(regions.update(title_bar).ok());
    struct Case {
        Point at;
        bool drags;
    };
    const Case cases[] = {
        {{10, 10}, true},      {{0, 0}, true},                            // left and top edges are inside
        {{299.5, 29.5}, true},                                            // fractions of CSS pixels
        {{300, 10}, false},                                               // right and bottom edges are not
        {{10, 30}, false},     {{-0.5, 10}, false}, {{100, 200}, false},  // the page below the bar
        {{250, 5}, false},                                                // the button's corner
        {{270, 15}, false},                                               // the button
        {{290, 15}, true},                                                // just right of it
        {{270, 25}, true},                                                // just below it, still in the bar
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regions.contains(c.at.first, c.at.second), c.drags) << c.at.first << "," << c.at.second;
    }
}

TEST(DragRegions, NothingDragsBeforeThePageSaysWhere) {
    DragRegions regions;
    EXPECT_FALSE(regions.contains(0, 0));
    EXPECT_FALSE(regions.contains(10, 10));
}

TEST(DragRegions, ANoDragAreaOutsideEveryDragAreaChangesNothing) {
    DragRegions regions;
    ASSERT_TRUE(
        regions.update(R"({"drag": [[0, 0, 10, 10], [20, 0, 10, 10]], "noDrag": [[100, 100, 5, 5]]})").ok());
    EXPECT_TRUE(regions.contains(5, 5));
    EXPECT_TRUE(regions.contains(25, 5));
    EXPECT_FALSE(regions.contains(15, 5));
    EXPECT_FALSE(regions.contains(102, 102));
}

TEST(DragRegions, EntriesThatAreNotFourNumbersAreLeftOut) {
    DragRegions regions;
    ASSERT_TRUE(regions
                    .update(R"({"drag": [[0, 0, 10], [0, 0, 10, "10"], {"x": 0}, 5, [0, 0, 10, 10, 10],
                                         [20, 0, 10.5, 10]],
                                "noDrag": [[0, 0, 100]]})")
                    .ok());
    EXPECT_FALSE(regions.contains(5, 5));
    EXPECT_TRUE(regions.contains(30, 5));  // the one whole entry; the short no-drag entry is ignored
}

// Each message replaces both lists; a message that is not the page's areas leaves the last ones in place.
TEST(DragRegions, UpdatesReplaceBothListsAndMalformedOnesAreRefused) {
    struct Case {
        std::string message;
        bool taken;
        bool drags_at_10_10;  // with the title bar in place before
        bool drags_at_270_15;
    };
    const Case cases[] = {
        {R"({"drag": [[0, 0, 300, 30]]})", true, true, true},  // no noDrag: none
        {R"({"noDrag": []})", true, false, false},             // no drag: none
        {R"({"drag": "everywhere", "noDrag": []})", true, false, false},
        {R"({})", true, false, false},
        {R"([[0, 0, 300, 30]])", false, true, false},
        {R"("drag")", false, true, false},
        {R"({"drag": [[0, 0, 300, 30]])", false, true, false},  // cut short
        {"", false, true, false},
    };
    for (const auto& c : cases) {
        DragRegions regions;
        ASSERT_TRUE(regions.update(title_bar).ok());
        EXPECT_EQ(regions.update(c.message).ok(), c.taken) << c.message;
        EXPECT_EQ(regions.contains(10, 10), c.drags_at_10_10) << c.message;
        EXPECT_EQ(regions.contains(270, 15), c.drags_at_270_15) << c.message;
    }
}

// A 340 × 460 page with a 5 px border and 12 px corners, as webkit_channel.js reports them, over a title bar
// that reaches the window's top edge.
constexpr const char* framed = R"({"drag": [[0, 0, 340, 30]], "noDrag": [],
    "resize": [[0, 0, 12, 12, "nw"], [328, 0, 12, 12, "ne"], [0, 448, 12, 12, "sw"], [328, 448, 12, 12, "se"],
               [12, 0, 316, 5, "n"], [12, 455, 316, 5, "s"], [0, 12, 5, 436, "w"], [335, 12, 5, 436, "e"]]})";

TEST(DragRegions, EdgeZonesResizeAndComeBeforeTheDragAreas) {
    DragRegions regions;
    ASSERT_TRUE(regions.update(framed).ok());
    struct Case {
        Point at;
        std::optional<Edge> edge;
        bool drags;
    };
    const Case cases[] = {
        {{339, 459}, Edge::south_east, false},
        {{330, 450}, Edge::south_east, false},
        {{0, 0}, Edge::north_west, false},
        {{5, 10}, Edge::north_west, false},  // corners reach further in
        {{339, 0}, Edge::north_east, false},
        {{0, 459}, Edge::south_west, false},
        {{100, 2}, Edge::north, false},  // the title bar's top rows resize, not move
        {{100, 5}, std::nullopt, true},  // below them it moves
        {{100, 457}, Edge::south, false},
        {{2, 200}, Edge::west, false},
        {{337, 200}, Edge::east, false},
        {{334.9, 200}, std::nullopt, false},
        {{170, 230}, std::nullopt, false},
        {{340, 460}, std::nullopt, false},  // outside the page
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regions.edge_at(c.at.first, c.at.second), c.edge) << c.at.first << "," << c.at.second;
        EXPECT_EQ(regions.contains(c.at.first, c.at.second), c.drags) << c.at.first << "," << c.at.second;
    }
}

TEST(DragRegions, ResizeZonesOfAnotherShapeAreLeftOutAndEachUpdateReplacesThem) {
    DragRegions regions;
    ASSERT_TRUE(regions
                    .update(R"({"resize": [[0, 0, 10, 10], [0, 0, 10, 10, "up"], [0, 0, 10, 10, 3],
                                           [0, 0, "10", 10, "se"], [0, 0, 10, 10, "se", 1],
                                           [20, 0, 10, 10, "e"]]})")
                    .ok());
    EXPECT_EQ(regions.edge_at(5, 5), std::nullopt);
    EXPECT_EQ(regions.edge_at(25, 5), Edge::east);
    ASSERT_TRUE(regions.update(title_bar).ok());  // a page that reports no zones: none
    EXPECT_EQ(regions.edge_at(25, 5), std::nullopt);
}

}  // namespace
