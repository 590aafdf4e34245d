#include "gateway/pictures/image_profile.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

namespace kiru::gateway {

namespace {

struct Row {
    std::string_view prefix;    // the name starts with this …
    std::string_view contains;  // … and holds this after it (empty: anything)
    ImageProfile profile;
};

// OpenAI, "Images and vision", calculating costs: fitted into 2048×2048, then the short side to 768.
constexpr SizeRule openai_tiles{.long_side = 2048, .short_side = 768};
// OpenAI, same page: the patch-based models cover a picture with 32-px patches, at most 1,536 of them, and
// shrink it until it fits.
constexpr SizeRule openai_patches{.patch = 32, .max_patches = 1536};
// OpenAI, same page, for the larger GPT-5 models: at most 2,500 patches and 2048 px on a side.
constexpr SizeRule openai_gpt5{.long_side = 2048, .patch = 32, .max_patches = 2500};
// Anthropic, "Vision", evaluate image size: the long side over 1568 px or more than about 1.15 megapixels
// is scaled down first.
constexpr SizeRule anthropic{.long_side = 1568, .megapixels = 1.15};
// Google, Gemini "Image understanding": pictures are cut into 768-px tiles under a fixed token budget per
// image; two tiles on the long side keep what it reads.
constexpr SizeRule google{.long_side = 1536};
// Local servers and names not known: what the others have in common, the long side of the smallest and a
// little more area.
constexpr SizeRule general{.long_side = 1568, .megapixels = 1.2};

// Most specific first: the first row that matches wins ("gpt-4.1-mini" before "gpt-4.1", "gpt-5-mini"
// before "gpt-5").
constexpr std::array<Row, 13> rows{{
    {"gpt-4.1-mini", "", {"openai patches", openai_patches}},
    {"gpt-4.1-nano", "", {"openai patches", openai_patches}},
    {"o4-mini", "", {"openai patches", openai_patches}},
    {"gpt-5", "-mini", {"openai patches", openai_patches}},
    {"gpt-5", "-nano", {"openai patches", openai_patches}},
    {"gpt-5", "", {"openai gpt-5", openai_gpt5}},
    {"gpt-4o", "", {"openai tiles", openai_tiles}},
    {"gpt-4.1", "", {"openai tiles", openai_tiles}},
    {"o1", "", {"openai tiles", openai_tiles}},
    {"o3", "", {"openai tiles", openai_tiles}},
    {"claude-", "", {"anthropic", anthropic}},
    {"gemini-", "", {"google", google}},
    {"", "", {"general", general}},
}};

// Scales (w, h) by `s`, rounding down so a limit is never overshot, each side at least 1.
PictureSize shrink(PictureSize p, double s) {
    // A hair over the exact product, so that 3840 × (2048 / 3840) is 2048 and not 2047.
    auto side = [s](int v) { return std::max(1, static_cast<int>(std::floor(v * s + 1e-6))); };
    return {side(p.width), side(p.height)};
}

}  // namespace

const ImageProfile& image_profile(std::string_view model) {
    if (auto slash = model.rfind('/'); slash != std::string_view::npos) model = model.substr(slash + 1);
    std::string name(model);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& row : rows) {
        if (!name.starts_with(row.prefix)) continue;
        if (!row.contains.empty() &&
            std::string_view(name).substr(row.prefix.size()).find(row.contains) == std::string_view::npos)
            continue;
        return row.profile;
    }
    return rows.back().profile;
}

PictureSize fitted_size(int width, int height, const SizeRule& rule, int max_side) {
    PictureSize p{std::max(1, width), std::max(1, height)};
    int long_limit = rule.long_side;
    if (max_side > 0) long_limit = long_limit > 0 ? std::min(long_limit, max_side) : max_side;
    if (long_limit > 0 && std::max(p.width, p.height) > long_limit) {
        // The long side exactly at the limit, the short one rounded, as the providers describe it.
        bool wide = p.width >= p.height;
        int l = wide ? p.width : p.height, s = wide ? p.height : p.width;
        int scaled =
            std::max(1, static_cast<int>((std::int64_t{s} * long_limit * 2 + l) / (std::int64_t{l} * 2)));
        p = wide ? PictureSize{long_limit, scaled} : PictureSize{scaled, long_limit};
    }
    if (rule.short_side > 0 && std::min(p.width, p.height) > rule.short_side) {
        p = shrink(p, static_cast<double>(rule.short_side) / std::min(p.width, p.height));
    }
    if (rule.megapixels > 0) {
        double area = static_cast<double>(p.width) * p.height, limit = rule.megapixels * 1e6;
        if (area > limit) p = shrink(p, std::sqrt(limit / area));
    }
    if (rule.patch > 0 && rule.max_patches > 0) {
        const double n = rule.patch;
        auto patches = [n](PictureSize q) {
            return static_cast<std::int64_t>(std::ceil(q.width / n)) *
                   static_cast<std::int64_t>(std::ceil(q.height / n));
        };
        if (patches(p) > rule.max_patches) {
            // OpenAI's own steps: the scale that makes the area fit, then lowered until whole patches fit
            // along each side.
            double s = std::sqrt(n * n * rule.max_patches / (static_cast<double>(p.width) * p.height));
            double w = p.width * s / n, h = p.height * s / n;
            s *= std::min(std::floor(w) / w, std::floor(h) / h);
            p = shrink(p, s);
        }
    }
    return p;
}

}  // namespace kiru::gateway
