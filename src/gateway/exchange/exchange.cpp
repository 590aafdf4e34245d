#include "gateway/exchange/exchange.hpp"

#include <algorithm>
#include <type_traits>

#include "codec/json_compact.hpp"
#include "codec/utf8.hpp"
#include "gateway/core/log.hpp"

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

Exchange::Exchange(Loop& loop, std::shared_ptr<ModelSide> side, Answer& answer, Allowance::Lease body_room)
    : loop_(loop),
      side_(std::move(side)),
      answer_(answer),
      state_(std::in_place_type<ReadingBody>, ReadingBody{std::move(body_room), {}, 0}) {}

// What is pending goes with the state that owns it.
Exchange::~Exchange() = default;

// ---- the states ----

bool Exchange::final() const {
    return state() == State::finished || state() == State::broken_off || state() == State::abandoned;
}

Exchange::Talk* Exchange::talk() {
    if (auto* waiting = std::get_if<WaitingForModel>(&state_)) return waiting->talk.get();
    if (auto* streaming = std::get_if<Streaming>(&state_)) return streaming->talk.get();
    return nullptr;
}

template <class Ended>
void Exchange::end() {
    if (final()) return;
    std::unique_ptr<Talk> talk;
    if (auto* waiting = std::get_if<WaitingForModel>(&state_)) talk = std::move(waiting->talk);
    if (auto* streaming = std::get_if<Streaming>(&state_)) talk = std::move(streaming->talk);
    underway_.reset();
    state_.template emplace<Ended>();
    if (!talk || !talk->call) return;
    std::unique_ptr<ModelCall> call = std::move(talk->call);
    const bool whole = std::is_same_v<Ended, Finished> && talk->finished;
    talk.reset();  // its events are silenced before the call goes anywhere
    // A whole answer's call is read to its end elsewhere, so its connection serves the next question; any
    // other is cancelled, and the model's server sees the connection close.
    if (whole) {
        side_->keep_draining(std::move(call));
        return;
    }
    // Often ended from inside one of the call's own callbacks: silenced at once, freed from the loop.
    std::shared_ptr<ModelCall> retired(std::move(call));
    retired->cancel();
    loop_.post("retiring a model call", [retired] {});
}

// ---- reading the body ----

void Exchange::expect(std::size_t length) {
    auto* reading = std::get_if<ReadingBody>(&state_);
    if (!reading || length > settings().max_body) return;
    reading->announced = length;
    // Room for the whole body is taken once a good part of it has come, not on the word of a head alone.
    reading->body.reserve(std::min(length, first_room) + codec::read_padding);
}

bool Exchange::take(std::string_view chunk) {
    auto* reading = std::get_if<ReadingBody>(&state_);
    if (!reading) return false;
    body_bytes_ += chunk.size();
    if (body_bytes_ > settings().max_body) {
        fail(too_large(settings().max_body));
        return false;
    }
    if (!reading->room.grow(chunk.size())) {
        fail(receiving_too_much());
        return false;
    }
    // The JSON reader reads in place when the buffer has room after the text: one buffer of the announced
    // size, never a copy per doubling of a 50 MB chat.
    std::string& body = reading->body;
    if (body.size() + chunk.size() > body.capacity() && reading->announced > body.capacity())
        body.reserve(reading->announced + codec::read_padding);
    body.append(chunk);
    return true;
}

void Exchange::start(std::string body, Allowance::Lease slot) {
    body_bytes_ = body.size();
    if (auto* reading = std::get_if<ReadingBody>(&state_)) reading->body = std::move(body);
    start(std::move(slot));
}

void Exchange::start(Allowance::Lease slot) {
    auto* reading = std::get_if<ReadingBody>(&state_);
    if (!reading) return;
    std::string body = std::move(reading->body);
    if (body.capacity() - body.size() < codec::read_padding) body.reserve(body.size() + codec::read_padding);
    underway_ = std::make_unique<Underway>(loop_, std::move(slot));
    auto& resolving = std::get<Resolving>(state_.emplace<Preparing>().step);
    resolving.body = std::move(body);
    underway_->answer_due.start(settings().answer, "an answer's whole time", [this] {
        long seconds = whole_seconds(settings().answer);
        if (state() == State::streaming) {
            break_off("the answer took longer than " + std::to_string(seconds) + " s");
        } else {
            fail(answer_timeout(host(), seconds));
        }
    });
    side_->resolve([this, asked = resolving.asked.watch()](std::variant<Api, Failure> result) {
        if (!asked.expired()) on_resolved(std::move(result));
    });
}

// ---- preparing ----

void Exchange::on_resolved(std::variant<Api, Failure> result) {
    if (auto* failure = std::get_if<Failure>(&result)) {
        fail(*failure);
        return;
    }
    Api api = std::get<Api>(std::move(result));
    api_ = api;
    std::string body = std::move(std::get<Resolving>(std::get<Preparing>(state_).step).body);
    read_chat(std::move(api), std::move(body));
}

void Exchange::read_chat(Api api, std::string body) {
    struct Job {
        std::string body;
        ChatOptions options;
        std::shared_ptr<TextCache> images;
        std::optional<Result<PreparedChat>> result;
        long ms = 0;
    };
    // The pictures' size rule is the model's, learnt before the chat is read.
    auto job = std::make_shared<Job>(
        Job{std::move(body),
            {settings().max_images, settings().max_image_side, settings().image_format, api.model},
            side_->images(),
            {},
            0});
    const bool threaded = worth_a_thread(job->body);
    auto work = [job](std::stop_token stop) {
        auto t0 = Clock::now();
        try {
            job->result = prepare_chat(std::move(job->body), job->options, job->images.get(), stop);
        } catch (const std::exception& e) {
            job->result = Result<PreparedChat>(make_error(std::string("не хватило памяти: ") + e.what()));
        }
        job->ms = ms_since(t0);
    };
    auto done = [this, job] {
        prepare_ms_ = job->ms;
        on_chat(std::move(*job->result));
    };
    auto& step = std::get<Preparing>(state_).step.emplace<ReadingChat>(loop_, std::move(api));
    if (!threaded) {
        work({});
        done();
        return;
    }
    // Pictures are ours to prepare: a preparation that outlasts the model's own first-byte time is said to
    // be the gateway's, not the model's.
    step.due.start(settings().first_byte, "preparing the pictures", [this] { fail(preparation_timeout()); });
    step.work = loop_.off_loop("preparing a question", std::move(work), std::move(done));
}

void Exchange::on_chat(Result<PreparedChat> chat) {
    auto& steps = std::get<Preparing>(state_).step;
    Api api = std::move(std::get<ReadingChat>(steps).api);
    if (!chat) {
        fail(bad_request(chat.error()));
        return;
    }
    // A model the gateway chose itself may be one that sees no picture while another of its server does.
    if (chat.value().images_in > 0 && settings().upstream.model.empty()) {
        const bool newest = newest_has_picture(chat.value());
        auto& step = steps.emplace<LookingForSight>(LookingForSight{std::move(chat.value()), {}});
        side_->for_pictures(
            api, newest, [this, asked = step.asked.watch()](std::variant<Api, Failure> result) {
                if (asked.expired()) return;
                if (auto* failure = std::get_if<Failure>(&result)) {
                    api_.reset();
                    fail(*failure);
                    return;
                }
                api_ = std::get<Api>(result);
                PreparedChat seen =
                    std::move(std::get<LookingForSight>(std::get<Preparing>(state_).step).chat);
                transcribe(std::get<Api>(std::move(result)), std::move(seen));
            });
        return;
    }
    transcribe(std::move(api), std::move(chat.value()));
}

void Exchange::transcribe(Api api, PreparedChat chat) {
    model_ = api.model;
    if (chat.recordings.empty()) {
        write_request(std::move(api), std::move(chat), {});
        return;
    }
    auto& step = std::get<Preparing>(state_).step.emplace<Transcribing>(
        Transcribing{std::move(api), std::move(chat), {}});
    side_->transcribe(step.chat.recordings, step.api,
                      [this, asked = step.asked.watch()](std::vector<Transcript> transcripts) {
                          if (asked.expired()) return;
                          auto& heard = std::get<Transcribing>(std::get<Preparing>(state_).step);
                          if (auto failed = failed_newest_recording(heard.chat, transcripts)) {
                              fail(transcription_failed(transcripts[*failed].text, settings().config_path));
                              return;
                          }
                          write_request(std::move(heard.api), std::move(heard.chat), std::move(transcripts));
                      });
}

void Exchange::write_request(Api api, PreparedChat chat, std::vector<Transcript> transcripts) {
    struct Job {
        PreparedChat chat;
        std::string model;
        std::string system;
        std::vector<Transcript> transcripts;
        std::string request;
    };
    auto job = std::make_shared<Job>();
    job->chat = std::move(chat);
    job->model = api.model;
    job->system = system_prompt(job->chat.persona, job->chat.locale, settings().system_prompt);
    job->transcripts = std::move(transcripts);
    std::size_t bytes = 0;
    for (const auto& m : job->chat.messages) {
        for (const auto& p : m.parts) bytes += p.text().size();
    }
    auto work = [job](std::stop_token) {
        job->request = write_upstream_request(job->chat, job->model, job->system, job->transcripts);
        job->chat = {};  // the chat's texts and images are in the request now
    };
    auto& step = std::get<Preparing>(state_).step.emplace<WritingRequest>(WritingRequest{api, nullptr});
    auto done = [this, job, api = std::move(api)] { call_model(api, std::move(job->request)); };
    // Writing tens of megabytes of screenshots would hold every other answer's stream up.
    if (bytes < (std::size_t{1} << 20)) {
        work({});
        done();
    } else {
        step.work = loop_.off_loop("writing the model's request", std::move(work), std::move(done));
    }
}

// ---- the model ----

void Exchange::call_model(Api api, std::string request) {
    if (!std::holds_alternative<Preparing>(state_)) return;
    upstream_bytes_ = request.size();
    auto& waiting = state_.emplace<WaitingForModel>(loop_, std::make_unique<Talk>(loop_));
    Talk& talk = *waiting.talk;

    // Every event is dropped once its talk is gone (the exchange ended), and before the call is made, so a
    // call's late event changes nothing.
    auto live = [this, asked = talk.asked.watch()]() -> Talk* {
        if (asked.expired()) return nullptr;
        Talk* t = this->talk();
        return t && t->call ? t : nullptr;
    };
    ChatCall::Events events;
    events.on_head = [this, live] {
        Talk* t = live();
        if (!t) return;
        t->head = true;
        first_byte_ms_ = ms_since(started_);
        if (auto* w = std::get_if<WaitingForModel>(&state_)) w->connect_due.cancel();
    };
    events.on_request_sent = [this, live] {
        Talk* t = live();
        auto* w = std::get_if<WaitingForModel>(&state_);
        if (!t || !w || t->head) return;
        w->connect_due.cancel();
        // From here on the time is the model's.
        w->first_byte_due.start(settings().first_byte, "the model's first byte",
                                [this] { on_first_byte_due(); });
    };
    events.on_activity = [live] {
        if (Talk* t = live()) t->last_heard = Clock::now();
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
    talk.call = side_->call(api, std::move(request), std::move(events));
    waiting.connect_due.start(settings().connect, "connecting to the model", [this] {
        Talk* t = this->talk();
        if (t && t->call && t->call->connected()) return;
        fail(connect_timeout(host(), whole_seconds(settings().connect)));
    });
    // Without a "request sent" (a server that reads nothing), the first-byte clock still runs from here.
    waiting.first_byte_due.start(settings().connect + settings().first_byte, "the model's first byte",
                                 [this] { on_first_byte_due(); });
    talk.last_heard = Clock::now();
    talk.stall_check.start(settings().stall, "the model's silence", [this] { on_stall_check(); });
}

void Exchange::on_first_byte_due() {
    auto* waiting = std::get_if<WaitingForModel>(&state_);
    if (!waiting) return;
    if (!waiting->talk->head) {
        fail(first_byte_timeout(host(), whole_seconds(settings().first_byte)));
        return;
    }
    // The model is thinking: answer now, and keep the answer alive until its first words come.
    begin_stream();
    answer_.comment("the model is thinking");
}

void Exchange::on_stall_check() {
    Talk* t = talk();
    if (!t) return;
    auto limit = settings().stall;
    if (t->held) {
        // Kiru is slow to read, not the model to speak: its silence is counted once it is read again.
        t->stall_check.start(limit, "the model's silence", [this] { on_stall_check(); });
        return;
    }
    auto silent = Clock::now() - t->last_heard;
    if (silent < limit) {
        t->stall_check.start(std::chrono::duration_cast<std::chrono::milliseconds>(limit - silent) +
                                 std::chrono::milliseconds(1),
                             "the model's silence", [this] { on_stall_check(); });
        return;
    }
    long seconds = whole_seconds(limit);
    if (state() == State::waiting_for_model) {
        fail(first_byte_timeout(host(), seconds));
    } else {
        break_off("the model's server sent nothing for " + std::to_string(seconds) + " s");
    }
}

void Exchange::on_keepalive() {
    auto* streaming = std::get_if<Streaming>(&state_);
    if (!streaming) return;
    // Kiru gives up on a silent answer; a model that thinks long sends nothing usable for minutes.
    const bool wrote = std::exchange(streaming->wrote_since_tick, false);
    streaming->keepalive.start(settings().idle, "a keep-alive line", [this] { on_keepalive(); });
    if (!wrote) answer_.comment("keep-alive");
}

void Exchange::begin_stream() {
    auto* waiting = std::get_if<WaitingForModel>(&state_);
    if (!waiting) return;
    std::unique_ptr<Talk> t = std::move(waiting->talk);
    auto& streaming = state_.emplace<Streaming>(loop_, std::move(t));
    streaming.keepalive.start(settings().idle, "a keep-alive line", [this] { on_keepalive(); });
    if (!streaming.talk->stall_check.pending())
        streaming.talk->stall_check.start(settings().stall, "the model's silence",
                                          [this] { on_stall_check(); });
    status_ = 200;
    answer_.head();
}

void Exchange::on_events(std::vector<StreamEvent>& list) {
    for (auto& e : list) {
        if (final()) return;
        switch (e.kind) {
            case StreamEvent::Kind::piece:
                if (state() == State::waiting_for_model) begin_stream();
                write_piece(e.text);
                if (auto* streaming = std::get_if<Streaming>(&state_)) streaming->wrote_since_tick = true;
                break;
            case StreamEvent::Kind::error:
                if (state() == State::waiting_for_model) {
                    fail(from_stream_error(e.text, e.code, host(), settings().config_path, secrets()));
                } else {
                    break_off("the model's stream reported an error: " + e.text);
                }
                return;
            case StreamEvent::Kind::done:
                talk()->finished = true;
                finish();
                return;
            case StreamEvent::Kind::finish:
                talk()->finished = true;
                break;
        }
    }
    if (!final()) hold_model_back();
}

void Exchange::write_piece(std::string_view text) {
    auto* streaming = std::get_if<Streaming>(&state_);
    if (!streaming) return;
    const std::size_t cap = settings().max_answer;
    const std::size_t room = cap - streaming->answer_bytes;
    if (text.size() <= room) {
        streaming->answer_bytes += text.size();
        answer_.piece(text);
        return;
    }
    // A model that would go on for ever: as much as fits, cut where a character begins, then the end.
    std::size_t fits = room;
    while (fits > 0 && (static_cast<unsigned char>(text[fits]) & 0xC0) == 0x80) --fits;
    streaming->answer_bytes += fits;
    if (fits > 0) answer_.piece(text.substr(0, fits));
    break_off("the answer passed max_answer_mb (" + std::to_string(cap >> 20) + " MB)");
}

void Exchange::hold_model_back() {
    Talk* t = talk();
    if (!t || t->held || !t->call || answer_.unsent() <= unsent_high) return;
    // Its server waits, held back by its connection, instead of the gateway holding all it sends.
    t->held = true;
    t->call->pause();
    answer_.on_room(unsent_low, [this, asked = t->asked.watch()] {
        if (asked.expired()) return;
        Talk* held = talk();
        held->held = false;
        // Nothing was asked of the model meanwhile: its silence counts from here.
        held->last_heard = Clock::now();
        held->call->resume();
    });
}

void Exchange::on_end(std::string error) {
    // A connection closed without [DONE] and without a finish reason looks like a clean end to HTTP, yet
    // the answer is cut.
    if (error.empty() && !talk()->finished) error = "the model's stream ended before the answer did";
    if (error.empty()) {
        finish();
    } else if (state() == State::waiting_for_model) {
        fail(connection_broke(host(), error));
    } else {
        break_off(error);
    }
}

void Exchange::finish() {
    if (state() == State::waiting_for_model) begin_stream();
    if (state() != State::streaming) return;
    answer_.finish();
    end<Finished>();
}

// ---- the ends ----

void Exchange::fail(const Failure& failure) {
    if (state() == State::streaming) {
        break_off(failure.text);
        return;
    }
    if (final()) return;
    status_ = failure.status;
    const auto keys = secrets();
    if (!failure.detail.empty())
        log_line("kiru-gateway: not answered: " +
                 codec::printable(redact_secrets(failure.detail, keys), detail_bytes));
    // Hidden first, then cut: no part of a key is left at the cut.
    answer_.refuse(failure.status, cut_to(redact_secrets(failure.text, keys), banner_length));
    end<Finished>();
}

void Exchange::break_off(const std::string& why) {
    if (state() != State::streaming) return;
    log_line("kiru-gateway: the answer broke off: " +
             codec::printable(redact_secrets(why, secrets()), detail_bytes));
    answer_.break_off();
    end<BrokenOff>();
}

void Exchange::client_gone() {
    if (final()) return;
    end<Abandoned>();
    answer_.drop();
}

// ---- helpers ----

std::string Exchange::host() const {
    if (api_) return url_host(api_->url);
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
    if (state() == State::broken_off) line += " (broken off)";
    if (state() == State::abandoned) line += " (client gone)";
    return line;
}

}  // namespace kiru::gateway
