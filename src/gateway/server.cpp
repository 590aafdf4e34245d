#include "gateway/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "codec/json_compact.hpp"
#include "gateway/chat_request.hpp"
#include "gateway/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* exchange_key = "kiru-exchange";
constexpr std::string_view chat_path = "/api/chat";

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

guint to_ms(std::chrono::milliseconds d) {
    return static_cast<guint>(std::max<long long>(1, d.count()));
}

void remove_source(guint& id) {
    if (id) g_source_remove(id);
    id = 0;
}

bool is_ip_literal(std::string_view host) {
    if (host.empty()) return false;
    glib::ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(std::string(host).c_str()));
    return address != nullptr;
}

void answer_text(SoupServerMessage* msg, int status, std::string_view text) {
    soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
}

std::string now_text() {
    char buffer[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

}  // namespace

// One /api/chat request, from its headers to the end of its answer. Owned by the server message (as its
// object data), so it lives exactly as long as libsoup keeps the request.
struct Gateway::Exchange {
    Gateway& gateway;
    SoupServerMessage* msg;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Clock::time_point started = Clock::now();

    // The request body, read as it arrives into room announced by its length; over the cap it is dropped.
    std::string body;
    std::size_t body_bytes = 0;
    bool too_large = false;

    // What the answer needs, gathered in any order.
    std::optional<std::variant<Api, Failure>> upstream;
    std::optional<Result<PreparedChat>> chat;
    long prepare_ms = -1;
    std::unique_ptr<ChatCall> call;
    std::size_t upstream_body = 0;

    bool paused = false;
    bool answered = false;   // a status has been set: no other may follow
    bool head_sent = false;  // the 200 went out: failures now break the body off
    bool finished_body = false;
    bool finished_body_whole = false;  // the body ended with its end marker
    bool upstream_head = false;
    bool upstream_finished = false;  // the model gave a finish reason
    long first_byte_ms = -1;
    std::size_t bytes_out = 0;
    bool wrote_since_tick = false;
    Clock::time_point last_upstream = Clock::now();
    int status = 0;
    std::string model;

    guint first_byte_timer = 0;
    guint connect_timer = 0;
    guint keepalive_timer = 0;
    guint stall_timer = 0;
    guint cut_timer = 0;
    bool cut_pending = false;
    bool head_written = false;
    std::size_t written = 0;
    static constexpr guint cut_wait_ms = 5000;

    Exchange(Gateway& g, SoupServerMessage* m) : gateway(g), msg(m) { ++gateway.active_; }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    ~Exchange() {
        *alive = false;
        remove_source(first_byte_timer);
        remove_source(connect_timer);
        remove_source(keepalive_timer);
        remove_source(stall_timer);
        remove_source(cut_timer);
        retire_call();
        --gateway.active_;
    }

    const Settings& settings() const { return gateway.settings_; }

    // The call is often ended from inside one of its own callbacks: it is silenced at once and freed from
    // the loop, never under its own feet.
    // The model's answer is whole but its body may not have ended: the gateway, not this exchange, reads it
    // out, so the connection is kept for the next question even when Kiru goes at once.
    void hand_over_call() {
        if (!call) return;
        ChatCall* c = call.get();
        gateway.draining_.emplace(c, std::move(call));
        Gateway* g = &gateway;
        std::weak_ptr<bool> gateway_alive = gateway.alive_;
        // A gateway that has gone took its draining calls with it.
        c->drain([g, c, gateway_alive] {
            if (auto alive = gateway_alive.lock(); alive && *alive) g->draining_.erase(c);
        });
    }

    void retire_call() {
        if (!call) return;
        call->cancel();
        later([retired = std::shared_ptr<ChatCall>(std::move(call))] {});
    }

    void resume() {
        if (paused) {
            paused = false;
            soup_server_message_unpause(msg);
        }
    }

    // Everything that fails before the status line: a status and a text for the user.
    void fail(const Failure& failure) {
        if (answered) return;
        answered = true;
        status = failure.status;
        retire_call();
        stop_timers();
        answer_text(msg, failure.status, failure.text);
        resume();
    }

    void stop_timers() {
        remove_source(first_byte_timer);
        remove_source(connect_timer);
        remove_source(keepalive_timer);
        remove_source(stall_timer);
    }

    void send_head() {
        if (answered) return;
        answered = true;
        head_sent = true;
        status = 200;
        remove_source(first_byte_timer);
        soup_server_message_set_status(msg, 200, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        // Kiru's relay gives up after 120 s without a byte; a model that thinks long sends nothing usable for
        // minutes, so comment lines keep the answer alive.
        keepalive_timer = g_timeout_add(to_ms(settings().idle), on_keepalive, this);
    }

    void write(std::string_view text) {
        SoupMessageBody* out = soup_server_message_get_response_body(msg);
        soup_message_body_append(out, SOUP_MEMORY_COPY, text.data(), text.size());
        bytes_out += text.size();
        wrote_since_tick = true;
        resume_stream();
    }

    void resume_stream() {
        // A streamed body is written when the server is unpaused; it pauses itself again once drained.
        soup_server_message_unpause(msg);
        paused = false;
    }

    void write_piece(const std::string& text) {
        std::string line = "data: {\"content\":";
        codec::append_json_string(line, text);
        line += "}\n\n";
        write(line);
    }

    void finish_stream() {
        if (finished_body) return;
        finished_body = true;
        finished_body_whole = true;
        hand_over_call();
        stop_timers();
        write("data: [DONE]\n\n");
        soup_message_body_complete(soup_server_message_get_response_body(msg));
        resume_stream();
    }

    // A failure after the 200: the body ends without its closing chunk, so the client sees a broken answer
    // and never a complete one.
    void break_off(const std::string& why) {
        if (finished_body) return;
        finished_body = true;
        retire_call();
        stop_timers();
        g_printerr("kiru-gateway: %s: the answer broke off: %s\n", now_text().c_str(), why.c_str());
        // What was sent before the failure still reaches the client; only then is the connection cut.
        cut_pending = true;
        cut_timer = g_timeout_add(cut_wait_ms, on_cut_timeout, this);
        try_cut();
    }

    void try_cut() {
        if (!cut_pending) return;
        if (!head_written || written < bytes_out) {
            resume_stream();
            return;
        }
        cut_pending = false;
        remove_source(cut_timer);
        // From the loop, never inside libsoup's own signal; the callback takes over this reference.
        g_idle_add(cut_connection, g_object_ref(msg));
    }

    static gboolean cut_connection(gpointer p) {
        auto owned = glib::adopt(static_cast<SoupServerMessage*>(p));
        SoupServerMessage* message = owned.get();
        // The socket goes first, so the closing chunk libsoup writes when it ends the body never leaves;
        // ending the body then lets libsoup meet the closed socket and let the request go.
        if (GSocket* socket = soup_server_message_get_socket(message))
            g_socket_shutdown(socket, TRUE, TRUE, nullptr);
        soup_message_body_complete(soup_server_message_get_response_body(message));
        soup_server_message_unpause(message);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_cut_timeout(gpointer p) {
        // A client that reads nothing must not keep the connection: cut it with what it has.
        auto* self = static_cast<Exchange*>(p);
        self->cut_timer = 0;
        self->head_written = true;
        self->written = self->bytes_out;
        self->try_cut();
        return G_SOURCE_REMOVE;
    }

    static void on_wrote_headers(SoupServerMessage*, gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        self->head_written = true;
        self->try_cut();
    }

    static void on_wrote_body_data(SoupServerMessage*, guint size, gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        self->written += size;
        self->try_cut();
    }

    // ---- the steps ----

    void start() {
        soup_server_message_pause(msg);
        paused = true;
        first_byte_timer = g_timeout_add(to_ms(settings().first_byte), on_first_byte_timeout, this);

        std::weak_ptr<bool> weak = alive;
        gateway.resolver_.resolve([this, weak](std::variant<Api, Failure> result) {
            if (weak.expired() || !*weak.lock()) return;
            upstream = std::move(result);
            proceed();
        });
        prepare();
    }

    // Runs `work` on GLib's thread pool and `then` back on the loop, unless the exchange has gone by then.
    // `work` must own what it touches: the exchange may go while it runs.
    void off_loop(std::function<void()> work, std::function<void()> then) {
        struct Hop {
            std::function<void()> work;
            std::function<void()> then;
            std::shared_ptr<bool> alive;
        };
        glib::ObjectPtr<GTask> task(g_task_new(
            nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer) {
                auto* hop = static_cast<Hop*>(g_task_get_task_data(G_TASK(result)));
                if (*hop->alive) hop->then();
            },
            nullptr));
        g_task_set_task_data(task.get(), glib::box(Hop{std::move(work), std::move(then), alive}),
                             glib::unbox<Hop>);
        g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer data, GCancellable*) {
            static_cast<Hop*>(data)->work();
            g_task_return_boolean(t, TRUE);
        });
    }

    void prepare() {
        struct Job {
            std::string body;
            ChatOptions options;
            std::shared_ptr<TextCache> images;
            std::optional<Result<PreparedChat>> result;
            long ms = 0;
        };
        auto job = std::make_shared<Job>(
            Job{std::move(body), {settings().max_images, settings().max_image_side}, gateway.images_, {}, 0});
        body = {};
        auto work = [job] {
            auto t0 = Clock::now();
            try {
                job->result = prepare_chat(std::move(job->body), job->options, job->images.get());
            } catch (const std::exception& e) {
                job->result = Result<PreparedChat>(make_error(std::string("не хватило памяти: ") + e.what()));
            }
            job->ms = ms_since(t0);
        };
        auto then = [this, job] {
            prepare_ms = job->ms;
            chat = std::move(job->result);
            proceed();
        };
        // A short question with no picture is read in microseconds: the trip to a thread and back would
        // cost more than the work, and 50 questions at once would queue behind it.
        constexpr std::size_t small = 64 * 1024;
        if (job->body.size() < small && job->body.find("data:image") == std::string::npos) {
            work();
            then();
        } else {
            off_loop(std::move(work), std::move(then));
        }
    }

    void proceed() {
        if (answered || !upstream || !chat) return;
        if (auto* failure = std::get_if<Failure>(&*upstream)) {
            fail(*failure);
            return;
        }
        if (!*chat) {
            fail(bad_request(chat->error()));
            return;
        }
        const Api& api = std::get<Api>(*upstream);
        model = api.model;
        if (chat->value().recordings.empty()) {
            send_upstream({});
            return;
        }
        std::weak_ptr<bool> weak = alive;
        gateway.transcriber_.transcribe(
            chat->value().recordings, api, [this, weak](std::vector<Transcript> transcripts) {
                if (weak.expired() || !*weak.lock()) return;
                if (answered) return;
                const auto& prepared = chat->value();
                if (auto failed = failed_newest_recording(prepared, transcripts)) {
                    fail(transcription_failed(transcripts[*failed].text, settings().config_path));
                    return;
                }
                send_upstream(std::move(transcripts));
            });
    }

    void send_upstream(std::vector<Transcript> transcripts) {
        struct Job {
            PreparedChat chat;
            std::string model;
            std::string system;
            std::vector<Transcript> transcripts;
            std::string request;
        };
        const Api& api = std::get<Api>(*upstream);
        auto job = std::make_shared<Job>();
        job->chat = std::move(chat->value());
        chat.reset();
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
        auto then = [this, job] { start_call(std::move(job->request)); };
        // Writing tens of megabytes of screenshots would hold every other answer's stream up.
        if (bytes < (std::size_t{1} << 20)) {
            work();
            then();
        } else {
            off_loop(std::move(work), std::move(then));
        }
    }

    void start_call(std::string request) {
        if (answered) return;
        const Api& api = std::get<Api>(*upstream);
        upstream_body = request.size();

        ChatCall::Events events;
        events.on_head = [this] {
            upstream_head = true;
            first_byte_ms = ms_since(started);
            remove_source(connect_timer);
        };
        events.on_activity = [this] { last_upstream = Clock::now(); };
        events.on_failed_status = [this](int upstream_status, std::string text) {
            fail(from_upstream_status(upstream_status, text, url_host(std::get<Api>(*upstream).url),
                                      settings().config_path));
        };
        events.on_events = [this](std::vector<StreamEvent>& list) { on_events(list); };
        events.on_end = [this](std::string error) {
            // A connection closed without [DONE] and without a finish reason looks like a clean end to
            // HTTP, yet the answer is cut.
            if (error.empty() && !upstream_finished) error = "the model's stream ended before the answer did";
            if (error.empty()) {
                if (!head_sent) send_head();
                finish_stream();
            } else if (!head_sent) {
                fail(Failure{502, "Связь с сервером модели " + url_host(std::get<Api>(*upstream).url) +
                                      " оборвалась: " + error + ". Спросите ещё раз."});
            } else {
                break_off(error);
            }
        };
        events.on_no_response = [this](Failure failure) {
            if (settings().upstream.url.empty()) gateway.resolver_.forget_local();
            fail(failure);
        };
        call = std::make_unique<ChatCall>(gateway.sessions_, api, std::move(request), settings(),
                                          std::move(events));
        connect_timer = g_timeout_add(to_ms(settings().connect), on_connect_timeout, this);
        last_upstream = Clock::now();
        stall_timer = g_timeout_add(to_ms(settings().stall), on_stall_check, this);
    }

    void on_events(std::vector<StreamEvent>& list) {
        for (auto& e : list) {
            if (finished_body || (answered && !head_sent)) return;
            switch (e.kind) {
                case StreamEvent::Kind::piece:
                    if (!head_sent) send_head();
                    write_piece(e.text);
                    break;
                case StreamEvent::Kind::error:
                    if (!head_sent) {
                        fail(from_stream_error(e.text, e.code, url_host(std::get<Api>(*upstream).url),
                                               settings().config_path));
                    } else {
                        break_off("the model's stream reported an error: " + e.text);
                    }
                    return;
                case StreamEvent::Kind::done:
                    if (!head_sent) send_head();
                    finish_stream();
                    return;
                case StreamEvent::Kind::finish:
                    upstream_finished = true;
                    break;
            }
        }
    }

    // ---- the clocks ----

    static gboolean on_first_byte_timeout(gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        self->first_byte_timer = 0;
        if (self->answered) return G_SOURCE_REMOVE;
        if (!self->upstream_head) {
            std::string host = "сервере модели";
            if (self->upstream && std::holds_alternative<Api>(*self->upstream))
                host = url_host(std::get<Api>(*self->upstream).url);
            self->fail(
                first_byte_timeout(host, static_cast<long>(self->settings().first_byte.count() / 1000)));
        } else {
            // The model is thinking: answer now, and keep the answer alive until its first words come.
            self->send_head();
            self->write(": the model is thinking\n\n");
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_connect_timeout(gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        self->connect_timer = 0;
        if (self->answered || !self->call || self->call->connected()) return G_SOURCE_REMOVE;
        self->fail(connect_timeout(url_host(std::get<Api>(*self->upstream).url),
                                   static_cast<long>(self->settings().connect.count() / 1000)));
        return G_SOURCE_REMOVE;
    }

    static gboolean on_keepalive(gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        if (self->finished_body) {
            self->keepalive_timer = 0;
            return G_SOURCE_REMOVE;
        }
        if (!self->wrote_since_tick) self->write(": keep-alive\n\n");
        self->wrote_since_tick = false;
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_stall_check(gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        self->stall_timer = 0;
        auto silent = Clock::now() - self->last_upstream;
        auto limit = self->settings().stall;
        if (silent < limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - silent);
            self->stall_timer = g_timeout_add(to_ms(left), on_stall_check, self);
            return G_SOURCE_REMOVE;
        }
        std::string host = url_host(std::get<Api>(*self->upstream).url);
        long seconds = static_cast<long>(limit.count() / 1000);
        if (!self->head_sent) {
            self->fail(first_byte_timeout(host, seconds));
        } else {
            self->break_off("the model's server sent nothing for " + std::to_string(seconds) + " s");
        }
        return G_SOURCE_REMOVE;
    }

    // ---- libsoup's signals ----

    static void on_got_chunk(SoupServerMessage*, GBytes* chunk, gpointer p) {
        auto* self = static_cast<Exchange*>(p);
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
        self->body_bytes += size;
        if (self->too_large) return;
        if (self->body_bytes > self->settings().max_body) {
            // Read on and drop: the client is told once its body has arrived.
            self->too_large = true;
            std::string().swap(self->body);
            return;
        }
        self->body.append(data, size);
    }

    static void on_disconnected(SoupServerMessage*, gpointer p) {
        // Kiru went away (it quit, or gave up): the model's work is no longer wanted.
        auto* self = static_cast<Exchange*>(p);
        self->retire_call();
        self->stop_timers();
        self->finished_body = true;
    }

    // One line per request on standard error: never a message's content, never the key.
    std::string log_fields() const {
        std::string line;
        if (prepare_ms >= 0) line += " prepare=" + std::to_string(prepare_ms) + "ms";
        if (upstream_body) line += " upstream=" + std::to_string(upstream_body) + "B";
        if (first_byte_ms >= 0) line += " first_byte=" + std::to_string(first_byte_ms) + "ms";
        line += " out=" + std::to_string(bytes_out) + "B total=" + std::to_string(ms_since(started)) + "ms";
        if (!model.empty()) line += " model=" + model;
        if (head_sent && !finished_body_whole) line += " (broken off)";
        return line;
    }
};

Gateway::Gateway(Settings settings)
    : settings_(std::move(settings)),
      sessions_(settings_),
      server_(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "kiru-gateway", nullptr))),
      resolver_(settings_, sessions_),
      transcriber_(settings_, sessions_) {
    soup_server_add_early_handler(server_.get(), nullptr, early_handler, this, nullptr);
    soup_server_add_handler(server_.get(), nullptr, handler, this, nullptr);
    auto log = +[](SoupServer*, SoupServerMessage* msg, gpointer) {
        auto* exchange = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), exchange_key));
        // An answer broken off after its 200 is reported as the 200 it was, marked as broken off.
        int status = exchange && exchange->status ? exchange->status
                                                  : static_cast<int>(soup_server_message_get_status(msg));
        std::string line = now_text() + " " + std::to_string(status) + " " +
                           soup_server_message_get_method(msg) + " " +
                           g_uri_get_path(soup_server_message_get_uri(msg));
        if (exchange) line += " in=" + std::to_string(exchange->body_bytes) + "B" + exchange->log_fields();
        g_printerr("%s\n", line.c_str());
    };
    g_signal_connect(server_.get(), "request-finished", G_CALLBACK(log), nullptr);
    g_signal_connect(server_.get(), "request-aborted", G_CALLBACK(log), nullptr);
}

Gateway::~Gateway() {
    *alive_ = false;
    soup_server_disconnect(server_.get());
    draining_.clear();
}

std::string Gateway::address() const {
    std::string host = settings_.listen_host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(settings_.listen_port);
}

Status Gateway::listen() {
    GError* raw = nullptr;
    // systemd's socket activation: the listening socket is fd 3 when LISTEN_PID names this process.
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid && fds && std::atol(pid) == static_cast<long>(getpid()) && std::atoi(fds) >= 1) {
        GSocket* socket = g_socket_new_from_fd(3, &raw);
        if (!socket) {
            glib::ErrorPtr error(raw);
            return make_error(std::string("the socket systemd passed is unusable: ") + error->message);
        }
        glib::ObjectPtr<GSocket> owned(socket);
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        if (!soup_server_listen_socket(server_.get(), socket, SoupServerListenOptions(0), &raw)) {
            glib::ErrorPtr error(raw);
            return make_error(std::string("cannot listen on the socket systemd passed: ") + error->message);
        }
        // The socket's own address is the one clients name in Host, whatever the settings file says.
        if (glib::ObjectPtr<GSocketAddress> local{g_socket_get_local_address(socket, nullptr)};
            local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
            auto* inet = G_INET_SOCKET_ADDRESS(local.get());
            glib::CharPtr host(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
            settings_.listen_host = host.get();
            settings_.listen_port = g_inet_socket_address_get_port(inet);
            settings_.listen_loopback =
                g_inet_address_get_is_loopback(g_inet_socket_address_get_address(inet));
        }
        return {};
    }
    std::string host = settings_.listen_host == "localhost" ? "127.0.0.1" : settings_.listen_host;
    glib::ObjectPtr<GSocketAddress> address(
        g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(settings_.listen_port)));
    if (!address) return make_error("cannot listen on " + this->address() + ": not an IP address");
    if (!soup_server_listen(server_.get(), address.get(), SoupServerListenOptions(0), &raw)) {
        glib::ErrorPtr error(raw);
        return make_error("cannot listen on " + this->address() + ": " + error->message);
    }
    return {};
}

bool Gateway::host_allowed(std::string_view host) const {
    // The host a browser names is the one in the page's URL; a page that rebinds its own name to 127.0.0.1
    // still names itself. Only the loopback names, and the configured address, are ours.
    std::string port = std::to_string(settings_.listen_port);
    std::string_view name = host;
    std::string_view given_port;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            given_port = rest.substr(1);
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        given_port = host.substr(colon + 1);
    }
    if (given_port.empty() ? settings_.listen_port != 80 : given_port != port) return false;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") return true;
    if (lower == settings_.listen_host) return true;
    // Listening on every address: any address literal of this machine may be named, never a domain name.
    if (!settings_.listen_loopback && (settings_.listen_host == "0.0.0.0" || settings_.listen_host == "::"))
        return is_ip_literal(lower);
    return false;
}

void Gateway::early_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer p) {
    auto* self = static_cast<Gateway*>(p);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);

    // Web pages must not reach the key: a browser names the page's origin, and a page of a foreign name
    // resolved to this machine still names itself in Host.
    if (soup_message_headers_get_one(headers, "Origin")) {
        answer_text(msg, 403, forbidden("запросы из веб-страниц не принимаются").text);
        return;
    }
    const char* host = soup_message_headers_get_one(headers, "Host");
    if (!host || !self->host_allowed(host)) {
        answer_text(msg, 403, forbidden("неизвестное имя хоста").text);
        return;
    }
    std::string_view where = path ? path : "";
    if (where == "/api/health") return;
    if (where != chat_path) {
        answer_text(msg, 404, "Нет такого адреса: шлюз отвечает только на POST /api/chat");
        return;
    }
    if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "POST");
        answer_text(msg, 405, "Шлюз принимает на /api/chat только POST");
        return;
    }
    // A form or text/plain body is what a browser may send without asking first; JSON it may not.
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    if (!type || g_ascii_strcasecmp(type, "application/json") != 0) {
        answer_text(msg, 403, forbidden("тело запроса должно быть application/json").text);
        return;
    }
    goffset length = soup_message_headers_get_content_length(headers);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::size_t>(length) > self->settings_.max_body) {
        answer_text(msg, 413, too_large(self->settings_.max_body).text);
        return;
    }
    if (self->active_ >= self->settings_.max_requests) {
        answer_text(msg, 503, busy(self->settings_.max_requests).text);
        return;
    }

    auto owned = std::make_unique<Exchange>(*self, msg);
    Exchange* exchange = owned.get();
    g_object_set_data_full(G_OBJECT(msg), exchange_key, glib::box(std::move(owned)), glib::unbox<Exchange>);
    // The body is taken piece by piece into one buffer, with room for the JSON reader's padding, instead of
    // libsoup's list of pieces and a flattened copy of them.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH && length > 0)
        exchange->body.reserve(static_cast<std::size_t>(length) + codec::read_padding);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(Exchange::on_got_chunk), exchange);
    g_signal_connect(msg, "disconnected", G_CALLBACK(Exchange::on_disconnected), exchange);
    g_signal_connect(msg, "wrote-headers", G_CALLBACK(Exchange::on_wrote_headers), exchange);
    g_signal_connect(msg, "wrote-body-data", G_CALLBACK(Exchange::on_wrote_body_data), exchange);
}

void Gateway::handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
    if (soup_server_message_get_status(msg) != 0) return;  // answered early
    if (std::string_view(path ? path : "") == "/api/health") {
        answer_text(msg, 200, "kiru-gateway");
        return;
    }
    auto* exchange = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), exchange_key));
    if (!exchange) {
        answer_text(msg, 500, "Внутренняя ошибка шлюза");
        return;
    }
    if (exchange->too_large) {
        exchange->fail(too_large(exchange->settings().max_body));
        return;
    }
    // The JSON reader reads in place when the buffer has room after the text.
    if (exchange->body.capacity() - exchange->body.size() < codec::read_padding)
        exchange->body.reserve(exchange->body.size() + codec::read_padding);
    exchange->start();
}

}  // namespace kiru::gateway
