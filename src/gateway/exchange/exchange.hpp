#pragma once
// One question's life in the gateway, from its body to the end of its answer, as one explicit state:
//
//   reading_body ─▶ preparing ─▶ waiting_for_model ─▶ streaming ─▶ finished
//        │              │               │                  ├──────▶ broken_off
//        └──────────────┴───────────────┴──────────────────┴──────▶ abandoned (the client went)
//   (and from every state before streaming ─▶ finished, with a status and a text instead of a stream)
//
// Every timer and every piece of work belongs to the states it serves and is cancelled when they are left:
// the preparation's threads are told to stop, the model's request is cancelled (or, once the answer is
// whole, handed over so its connection is kept). The exchange writes only through its Answer and reaches
// the model only through its ModelSide, so a unit test drives it with fakes and `--check` with a terminal.
// Main loop only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/service/settings.hpp"
#include "gateway/translation/answer.hpp"
#include "gateway/translation/chat_request.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/upstream/transcriber.hpp"
#include "gateway/upstream/upstream.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gateway {

// A request to the model's server under way.
class ModelCall {
  public:
    virtual ~ModelCall() = default;
    // No event is reported after this, and the server sees the connection close.
    virtual void cancel() = 0;
    // Whether a connection to the server stands (a kept one included).
    virtual bool connected() const = 0;
    // The answer is whole: read the rest of the body quietly, then `done`, once, from the loop.
    virtual void drain(std::function<void()> done) = 0;
    // No more of the answer is read (what was read is still reported) until resume: the server is held back
    // by its connection while the client catches up.
    virtual void pause() = 0;
    virtual void resume() = 0;
};

// What a question needs of the gateway: the settings it started under, the model's server, transcription,
// and a home for calls whose answer is whole. Kept alive by every exchange that uses it, so a reload of the
// settings leaves the questions in flight on the old ones.
class ModelSide {
  public:
    virtual ~ModelSide() = default;
    virtual const Settings& settings() const = 0;
    virtual void resolve(Resolver::Done done) = 0;
    virtual void forget_local() = 0;
    // Resolver::for_pictures.
    virtual void for_pictures(const Api& chosen, bool newest_has_picture, Resolver::Done done) = 0;
    virtual void transcribe(const std::vector<Recording>& recordings, const Api& api,
                            Transcriber::Done done) = 0;
    virtual std::unique_ptr<ModelCall> call(const Api& api, std::string body, ChatCall::Events events) = 0;
    // Keeps a call whose answer is whole until its body has been read out.
    virtual void keep_draining(std::unique_ptr<ModelCall> call) = 0;
    virtual std::shared_ptr<TextCache> images() = 0;
};

// A count with a limit, taken in leases that give back what they hold when they go: the bytes of bodies
// still arriving, the questions being answered. Main loop only.
class Allowance {
    struct Count {
        std::size_t limit;
        std::size_t used;
    };

  public:
    explicit Allowance(std::size_t limit) : count_(std::make_shared<Count>(Count{limit, 0})) {}

    class Lease {
      public:
        Lease() = default;
        ~Lease() { release(); }
        Lease(Lease&& other) noexcept
            : count_(std::move(other.count_)), held_(std::exchange(other.held_, 0)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                count_ = std::move(other.count_);
                held_ = std::exchange(other.held_, 0);
            }
            return *this;
        }
        // False, taking nothing, when `n` more would pass the limit.
        bool grow(std::size_t n) {
            if (!count_ || n > count_->limit || count_->used > count_->limit - n) return false;
            count_->used += n;
            held_ += n;
            return true;
        }
        void release() {
            if (count_) count_->used -= held_;
            held_ = 0;
        }
        std::size_t held() const { return held_; }

      private:
        friend class Allowance;
        std::shared_ptr<Count> count_;
        std::size_t held_ = 0;
    };

    Lease lease() const {
        Lease l;
        l.count_ = count_;
        return l;
    }
    std::size_t used() const { return count_->used; }
    void set_limit(std::size_t limit) { count_->limit = limit; }

  private:
    std::shared_ptr<Count> count_;
};

// The model's name, handed from the loop, where the resolve ends, to the thread preparing the pictures,
// which may need it first. Thread-safe.
class ModelName {
  public:
    // The name, or nothing when there will be none (the resolve failed).
    void set(std::optional<std::string> name) {
        {
            std::lock_guard lock(mutex_);
            if (name_) return;
            name_ = std::move(name);
        }
        changed_.notify_all();
    }
    // Waits for set; nothing when `stop` is requested first.
    std::optional<std::string> wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return name_.has_value(); })) return std::nullopt;
        return *name_;
    }
    // What set gave, if it has been called.
    std::optional<std::optional<std::string>> peek() {
        std::lock_guard lock(mutex_);
        return name_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::optional<std::string>> name_;
};

class Exchange {
  public:
    enum class State {
        reading_body,
        preparing,
        waiting_for_model,
        streaming,
        finished,
        broken_off,
        abandoned
    };

    // `answer` outlives the exchange. `body_room` holds the bytes of the body while it arrives.
    Exchange(std::shared_ptr<ModelSide> side, Answer& answer, Allowance::Lease body_room = {});
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // reading_body: room for a body announced with its length, and the body's pieces as they come. False
    // when the body passes the cap or there is no room for it: the exchange has then ended with its
    // refusal, and the connection cannot be kept (the rest of the body is not read as a request).
    void expect(std::size_t length);
    bool take(std::string_view chunk);
    // The body is whole (or given whole): preparing. `slot` is the question's place among those answered at
    // once, held until the end.
    void start(Allowance::Lease slot = {});
    void start(std::string body, Allowance::Lease slot = {});
    // The client went away: nothing more is wanted, nothing more is paid for.
    void client_gone();
    // Ends it with a status and a text (admission refused), or breaks off a started stream.
    void fail(const Failure& failure);

    State state() const { return state_; }
    std::size_t body_bytes() const { return body_bytes_; }
    // " prepare=…ms upstream=…B first_byte=…ms total=…ms model=…" for the request's log line.
    std::string log_fields() const;
    // Whether the status it answered with was a 200 that did not end whole.
    bool broken_off() const { return state_ == State::broken_off; }
    int status() const { return status_; }

  private:
    using Clock = std::chrono::steady_clock;
    static bool allowed(State from, State to);
    bool move_to(State next);
    void leave(State state);
    bool final() const;

    const Settings& settings() const { return side_->settings(); }
    std::string host() const;
    std::vector<std::string> secrets() const;

    void prepare();
    void proceed();
    void write_request(std::vector<Transcript> transcripts);
    void call_model(std::string request);
    void on_events(std::vector<StreamEvent>& events);
    void on_end(std::string error);
    void begin_stream();
    void finish();
    void break_off(const std::string& why);
    void on_first_byte_due();
    void on_stall_check();
    void on_keepalive();
    void write_piece(std::string_view text);
    void hold_model_back();

    // Runs `work` on GLib's thread pool and `then` back on the loop, unless the exchange has gone by then.
    // `work` must own what it touches.
    void off_loop(std::function<void()> work, std::function<void()> then);

    std::shared_ptr<ModelSide> side_;
    Answer& answer_;
    State state_ = State::reading_body;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Clock::time_point started_ = Clock::now();
    int status_ = 0;

    // reading_body
    Allowance::Lease body_room_;
    Allowance::Lease slot_;
    std::string body_;
    std::size_t body_bytes_ = 0;
    std::size_t announced_ = 0;

    // preparing: what the request needs, gathered in any order
    std::optional<std::variant<Api, Failure>> upstream_;
    std::optional<Result<PreparedChat>> chat_;
    std::stop_source preparation_;
    std::shared_ptr<ModelName> model_name_ = std::make_shared<ModelName>();
    glib::Timer preparation_due_;
    bool writing_request_ = false;
    bool looked_for_sight_ = false;  // a chat with pictures had its model checked for seeing them

    // waiting_for_model and streaming
    std::unique_ptr<ModelCall> call_;
    glib::Timer connect_due_;
    glib::Timer first_byte_due_;
    glib::Timer stall_check_;
    glib::Timer keepalive_;
    Clock::time_point last_upstream_ = Clock::now();
    bool model_head_ = false;
    bool model_finished_ = false;  // the model gave a finish reason
    bool wrote_since_tick_ = false;
    std::size_t answer_bytes_ = 0;  // of the pieces' text, toward max_answer
    bool model_held_ = false;       // not read from while Kiru has much to catch up on

    // every state before the end
    glib::Timer answer_due_;

    // for the log
    std::string model_;
    long prepare_ms_ = -1;
    long first_byte_ms_ = -1;
    std::size_t upstream_bytes_ = 0;
};

const char* state_name(Exchange::State state);

}  // namespace kiru::gateway
