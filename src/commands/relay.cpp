#include "commands/relay.hpp"

#include <algorithm>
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
// `settled` runs there first.
void answer_on_ui(platform::Shell& shell, bridge::SharedReply reply, bridge::Answer answer,
                  std::function<void(const bridge::Answer&)> settled = {}) {
    shell.post(
        [reply = std::move(reply), answer = std::move(answer), settled = std::move(settled)]() mutable {
            if (settled) settled(answer);
            reply->settle(std::move(answer));
        });
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where `needle` (lower case ASCII) occurs in `text` in any case, from `from`.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The text of HTML between tags, as lines: a tag that starts a block ends the line before it; script and
// style contents, comments and every tag go; the few entities error pages use are read.
std::string html_text(std::string_view html) {
    std::string out;
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            std::string_view rest = html.substr(i);
            std::size_t end;
            if (rest.starts_with("<!--")) {
                end = html.find("-->", i);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            for (std::string_view raw : {std::string_view("script"), std::string_view("style")}) {
                if (find_nocase(rest.substr(0, raw.size() + 1), std::string("<") + std::string(raw)) == 0) {
                    std::size_t close = find_nocase(html, std::string("</") + std::string(raw), i);
                    i = close == std::string_view::npos ? html.size() : close;
                    break;
                }
            }
            end = html.find('>', i);
            if (end == std::string_view::npos) break;
            out.push_back('\n');
            i = end + 1;
            continue;
        }
        if (c == '&') {
            static constexpr std::pair<std::string_view, std::string_view> entities[] = {
                {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
                {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
            bool read = false;
            for (auto [name, value] : entities) {
                if (html.substr(i).starts_with(name)) {
                    out += value;
                    i += name.size();
                    read = true;
                    break;
                }
            }
            if (read) continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// The first line of `text` that holds more than white space, its runs of blanks made one.
std::string first_line(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        if (!line.empty()) {
            std::string out;
            bool blank = false;
            for (char c : line) {
                if (is_blank(c)) {
                    blank = true;
                    continue;
                }
                if (blank) out.push_back(' ');
                blank = false;
                out.push_back(c);
            }
            return out;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

// At most `chars` characters of valid UTF-8, "…" in place of the rest.
std::string cut_chars(std::string text, std::size_t chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == chars) {
            text.resize(i);
            return text + "…";
        }
    }
    return text;
}

}  // namespace

// One call's reply as it arrives. The reader belongs to the HTTP client's worker; the text not yet shown to
// the page, and whether a task to show it is already on its way to the UI thread, are shared with the UI
// thread under the lock.
class Relay::Progress : public std::enable_shared_from_this<Relay::Progress> {
  public:
    Progress(platform::Shell& shell, std::optional<bridge::CallId> call, Relay::Clock clock)
        : shell_(shell), call_(call), clock_(std::move(clock)) {}

    // UI thread: what the page has been shown of the reply, and the number of its next event.
    const std::string& shown() const { return shown_; }
    std::uint64_t next_seq() const { return seq_; }

    // The page's name for the chat the call asks in: set on the argument worker, read on the UI thread.
    void set_chat(std::string chat) {
        std::lock_guard lock(mutex_);
        chat_ = std::move(chat);
    }
    std::string chat() {
        std::lock_guard lock(mutex_);
        return chat_;
    }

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
        shown_ += delta;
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
    std::string chat_;                              // guarded by mutex_
    std::uint64_t seq_ = 0;                         // UI thread
    std::string shown_;                             // UI thread
};

namespace {

long long wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bridge::Answer relay_answer(platform::HttpOutcome outcome, codec::ReplyStreamReader* streamed) {
    using Stage = platform::HttpOutcome::Stage;
    bool success_status = outcome.status >= 200 && outcome.status <= 299;
    switch (outcome.stage) {
        case Stage::cancelled: {
            nlohmann::json answer = bridge::failure_answer(std::string(stopped_text));
            answer["stopped"] = true;
            return bridge::Answer::resolve_raw(codec::dump_compact(answer));
        }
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
    std::string text =
        std::string(site_error_prefix) + error_line(codec::to_utf8_lossy(std::move(outcome.body)));
    return bridge::Answer::resolve_raw(codec::dump_compact(bridge::failure_answer(std::move(text))));
}

std::string error_line(std::string_view body) {
    std::string_view start = trimmed(body.substr(0, 512));
    bool html = start.starts_with("<") && (find_nocase(start, "<!doctype html") == 0 ||
                                           find_nocase(start, "<html") != std::string_view::npos ||
                                           find_nocase(start, "<head") != std::string_view::npos ||
                                           find_nocase(start, "<body") != std::string_view::npos);
    std::string line;
    if (html) {
        std::size_t title = find_nocase(body, "<title");
        std::size_t open = title == std::string_view::npos ? title : body.find('>', title);
        std::size_t close = open == std::string_view::npos ? open : find_nocase(body, "</title", open);
        if (close != std::string_view::npos)
            line = first_line(html_text(body.substr(open + 1, close - open - 1)));
        if (line.empty()) line = first_line(html_text(body));
    } else {
        line = first_line(body);
    }
    return cut_chars(std::move(line), max_error_chars);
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
    auto cancel = std::make_shared<platform::HttpCancel>();
    std::optional<CallKey> key;
    if (reply.call()) {
        key = CallKey{reply.call()->session, reply.call()->number};
        Call& fresh = calls_[*key];
        fresh.cancel = cancel;
        fresh.progress = progress;
    }
    auto shared = bridge::share(std::move(reply));
    auto pushed = worker_.push([this, args = std::move(args_text), reply = shared, progress, cancel,
                                key]() mutable {
        auto settled = [this, key](const bridge::Answer& answer) { ended(key, answer); };
        try {
            std::string body;
            std::string chat;
            if (auto fast = codec::member_compact(args, spec_.arg->key, chat_member, chat)) {
                body = std::move(*fast);
                progress->set_chat(std::move(chat));
            } else {
                if (auto whole = codec::parse(args); whole && whole->is_object()) {
                    auto it = whole->find(chat_member);
                    if (it != whole->end() && it->is_string()) progress->set_chat(it->get<std::string>());
                }
                auto payload = bridge::extract_arg_from_text(spec_, args);
                if (!payload) {
                    answer_on_ui(shell_, std::move(reply), bridge::Answer::reject(payload.error()), settled);
                    return;
                }
                body = codec::dump_compact(*payload);
            }
            std::string().swap(args);
            client_->post_streaming(
                endpoint_, "application/json", std::move(body),
                [progress](std::string_view bytes) { progress->arrived(bytes); },
                [shell = &shell_, reply, progress, settled](platform::HttpOutcome outcome) mutable {
                    progress->close();
                    auto answer = relay_answer(std::move(outcome), &progress->reader);
                    answer_on_ui(*shell, std::move(reply), std::move(answer), settled);
                },
                cancel);
        } catch (const std::exception& e) {
            // The client may have taken its own share of the reply: the first answer wins.
            answer_on_ui(shell_, std::move(reply), bridge::Answer::reject(e.what()), settled);
        }
    });
    if (!pushed) {
        auto refusal = bridge::Answer::reject("cannot start the AI relay's thread: " + pushed.error());
        ended(key, refusal);
        shared->settle(std::move(refusal));
    }
}

void Relay::ended(const std::optional<CallKey>& key, const bridge::Answer& answer) {
    if (!key) return;
    auto it = calls_.find(*key);
    if (it == calls_.end()) return;
    Call& call = it->second;
    call.cancel.reset();
    call.answer = answer;
    call.ended_wall_ms = wall_ms();
    call.ended_at = clock_();
    bool followed = !call.followers.empty();
    for (auto& follower : call.followers) follower.settle(answer);
    // The page that took it over has its answer.
    if (followed) calls_.erase(it);
    prune();
}

void Relay::prune() {
    const auto now = clock_();
    std::vector<std::pair<std::chrono::steady_clock::time_point, CallKey>> ended;
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.answer && now - it->second.ended_at >= kept_answer_time) {
            it = calls_.erase(it);
            continue;
        }
        if (it->second.answer) ended.emplace_back(it->second.ended_at, it->first);
        ++it;
    }
    if (ended.size() <= kept_answers) return;
    std::sort(ended.begin(), ended.end());
    for (std::size_t i = 0; i + kept_answers < ended.size(); ++i) calls_.erase(ended[i].second);
}

namespace {

std::optional<bridge::CallId> call_of(const nlohmann::json& call) {
    if (!call.is_object()) return std::nullopt;
    const auto s = call.find("s");
    const auto n = call.find("n");
    if (s == call.end() || n == call.end() || !s->is_number() || !n->is_number_unsigned())
        return std::nullopt;
    return bridge::CallId{s->get<double>(), n->get<std::uint64_t>()};
}

constexpr std::string_view not_in_flight = "Этот ответ уже не пишется";

}  // namespace

bool Relay::stop(const bridge::CallId& call) {
    auto it = calls_.find(CallKey{call.session, call.number});
    if (it == calls_.end() || !it->second.cancel) return false;
    it->second.cancel->cancel();
    return true;
}

void Relay::stop(const nlohmann::json& call, bridge::Reply& reply) {
    auto named = call_of(call);
    if (!named) return reply.reject("stop_ai: call must be {\"s\": session, \"n\": number}");
    reply.resolve(stop(*named) ? bridge::ok_answer() : bridge::failure_answer(std::string(not_in_flight)));
}

nlohmann::json Relay::resume(double session) {
    prune();
    nlohmann::json list = nlohmann::json::array();
    for (auto it = calls_.begin(); it != calls_.end();) {
        const auto& [key, call] = *it;
        // One answered before the asking page began to load reached the page before it.
        bool left_over =
            key.first < session && (!call.answer || static_cast<double>(call.ended_wall_ms) >= session);
        if (!left_over) {
            ++it;
            continue;
        }
        nlohmann::json item{{"call", bridge::call_json(bridge::CallId{key.first, key.second})},
                            {"chat", call.progress->chat()},
                            {"seq", call.progress->next_seq()},
                            {"text", call.progress->shown()}};
        bool ended = call.answer.has_value();
        if (ended) {
            if (call.answer->rejected()) {
                item["rejected"] = call.answer->text;
            } else if (call.answer->kind == bridge::Answer::Kind::raw_json) {
                item["answer"] = nlohmann::json::parse(call.answer->text, nullptr, false);
            } else {
                item["answer"] = call.answer->value;
            }
        }
        list.push_back(std::move(item));
        // An ended one is handed over once.
        it = ended ? calls_.erase(it) : std::next(it);
    }
    return list;
}

void Relay::resume(bridge::Reply& reply) {
    if (!reply.call()) return reply.resolve(nlohmann::json::array());
    reply.resolve(resume(reply.call()->session));
}

void Relay::follow(const nlohmann::json& call, bridge::Reply& reply) {
    auto named = call_of(call);
    if (!named) return reply.reject("follow_ai: call must be {\"s\": session, \"n\": number}");
    auto it = calls_.find(CallKey{named->session, named->number});
    if (it == calls_.end()) return reply.resolve(bridge::failure_answer(std::string(not_in_flight)));
    if (it->second.answer) return reply.settle(*it->second.answer);
    it->second.followers.push_back(std::move(reply));
}

}  // namespace kiru::commands
