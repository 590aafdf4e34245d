// The table of what each model's provider keeps of a picture, matched on the model's name, and the size
// arithmetic of each kind of rule.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gateway/pictures/image_profile.hpp"

using kiru::gateway::fitted_size;
using kiru::gateway::image_profile;
using kiru::gateway::PictureSize;
using kiru::gateway::SizeRule;

namespace {

// Names that overlap, each with the size a 3840×2160 screen is sent at under its profile.
TEST(GatewayImageProfile, ModelNamesPickTheirProviderRule) {
    struct Case {
        std::string_view model;
        std::string_view family;
        PictureSize screen;
    };
    // Longer names must win over their own beginnings: "gpt-4.1-mini" goes by patches although
    // "gpt-4.1" goes by tiles. A vendor before the slash, capitals and a trailing date do not
    // change the match, and an unknown or empty name gets the general profile.
    const Case cases[] = {
        {"gpt-4o", "openai tiles", {1365, 768}},
        {"gpt-4o-mini", "openai tiles", {1365, 768}},
        {"openai/gpt-4o-mini", "openai tiles", {1365, 768}},
        {"GPT-4o-2024-08-06", "openai tiles", {1365, 768}},
        {"gpt-4.1", "openai tiles", {1365, 768}},
        {"o1", "openai tiles", {1365, 768}},
        {"o3", "openai tiles", {1365, 768}},
        {"gpt-4.1-mini", "openai patches", {1649, 928}},
        {"gpt-4.1-nano-2025-04-14", "openai patches", {1649, 928}},
        {"o4-mini", "openai patches", {1649, 928}},
        {"gpt-5-mini", "openai patches", {1649, 928}},
        {"gpt-5.1-nano", "openai patches", {1649, 928}},
        {"gpt-5", "openai gpt-5", {2048, 1152}},
        {"openai/gpt-5.1", "openai gpt-5", {2048, 1152}},
        {"claude-3-5-sonnet-latest", "anthropic", {1429, 804}},
        {"anthropic/claude-sonnet-4", "anthropic", {1429, 804}},
        {"gemini-2.0-flash", "google", {1536, 864}},
        {"google/gemini-2.5-pro", "google", {1536, 864}},
        {"qwen2.5-vl:7b", "general", {1460, 821}},
        {"", "general", {1460, 821}},
        {"o4", "general", {1460, 821}},  // no such model: no prefix of a known one by accident
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model));
        const auto& profile = image_profile(c.model);
        EXPECT_EQ(profile.family, c.family);
        // No cap is passed, so the size comes from the profile alone. For tiles, 3840×2160 becomes
        // 2048×1152 and then 1365×768.
        EXPECT_EQ(fitted_size(3840, 2160, profile.rule), c.screen);
    }
}

// Calls fitted_size with rules built here, so these numbers hold whatever the table of models
// says.
TEST(GatewayImageProfile, SizeArithmeticOfEachKindOfRule) {
    constexpr SizeRule tiles{.long_side = 2048, .short_side = 768};
    constexpr SizeRule patches{.patch = 32, .max_patches = 1536};
    // Both limits apply: 2000×2000 is still over 1.15 million pixels at 1568×1568, so it shrinks
    // to 1072×1072, which is 1,149,184; 1073×1073 would be over.
    constexpr SizeRule area{.long_side = 1568, .megapixels = 1.15};
    struct Case {
        const char* name;
        int width, height;
        SizeRule rule;
        // A further limit on the longer side, applied along with the rule; 0 means none.
        int cap;
        PictureSize expected;
    };
    // Sides are rounded to the nearest pixel but not below one: 20000×3 at a width of 2048 would
    // be 0.3 high and becomes 1.
    const Case cases[] = {
        {"tiles: already small", 1024, 768, tiles, 0, {1024, 768}},
        {"tiles: portrait", 2160, 3840, tiles, 0, {768, 1365}},
        {"tiles: short side only", 1920, 1080, tiles, 0, {1365, 768}},
        {"tiles: long and thin", 8000, 500, tiles, 0, {2048, 128}},
        {"tiles: cap on top", 3840, 2160, tiles, 1000, {1000, 563}},
        {"patches: within 1536", 1280, 1200, patches, 0, {1280, 1200}},  // 40 × 38 = 1520 patches
        {"patches: 1920×1080", 1920, 1080, patches, 0, {1649, 928}},
        {"patches: portrait", 1080, 1920, patches, 0, {928, 1649}},
        {"patches: square", 4000, 4000, patches, 0, {1248, 1248}},    // 39 × 39 = 1521
        {"area: long side first", 3000, 1000, area, 0, {1568, 523}},  // 0.82 MP
        {"area: square", 2000, 2000, area, 0, {1072, 1072}},
        {"a cap alone", 3840, 2160, SizeRule{}, 1920, {1920, 1080}},
        {"nothing at all", 3840, 2160, SizeRule{}, 0, {3840, 2160}},
        {"a sliver keeps a pixel", 20000, 3, tiles, 0, {2048, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PictureSize got = fitted_size(c.width, c.height, c.rule, c.cap);
        EXPECT_EQ(got, c.expected) << got.width << "×" << got.height;
        if (c.rule.max_patches) {
            // Adding 31 before dividing counts a partly filled patch as a whole one: 1649×928
            // takes 52 × 29 = 1508.
            EXPECT_LE(((got.width + 31) / 32) * ((got.height + 31) / 32), c.rule.max_patches);
        }
        if (c.rule.megapixels > 0) {
            // Checked on the rounded size, since rounding a side up could push the area past the
            // limit.
            EXPECT_LE(double(got.width) * got.height, c.rule.megapixels * 1e6);
        }
    }
}

}  // namespace
