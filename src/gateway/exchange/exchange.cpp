#include "gateway/exchange/exchange.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "codec/json_compact.hpp"
#include "codec/utf8.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

long whole_seconds(std::chrono::milliseconds d) {
    return static_cast<long>(std::max<long long>(1, (d.count() + 999) / 1000));
}

// What a head's announced length alone reserves.
constexpr std::size_t first_room = std::size_t{1} << 20;

// Toward Kiru: the model is read from no more while more than this waits to be written, and again once what
// waits is down to a quarter of it. What is read meanwhile (one read of 64 KiB from the model, six times
// that as escaped JSON at worst) goes on top.
constexpr std::size_t unsent_high = std::size_t{4} << 20;
constexpr std::size_t unsent_low = unsent_high / 4;

bool newest_has_picture(const PreparedChat& chat) {
    if (chat.messages.empty()) return false;
    const auto& parts = chat.messages.back().parts;
    return std::any_of(parts.begin(), parts.end(),
                       [](const ChatPart& p) { return p.kind == ChatPart::Kind::image; });
}

// A short question with no picture is read in microseconds: the trip to a thread and back would cost more
// than the work, and 50 questions at once would queue behind it.
bool worth_a_thread(const std::string& body) {
    constexpr std::size_t small = 64 * 1024;
    return body.size() >= small || body.find("data:image") != std::string::npos;
}

}  // namespace

const char* state_name(Exchange::State state) {
    switch (state) {
        case Exchange::State::reading_body:
            return "reading_body";
        case Exchange::State::preparing:
            return "preparing";
        case Exchange::State::waiting_for_model:
            return "waiting_for_model";
        case Exchange::State::streaming:
            return "streaming";
        case Exchange::State::finished:
            return "finished";
        case Exchange::State::broken_off:
            return "broken_off";
        case Exchange::State::abandoned:
            return "abandoned";
    }
    return "?";
}

Exchange::Exchange(std::shared_ptr<ModelSide> side, Answer& answer, Allowance::Lease body_room)
    : side_(std::move(side)), answer_(answer), body_room_(std::move(body_room)) {}

Exchange::~Exchange() {
    *alive_ = false;
    preparation_.request_stop();
}

// ---- the states ----

bool Exchange::allowed(State from, State to) {
    switch (from) {
        case State::reading_body:
            return to == State::preparing || to == State::finished || to == State::abandoned;
        case State::preparing:
            return to == State::waiting_for_model || to == State::finished || to == State::abandoned;
        case State::waiting_for_model:
            return to == State::streaming || to == State::finished || to == State::abandoned;
        case State::streaming:
            return to == State::finished || to == State::broken_off || to == State::abandoned;
        case State::finished:
        case State::broken_off:
        case State::abandoned:
            return false;
    }
    return false;
}

bool Exchange::final() const {
    return state_ == State::finished || state_ == State::broken_off || state_ == State::abandoned;
}

bool Exchange::move_to(State next) {
    if (!allowed(state_, next)) return false;
    State from = state_;
    state_ = next;
    leave(from);
    if (final()) {
        answer_due_.cancel();
        slot_.release();
        // A whole answer's call is read to its end elsewhere, so its connection serves the next question;
        // any other is cancelled, and the model's server sees the connection close.
        if (call_ && next == State::finished && model_finished_) {
            side_->keep_draining(std::move(call_));
        } else if (call_) {
            // Often ended from inside one of the call's own callbacks: silenced at once, freed from the loop.
            std::shared_ptr<ModelCall> retired(std::move(call_));
            retired->cancel();
            glib::run_soon("retiring a model call", [retired] {});
        }
    }
    return true;
}

void Exchange::leave(State state) {
    switch (state) {
        case State::reading_body:
            body_room_.release();
            break;
        case State::preparing:
            preparation_.request_stop();
            preparation_due_.cancel();
            break;
        case State::waiting_for_model:
            connect_due_.cancel();
            first_byte_due_.cancel();
            if (state_ != State::streaming) stall_check_.cancel();
            break;
        case State::streaming:
            stall_check_.cancel();
            keepalive_.cancel();
            break;
        case State::finished:
        case State::broken_off:
        case State::abandoned:
            break;
    }
}

// ---- reading the body ----

void Exchange::expect(std::size_t length) {
    if (state_ != State::reading_body || length > settings().max_body) return;
    announced_ = length;
    // Room for the whole body is taken once a good part of it has come, not on the word of a head alone.
    body_.reserve(std::min(length, first_room) + codec::read_padding);
}

bool Exchange::take(std::string_view chunk) {
    if (state_ != State::reading_body) return false;
    body_bytes_ += chunk.size();
    if (body_bytes_ > settings().max_body) {
        fail(too_large(settings().max_body));
        return false;
    }
    if (!body_room_.grow(chunk.size())) {
        fail(receiving_too_much());
        return false;
    }
    // The JSON reader reads in place when the buffer has room after the text: one buffer of the announced
    // size, never a copy per doubling of a 50 MB chat.
    if (body_.size() + chunk.size() > body_.capacity() && announced_ > body_.capacity())
        body_.reserve(announced_ + codec::read_padding);
    body_.append(chunk);
    return true;
}

void Exchange::start(std::string body, Allowance::Lease slot) {
    body_bytes_ = body.size();
    body_ = std::move(body);
    start(std::move(slot));
}

void Exchange::start(Allowance::Lease slot) {
    if (body_.capacity() - body_.size() < codec::read_padding)
        body_.reserve(body_.size() + codec::read_padding);
    slot_ = std::move(slot);
    if (!move_to(State::preparing)) return;
    answer_due_.start(settings().answer, "an answer's whole time", [this] {
        long seconds = whole_seconds(settings().answer);
        if (state_ == State::streaming) {
            break_off("the answer took longer than " + std::to_string(seconds) + " s");
        } else {
            fail(answer_timeout(host(), seconds));
        }
    });
    std::weak_ptr<bool> alive = alive_;
    side_->resolve([this, alive](std::variant<Api, Failure> result) {
        if (alive.expired()) return;
        // The pictures' size rule waits for the model's name; with none coming, their work ends.
        if (const Api* api = std::get_if<Api>(&result)) {
            model_name_->set(api->model);
        } else {
            model_name_->set(std::nullopt);
        }
        if (state_ != State::preparing) return;
        upstream_ = std::move(result);
        proceed();
    });
    if (state_ == State::preparing) prepare();
}

// ---- preparing ----

void Exchange::off_loop(std::function<void()> work, std::function<void()> then) {
    struct Hop {
        std::function<void()> work;
        std::function<void()> then;
        std::weak_ptr<bool> alive;
    };
    glib::ObjectPtr<GTask> task(g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* hop = static_cast<Hop*>(g_task_get_task_data(G_TASK(result)));
            glib::guarded("work back from a thread", [&] {
                if (!hop->alive.expired()) hop->then();
            });
        },
        nullptr));
    g_task_set_task_data(task.get(), glib::box(Hop{std::move(work), std::move(then), alive_}),
                         glib::unbox<Hop>);
    g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer data, GCancellable*) {
        glib::guarded("work on a thread", [&] { static_cast<Hop*>(data)->work(); });
        g_task_return_boolean(t, TRUE);
    });
}

void Exchange::prepare() {
    struct Job {
        std::string body;
        ChatOptions options;
        std::shared_ptr<TextCache> images;
        std::stop_token stop;
        std::optional<Result<PreparedChat>> result;
        long ms = 0;
    };
    auto job = std::make_shared<Job>(
        Job{std::move(body_),
            {settings().max_images, settings().max_image_side, settings().image_format, nullptr},
            side_->images(),
            preparation_.get_token(),
            {},
            0});
    body_ = {};
    const bool threaded = worth_a_thread(job->body);
    // A body worth no thread holds no picture to work on, and the loop must never wait for the resolve
    // that only the loop can finish: without a name yet, the general rule.
    job->options.model = [names = model_name_, stop = job->stop, threaded]() -> std::optional<std::string> {
        if (threaded) return names->wait(stop);
        return names->peek().value_or(std::optional<std::string>(std::string()));
    };
    auto work = [job] {
        auto t0 = Clock::now();
        try {
            job->result = prepare_chat(std::move(job->body), job->options, job->images.get(), job->stop);
        } catch (const std::exception& e) {
            job->result = Result<PreparedChat>(make_error(std::string("не хватило памяти: ") + e.what()));
        }
        job->ms = ms_since(t0);
    };
    auto then = [this, job] {
        if (state_ != State::preparing) return;
        preparation_due_.cancel();
        prepare_ms_ = job->ms;
        chat_ = std::move(job->result);
        proceed();
    };
    if (!threaded) {
        work();
        then();
        return;
    }
    // Pictures are ours to prepare: a preparation that outlasts the model's own first-byte time is said to
    // be the gateway's, not the model's.
    preparation_due_.start(settings().first_byte, "preparing the pictures",
                           [this] { fail(preparation_timeout()); });
    off_loop(std::move(work), std::move(then));
}

void Exchange::proceed() {
    if (state_ != State::preparing || !upstream_ || !chat_ || writing_request_) return;
    if (auto* failure = std::get_if<Failure>(&*upstream_)) {
        fail(*failure);
        return;
    }
    if (!*chat_) {
        fail(bad_request(chat_->error()));
        return;
    }
    // A model the gateway chose itself may be one that sees no picture while another of its server does.
    if (chat_->value().images_in > 0 && settings().upstream.model.empty() && !looked_for_sight_) {
        looked_for_sight_ = true;
        std::weak_ptr<bool> alive = alive_;
        side_->for_pictures(std::get<Api>(*upstream_), newest_has_picture(chat_->value()),
                            [this, alive](std::variant<Api, Failure> result) {
                                if (alive.expired() || state_ != State::preparing) return;
                                upstream_ = std::move(result);
                                proceed();
                            });
        return;
    }
    const Api& api = std::get<Api>(*upstream_);
    model_ = api.model;
    writing_request_ = true;
    if (chat_->value().recordings.empty()) {
        write_request({});
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    side_->transcribe(chat_->value().recordings, api, [this, alive](std::vector<Transcript> transcripts) {
        if (alive.expired() || state_ != State::preparing) return;
        if (auto failed = failed_newest_recording(chat_->value(), transcripts)) {
            fail(transcription_failed(transcripts[*failed].text, settings().config_path));
            return;
        }
        write_request(std::move(transcripts));
    });
}

void Exchange::write_request(std::vector<Transcript> transcripts) {
    struct Job {
        PreparedChat chat;
        std::string model;
        std::string system;
        std::vector<Transcript> transcripts;
        std::string request;
    };
    const Api& api = std::get<Api>(*upstream_);
    auto job = std::make_shared<Job>();
    job->chat = std::move(chat_->value());
    chat_.reset();
    job->model = api.model;
    job->system = system_prompt(job->chat.persona, job->chat.locale, settings().system_prompt);
    job->transcripts = std::move(transcripts);
    std::size_t bytes = 0;
    for (const auto& m : job->chat.messages) {
        for (const auto& p : m.parts) bytes += p.text().size();
    }
    auto work = [job] {
        job->request = write_upstream_request(job->chat, job->model, job->system, job->transcripts);
        job->chat = {};  // the chat's texts and images are in the request now
    };
    auto then = [this, job] {
        if (state_ == State::preparing) call_model(std::move(job->request));
    };
    // Writing tens of megabytes of screenshots would hold every other answer's stream up.
    if (bytes < (std::size_t{1} << 20)) {
        work();
        then();
    } else {
        off_loop(std::move(work), std::move(then));
    }
}

// ---- the model ----

void Exchange::call_model(std::string request) {
    if (!move_to(State::waiting_for_model)) return;
    const Api& api = std::get<Api>(*upstream_);
    upstream_bytes_ = request.size();

    std::weak_ptr<bool> alive = alive_;
    // Every event is dropped once the exchange or its call is gone, so a call's late event changes nothing.
    auto live = [this, alive] { return !alive.expired() && call_ && !final(); };
    ChatCall::Events events;
    events.on_head = [this, live] {
        if (!live()) return;
        model_head_ = true;
        first_byte_ms_ = ms_since(started_);
        connect_due_.cancel();
    };
    events.on_request_sent = [this, live] {
        if (!live() || state_ != State::waiting_for_model || model_head_) return;
        connect_due_.cancel();
        // From here on the time is the model's.
        first_byte_due_.start(settings().first_byte, "the model's first byte",
                              [this] { on_first_byte_due(); });
    };
    events.on_activity = [this, live] {
        if (live()) last_upstream_ = Clock::now();
    };
    events.on_failed_status = [this, live](int status, std::string text) {
        if (!live()) return;
        fail(from_upstream_status(status, text, host(), settings().config_path, secrets()));
    };
    events.on_events = [this, live](std::vector<StreamEvent>& list) {
        if (live()) on_events(list);
    };
    events.on_end = [this, live](std::string error) {
        if (live()) on_end(std::move(error));
    };
    events.on_no_response = [this, live](Failure failure) {
        if (!live()) return;
        if (settings().upstream.url.empty()) side_->forget_local();
        fail(failure);
    };
    call_ = side_->call(api, std::move(request), std::move(events));
    connect_due_.start(settings().connect, "connecting to the model", [this] {
        if (call_ && call_->connected()) return;
        fail(connect_timeout(host(), whole_seconds(settings().connect)));
    });
    // Without a "request sent" (a server that reads nothing), the first-byte clock still runs from here.
    first_byte_due_.start(settings().connect + settings().first_byte, "the model's first byte",
                          [this] { on_first_byte_due(); });
    last_upstream_ = Clock::now();
    stall_check_.start(settings().stall, "the model's silence", [this] { on_stall_check(); });
}

void Exchange::on_first_byte_due() {
    if (state_ != State::waiting_for_model) return;
    if (!model_head_) {
        fail(first_byte_timeout(host(), whole_seconds(settings().first_byte)));
        return;
    }
    // The model is thinking: answer now, and keep the answer alive until its first words come.
    begin_stream();
    answer_.comment("the model is thinking");
}

void Exchange::on_stall_check() {
    auto limit = settings().stall;
    if (model_held_) {
        // Kiru is slow to read, not the model to speak: its silence is counted once it is read again.
        stall_check_.start(limit, "the model's silence", [this] { on_stall_check(); });
        return;
    }
    auto silent = Clock::now() - last_upstream_;
    if (silent < limit) {
        stall_check_.start(std::chrono::duration_cast<std::chrono::milliseconds>(limit - silent) +
                               std::chrono::milliseconds(1),
                           "the model's silence", [this] { on_stall_check(); });
        return;
    }
    long seconds = whole_seconds(limit);
    if (state_ == State::waiting_for_model) {
        fail(first_byte_timeout(host(), seconds));
    } else {
        break_off("the model's server sent nothing for " + std::to_string(seconds) + " s");
    }
}

void Exchange::on_keepalive() {
    // Kiru gives up on a silent answer; a model that thinks long sends nothing usable for minutes.
    if (!wrote_since_tick_) answer_.comment("keep-alive");
    wrote_since_tick_ = false;
    keepalive_.start(settings().idle, "a keep-alive line", [this] { on_keepalive(); });
}

void Exchange::begin_stream() {
    if (!move_to(State::streaming)) return;
    status_ = 200;
    answer_.head();
    keepalive_.start(settings().idle, "a keep-alive line", [this] { on_keepalive(); });
    if (!stall_check_.pending())
        stall_check_.start(settings().stall, "the model's silence", [this] { on_stall_check(); });
}

void Exchange::on_events(std::vector<StreamEvent>& list) {
    for (auto& e : list) {
        if (final()) return;
        switch (e.kind) {
            case StreamEvent::Kind::piece:
                if (state_ == State::waiting_for_model) begin_stream();
                write_piece(e.text);
                wrote_since_tick_ = true;
                break;
            case StreamEvent::Kind::error:
                if (state_ == State::waiting_for_model) {
                    fail(from_stream_error(e.text, e.code, host(), settings().config_path, secrets()));
                } else {
                    break_off("the model's stream reported an error: " + e.text);
                }
                return;
            case StreamEvent::Kind::done:
                model_finished_ = true;
                finish();
                return;
            case StreamEvent::Kind::finish:
                model_finished_ = true;
                break;
        }
    }
    if (!final()) hold_model_back();
}

void Exchange::write_piece(std::string_view text) {
    const std::size_t cap = settings().max_answer;
    const std::size_t room = cap - answer_bytes_;
    if (text.size() <= room) {
        answer_.piece(text);
        answer_bytes_ += text.size();
        return;
    }
    // A model that would go on for ever: as much as fits, cut where a character begins, then the end.
    std::size_t fits = room;
    while (fits > 0 && (static_cast<unsigned char>(text[fits]) & 0xC0) == 0x80) --fits;
    if (fits > 0) answer_.piece(text.substr(0, fits));
    answer_bytes_ += fits;
    break_off("the answer passed max_answer_mb (" + std::to_string(cap >> 20) + " MB)");
}

void Exchange::hold_model_back() {
    if (model_held_ || !call_ || answer_.unsent() <= unsent_high) return;
    // Its server waits, held back by its connection, instead of the gateway holding all it sends.
    model_held_ = true;
    call_->pause();
    std::weak_ptr<bool> alive = alive_;
    answer_.on_room(unsent_low, [this, alive] {
        if (alive.expired() || final() || !call_) return;
        model_held_ = false;
        // Nothing was asked of the model meanwhile: its silence counts from here.
        last_upstream_ = Clock::now();
        call_->resume();
    });
}

void Exchange::on_end(std::string error) {
    // A connection closed without [DONE] and without a finish reason looks like a clean end to HTTP, yet
    // the answer is cut.
    if (error.empty() && !model_finished_) error = "the model's stream ended before the answer did";
    if (error.empty()) {
        finish();
    } else if (state_ == State::waiting_for_model) {
        fail(connection_broke(host(), error));
    } else {
        break_off(error);
    }
}

void Exchange::finish() {
    if (state_ == State::waiting_for_model) begin_stream();
    if (state_ != State::streaming) return;
    answer_.finish();
    move_to(State::finished);
}

// ---- the ends ----

void Exchange::fail(const Failure& failure) {
    if (state_ == State::streaming) {
        break_off(failure.text);
        return;
    }
    if (final()) return;
    status_ = failure.status;
    const auto keys = secrets();
    if (!failure.detail.empty())
        g_printerr("kiru-gateway: not answered: %s\n",
                   codec::printable(redact_secrets(failure.detail, keys), detail_bytes).c_str());
    // Hidden first, then cut: no part of a key is left at the cut.
    answer_.refuse(failure.status, cut_to(redact_secrets(failure.text, keys), banner_length));
    move_to(State::finished);
}

void Exchange::break_off(const std::string& why) {
    if (state_ != State::streaming) return;
    g_printerr("kiru-gateway: the answer broke off: %s\n",
               codec::printable(redact_secrets(why, secrets()), detail_bytes).c_str());
    answer_.break_off();
    move_to(State::broken_off);
}

void Exchange::client_gone() {
    if (final()) return;
    move_to(State::abandoned);
    answer_.drop();
}

// ---- helpers ----

std::string Exchange::host() const {
    if (upstream_ && std::holds_alternative<Api>(*upstream_)) return url_host(std::get<Api>(*upstream_).url);
    if (!settings().upstream.url.empty()) return url_host(settings().upstream.url);
    return "сервере модели";
}

std::vector<std::string> Exchange::secrets() const {
    return configured_keys(settings());
}

std::string Exchange::log_fields() const {
    std::string line;
    if (prepare_ms_ >= 0) line += " prepare=" + std::to_string(prepare_ms_) + "ms";
    if (upstream_bytes_) line += " upstream=" + std::to_string(upstream_bytes_) + "B";
    if (first_byte_ms_ >= 0) line += " first_byte=" + std::to_string(first_byte_ms_) + "ms";
    line += " total=" + std::to_string(ms_since(started_)) + "ms";
    if (!model_.empty()) line += " model=" + codec::printable(model_, model_name_bytes);
    if (state_ == State::broken_off) line += " (broken off)";
    if (state_ == State::abandoned) line += " (client gone)";
    return line;
}

}  // namespace kiru::gateway
