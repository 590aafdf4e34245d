#include "platform/gtk/call_requests.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "codec/json_compact.hpp"
#include "platform/glib/owned.hpp"
#include "platform/glib/guard.hpp"
#include "platform/gtk/owned.hpp"

namespace kiru::gtk {

namespace {

constexpr std::size_t piece = std::size_t{1} << 20;
constexpr std::uint64_t max_parts = 1 << 16;
// A call whose parts stop coming (its page went away mid-call, or a part was lost) is given up after this
// long without progress, so that no request waits for ever: the same bound as for a number that never
// comes at all.
constexpr guint stalled_seconds = 30;
static_assert(std::chrono::seconds(stalled_seconds) == bridge::CallOrder::give_up_after);

constexpr const char* no_arguments = "malformed call: no arguments";
constexpr const char* too_large = "the call is too large: its arguments are over 1 GiB";
constexpr const char* too_much = "too many large calls at once: over 2 GiB of arguments on their way";

// What a timer was doing, should it fail.
constexpr const char* stalled_task = "a call whose parts stopped coming";
constexpr const char* overdue_task = "giving up a call that never came";

// Answers a call made over this channel: the answer's wire form as the response body.
void respond(WebKitURISchemeRequest* request, bridge::Answer answer) {
    auto stream = glib::adopt(g_memory_input_stream_new());
    auto* memory = G_MEMORY_INPUT_STREAM(stream.get());
    gint64 size = 0;
    auto add = [&](std::string text) {
        size += static_cast<gint64>(text.size());
        g_memory_input_stream_add_bytes(memory, glib::bytes_holding(std::move(text)).get());
    };
    // A stored chat list travels as it is, between the envelope's two ends, without a copy.
    if (answer.kind == bridge::Answer::Kind::raw_json) {
        add("{\"v\":");
        add(std::move(answer.text));
        add("}");
    } else {
        add(bridge::encode_answer(answer));
    }
    auto response = glib::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Whole numbers only, and none beyond what a double holds exactly: the page writes JavaScript numbers, and
// anything larger is not one of them.
bool parse_count(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return out <= CallRequests::max_exact;
}

struct Query {
    double session = 0;
    std::uint64_t seq = 0;
    std::string name;
    std::uint64_t length = 0;
    std::uint64_t part = 0;
    std::uint64_t parts = 1;
};

std::optional<Query> parse_query(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* query = uri ? std::strchr(uri, '?') : nullptr;
    if (!method || std::strcmp(method, "POST") != 0 || !query) return std::nullopt;
    glib::HashTablePtr params(g_uri_parse_params(query + 1, -1, "&", G_URI_PARAMS_NONE, nullptr));
    if (!params) return std::nullopt;
    auto param = [&](const char* key) -> std::optional<std::string> {
        auto* value = static_cast<const char*>(g_hash_table_lookup(params.get(), key));
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto session = param("s"), seq = param("n"), name = param("c"), length = param("l"), part = param("p"),
         parts = param("k");

    Query q;
    char* end = nullptr;
    if (!session || session->empty()) return std::nullopt;
    q.session = std::strtod(session->c_str(), &end);
    if (*end != 0 || !std::isfinite(q.session) || !(q.session >= 0)) return std::nullopt;
    if (!seq || !parse_count(*seq, q.seq) || !name) return std::nullopt;
    q.name = std::move(*name);
    if (length && !parse_count(*length, q.length)) return std::nullopt;
    if (part && !parse_count(*part, q.part)) return std::nullopt;
    if (parts && !parse_count(*parts, q.parts)) return std::nullopt;
    if (q.parts < 1 || q.parts > max_parts || q.part >= q.parts) return std::nullopt;
    return q;
}

// Appends a request body to a buffer a piece at a time on the UI thread's loop, so that a body of megabytes
// never holds the window up for long. Pieces go into the room left before the padding; once the body fills
// the size the page gave, the read that meets its end goes to a small buffer of its own, so the large one is
// never moved (a copy of 50 MB would hold the window up for a tenth of a second).
class BodyReader {
  public:
    // Called once, with the reason when the body could not be read whole.
    using Done = std::function<void(const char* failure)>;
    // Asks leave to grow the buffer to this capacity; the reason when refused.
    using Grow = std::function<const char*(std::size_t capacity)>;

    static void start(glib::ObjectPtr<GInputStream> stream, std::string* into, std::shared_ptr<void> keep,
                      Grow grow, Done done) {
        std::unique_ptr<BodyReader> reader(
            new BodyReader(std::move(stream), into, std::move(keep), std::move(grow), std::move(done)));
        more(reader);
    }

  private:
    using Owned = std::unique_ptr<BodyReader>;

    BodyReader(glib::ObjectPtr<GInputStream> stream, std::string* into, std::shared_ptr<void> keep, Grow grow,
               Done done)
        : stream_(std::move(stream)),
          into_(into),
          keep_(std::move(keep)),
          grow_(std::move(grow)),
          done_(std::move(done)) {}

    // Starts the next read and lends it the reader: the read in progress owns it, and its callback takes it
    // back. Should this throw, no read was started and the reader is still the caller's.
    static void more(Owned& reader) {
        BodyReader& r = *reader;
        std::size_t room = r.into_->capacity() - r.into_->size();
        if (room > codec::read_padding) {
            std::size_t want = std::min(piece, room - codec::read_padding);
            r.filled_ = r.into_->size();
            r.into_->resize(r.filled_ + want);
            g_input_stream_read_async(r.stream_.get(), r.into_->data() + r.filled_, want, G_PRIORITY_DEFAULT,
                                      nullptr, &BodyReader::on_read, reader.release());
        } else {
            g_input_stream_read_async(r.stream_.get(), r.spill_.data(), r.spill_.size(), G_PRIORITY_DEFAULT,
                                      nullptr, &BodyReader::on_spill, reader.release());
        }
    }

    static gssize finish_read(GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        glib::ErrorPtr owned(error);  // the short read says enough
        return n;
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer lent) {
        Owned reader(static_cast<BodyReader*>(lent));
        gssize n = finish_read(source, result);
        if (n < 0) {
            reader->into_->resize(reader->filled_);
            return end(std::move(reader), no_arguments);
        }
        reader->into_->resize(reader->filled_ + static_cast<std::size_t>(n));  // no larger: never allocates
        if (n == 0) return end(std::move(reader), nullptr);
        go_on(std::move(reader));
    }

    // The body is longer than the page said: rare, so growing the buffer here is fine, within the caps.
    static void on_spill(GObject* source, GAsyncResult* result, gpointer lent) {
        Owned reader(static_cast<BodyReader*>(lent));
        gssize n = finish_read(source, result);
        if (n <= 0) return end(std::move(reader), n == 0 ? nullptr : no_arguments);
        std::string& into = *reader->into_;
        const std::size_t need = into.size() + static_cast<std::size_t>(n) + codec::read_padding;
        const std::size_t limit =
            std::max<std::size_t>(CallRequests::max_call_bytes + codec::read_padding, need);
        const std::size_t capacity = std::min(std::max(into.capacity() * 2, need + piece), limit);
        if (const char* refused = reader->grow_(capacity)) return end(std::move(reader), refused);
        try {
            into.reserve(capacity);
        } catch (const std::exception&) {
            return end(std::move(reader), no_arguments);
        }
        into.append(reader->spill_.data(), static_cast<std::size_t>(n));
        go_on(std::move(reader));
    }

    static void go_on(Owned reader) {
        try {
            more(reader);
        } catch (const std::exception&) {
            end(std::move(reader), no_arguments);
        }
    }

    static void end(Owned reader, const char* failure) { reader->done_(failure); }

    glib::ObjectPtr<GInputStream> stream_;
    std::string* into_;
    std::shared_ptr<void> keep_;  // what owns *into_
    Grow grow_;
    Done done_;
    std::size_t filled_ = 0;
    std::array<char, 4096> spill_{};
};

}  // namespace

// One request of the page's, answered exactly once whichever path gets there first; dropped unanswered, it
// is refused.
class CallRequests::Pending {
  public:
    explicit Pending(WebKitURISchemeRequest* request) : request_(glib::retain(request)) {}
    ~Pending() {
        if (!answered_) answer(bridge::Answer::reject("the call was dropped before it was answered"));
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    WebKitURISchemeRequest* get() const { return request_.get(); }

    void answer(bridge::Answer answer) noexcept {
        if (answered_) return;
        answered_ = true;
        try {
            respond(request_.get(), std::move(answer));
            return;
        } catch (...) {
        }
        glib::ErrorPtr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the answer could not be sent"));
        webkit_uri_scheme_request_finish_error(request_.get(), error.get());
    }

  private:
    glib::ObjectPtr<WebKitURISchemeRequest> request_;
    bool answered_ = false;
};

struct CallRequests::Incoming {
    struct Part {
        std::shared_ptr<Pending> request;
        glib::ObjectPtr<GInputStream> body;
    };
    Key key;
    std::string name;
    std::uint64_t length = 0;  // as the page announced it
    std::uint64_t parts = 1;
    std::uint64_t next = 0;  // the part to read next
    bool reading = false;
    bool over = false;       // handed over or failed: nothing more happens to it
    std::uint64_t held = 0;  // counted in in_flight_
    glib::Timer stalled;           // armed while more parts are awaited
    std::map<std::uint64_t, Part> waiting;
    std::string data;
    bridge::Reply reply;  // part 0's
};

void CallRequests::take(WebKitURISchemeRequest* request, std::optional<std::string> refusal) noexcept {
    std::shared_ptr<Pending> held;
    std::shared_ptr<Incoming> call;
    try {
        held = std::make_shared<Pending>(request);
        if (refusal) {
            held->answer(bridge::Answer::reject(std::move(*refusal)));
        } else {
            accept(held, call);
        }
    } catch (const std::exception& e) {
        glib::guarded("taking a call", [&] {
            std::string reason = std::string("the call could not be taken: ") + e.what();
            if (call) fail(call, reason);
            if (held) {
                held->answer(bridge::Answer::reject(reason));
            } else {
                Pending(request).answer(bridge::Answer::reject(reason));
            }
        });
    }
    rearm();
}

void CallRequests::accept(const std::shared_ptr<Pending>& held, std::shared_ptr<Incoming>& call) {
    auto query = parse_query(held->get());
    if (!query) return held->answer(bridge::Answer::reject("malformed call: no command name"));

    Key key{query->session, query->seq};
    if (auto found = incoming_.find(key); found != incoming_.end()) {
        call = found->second;
    } else {
        // Refused before anything is allocated for it.
        if (query->length > max_call_bytes) return held->answer(bridge::Answer::reject(too_large));
        const std::uint64_t room = query->length + codec::read_padding;
        if (in_flight_ + room > max_in_flight_bytes) return held->answer(bridge::Answer::reject(too_much));
        auto fresh = std::make_shared<Incoming>();
        fresh->key = key;
        fresh->name = query->name;
        fresh->length = query->length;
        fresh->parts = query->parts;
        // A call the order would refuse anyway is answered before its body is read.
        if (auto admitted = order_.expect(key.first, key.second); !admitted)
            return held->answer(bridge::Answer::reject(admitted.error()));
        call = std::move(fresh);
        incoming_.emplace(key, call);
        call->held = room;
        in_flight_ += room;
        // Room for the readers' padding after the text: they then read a chat of megabytes where it lies.
        call->data.reserve(room);
    }
    if (query->parts != call->parts || query->name != call->name || query->length != call->length ||
        query->part < call->next || (call->reading && query->part == call->next) ||
        call->waiting.count(query->part)) {
        return held->answer(bridge::Answer::reject("malformed call: a part that does not belong to it"));
    }
    auto& slot = call->waiting[query->part];
    slot.request = held;
    slot.body = glib::adopt(webkit_uri_scheme_request_get_http_body(held->get()));
    if (query->part == 0) {
        call->reply = bridge::Reply([held](bridge::Answer a) { held->answer(std::move(a)); }, post_);
        // Host events about this call (the reply as it arrives) name it as the page numbered it.
        call->reply.set_call({key.first, key.second});
    }
    watch(call);
    pump(call);
}

void CallRequests::watch(const std::shared_ptr<Incoming>& call) {
    // The call owns its timer, which holds it only weakly: the two go together.
    call->stalled.start_seconds(stalled_seconds, stalled_task,
                                [this, watched = std::weak_ptr<Incoming>(call)] {
                                    if (auto stalled = watched.lock()) {
                                        glib::guarded(stalled_task, [&] {
                                            if (!stalled->reading)
                                                fail(stalled, no_arguments);
                                            else
                                                watch(stalled);  // a body still arriving is progress
                                        });
                                    }
                                    rearm();
                                });
}

void CallRequests::pump(const std::shared_ptr<Incoming>& call) {
    // A loop, not a chain of calls: a call may come in thousands of empty parts.
    while (!call->reading && !call->over) {
        auto it = call->waiting.find(call->next);
        if (it == call->waiting.end()) return;
        Incoming::Part part = std::move(it->second);
        call->waiting.erase(it);
        const std::uint64_t index = call->next;
        if (!part.body) {  // no body: nothing to add
            part_read(call, part.request, index, nullptr);
            continue;
        }
        call->reading = true;
        auto done = [this, call, request = part.request, index](const char* failure) {
            glib::guarded("reading a call", [&] {
                try {
                    part_read(call, request, index, failure);
                    pump(call);
                } catch (const std::exception& e) {
                    std::string reason = std::string("the call could not be read: ") + e.what();
                    fail(call, reason);
                    request->answer(bridge::Answer::reject(reason));
                }
            });
            rearm();
        };
        auto grow = [this, call](std::size_t capacity) { return this->grow(*call, capacity); };
        BodyReader::start(std::move(part.body), &call->data, call, std::move(grow), std::move(done));
        return;
    }
}

void CallRequests::part_read(const std::shared_ptr<Incoming>& call, const std::shared_ptr<Pending>& request,
                             std::uint64_t part, const char* failure) {
    call->reading = false;
    if (call->over) failure = no_arguments;  // given up while this part was being read
    if (failure) {
        fail(call, failure);
        request->answer(bridge::Answer::reject(failure));  // part 0's was answered through the call's reply
        return;
    }
    if (part != 0) request->answer(bridge::Answer::resolve(nullptr));
    if (++call->next < call->parts) return watch(call);

    forget(*call);
    auto reply = std::make_shared<bridge::Reply>(std::move(call->reply));
    auto admitted =
        order_.arrive(call->key.first, call->key.second,
                      [this, name = std::move(call->name), args = std::move(call->data), reply]() mutable {
                          run_(std::move(name), std::move(args), std::move(*reply));
                      });
    if (!admitted) reply->reject(admitted.error());
}

const char* CallRequests::grow(Incoming& call, std::size_t capacity) {
    if (call.over) return no_arguments;
    if (capacity > max_call_bytes + codec::read_padding) return too_large;
    const std::uint64_t more = capacity > call.held ? capacity - call.held : 0;
    if (in_flight_ + more > max_in_flight_bytes) return too_much;
    in_flight_ += more;
    call.held += more;
    return nullptr;
}

void CallRequests::forget(Incoming& call) noexcept {
    call.over = true;
    call.stalled.cancel();
    in_flight_ -= call.held;
    call.held = 0;
    auto it = incoming_.find(call.key);
    if (it != incoming_.end() && it->second.get() == &call) incoming_.erase(it);
}

void CallRequests::fail(const std::shared_ptr<Incoming>& call, const std::string& reason) noexcept {
    glib::guarded("giving up a call", [&] {
        const bool was_over = call->over;
        forget(*call);
        call->reply.reject(reason);
        auto waiting = std::move(call->waiting);
        call->waiting.clear();
        for (auto& [part, w] : waiting) w.request->answer(bridge::Answer::reject(reason));
        if (!was_over) order_.skip(call->key.first, call->key.second);
    });
}

void CallRequests::skip(double session, std::uint64_t seq) noexcept {
    glib::guarded("skipping a call", [&] { order_.skip(session, seq); });
    rearm();
}

void CallRequests::new_page() noexcept {
    glib::guarded("starting a new page", [&] { order_.new_page(); });
    rearm();
}

void CallRequests::rearm() noexcept {
    order_timer_.cancel();
    auto due = order_.deadline();
    if (!due) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    glib::guarded(overdue_task, [&] {
        order_timer_.start(std::clamp<std::chrono::milliseconds>(wait, {}, std::chrono::hours(1)),
                           overdue_task, [this] {
                               glib::guarded(overdue_task, [&] { order_.give_up_overdue(); });
                               rearm();
                           });
    });
}

}  // namespace kiru::gtk
