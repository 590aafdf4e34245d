#include "bridge/call_assembly.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "codec/json_compact.hpp"
#include "codec/utf8.hpp"

namespace kiru::bridge {

namespace {

constexpr std::uint64_t max_parts = 1 << 16;

constexpr const char* no_command = "malformed call: no command name";
constexpr const char* no_arguments = "malformed call: no arguments";
constexpr const char* stray_part = "malformed call: a part that does not belong to it";
constexpr const char* too_large = "the call is too large: its arguments are over 1 GiB";
constexpr const char* too_much = "too many large calls at once: over 2 GiB of arguments on their way";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key or value of the query, percent-decoded. A '%' not followed by two hex digits, a NUL or bytes that
// are not UTF-8 make the whole query malformed, as they do for GLib.
std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (out.find('\0') != std::string::npos || codec::valid_utf8_prefix(out) != out.size())
        return std::nullopt;
    return out;
}

// Whole numbers only, and none beyond what a double holds exactly: the page writes JavaScript numbers, and
// anything larger is not one of them.
bool parse_count(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out <= max_exact;
}

// The page's time origin, read the same whatever the process's locale (GTK sets the user's, where the
// decimal separator may be a comma): WebKitGTK gives it in whole milliseconds, but other engines give it a
// fraction.
bool parse_session(const std::string& text, double& out) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && stop == end && std::isfinite(out) && out >= 0;
}

}  // namespace

std::optional<CallQuery> parse_call_query(std::string_view method, std::string_view uri) {
    const auto mark = uri.find('?');
    if (method != "POST" || mark == std::string_view::npos) return std::nullopt;
    const std::string_view query = uri.substr(mark + 1);

    std::map<std::string, std::string, std::less<>> params;
    for (std::size_t at = 0; at < query.size();) {
        std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto key = decode(pair.substr(0, equals)), value = decode(pair.substr(equals + 1));
        if (!key || !value) return std::nullopt;
        params.insert_or_assign(std::move(*key), std::move(*value));
        at = end + 1;
    }
    auto param = [&](std::string_view key) -> const std::string* {
        auto found = params.find(key);
        return found == params.end() ? nullptr : &found->second;
    };

    CallQuery q;
    const std::string* session = param("s");
    const std::string* seq = param("n");
    const std::string* name = param("c");
    if (!session || !parse_session(*session, q.session)) return std::nullopt;
    if (!seq || !parse_count(*seq, q.seq) || !name) return std::nullopt;
    q.name = *name;
    if (auto* length = param("l"); length && !parse_count(*length, q.length)) return std::nullopt;
    if (auto* part = param("p"); part && !parse_count(*part, q.part)) return std::nullopt;
    if (auto* parts = param("k"); parts && !parse_count(*parts, q.parts)) return std::nullopt;
    if (q.parts < 1 || q.parts > max_parts || q.part >= q.parts) return std::nullopt;
    return q;
}

struct CallAssembly::Incoming {
    enum class Stage {
        awaiting,  // its next part has not come
        reading,   // a part's body is being read
        over,      // handed over or given up: nothing more happens to it
    };
    struct Part {
        std::shared_ptr<Request> request;
        bool body = false;
    };

    Key key;
    std::string name;
    std::uint64_t length = 0;  // as the page announced it
    std::uint64_t parts = 1;
    std::uint64_t next = 0;  // the part to read next, or being read
    Stage stage = Stage::awaiting;
    std::uint64_t held = 0;  // counted in in_flight_
    TimePoint stalls_at{};
    std::map<std::uint64_t, Part> waiting;
    std::string data;
    Reply reply;  // part 0's

    // The part being read, and where its last read went. A read goes into the room left before the padding;
    // once the body fills the length the page gave, the read that meets its end goes to a small buffer of its
    // own, so the large one is never moved (a copy of 50 MB would hold the window up for a tenth of a
    // second). A read in progress holds the call, so a call given up meanwhile keeps its buffer until the
    // read ends.
    std::shared_ptr<Request> reading;
    std::size_t filled = 0;
    std::size_t asked = 0;
    bool spilled = false;
    std::array<char, 4096> spill{};
};

CallAssembly::CallAssembly(Run run, Reply::Post post, std::function<void()> wake, Clock clock)
    : run_(std::move(run)),
      post_(std::move(post)),
      wake_(std::move(wake)),
      clock_(std::move(clock)),
      order_(clock_) {}

void CallAssembly::take(const std::shared_ptr<Request>& request, std::optional<CallQuery> query) noexcept {
    std::shared_ptr<Incoming> call;
    try {
        if (!query) return request->answer(Answer::reject(no_command));
        accept(request, std::move(*query), call);
    } catch (const std::exception& e) {
        try {
            std::string reason = std::string("the call could not be taken: ") + e.what();
            if (call) fail(call, reason);
            request->answer(Answer::reject(reason));
        } catch (...) {
            // Out of memory: the request answers for itself once dropped.
        }
    }
}

void CallAssembly::accept(const std::shared_ptr<Request>& request, CallQuery query,
                          std::shared_ptr<Incoming>& call) {
    Key key{query.session, query.seq};
    if (auto found = incoming_.find(key); found != incoming_.end()) {
        call = found->second;
    } else {
        // Refused before anything is allocated for it.
        if (query.length > max_call_bytes) return request->answer(Answer::reject(too_large));
        const std::uint64_t room = query.length + codec::read_padding;
        if (in_flight_ + room > max_in_flight_bytes) return request->answer(Answer::reject(too_much));
        auto fresh = std::make_shared<Incoming>();
        fresh->key = key;
        fresh->name = query.name;
        fresh->length = query.length;
        fresh->parts = query.parts;
        // A call the order would refuse anyway is answered before its body is read.
        if (auto admitted = order_.expect(key.first, key.second); !admitted)
            return request->answer(Answer::reject(admitted.error()));
        call = std::move(fresh);
        incoming_.emplace(key, call);
        call->held = room;
        in_flight_ += room;
        // Room for the readers' padding after the text: they then read a chat of megabytes where it lies.
        call->data.reserve(room);
    }
    if (query.parts != call->parts || query.name != call->name || query.length != call->length ||
        query.part < call->next || (call->stage == Incoming::Stage::reading && query.part == call->next) ||
        call->waiting.count(query.part)) {
        return request->answer(Answer::reject(stray_part));
    }
    const bool body = request->open_body();
    call->waiting.emplace(query.part, Incoming::Part{request, body});
    if (query.part == 0) {
        call->reply = Reply([request](Answer a) { request->answer(std::move(a)); }, post_);
        // Host events about this call (the reply as it arrives) name it as the page numbered it.
        call->reply.set_call({key.first, key.second});
    }
    watch(*call);
    pump(call);
}

void CallAssembly::watch(Incoming& call) {
    call.stalls_at = clock_() + stall_after;
}

void CallAssembly::pump(const std::shared_ptr<Incoming>& call) {
    // A loop, not a chain of calls: a call may come in thousands of empty parts.
    while (call->stage == Incoming::Stage::awaiting) {
        auto it = call->waiting.find(call->next);
        if (it == call->waiting.end()) return;
        Incoming::Part part = std::move(it->second);
        call->waiting.erase(it);
        if (!part.body) {  // nothing to add
            part_read(call, part.request, call->next, nullptr);
            continue;
        }
        call->stage = Incoming::Stage::reading;
        call->reading = std::move(part.request);
        read_more(call);
        return;
    }
}

void CallAssembly::read_more(const std::shared_ptr<Incoming>& call) {
    Incoming& c = *call;
    auto done = [this, call](std::optional<std::size_t> count) { on_read(call, count); };
    const std::size_t room = c.data.capacity() - c.data.size();
    c.spilled = room <= codec::read_padding;
    if (c.spilled) {
        c.asked = c.spill.size();
        c.reading->read(std::span<char>(c.spill.data(), c.asked), std::move(done));
        return;
    }
    c.asked = std::min(piece, room - codec::read_padding);
    c.filled = c.data.size();
    c.data.resize(c.filled + c.asked);
    c.reading->read(std::span<char>(c.data.data() + c.filled, c.asked), std::move(done));
}

void CallAssembly::on_read(const std::shared_ptr<Incoming>& call, std::optional<std::size_t> count) {
    Incoming& c = *call;
    if (count) count = std::min(*count, c.asked);
    if (!c.spilled) {
        c.data.resize(c.filled + count.value_or(0));  // no larger: never allocates
        if (!count || *count == 0) return read_over(call, count ? nullptr : no_arguments);
    } else {
        // The body is longer than the page said: rare, so growing the buffer here is fine, within the caps.
        if (!count || *count == 0) return read_over(call, count ? nullptr : no_arguments);
        const std::size_t need = c.data.size() + *count + codec::read_padding;
        const std::size_t limit = std::max<std::size_t>(max_call_bytes + codec::read_padding, need);
        const std::size_t capacity = std::min(std::max(c.data.capacity() * 2, need + piece), limit);
        if (const char* refused = grow(c, capacity)) return read_over(call, refused);
        try {
            c.data.reserve(capacity);
        } catch (const std::exception&) {
            return read_over(call, no_arguments);
        }
        c.data.append(c.spill.data(), *count);
    }
    // Given up while this piece was read: the rest of the body is not wanted.
    if (c.stage == Incoming::Stage::over) return read_over(call, no_arguments);
    try {
        read_more(call);
    } catch (const std::exception&) {
        read_over(call, no_arguments);
    }
}

void CallAssembly::read_over(const std::shared_ptr<Incoming>& call, const char* failure) {
    auto request = std::exchange(call->reading, nullptr);
    try {
        part_read(call, request, call->next, failure);
        pump(call);
    } catch (const std::exception& e) {
        std::string reason = std::string("the call could not be read: ") + e.what();
        fail(call, reason);
        request->answer(Answer::reject(reason));
    }
    // The end of a part is what moves the deadlines (its call waits for the next, runs, or is given up).
    if (wake_) wake_();
}

void CallAssembly::part_read(const std::shared_ptr<Incoming>& call, const std::shared_ptr<Request>& request,
                             std::uint64_t part, const char* failure) {
    if (call->stage == Incoming::Stage::over) {
        failure = no_arguments;  // given up while this part was being read
    } else {
        call->stage = Incoming::Stage::awaiting;
    }
    if (failure) {
        fail(call, failure);
        request->answer(Answer::reject(failure));  // part 0's was answered through the call's reply
        return;
    }
    if (part != 0) request->answer(Answer::resolve(nullptr));
    if (++call->next < call->parts) return watch(*call);

    forget(*call);
    auto reply = std::make_shared<Reply>(std::move(call->reply));
    auto admitted =
        order_.arrive(call->key.first, call->key.second,
                      [this, name = std::move(call->name), args = std::move(call->data), reply]() mutable {
                          run_(std::move(name), std::move(args), std::move(*reply));
                      });
    if (!admitted) reply->reject(admitted.error());
}

const char* CallAssembly::grow(Incoming& call, std::size_t capacity) {
    if (call.stage == Incoming::Stage::over) return no_arguments;
    if (capacity > max_call_bytes + codec::read_padding) return too_large;
    const std::uint64_t more = capacity > call.held ? capacity - call.held : 0;
    if (in_flight_ + more > max_in_flight_bytes) return too_much;
    in_flight_ += more;
    call.held += more;
    return nullptr;
}

void CallAssembly::forget(Incoming& call) noexcept {
    call.stage = Incoming::Stage::over;
    in_flight_ -= call.held;
    call.held = 0;
    auto it = incoming_.find(call.key);
    if (it != incoming_.end() && it->second.get() == &call) incoming_.erase(it);
}

void CallAssembly::fail(const std::shared_ptr<Incoming>& call, const std::string& reason) noexcept {
    try {
        const bool was_over = call->stage == Incoming::Stage::over;
        forget(*call);
        call->reply.reject(reason);
        auto waiting = std::move(call->waiting);
        call->waiting.clear();
        for (auto& [part, w] : waiting) w.request->answer(Answer::reject(reason));
        if (!was_over) order_.skip(call->key.first, call->key.second);
    } catch (...) {
        // Out of memory: what is left unanswered answers for itself once dropped.
    }
}

void CallAssembly::skip(double session, std::uint64_t seq) {
    order_.skip(session, seq);
}

void CallAssembly::new_page() {
    order_.new_page();
}

std::optional<CallAssembly::TimePoint> CallAssembly::deadline() const {
    auto due = order_.deadline();
    for (const auto& [key, call] : incoming_) {
        if (!due || call->stalls_at < *due) due = call->stalls_at;
    }
    return due;
}

void CallAssembly::tick() {
    const TimePoint now = clock_();
    std::vector<std::shared_ptr<Incoming>> stalled;
    for (const auto& [key, call] : incoming_) {
        if (call->stalls_at <= now) stalled.push_back(call);
    }
    for (const auto& call : stalled) {
        if (call->stage == Incoming::Stage::reading) {
            watch(*call);  // a body still arriving is progress
        } else {
            fail(call, no_arguments);
        }
    }
    order_.give_up_overdue();
}

}  // namespace kiru::bridge
