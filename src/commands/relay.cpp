#include "commands/relay.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "codec/json_compact.hpp"
#include "codec/json_text.hpp"
#include "codec/reply_stream.hpp"
#include "codec/utf8.hpp"

namespace kiru::commands {

namespace {

constexpr std::string_view network_error_prefix = "Ошибка сети: ";
constexpr std::string_view site_error_prefix = "Сайт вернул ошибку: ";

// Hands the answer to the UI thread, where the call is settled; the last owner of the reply goes with it.
void answer_on_ui(platform::Shell& shell, bridge::SharedReply reply, bridge::Answer answer) {
    shell.post([reply = std::move(reply), answer = std::move(answer)]() mutable {
        reply->settle(std::move(answer));
    });
}

// One call's reply as it arrives. The reader belongs to the HTTP client's worker; the text not yet shown to
// the page, and whether a task to show it is already on its way to the UI thread, are shared with the UI
// thread under the lock.
class Progress : public std::enable_shared_from_this<Progress> {
  public:
    Progress(platform::Shell& shell, std::optional<bridge::CallId> call, Relay::Clock clock)
        : shell_(shell), call_(call), clock_(std::move(clock)) {}

    codec::ReplyStreamReader reader;

    // HTTP worker: body bytes as they arrive.
    void arrived(std::string_view bytes) {
        reader.feed(bytes);
        if (!call_) return;
        std::string_view fresh = reader.take_new();
        if (fresh.empty()) return;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            unsent_.append(fresh);
            if (queued_) return;  // the task on its way takes this text too
            queued_ = true;
            auto wait = next_ - clock_();
            if (wait > wait.zero()) delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
        }
        shell_.post_after(delay, [self = shared_from_this()] { self->show(); });
    }

    // HTTP worker: the exchange has ended, whichever way; nothing more is shown.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        std::string().swap(unsent_);
    }

  private:
    // UI thread.
    void show() {
        std::string delta;
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            queued_ = false;
            if (closed_ || unsent_.empty()) return;
            if (unsent_.size() <= Relay::progress_event_bytes) {
                delta.swap(unsent_);
            } else {
                // Cut where a character starts: the rest follows once the interval has passed.
                const std::size_t cut = codec::character_start(unsent_, Relay::progress_event_bytes);
                delta.assign(unsent_, 0, cut);
                unsent_.erase(0, cut);
                more = queued_ = true;
            }
            next_ = clock_() + Relay::progress_interval;
        }
        if (more) shell_.post_after(Relay::progress_interval, [self = shared_from_this()] { self->show(); });
        nlohmann::json event{
            {"call", bridge::call_json(*call_)}, {"delta", std::move(delta)}, {"seq", seq_++}};
        (void)shell_.emit("ai-progress", event);
    }

    platform::Shell& shell_;
    const std::optional<bridge::CallId> call_;
    const Relay::Clock clock_;
    std::mutex mutex_;
    std::string unsent_;                            // guarded by mutex_
    bool queued_ = false;                           // guarded by mutex_
    bool closed_ = false;                           // guarded by mutex_
    std::chrono::steady_clock::time_point next_{};  // guarded by mutex_: the earliest time of the next event
    std::uint64_t seq_ = 0;                         // UI thread
};

}  // namespace

bridge::Answer relay_answer(platform::HttpOutcome outcome, codec::ReplyStreamReader* streamed) {
    using Stage = platform::HttpOutcome::Stage;
    bool success_status = outcome.status >= 200 && outcome.status <= 299;
    switch (outcome.stage) {
        case Stage::request_failed:
            return bridge::Answer::reject(std::string(network_error_prefix) + outcome.description);
        case Stage::body_failed:
            if (success_status) return bridge::Answer::reject(std::move(outcome.description));
            outcome.body.clear();  // an error whose body did not arrive is reported with an empty text
            break;
        case Stage::answered:
            if (success_status) {
                std::string reply;
                if (streamed) {
                    streamed->finish();
                    reply = streamed->reply();
                } else {
                    reply = codec::reply_from_body(std::move(outcome.body));
                }
                nlohmann::json answer{{"ok", true}, {"text", std::move(reply)}};
                return bridge::Answer::resolve_raw(codec::dump_compact(answer));
            }
            break;
    }
    std::string text = std::string(site_error_prefix) + codec::to_utf8_lossy(std::move(outcome.body));
    return bridge::Answer::resolve_raw(codec::dump_compact(bridge::failure_answer(std::move(text))));
}

Relay::Relay(platform::Shell& shell, std::shared_ptr<platform::HttpClient> client, std::string endpoint,
             Clock clock)
    : shell_(shell),
      client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      clock_(std::move(clock)),
      spec_{.name = std::string(command), .arg = argument} {}

void Relay::send(std::string args_text, bridge::Reply reply) {
    auto progress = std::make_shared<Progress>(shell_, reply.call(), clock_);
    auto shared = bridge::share(std::move(reply));
    auto pushed = worker_.push([this, args = std::move(args_text), reply = shared, progress]() mutable {
        try {
            std::string body;
            if (auto fast = codec::member_compact(args, spec_.arg->key)) {
                body = std::move(*fast);
            } else {
                auto payload = bridge::extract_arg_from_text(spec_, args);
                if (!payload) {
                    answer_on_ui(shell_, std::move(reply), bridge::Answer::reject(payload.error()));
                    return;
                }
                body = codec::dump_compact(*payload);
            }
            std::string().swap(args);
            client_->post_streaming(
                endpoint_, "application/json", std::move(body),
                [progress](std::string_view bytes) { progress->arrived(bytes); },
                [shell = &shell_, reply, progress](platform::HttpOutcome outcome) mutable {
                    progress->close();
                    auto answer = relay_answer(std::move(outcome), &progress->reader);
                    answer_on_ui(*shell, std::move(reply), std::move(answer));
                });
        } catch (const std::exception& e) {
            // The client may have taken its own share of the reply: the first answer wins.
            answer_on_ui(shell_, std::move(reply), bridge::Answer::reject(e.what()));
        }
    });
    if (!pushed) shared->reject("cannot start the AI relay's thread: " + pushed.error());
}

}  // namespace kiru::commands
