#pragma once
// One question's life in the gateway, from its body to the end of its answer, as one explicit state:
//
//   reading_body ─▶ preparing ─▶ waiting_for_model ─▶ streaming ─▶ finished
//        │              │               │                  ├──────▶ broken_off
//        └──────────────┴───────────────┴──────────────────┴──────▶ abandoned (the client went)
//   (and from every state before streaming ─▶ finished, with a status and a text instead of a stream)
//
// Preparing goes through its steps in order, each but the first two only when the question needs it:
//
//   resolving ─▶ reading_chat ─▶ looking_for_sight ─▶ transcribing ─▶ writing_request
//
// The model is learnt before the chat is read, so the work off the loop is handed the model's name (its
// pictures' size rule) and never waits for the loop.
//
// Each state, and each step of preparing, owns its timers and its work, and they go with it: the
// preparation's threads are told to stop and their result never comes back, an answer from the model's side
// to a step left behind changes nothing, the model's request is cancelled (or, once the answer is whole,
// handed over so its connection is kept). The exchange runs on a Loop, writes only through its Answer and
// reaches the model only through its ModelSide, so a unit test drives it with fakes and `--check` with a
// terminal. Loop thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/core/loop.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/translation/answer.hpp"
#include "gateway/translation/chat_request.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/upstream/chat_call.hpp"
#include "gateway/upstream/discovery.hpp"
#include "gateway/upstream/transcriber.hpp"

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

class Exchange {
  public:
    // In the order of the states' alternatives below.
    enum class State {
        reading_body,
        preparing,
        waiting_for_model,
        streaming,
        finished,
        broken_off,
        abandoned
    };

    // `loop` and `answer` outlive the exchange. `body_room` holds the bytes of the body while it arrives.
    Exchange(Loop& loop, std::shared_ptr<ModelSide> side, Answer& answer, Allowance::Lease body_room = {});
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

    State state() const { return static_cast<State>(state_.index()); }
    std::size_t body_bytes() const { return body_bytes_; }
    // " prepare=…ms upstream=…B first_byte=…ms total=…ms model=…" for the request's log line.
    std::string log_fields() const;
    // Whether the status it answered with was a 200 that did not end whole.
    bool broken_off() const { return state() == State::broken_off; }
    int status() const { return status_; }

  private:
    using Clock = std::chrono::steady_clock;

    // What a callback from the model's side checks before it touches the exchange: it goes with the step
    // that asked, so an answer to a step left behind changes nothing.
    class Asked {
      public:
        Asked() : flag_(std::make_shared<const bool>(true)) {}
        std::weak_ptr<const bool> watch() const { return flag_; }

      private:
        std::shared_ptr<const bool> flag_;
    };

    // Each state owns what serves it; entering the next destroys it, which cancels its timers, stops its
    // work off the loop (whose result then never comes back) and silences what it asked of the model's side.
    struct ReadingBody {
        Allowance::Lease room;
        std::string body;
        std::size_t announced = 0;
    };
    // Preparing goes through its steps in order; any of them may end the exchange instead.
    // The model's server and the model being learnt.
    struct Resolving {
        std::string body;
        Asked asked;
    };
    // The chat read and its pictures prepared for that model, off the loop when it is worth a thread.
    struct ReadingChat {
        ReadingChat(Loop& loop, Api chosen) : api(std::move(chosen)), due(loop) {}
        Api api;
        std::unique_ptr<Loop::Pending> work;
        Timer due;  // pictures are ours to prepare: their time is bounded by the model's first-byte time
    };
    // A model the gateway chose that sees no picture may have a sibling on its server that does.
    struct LookingForSight {
        PreparedChat chat;
        Asked asked;
    };
    struct Transcribing {
        Api api;
        PreparedChat chat;
        Asked asked;
    };
    struct WritingRequest {
        Api api;
        std::unique_ptr<Loop::Pending> work;
    };
    struct Preparing {
        std::variant<Resolving, ReadingChat, LookingForSight, Transcribing, WritingRequest> step;
    };
    // The model's call and its silence, from the request until the end of its answer: handed from waiting to
    // streaming whole (its timer keeps running), so held by pointer.
    struct Talk {
        explicit Talk(Loop& loop) : stall_check(loop) {}
        std::unique_ptr<ModelCall> call;  // none until the model's side has made it
        Timer stall_check;
        Clock::time_point last_heard = Clock::now();
        bool head = false;      // the server answered its head
        bool finished = false;  // the model gave a finish reason
        bool held = false;      // not read from while Kiru has much to catch up on
        Asked asked;            // the call's events and the answer's room
    };
    struct WaitingForModel {
        WaitingForModel(Loop& loop, std::unique_ptr<Talk> t)
            : talk(std::move(t)), connect_due(loop), first_byte_due(loop) {}
        std::unique_ptr<Talk> talk;
        Timer connect_due;
        Timer first_byte_due;
    };
    struct Streaming {
        Streaming(Loop& loop, std::unique_ptr<Talk> t) : talk(std::move(t)), keepalive(loop) {}
        std::unique_ptr<Talk> talk;
        Timer keepalive;
        bool wrote_since_tick = false;
        std::size_t answer_bytes = 0;  // of the pieces' text, toward max_answer
    };
    struct Finished {};
    struct BrokenOff {};
    struct Abandoned {};
    // From the start to the end, across the states between: the question's place and its whole time.
    struct Underway {
        Underway(Loop& loop, Allowance::Lease s) : slot(std::move(s)), answer_due(loop) {}
        Allowance::Lease slot;
        Timer answer_due;
    };

    bool final() const;
    template <class Ended>
    void end();
    Talk* talk();

    const Settings& settings() const { return side_->settings(); }
    std::string host() const;
    std::vector<std::string> secrets() const;

    void on_resolved(std::variant<Api, Failure> result);
    void read_chat(Api api, std::string body);
    void on_chat(Result<PreparedChat> chat);
    void transcribe(Api api, PreparedChat chat);
    void write_request(Api api, PreparedChat chat, std::vector<Transcript> transcripts);
    void call_model(Api api, std::string request);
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

    Loop& loop_;
    std::shared_ptr<ModelSide> side_;
    Answer& answer_;
    std::variant<ReadingBody, Preparing, WaitingForModel, Streaming, Finished, BrokenOff, Abandoned> state_;
    std::unique_ptr<Underway> underway_;
    Clock::time_point started_ = Clock::now();
    int status_ = 0;
    std::size_t body_bytes_ = 0;
    // The model's server once it is known, for the texts that name it.
    std::optional<Api> api_;

    // for the log
    std::string model_;
    long prepare_ms_ = -1;
    long first_byte_ms_ = -1;
    std::size_t upstream_bytes_ = 0;
};

const char* state_name(Exchange::State state);

}  // namespace kiru::gateway
