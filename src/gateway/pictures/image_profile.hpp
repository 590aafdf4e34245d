#pragma once
// How large a picture is worth sending to a model: each provider scales a picture down to a size of its own
// before the model sees it, so anything larger is bytes and time spent for nothing. The rules by model name,
// and the arithmetic that applies one to a picture's size. Pure functions, any thread.

#include <string_view>

namespace kiru::gateway {

// What a provider keeps of a picture. Every limit present applies, in this order (each only ever makes the
// picture smaller); 0 means no such limit.
struct SizeRule {
    int long_side = 0;      // the long side fitted into this
    int short_side = 0;     // then the short side scaled down to this
    double megapixels = 0;  // then the area brought under this many million pixels
    int patch = 0;          // then, in patches of this many pixels a side …
    int max_patches = 0;    // … at most this many
    bool operator==(const SizeRule&) const = default;
};

struct ImageProfile {
    std::string_view family;  // for the log and the tests
    SizeRule rule;
};

// The profile of a model by its name (case ignored; an OpenRouter-style "vendor/model" by the part after the
// last slash); a general one for names not known.
const ImageProfile& image_profile(std::string_view model);

struct PictureSize {
    int width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size a picture of `width`×`height` is sent at under `rule`, its long side also at most `max_side`
// (0: no such cap). Aspect kept as nearly as whole pixels allow, each side at least 1, never larger than it
// was.
PictureSize fitted_size(int width, int height, const SizeRule& rule, int max_side = 0);

}  // namespace kiru::gateway
