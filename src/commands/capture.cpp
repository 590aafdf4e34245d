#include "commands/capture.hpp"

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>

#include "codec/base64.hpp"
#include "codec/json_text.hpp"
#include "codec/thumbnail.hpp"
#include "config/settings.hpp"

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

// The captures under way on each shell's screen and what waits for them. One shell in the program; the tests
// make many, one after another.
struct Gate {
    int captures = 0;
    bool draining = false;
    std::deque<std::function<void()>> waiting;
};

std::map<const platform::Shell*, Gate>& gates() {
    static std::map<const platform::Shell*, Gate> all;
    return all;
}

void begin_capture(platform::Shell& shell) {
    ++gates()[&shell].captures;
}

// Runs what waited, in order, until a capture begins again or nothing is left.
void end_capture(platform::Shell& shell) {
    auto found = gates().find(&shell);
    if (found == gates().end()) return;
    Gate& gate = found->second;  // map nodes stay put while others come and go
    if (gate.captures > 0) --gate.captures;
    if (gate.draining) return;  // a task that just ran began and ended a capture: the outer loop goes on
    gate.draining = true;
    while (gate.captures == 0 && !gate.waiting.empty()) {
        auto task = std::move(gate.waiting.front());
        gate.waiting.pop_front();
        try {
            task();
        } catch (const std::exception&) {
            // The tasks answer their own failures; one that still throws must not strand those after it.
        }
    }
    gate.draining = false;
    if (gate.captures == 0 && gate.waiting.empty()) gates().erase(found);
}

}  // namespace

CaptureSize capture_size(const platform::Monitor& monitor) {
    return {scaled_side(monitor.width, monitor.scale), scaled_side(monitor.height, monitor.scale)};
}

void after_capture(platform::Shell& shell, std::function<void()> task) {
    auto found = gates().find(&shell);
    if (found == gates().end() || (found->second.captures == 0 && !found->second.draining)) {
        task();
        return;
    }
    found->second.waiting.push_back(std::move(task));
}

ScreenCapture::ScreenCapture(platform::Shell& shell, platform::Displays displays,
                             std::function<void()> sync_display, Later later, OffThread off_thread)
    : shell_(shell),
      displays_(displays),
      sync_display_(std::move(sync_display)),
      later_(std::move(later)),
      off_thread_(std::move(off_thread)),
      self_(std::make_shared<ScreenCapture*>(this)) {
    if (!later_) {
        later_ = [&shell](std::chrono::milliseconds delay, std::function<void()> task) {
            shell.post_after(delay, std::move(task));
        };
    }
    if (!off_thread_) {
        off_thread_ = [this](std::function<void()> work, std::function<void()> then) {
            auto pushed = worker_.push([this, work = std::move(work), then]() mutable {
                work();
                shell_.post(std::move(then));
            });
            // No thread to be had: the work is done here rather than not at all.
            if (!pushed) {
                work();
                then();
            }
        };
    }
}

ScreenCapture::~ScreenCapture() {
    self_.reset();
    if (in_flight_) end_capture(shell_);
}

Status ScreenCapture::append_encoded(std::string& out) {
    if (!png_) png_.emplace();
    if (auto encoded = png_->encode(image_, png_bytes_); !encoded) return encoded;

    out.reserve(out.size() + data_url_prefix.size() + codec::base64_size(png_bytes_.size()) + 16);
    out += data_url_prefix;
    codec::append_base64(png_bytes_.data(), png_bytes_.size(), out);
    make_thumbnail();
    return Status::success();
}

// The page shows this in its bar and its messages instead of decoding the whole screen. Without it (a
// picture the encoder refuses) the page falls back to the picture itself: the capture is not lost for it.
void ScreenCapture::make_thumbnail() {
    thumbnail_url_.clear();
    if (!codec::thumbnail(image_, thumbnail_box, thumbnail_image_)) return;
    if (!thumbnail_png_) thumbnail_png_.emplace(codec::PngOptions{1, 0});
    if (!thumbnail_png_->encode(thumbnail_image_, thumbnail_bytes_)) return;
    thumbnail_url_ = data_url_prefix;
    codec::append_base64(thumbnail_bytes_.data(), thumbnail_bytes_.size(), thumbnail_url_);
}

void ScreenCapture::run(Answered answered, Focus focus) {
    // A capture that waits on the desktop may wait on a question to its user: another behind it would wait
    // on the same question, with nobody told why.
    if (in_flight_ && displays_.asker) {
        answered(codec::dump_compact(bridge::failure_answer(std::string(busy_text))));
        return;
    }
    std::weak_ptr<ScreenCapture*> self = self_;
    after_capture(shell_, [self, answered = std::move(answered), focus]() mutable {
        if (auto alive = self.lock()) (*alive)->start(std::move(answered), focus);
    });
}

std::string ScreenCapture::run() {
    auto text = std::make_shared<std::optional<std::string>>();
    run([text](std::string answer) { *text = std::move(answer); });
    if (*text) return std::move(**text);
    return codec::dump_compact(bridge::failure_answer("the screenshot is still being taken"));
}

void ScreenCapture::start(Answered answered, Focus focus) {
    begin_capture(shell_);
    in_flight_ = true;
    answered_ = std::move(answered);
    hidden_ = nullptr;
    focus_ = focus;

    platform::Window* window = shell_.find_window(settings::window_label);
    if (window) {
        auto visible = window->is_visible();
        if (visible && *visible) {
            (void)window->hide();
            hidden_ = window;
            // The hide sits in the toolkit's output buffer until its loop next runs; the wait only helps
            // once the server has it.
            if (sync_display_) sync_display_();
            std::weak_ptr<ScreenCapture*> self = self_;
            later_(hide_delay, [self] {
                if (auto alive = self.lock()) (*alive)->take();
            });
            return;
        }
    }
    take();
}

void ScreenCapture::take() {
    if (!in_flight_) return;
    // The base64 text goes straight into the answer: it needs no JSON escaping.
    answer_ = R"({"dataUrl":")";
    try {
        if (!displays_.monitors) return captured(make_error(std::string(no_displays_text)));
        auto monitors = displays_.monitors->enumerate();
        if (!monitors) return captured(make_error(monitors.error()));
        if (monitors->empty()) return captured(make_error(std::string(no_displays_text)));
        std::weak_ptr<ScreenCapture*> self = self_;
        if (displays_.asker) {
            displays_.asker->ask(*monitors, image_, [self](Status taken) {
                if (auto alive = self.lock()) (*alive)->encode(std::move(taken));
            });
            return;
        }
        if (!displays_.grabber) return captured(make_error(std::string(no_displays_text)));
        // Read and encoded on the worker, answered back here.
        const platform::Monitor first = monitors->front();
        const CaptureSize size = capture_size(first);
        auto taken = std::make_shared<Status>(Status::success());
        off_thread_(
            [this, first, size, taken] {
                try {
                    *taken = displays_.grabber->grab(first, size.width, size.height, image_);
                    if (*taken) *taken = append_encoded(answer_);
                } catch (const std::exception& e) {
                    *taken = make_error(e.what());
                }
            },
            [self, taken] {
                if (auto alive = self.lock()) (*alive)->captured(std::move(*taken));
            });
    } catch (const std::exception& e) {
        if (in_flight_) captured(make_error(e.what()));
    }
}

// The backend has answered on the UI thread: the encoding goes to the worker.
void ScreenCapture::encode(Status taken) {
    if (!in_flight_) return;
    if (!taken) return captured(std::move(taken));
    auto encoded = std::make_shared<Status>(Status::success());
    std::weak_ptr<ScreenCapture*> self = self_;
    off_thread_(
        [this, encoded] {
            try {
                *encoded = append_encoded(answer_);
            } catch (const std::exception& e) {
                *encoded = make_error(e.what());
            }
        },
        [self, encoded] {
            if (auto alive = self.lock()) (*alive)->captured(std::move(*encoded));
        });
}

// Also runs from the backend's callback, inside the toolkit's loop: nothing may escape. `status` is the
// whole capture's: read and encoded into answer_, or why not.
void ScreenCapture::captured(Status status) {
    if (!in_flight_) return;
    release_large_buffers();

    // Only after both encodings: the window must not show up in what is captured, and bringing it back
    // earlier would not make the answer any sooner.
    if (hidden_) {
        if (focus_ == Focus::take) {
            (void)hidden_->show();
            (void)hidden_->focus();
        } else {
            (void)hidden_->show_unfocused();
        }
        hidden_ = nullptr;
    }

    std::string text;
    try {
        if (status) {
            answer_ += R"(","ok":true)";
            if (!thumbnail_url_.empty()) {
                answer_ += R"(,"thumbnail":")";
                answer_ += thumbnail_url_;
                answer_ += '"';
            }
            answer_ += '}';
            text = std::move(answer_);
        } else {
            text = codec::dump_compact(bridge::failure_answer(status.error()));
        }
    } catch (const std::exception&) {
        text = R"({"error":"capture failed","ok":false})";
    }
    std::string().swap(answer_);
    thumbnail_url_.clear();
    in_flight_ = false;
    Answered answered = std::move(answered_);
    answered_ = nullptr;
    try {
        answered(std::move(text));
    } catch (const std::exception&) {
        // The page's answer could not be sent; the window is back all the same.
    }
    // Last: what waited may start the next capture, on this object too.
    end_capture(shell_);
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

bridge::Command::Run waiting_for_capture(platform::Shell& shell, std::string name, bridge::Command::Run run) {
    return [&shell, run = std::move(run), name = std::move(name)](nlohmann::json arg, bridge::Reply& reply) {
        after_capture(shell,
                      [run, name, held = bridge::share(std::move(reply)), arg = std::move(arg)]() mutable {
                          // As the table itself would, had the command run there.
                          try {
                              run(std::move(arg), *held);
                          } catch (const std::exception& e) {
                              held->reject(e.what());
                          } catch (...) {
                              held->reject("command " + name + " failed");
                          }
                      });
    };
}

}  // namespace kiru::commands
