#include "commands/capture.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include "app/settings.hpp"
#include "codec/base64.hpp"
#include "codec/json_text.hpp"

namespace kiru::commands {

namespace {

int scaled_side(int side, float scale) {
    float product = static_cast<float>(side) * scale;
    if (std::isnan(product)) return 0;
    // Compared as float: the largest int is not a float, and the cast of anything at or above 2^31 is UB.
    if (product >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (product <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(product);  // truncates toward zero
}

constexpr std::string_view data_url_prefix = "data:image/png;base64,";

}  // namespace

CaptureSize capture_size(const platform::Monitor& monitor) {
    return {scaled_side(monitor.width, monitor.scale), scaled_side(monitor.height, monitor.scale)};
}

ScreenCapture::ScreenCapture(platform::Shell& shell, platform::Displays* displays,
                             std::function<void()> sync_display, Wait wait)
    : shell_(shell), displays_(displays), sync_display_(std::move(sync_display)), wait_(std::move(wait)) {
    if (!wait_) wait_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Status ScreenCapture::append_data_url(std::string& out) {
    if (!displays_) return make_error(std::string(no_displays_text));
    auto monitors = displays_->enumerate();
    if (!monitors) return make_error(monitors.error());
    if (monitors->empty()) return make_error(std::string(no_displays_text));

    const platform::Monitor& first = monitors->front();
    CaptureSize size = capture_size(first);
    if (auto taken = displays_->capture(first, size.width, size.height, image_); !taken) return taken;
    if (!png_) png_.emplace();
    if (auto encoded = png_->encode(image_, png_bytes_); !encoded) return encoded;

    out.reserve(out.size() + data_url_prefix.size() + codec::base64_size(png_bytes_.size()) + 16);
    out += data_url_prefix;
    codec::append_base64(png_bytes_.data(), png_bytes_.size(), out);
    return Status::success();
}

std::string ScreenCapture::run() {
    platform::Window* window = shell_.find_window(settings::window_label);
    bool hidden_here = false;
    if (window) {
        auto visible = window->is_visible();
        if (visible && *visible) {
            (void)window->hide();
            hidden_here = true;
            // The hide sits in the toolkit's output buffer until its loop next runs; the wait only helps
            // once the server has it.
            if (sync_display_) sync_display_();
            wait_(hide_delay);
        }
    }

    // The base64 text goes straight into the answer: it needs no JSON escaping.
    std::string answer = R"({"dataUrl":")";
    Status captured = make_error("capture failed");
    try {
        captured = append_data_url(answer);
    } catch (const std::exception& e) {
        captured = make_error(e.what());
    }
    release_large_buffers();

    // Only after both encodings: the window must not show up in what is captured, and bringing it back
    // earlier would not make the answer any sooner.
    if (hidden_here) {
        (void)window->show();
        (void)window->focus();
    }

    if (!captured) return codec::dump_compact(bridge::failure_answer(captured.error()));
    answer += R"(","ok":true})";
    return answer;
}

std::size_t ScreenCapture::warm_bytes() const {
    return image_.scanlines().capacity() + png_bytes_.capacity();
}

void ScreenCapture::release_large_buffers() {
    if (image_.scanlines().capacity() <= keep_warm && png_bytes_.capacity() <= keep_warm) return;
    image_ = codec::ScanlineImage{};
    std::vector<std::uint8_t>().swap(png_bytes_);
    png_.reset();
}

void add_capture_commands(bridge::CommandTable& table, platform::Shell& shell, platform::Displays* displays,
                          std::function<void()> sync_display) {
    auto capture = std::make_shared<ScreenCapture>(shell, displays, std::move(sync_display));
    table.add({"capture_screenshot",
               std::nullopt,
               [capture](nlohmann::json, bridge::Reply& reply) {
                   reply.settle(bridge::Answer::resolve_raw(capture->run()));
               },
               {}});
}

}  // namespace kiru::commands
