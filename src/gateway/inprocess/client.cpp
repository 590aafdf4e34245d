/*
 * Answers HTTP-style requests inside the calling process: each one is posted to a loop thread,
 * routed there by its URL path, and finished through the caller's `done`. A chat request gets an
 * entry in `chats_` that pairs an exchange with the answer it writes to; the entry is erased by a
 * later loop task once the outcome has been delivered. Transcriptions and set-up requests keep no
 * such entry and live in their callbacks. The routes share `side_`, built from the settings file,
 * which refresh() has to have put in place before chat, setup or transcribe runs. None of the
 * loop-side state has a lock, so it must be touched from the loop's thread only.
 */
#include "gateway/inprocess/client.hpp"

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "codec/ascii.hpp"
#include "codec/json_compact.hpp"
#include "codec/utf8.hpp"
#include "gateway/core/log.hpp"
#include "gateway/exchange/exchange.hpp"
#include "gateway/inprocess/loop.hpp"
#include "gateway/inprocess/settings_file.hpp"
#include "gateway/pictures/text_cache.hpp"
#include "gateway/setup/panel.hpp"
#include "gateway/translation/chat_request.hpp"
#include "gateway/upstream/transcriber.hpp"
#include "gateway/upstream/upstream_side.hpp"

namespace kiru::gateway::inprocess {

namespace {

using platform::HttpOutcome;
using Stage = HttpOutcome::Stage;

constexpr const char* not_here =
    "Нет такого адреса: шлюз отвечает только на POST /api/chat и /api/transcribe";
// kiru-gateway's: /api/transcribe's body and the recordings transcribed at once.
constexpr std::size_t max_transcription_body = std::size_t{4} << 20;
// The bound is on recordings under way together: with four running, a fifth well-formed request
// gets 429 and is not queued.
constexpr int max_transcriptions = 4;
// kiru-gateway's: a set-up request's body.
constexpr std::size_t max_setup_body = std::size_t{64} << 10;

// The exchange's answer written as kiru-gateway writes it on the wire (gateway/transport/answer_stream.cpp):
// the same lines, each handed to the relay's sink as it is made.
class SinkAnswer final : public Answer {
  public:
    // A null `sink` is allowed and means the caller wants the whole body at the end: the lines
    // then gather in `collected_`.
    SinkAnswer(Loop& loop, platform::HttpClient::BodySink sink, platform::HttpClient::Done done)
        : loop_(loop), sink_(std::move(sink)), done_(std::move(done)) {}

    // A refusal carries its text as the plain body, without the `data:` framing, and ends the
    // answer at once.
    void refuse(int status, std::string_view text) override {
        if (!open()) return;
        end(HttpOutcome{Stage::answered, status, std::string(text), {}});
    }
    // Sends nothing itself, but write() discards all text until this has been called.
    void head() override {
        if (!open()) return;
        headed_ = true;
    }
    // One piece becomes one event: the text `Hi` goes out as `data: {"content":"Hi"}` and a blank
    // line. The text is made valid UTF-8 before it is escaped, so broken bytes from upstream
    // cannot spoil the JSON.
    void piece(std::string_view text) override {
        std::string line = "data: {\"content\":";
        codec::append_json_string(line, codec::to_utf8_lossy(std::string(text)));
        line += "}\n\n";
        write(line);
    }
    void comment(std::string_view text) override {
        std::string line = ": ";
        // A line break would end the comment line and let the rest be read as a field of the
        // stream, so `a\nb` is sent as `: a b`.
        for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
        line += "\n\n";
        write(line);
    }
    void finish() override {
        if (!open()) return;
        write("data: [DONE]\n\n");
        // The write just above may have ended the answer, when the sink threw; ending it a second
        // time would call an empty `done`.
        if (!open()) return;
        // With a sink the body has already been handed over piece by piece, so the outcome's body
        // stays empty; without one it is everything collected, the `[DONE]` line included.
        end(HttpOutcome{Stage::answered, 200, sink_ ? std::string() : std::move(collected_), {}});
    }
    void break_off() override {
        if (!open()) return;
        // What the relay's HTTP client says of a body that broke off.
        end(HttpOutcome{Stage::body_failed, 200, {}, "error decoding response body"});
    }
    void drop() override { room_ = nullptr; }
    // The sink takes each line during write(), so there is never a backlog to report.
    std::size_t unsent() const override { return 0; }
    void on_room(std::size_t, std::function<void()> room) override {
        room_ = std::move(room);
        // With no backlog, whatever room is asked for is already there, so the amount is ignored.
        // The callback is posted rather than called here, so that it runs on a later turn and not
        // inside its caller.
        loop_.post("room for more of an answer", [room = std::move(room_)] {
            if (room) room();
        });
        room_ = nullptr;
    }

    // The client gave the request up: its outcome is the cancellation, and nothing more is written.
    void cancelled() {
        // The status tells how far the answer had got: 200 once the head was given, 0 before. An
        // answer that has already ended keeps its first outcome.
        if (open()) end(HttpOutcome{Stage::cancelled, headed_ ? 200 : 0, {}, "cancelled"});
    }
    // `done_` doubles as the state: it is set until the outcome is delivered and empty afterwards.
    bool open() const { return static_cast<bool>(done_); }
    std::size_t bytes_out() const { return bytes_out_; }

  private:
    void write(std::string_view text) {
        if (!open() || !headed_) return;
        bytes_out_ += text.size();
        if (!sink_) {
            collected_.append(text);
            return;
        }
        // An exception from the caller's sink must not travel up into the exchange; it ends the
        // answer as a body that failed, and later writes find it closed.
        try {
            sink_(text);
        } catch (...) {
            end(HttpOutcome{Stage::body_failed, 200, {}, "error decoding response body"});
        }
    }
    void end(HttpOutcome outcome) {
        room_ = nullptr;
        // `done_` is emptied before the call, so anything the callback sets off that comes back to
        // this answer finds it closed and the outcome is delivered once.
        auto done = std::exchange(done_, nullptr);
        done(std::move(outcome));
    }

    Loop& loop_;
    platform::HttpClient::BodySink sink_;
    platform::HttpClient::Done done_;
    bool headed_ = false;
    std::string collected_;
    std::size_t bytes_out_ = 0;
    std::function<void()> room_;
};

std::string path_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return "/";
    std::string path = url.substr(slash);
    if (auto query = path.find_first_of("?#"); query != std::string::npos) path.resize(query);
    return path;
}

// The public calls only pack their arguments into a loop task, and the private methods run on the
// loop. Tasks and callbacks capture a bare `this`, so the client has to outlive whatever it has
// started.
class InprocessClient final : public platform::HttpClient,
                              public std::enable_shared_from_this<InprocessClient> {
  public:
    // The loop is made before the fetch, which is built on a reference to it; the order of the
    // member declarations is what ensures this.
    explicit InprocessClient(ClientOptions options)
        : config_(options.config_path.empty() ? default_settings_path() : options.config_path),
          loop_(std::make_unique<ThreadLoop>()),
          fetch_(std::make_unique<WinHttpFetch>(*loop_, std::move(options.http))) {}

    // Whatever is under way is dropped with the loop; the program never destroys its client.
    ~InprocessClient() override {
        // The chats and the side belong to the loop's thread, so they are destroyed there while
        // this thread waits. Called on the loop's own thread, the wait would never end, as the
        // posted task could not run.
        std::promise<void> cleared;
        loop_->post("ending the gateway", [&] {
            chats_.clear();
            side_.reset();
            cleared.set_value();
        });
        cleared.get_future().wait();
        // The fetch was given a reference to the loop and so has to go first.
        fetch_.reset();
        loop_.reset();
    }

    // Passes no sink, so the stream's lines arrive together as the body of the final outcome, and
    // no cancel handle.
    void post(std::string url, std::string content_type, std::string body, Done done) override {
        serve(std::move(url), std::move(content_type), std::move(body), nullptr, std::move(done), nullptr);
    }
    void post_streaming(std::string url, std::string content_type, std::string body, BodySink sink, Done done,
                        std::shared_ptr<platform::HttpCancel> cancel) override {
        serve(std::move(url), std::move(content_type), std::move(body), std::move(sink), std::move(done),
              std::move(cancel));
    }

  private:
    // The member order matters: members are destroyed in reverse, so the exchange goes before the
    // answer it was built on.
    struct Chat {
        std::unique_ptr<SinkAnswer> answer;
        std::unique_ptr<Exchange> exchange;
        std::shared_ptr<platform::HttpCancel> cancel;
    };

    void serve(std::string url, std::string content_type, std::string body, BodySink sink, Done done,
               std::shared_ptr<platform::HttpCancel> cancel) {
        // All arguments are moved into the task, so the caller's strings need not outlive the
        // call. The lambda is mutable so that they can be moved on again to the handler.
        loop_->post("a request to the gateway",
                    [this, url = std::move(url), type = std::move(content_type), body = std::move(body),
                     sink = std::move(sink), done = std::move(done), cancel = std::move(cancel)]() mutable {
                        const std::string path = path_of(url);
                        // Answered ahead of refresh(), so this address works even when the
                        // settings cannot be read.
                        if (path == "/api/health")
                            return done(HttpOutcome{Stage::answered, 200, "kiru-gateway", {}});
                        // Past this line `side_` is set, and the handlers below use it without a
                        // check. The set-up panel is behind it too: with no settings ever loaded,
                        // its requests get the same 500.
                        if (!refresh()) return done(HttpOutcome{Stage::answered, 500, settings_error_, {}});
                        if (path == "/api/chat")
                            return chat(std::move(type), std::move(body), std::move(sink), std::move(done),
                                        std::move(cancel));
                        if (path == "/api/transcribe")
                            return transcribe(std::move(type), std::move(body), std::move(done));
                        if (path.starts_with("/api/setup/"))
                            return setup(path.substr(std::string_view("/api/setup/").size()), std::move(type),
                                         std::move(body), std::move(done));
                        done(HttpOutcome{Stage::answered, 404, not_here, {}});
                    });
    }

    // The settings as the file says now: read again when it has changed. A file that cannot be read keeps
    // the settings in use, as kiru-gateway's reload does; with none in use the requests are refused with why.
    bool refresh() {
        // Taken before the file is read: if the file changes in between, the older stamp is kept
        // and the next request reads it again. Taken afterwards, it could mark the change as
        // already seen.
        auto stamp = file_stamp(config_);
        // The test of `side_` is needed because a missing file has an empty stamp, which equals
        // the initial `stamp_`; without it the first request would pass with no settings loaded.
        if (side_ && stamp == stamp_) return true;
        auto fresh = load_settings_file(config_, process_environment());
        if (!fresh) {
            // `stamp_` is not updated on failure, so each request tries the file again; the
            // comparison keeps the same error from being logged every time.
            if (settings_error_ != fresh.error()) log_line("kiru-gateway: " + fresh.error());
            settings_error_ = fresh.error();
            if (side_) return true;
            return false;
        }
        for (const auto& w : fresh->warnings) log_line("kiru-gateway: warning: " + w);
        stamp_ = stamp;
        settings_error_.clear();
        use(std::move(fresh.value()));
        return true;
    }

    void chat(std::string type, std::string body, BodySink sink, Done done,
              std::shared_ptr<platform::HttpCancel> cancel) {
        if (!codec::ascii_iequals(type, "application/json"))
            return done(HttpOutcome{
                Stage::answered, 403, forbidden("тело запроса должно быть application/json").text, {}});
        const std::uint64_t id = next_++;
        // References to elements of a std::map survive later insertions, so `c` stays good while
        // other chats come and go.
        Chat& c = chats_[id];
        // The callback carries the id and not a pointer to the entry, so the posted forget() can
        // find out whether the entry is still there.
        auto answer = std::make_unique<SinkAnswer>(
            *loop_, std::move(sink), [this, id, done = std::move(done)](HttpOutcome outcome) {
                done(std::move(outcome));
                // Let go from the loop, never inside the exchange.
                loop_->post("a question answered", [this, id] { forget(id); });
            });
        c.answer = std::move(answer);
        c.exchange = std::make_unique<Exchange>(*loop_, side_, *c.answer, unfinished_bodies_.lease());
        c.cancel = cancel;
        Exchange& exchange = *c.exchange;
        // The size is announced before the body is handed over, and both come ahead of the claim
        // on a question slot.
        exchange.expect(body.size());
        if (!exchange.take(body)) return;  // refused: too large, or no room for it
        // The slot is taken only once the body has been accepted. Every return before start()
        // drops the local lease, and a successful start hands it to the exchange.
        Allowance::Lease slot = questions_.lease();
        if (!slot.grow(1)) return exchange.fail(busy(side_->settings().max_requests));
        if (cancel) {
            // The waker only posts, since a cancellation may come from another thread. The chat is
            // looked up by id when the task runs, as it may have been answered and forgotten by
            // then.
            cancel->set_waker([this, id] {
                loop_->post("a question given up", [this, id] {
                    auto it = chats_.find(id);
                    if (it == chats_.end()) return;
                    it->second.exchange->client_gone();
                    it->second.answer->cancelled();
                });
            });
            // Checked after the waker is set, so a cancellation that came before it is noticed
            // here and the question is not started.
            if (cancel->requested()) {
                exchange.client_gone();
                c.answer->cancelled();
                return;
            }
        }
        exchange.start(std::move(slot));
    }

    // Kiru's set-up panel, answered by kiru-gateway's own (gateway/setup/panel.hpp). No other user reaches
    // this client: it is inside the user's own process.
    void setup(std::string name, std::string type, std::string body, Done done) {
        // Borrows `done` by reference, so it may be used only until `done` is moved into the
        // panel's callback below.
        auto refuse = [&done](int status, std::string text) {
            done(HttpOutcome{Stage::answered, status, std::move(text), {}});
        };
        if (!is_panel_request(name)) return refuse(404, not_here);
        if (!codec::ascii_iequals(type, "application/json"))
            return refuse(403, forbidden("тело запроса должно быть application/json").text);
        if (body.size() > max_setup_body) return refuse(413, too_large(max_setup_body).text);
        PanelHost host;
        host.loop = loop_.get();
        host.http = fetch_.get();
        host.settings = [this]() -> const Settings& { return side_->settings(); };
        host.reload = [this](Settings settings) {
            // Copied out first, because the settings are moved away before the log line needs the
            // path.
            const std::string path = settings.config_path;
            use(std::move(settings));
            // The file now is what these came from: read again only once it changes anew.
            stamp_ = file_stamp(config_);
            log_line("kiru-gateway: settings written by Kiru's set-up; reloaded from " + path);
        };
        // Builds a side from the settings it is given and leaves `side_` alone, so a set-up
        // request can use settings that are not in force.
        host.side = [this](Settings settings) -> std::shared_ptr<ModelSide> {
            return make_upstream_side(std::move(settings), *loop_, *fetch_, images_);
        };
        host.read_file = read_settings_file_text;
        host.write_file = write_private_file;
        serve_panel(host, name, body, [done = std::move(done)](Result<std::string> answer) {
            if (!answer) return done(HttpOutcome{Stage::answered, 400, answer.error(), {}});
            done(HttpOutcome{Stage::answered, 200, std::move(answer.value()), {}});
        });
    }

    // Swaps in a whole new side instead of altering the old one: a transcription under way holds
    // its own pointer and goes on with the settings it began with. The limit on questions follows
    // the new settings.
    void use(Settings settings) {
        side_ = make_upstream_side(std::move(settings), *loop_, *fetch_, images_);
        questions_.set_limit(static_cast<std::size_t>(side_->settings().max_requests));
    }

    void forget(std::uint64_t id) {
        auto it = chats_.find(id);
        if (it == chats_.end()) return;
        // The cancel handle is shared with the caller and may outlive the chat, so the waker that
        // captures this client is taken off it.
        if (it->second.cancel) it->second.cancel->set_waker(nullptr);
        // Moved out before the erase, so that the exchange is destroyed when this function
        // returns, with its entry already gone from the map.
        auto gone = std::move(it->second);
        chats_.erase(it);
    }

    void transcribe(std::string type, std::string body, Done done) {
        auto answer = [&done](int status, const nlohmann::json& value) {
            done(HttpOutcome{Stage::answered, status, value.dump(), {}});
        };
        if (!codec::ascii_iequals(type, "application/json"))
            return answer(403, {{"error", "Запрос отклонён: тело запроса должно быть application/json"}});
        if (body.size() > max_transcription_body) return answer(413, {{"error", "Запись слишком длинная"}});
        // Without exceptions, bad JSON gives a discarded value, which is not an object, so it ends
        // in the same 400 as a body with no recording.
        auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        const nlohmann::json* audio = nullptr;
        if (value.is_object() && value.contains("audio") && value["audio"].is_object())
            audio = &value["audio"];
        if (!audio || !audio->contains("data") || !(*audio)["data"].is_string())
            return answer(400, {{"error", "Запрос без записи"}});
        if (transcribing_ >= max_transcriptions)
            return answer(429, {{"error", "Шлюз уже распознаёт несколько записей"}});
        std::string data = (*audio)["data"].get<std::string>();
        std::string format = audio->contains("format") && (*audio)["format"].is_string()
                                 ? (*audio)["format"].get<std::string>()
                                 : "wav";
        // Counted from here until `finish` runs, so each path below has to end in exactly one call
        // of it; a path without one would hold a slot for good.
        ++transcribing_;
        // Shared, because both the resolve callback and the transcriber's callback need it, and
        // `done` has already been moved inside.
        auto finish = std::make_shared<std::function<void(int, nlohmann::json)>>(
            [this, done = std::move(done)](int status, nlohmann::json value) {
                --transcribing_;
                done(HttpOutcome{Stage::answered, status, value.dump(), {}});
            });
        // A local copy keeps this side alive through both callbacks even if new settings replace
        // `side_` meanwhile.
        std::shared_ptr<ModelSide> side = side_;
        side->resolve([this, side, finish, data = std::move(data),
                       format = std::move(format)](std::variant<Api, Failure> upstream) {
            if (auto* failure = std::get_if<Failure>(&upstream))
                return (*finish)(failure->status, nlohmann::json{{"error", failure->text}});
            std::vector<Recording> recordings{{content_key(data), data, format}};
            side->transcribe(recordings, std::get<Api>(upstream),
                             [this, finish, side](std::vector<Transcript> t) {
                                 // The side is let go from the loop, never inside the transcriber's own
                                 // callback.
                                 loop_->post("a transcription's side", [side] {});
                                 if (t.size() == 1 && t.front().ok)
                                     return (*finish)(200, nlohmann::json{{"text", t.front().text}});
                                 const std::string why = t.empty() ? "нет ответа" : t.front().text;
                                 nlohmann::json out{{"error", "Голос не распознан: " + why}};
                                 // The lack of a speech server is told apart from a failed
                                 // attempt: it gives 503 with `unavailable` set, while other
                                 // failures, an empty result among them, give 502.
                                 if (why == no_speech_server) {
                                     out["unavailable"] = true;
                                     return (*finish)(503, out);
                                 }
                                 (*finish)(502, out);
                             });
        });
    }

    const std::string config_;
    std::unique_ptr<ThreadLoop> loop_;
    std::unique_ptr<WinHttpFetch> fetch_;
    // The loop's thread only, from here.
    std::shared_ptr<TextCache> images_ = std::make_shared<TextCache>(std::size_t{64} << 20);
    std::shared_ptr<ModelSide> side_;
    // The size and write time of the file behind `side_`; empty before the first load, and also
    // when the settings in use are the defaults for a missing file.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp_;
    std::string settings_error_;
    // 512 MiB shared by the request bodies of all chats together, not a limit for each.
    Allowance unfinished_bodies_{std::size_t{512} << 20};
    // The 64 holds only until use() puts the settings' own limit in its place.
    Allowance questions_{64};
    std::map<std::uint64_t, Chat> chats_;
    // Counts up and is not reused, so a late forget() or waker cannot hit a newer chat.
    std::uint64_t next_ = 0;
    int transcribing_ = 0;
};

}  // namespace

std::shared_ptr<platform::HttpClient> make_client(ClientOptions options) {
    return std::make_shared<InprocessClient>(std::move(options));
}

}  // namespace kiru::gateway::inprocess
