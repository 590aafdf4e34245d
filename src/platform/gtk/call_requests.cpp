#include "platform/gtk/call_requests.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/json_compact.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace kiru::gtk {

namespace {

constexpr std::size_t piece = std::size_t{1} << 20;
// What the page says it sends is only a hint for the buffer; a body may still be larger or smaller.
constexpr std::size_t max_reserve = std::size_t{1} << 30;
constexpr std::uint64_t max_parts = 1 << 16;
// A call whose parts stop coming (its page went away mid-call, or a part was lost) is given up after this
// long without progress, so that no request waits for ever.
constexpr guint stalled_seconds = 30;

GBytes* bytes_of(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

bool parse_count(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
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
    GHashTable* params = g_uri_parse_params(query + 1, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params) return std::nullopt;
    auto param = [&](const char* key) -> std::optional<std::string> {
        auto* value = static_cast<const char*>(g_hash_table_lookup(params, key));
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto session = param("s"), seq = param("n"), name = param("c"), length = param("l"), part = param("p"),
         parts = param("k");
    g_hash_table_unref(params);

    Query q;
    char* end = nullptr;
    if (!session || session->empty()) return std::nullopt;
    q.session = std::strtod(session->c_str(), &end);
    if (*end != 0 || !(q.session >= 0)) return std::nullopt;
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
    using Done = std::function<void(bool ok)>;

    static void start(GInputStream* stream, std::string* into, std::shared_ptr<void> keep, Done done) {
        (new BodyReader(stream, into, std::move(keep), std::move(done)))->more();
    }

  private:
    BodyReader(GInputStream* stream, std::string* into, std::shared_ptr<void> keep, Done done)
        : stream_(retain(stream)), into_(into), keep_(std::move(keep)), done_(std::move(done)) {}

    void more() {
        std::size_t room = into_->capacity() - into_->size();
        if (room > codec::read_padding) {
            std::size_t want = std::min(piece, room - codec::read_padding);
            filled_ = into_->size();
            into_->resize(filled_ + want);
            g_input_stream_read_async(stream_.get(), into_->data() + filled_, want, G_PRIORITY_DEFAULT,
                                      nullptr, &BodyReader::on_read, this);
        } else {
            g_input_stream_read_async(stream_.get(), spill_.data(), spill_.size(), G_PRIORITY_DEFAULT,
                                      nullptr, &BodyReader::on_spill, this);
        }
    }

    static gssize finish_read(GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        g_clear_error(&error);
        return n;
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer self) {
        auto* reader = static_cast<BodyReader*>(self);
        gssize n = finish_read(source, result);
        if (n < 0) {
            reader->into_->resize(reader->filled_);
            return reader->end(false);
        }
        reader->into_->resize(reader->filled_ + static_cast<std::size_t>(n));
        if (n == 0) return reader->end(true);
        reader->more();
    }

    // The body is longer than the page said: rare, so growing the buffer here is fine.
    static void on_spill(GObject* source, GAsyncResult* result, gpointer self) {
        auto* reader = static_cast<BodyReader*>(self);
        gssize n = finish_read(source, result);
        if (n <= 0) return reader->end(n == 0);
        std::string& into = *reader->into_;
        into.reserve(std::max(into.capacity() * 2, into.size() + piece + codec::read_padding));
        into.append(reader->spill_.data(), static_cast<std::size_t>(n));
        reader->more();
    }

    void end(bool ok) {
        std::unique_ptr<BodyReader> self(this);
        done_(ok);
    }

    GObjectPtr<GInputStream> stream_;
    std::string* into_;
    std::shared_ptr<void> keep_;  // what owns *into_
    Done done_;
    std::size_t filled_ = 0;
    std::array<char, 4096> spill_{};
};

using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

RequestRef hold(WebKitURISchemeRequest* request) {
    return RequestRef(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_object_unref);
}

}  // namespace

struct CallRequests::Incoming {
    ~Incoming() {
        if (timer) g_source_remove(timer);
    }
    Key key;
    guint timer = 0;
    std::string name;
    std::uint64_t parts = 1;
    std::uint64_t next = 0;  // the part to read next
    bool reading = false;
    std::map<std::uint64_t, std::pair<RequestRef, GObjectPtr<GInputStream>>> waiting;
    std::string data;
    bridge::Reply reply;  // part 0's
};

void CallRequests::finish(WebKitURISchemeRequest* request, bridge::Answer answer) {
    auto stream = adopt(g_memory_input_stream_new());
    auto* memory = G_MEMORY_INPUT_STREAM(stream.get());
    gint64 size = 0;
    auto add = [&](std::string text) {
        size += static_cast<gint64>(text.size());
        GBytes* bytes = bytes_of(std::move(text));
        g_memory_input_stream_add_bytes(memory, bytes);
        g_bytes_unref(bytes);
    };
    // A stored chat list travels as it is, between the envelope's two ends, without a copy.
    if (answer.kind == bridge::Answer::Kind::raw_json) {
        add("{\"v\":");
        add(std::move(answer.text));
        add("}");
    } else {
        add(bridge::encode_answer(answer));
    }
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void CallRequests::take(WebKitURISchemeRequest* request, std::optional<std::string> refusal) {
    if (refusal) return finish(request, bridge::Answer::reject(*refusal));
    auto query = parse_query(request);
    if (!query) return finish(request, bridge::Answer::reject("malformed call: no command name"));

    Key key{query->session, query->seq};
    auto& slot = incoming_[key];
    if (!slot) {
        slot = std::make_shared<Incoming>();
        slot->key = key;
        slot->name = query->name;
        slot->parts = query->parts;
        // Room for the readers' padding after the text: they then read a chat of megabytes where it lies.
        slot->data.reserve(std::min<std::uint64_t>(query->length, max_reserve) + codec::read_padding);
    }
    std::shared_ptr<Incoming> call = slot;
    if (query->parts != call->parts || query->name != call->name || query->part < call->next ||
        call->waiting.count(query->part)) {
        return finish(request, bridge::Answer::reject("malformed call: a part that does not belong to it"));
    }
    auto held = hold(request);
    if (query->part == 0) {
        call->reply = bridge::Reply([held](bridge::Answer a) { finish(held.get(), std::move(a)); });
    }
    call->waiting[query->part] = {held, adopt(webkit_uri_scheme_request_get_http_body(request))};
    watch(call);
    pump(call);
}

void CallRequests::watch(const std::shared_ptr<Incoming>& call) {
    if (call->timer) g_source_remove(call->timer);
    struct Watched {
        CallRequests* self;
        std::weak_ptr<Incoming> call;
    };
    call->timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, stalled_seconds,
        +[](gpointer data) -> gboolean {
            auto* watched = static_cast<Watched*>(data);
            if (auto stalled = watched->call.lock()) {
                stalled->timer = 0;
                if (!stalled->reading)
                    watched->self->fail(stalled);
                else
                    watched->self->watch(stalled);  // a body still arriving is progress
            }
            return G_SOURCE_REMOVE;
        },
        new Watched{this, call}, +[](gpointer data) { delete static_cast<Watched*>(data); });
}

void CallRequests::pump(const std::shared_ptr<Incoming>& call) {
    if (call->reading) return;
    auto it = call->waiting.find(call->next);
    if (it == call->waiting.end()) return;
    auto [request, body] = std::move(it->second);
    call->waiting.erase(it);
    std::uint64_t part = call->next;

    auto done = [this, call, request = request, part](bool ok) {
        call->reading = false;
        if (!ok) {
            if (part != 0) finish(request.get(), bridge::Answer::reject("malformed call: no arguments"));
            return fail(call);
        }
        if (part != 0) finish(request.get(), bridge::Answer::resolve(nullptr));
        if (++call->next < call->parts) {
            watch(call);
            return pump(call);
        }
        incoming_.erase(call->key);
        deliver_(call->key.first, call->key.second, std::move(call->name), std::move(call->data),
                 std::move(call->reply));
    };
    call->reading = true;
    if (!body) return done(true);  // no body: nothing to add
    BodyReader::start(body.get(), &call->data, call, std::move(done));
}

void CallRequests::fail(const std::shared_ptr<Incoming>& call) {
    if (call->timer) g_source_remove(call->timer);
    call->timer = 0;
    incoming_.erase(call->key);
    call->reply.reject("malformed call: no arguments");
    for (auto& [part, waiting] : call->waiting) {
        finish(waiting.first.get(), bridge::Answer::reject("malformed call: no arguments"));
    }
    call->waiting.clear();
    abandon_(call->key.first, call->key.second);
}

}  // namespace kiru::gtk
