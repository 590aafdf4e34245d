#include "gateway/transport/server.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "codec/url.hpp"
#include "codec/utf8.hpp"
#include "gateway/service/settings_file.hpp"
#include "gateway/setup/panel.hpp"
#include "gateway/transport/answer_stream.hpp"
#include "gateway/transport/transcription_route.hpp"
#include "gateway/upstream/model_side.hpp"
#include "gateway/upstream/soup_fetch.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gateway {

namespace {

constexpr const char* request_key = "kiru-request";
constexpr const char* setup_key = "kiru-setup";
constexpr const char* not_here =
    "Нет такого адреса: шлюз отвечает только на POST /api/chat и /api/transcribe";
// A set-up request names a server, a key and a model: a few hundred bytes.
constexpr std::size_t max_setup_body = std::size_t{64} << 10;
// The status of a refusal written straight to the socket: libsoup, failing to write its own copy after it,
// would report the request as a 500.
constexpr const char* refused_key = "kiru-refused";
// How much of a refused body is read past the refusal before the connection is simply closed.
constexpr std::size_t max_discarded = std::size_t{64} << 20;

std::string now_text() {
    char buffer[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// A refusal before the body is read. libsoup would read the whole body, however large, before writing any
// answer; the answer is written straight to the socket instead and the connection ends with it: the client
// reads the refusal, and after a short linger (so the refusal is not lost to a reset) the socket is closed.
// The status is set on the message too, for the log line.
constexpr std::chrono::milliseconds linger{2000};

void refuse_early(SoupServerMessage* msg, GSocket* socket, int status, std::string_view text) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
    if (!socket) return;
    g_object_set_data(G_OBJECT(msg), refused_key, GINT_TO_POINTER(status));
    const char* reason = soup_status_get_phrase(static_cast<guint>(status));
    std::string wire =
        "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "Error") +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
        "\r\nConnection: close\r\n";
    if (status == 405) wire += "Allow: POST\r\n";
    wire += "\r\n";
    wire.append(text);
    // A few hundred bytes on a fresh connection fit its send buffer; what does not is not waited for.
    g_socket_send(socket, wire.data(), wire.size(), nullptr, nullptr);
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    glib::run_after(linger, "closing a refused connection",
                    [held = std::make_shared<glib::ObjectPtr<GSocket>>(glib::retain(socket))] {
                        g_socket_shutdown(held->get(), TRUE, TRUE, nullptr);
                    });
}

}  // namespace

// One /api/chat request: its answer's wire side and its exchange. Owned by the server message (as its
// object data), so it lives exactly as long as libsoup keeps the request.
struct Gateway::Request {
    // Kept by every request, so that one libsoup lets go of after the gateway still has its loop.
    std::shared_ptr<Loop> loop;
    AnswerStream answer;
    Exchange exchange;
    // Kiru going away while its question is prepared or answered: seen on the socket, not only when libsoup
    // next writes.
    glib::SourcePtr watch;
    // A body refused while it arrives is read on and thrown away, so that the refusal can be read, but only
    // so far.
    std::size_t discarded = 0;
    bool discarding = false;

    Request(std::shared_ptr<Loop> l, SoupServerMessage* msg, GSocket* socket, std::shared_ptr<ModelSide> side,
            Allowance::Lease room)
        : loop(std::move(l)),
          answer(msg, socket),
          exchange(*loop, std::move(side), answer, std::move(room)) {}
    ~Request() {
        if (watch) g_source_destroy(watch.get());
    }

    void watch_client(GSocket* socket) {
        if (!socket) return;
        // Readable with nothing to read is the end of the connection; peeked at, never read, so the bytes of
        // a next request stay libsoup's.
        watch.reset(
            g_unix_fd_source_new(g_socket_get_fd(socket), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR)));
        g_source_set_callback(
            watch.get(), G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer self) -> gboolean {
                auto* request = static_cast<Request*>(self);
                return glib::guarded("watching the client", gboolean(G_SOURCE_REMOVE), [&]() -> gboolean {
                    char byte = 0;
                    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                        return G_SOURCE_CONTINUE;
                    // Closed (0) or reset (< 0): the question is no longer wanted. Bytes of a next request
                    // are libsoup's to read later; watching ends either way.
                    if (n <= 0) request->exchange.client_gone();
                    return G_SOURCE_REMOVE;
                });
            }),
            this, nullptr);
        g_source_attach(watch.get(), nullptr);
    }
};

Gateway::Gateway(Settings settings)
    : side_(make_model_side(std::move(settings), images_)),
      questions_(static_cast<std::size_t>(side_->settings().max_requests)),
      server_(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "kiru-gateway", nullptr))),
      connections_(std::make_unique<Connections>(server_.get(), Connections::Limits{})) {
    // libsoup 3.2 keeps a connection alive after an answer only while it has a listener of its own (its
    // request_finished checks the server's listeners); connections accepted here would each carry one
    // question. It is given one end of a socket pair: a listener with no address, which nobody can reach and
    // which never has a connection to accept. Remove once libsoup keeps handed-over connections alive.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        glib::ObjectPtr<GSocket> ours(g_socket_new_from_fd(pair[0], nullptr));
        keepalive_peer_.reset(g_socket_new_from_fd(pair[1], nullptr));
        if (!ours || !keepalive_peer_ ||
            !soup_server_listen_socket(server_.get(), ours.get(), SoupServerListenOptions(0), nullptr))
            g_printerr("kiru-gateway: connections will not be kept between questions\n");
    }
    soup_server_add_early_handler(server_.get(), nullptr, early_handler, this, nullptr);
    soup_server_add_handler(server_.get(), nullptr, handler, this, nullptr);
    auto log = +[](SoupServer*, SoupServerMessage* msg, gpointer self) {
        glib::guarded("logging a request", [&] { static_cast<Gateway*>(self)->log(msg); });
    };
    g_signal_connect(server_.get(), "request-finished", G_CALLBACK(log), this);
    g_signal_connect(server_.get(), "request-aborted", G_CALLBACK(log), this);
}

Gateway::~Gateway() {
    connections_.reset();
    g_signal_handlers_disconnect_by_data(server_.get(), this);
    soup_server_disconnect(server_.get());
}

void Gateway::serve(std::vector<ListeningSocket> sockets) {
    for (auto& socket : sockets) connections_->accept_on(std::move(socket));
}

void Gateway::reload(Settings settings) {
    side_ = make_model_side(std::move(settings), images_);
    questions_.set_limit(static_cast<std::size_t>(side_->settings().max_requests));
}

// One line per request on standard error: never a message's content, never the key.
void Gateway::log(SoupServerMessage* msg) const {
    auto* request = static_cast<Request*>(g_object_get_data(G_OBJECT(msg), request_key));
    // An answer broken off after its 200 is reported as the 200 it was, marked as broken off.
    int status = request && request->exchange.status()
                     ? request->exchange.status()
                     : static_cast<int>(soup_server_message_get_status(msg));
    if (int refused = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(msg), refused_key))) status = refused;
    // A head libsoup refused itself (a 400 for a malformed request) has neither a method nor a URI.
    const char* method = soup_server_message_get_method(msg);
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    // The method and path are the client's own bytes.
    std::string line = now_text() + " " + std::to_string(status) + " " +
                       codec::printable(method ? method : "-", 32) + " " +
                       codec::printable(path ? path : "-", 256);
    if (request) {
        line += " in=" + std::to_string(request->exchange.body_bytes()) + "B" +
                request->exchange.log_fields() + " out=" + std::to_string(request->answer.bytes_out()) + "B";
    }
    g_printerr("%s\n", line.c_str());
}

bool Gateway::host_allowed(SoupServerMessage* msg, const Connections::Peer& peer) const {
    // The host a browser names is the one in the page's URL; a page that rebinds its own name to 127.0.0.1
    // still names itself. Only the loopback names, and the listening address, are ours.
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* host = soup_message_headers_get_list(headers, "Host");
    if (!host || std::string_view(host).find(',') != std::string_view::npos) return false;  // none, or two
    auto authority = codec::parse_authority(host);
    if (!authority) return false;
    // An absolute request target names its own authority, which must be the same.
    if (GUri* uri = soup_server_message_get_uri(msg)) {
        const char* target = g_uri_get_host(uri);
        if (!target || g_ascii_strcasecmp(target, authority->host.c_str()) != 0) return false;
        int port = g_uri_get_port(uri);
        if (port > 0 && authority->port && *authority->port != port) return false;
    }
    if (!peer.listener) return false;
    const ListeningSocket& listener = *peer.listener;
    if (listener.unix_socket) return codec::is_loopback_host(authority->host);
    int port = authority->port.value_or(80);
    if (port != listener.port) return false;
    if (codec::is_loopback_host(authority->host) || authority->host == listener.host) return true;
    // Listening on every address: any address literal of this machine may be named, never a domain name.
    if (listener.host == "0.0.0.0" || listener.host == "::") {
        glib::ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(authority->host.c_str()));
        return address != nullptr;
    }
    return false;
}

// Every address the gateway answers, one line each: what is done with the head, before any of the body is
// read (nothing: let it through), and what answers once the body is whole. Admission common to all (no
// Origin, a Host of ours) comes first, in early_handler.
const Gateway::Route Gateway::routes[] = {
    {"/api/health", nullptr, &Gateway::answer_health},
    {"/api/chat", &Gateway::admit_chat, &Gateway::answer_chat},
    {"/api/transcribe", &Gateway::admit_transcribe, &Gateway::answer_transcribe},
    {"/api/setup/look", &Gateway::admit_setup, &Gateway::answer_setup},
    {"/api/setup/models", &Gateway::admit_setup, &Gateway::answer_setup},
    {"/api/setup/check", &Gateway::admit_setup, &Gateway::answer_setup},
    {"/api/setup/save", &Gateway::admit_setup, &Gateway::answer_setup},
};

const Gateway::Route* Gateway::route_of(const char* path) {
    std::string_view where = path ? path : "";
    for (const Route& route : routes)
        if (route.path == where) return &route;
    return nullptr;
}

void Gateway::early_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer p) {
    glib::guarded("a request's head", [&] {
        auto* self = static_cast<Gateway*>(p);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        // Nothing of a body is kept unless a question is admitted below, and then only by its exchange.
        soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
        Connections::Peer peer = self->connections_->peer_of(msg);

        // Web pages must not reach the key: a browser names the page's origin, and a page of a foreign name
        // resolved to this machine still names itself in Host.
        if (soup_message_headers_get_one(headers, "Origin"))
            return refuse_early(msg, peer.socket, 403,
                                forbidden("запросы из веб-страниц не принимаются").text);
        if (!self->host_allowed(msg, peer))
            return refuse_early(msg, peer.socket, 403, forbidden("неизвестное имя хоста").text);

        const Route* route = route_of(path);
        if (!route) return refuse_early(msg, peer.socket, 404, not_here);
        if (route->head) (self->*route->head)(msg, peer);
    });
}

void Gateway::admit_chat(SoupServerMessage* msg, const Connections::Peer& peer) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "POST");
        return refuse_early(msg, peer.socket, 405, "Шлюз принимает на /api/chat только POST");
    }
    // A form or text/plain body is what a browser may send without asking first; JSON it may not.
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    if (!type || g_ascii_strcasecmp(type, "application/json") != 0)
        return refuse_early(msg, peer.socket, 403,
                            forbidden("тело запроса должно быть application/json").text);
    const Settings& settings = side_->settings();
    bool announced = soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH;
    goffset length = announced ? soup_message_headers_get_content_length(headers) : 0;
    // Refused before a byte of it is read: a body announced larger than the cap is never taken in.
    if (announced && (length < 0 || static_cast<std::uint64_t>(length) > settings.max_body))
        return refuse_early(msg, peer.socket, 413, too_large(settings.max_body).text);

    auto owned = std::make_unique<Request>(loop_, msg, peer.socket, side_, unfinished_bodies_.lease());
    Request* request = owned.get();
    g_object_set_data_full(G_OBJECT(msg), request_key, glib::box(std::move(owned)), glib::unbox<Request>);
    if (announced) request->exchange.expect(static_cast<std::size_t>(length));
    struct Intake {
        Gateway* self;
        Request* request;
    };
    g_signal_connect_data(
        msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer p) {
            auto* intake = static_cast<Intake*>(p);
            glib::guarded("a request's body", [&] {
                gsize size = 0;
                const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                Request* request = intake->request;
                if (request->discarding) {
                    request->discarded += size;
                    if (request->discarded > max_discarded) intake->self->connections_->close(m);
                    return;
                }
                // Over the cap, or no room left for bodies in flight: refused, and the rest not kept.
                if (!request->exchange.take(std::string_view(data, size))) {
                    request->discarding = true;
                    request->answer.close_after();
                }
            });
        }),
        glib::box(Intake{this, request}), +[](gpointer p, GClosure*) { glib::unbox<Intake>(p); },
        GConnectFlags(0));
    auto gone = +[](SoupServerMessage*, gpointer p) {
        glib::guarded("a client gone", [&] { static_cast<Request*>(p)->exchange.client_gone(); });
    };
    g_signal_connect(msg, "disconnected", G_CALLBACK(gone), request);
    // libsoup, failing to write to a client that went, finishes the message (and logs it) before it
    // closes the connection: an answer still under way then is one nobody reads.
    g_signal_connect(msg, "finished", G_CALLBACK(gone), request);
}

// One set-up request from Kiru's window: its body as it comes, and whether its message still waits for the
// answer (the client may go while servers are asked).
struct SetupCall {
    std::string body;
    bool over = false;
    bool gone = false;
};

void Gateway::admit_setup(SoupServerMessage* msg, const Connections::Peer& peer) {
    // Only over the user's own socket: a TCP port may be reachable by other users of this machine, and the
    // set-up takes a key and rewrites the settings.
    if (!peer.listener || !peer.listener->unix_socket) return refuse_early(msg, peer.socket, 404, not_here);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "POST");
        return refuse_early(msg, peer.socket, 405, "Настройка принимает только POST");
    }
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    if (!type || g_ascii_strcasecmp(type, "application/json") != 0)
        return refuse_early(msg, peer.socket, 403,
                            forbidden("тело запроса должно быть application/json").text);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > max_setup_body)
        return refuse_early(msg, peer.socket, 413, too_large(max_setup_body).text);
    auto call = std::make_shared<SetupCall>();
    g_object_set_data_full(G_OBJECT(msg), setup_key,
                           glib::box(std::make_unique<std::shared_ptr<SetupCall>>(call)),
                           glib::unbox<std::shared_ptr<SetupCall>>);
    g_signal_connect_data(
        msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer p) {
            glib::guarded("a set-up request's body", [&] {
                auto& call = **static_cast<std::shared_ptr<SetupCall>*>(p);
                gsize size = 0;
                const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                if (call.over || call.body.size() + size > max_setup_body) {
                    call.over = true;
                    call.body.clear();
                    return;
                }
                call.body.append(data, size);
            });
        }),
        glib::box(std::make_unique<std::shared_ptr<SetupCall>>(call)),
        +[](gpointer p, GClosure*) { glib::unbox<std::shared_ptr<SetupCall>>(p); }, GConnectFlags(0));
    auto gone =
        +[](SoupServerMessage*, gpointer p) { (*static_cast<std::shared_ptr<SetupCall>*>(p))->gone = true; };
    for (const char* signal : {"disconnected", "finished"})
        g_signal_connect_data(
            msg, signal, G_CALLBACK(gone), glib::box(std::make_unique<std::shared_ptr<SetupCall>>(call)),
            +[](gpointer p, GClosure*) { glib::unbox<std::shared_ptr<SetupCall>>(p); }, GConnectFlags(0));
}

void Gateway::answer_setup(SoupServerMessage* msg) {
    auto* held = static_cast<std::shared_ptr<SetupCall>*>(g_object_get_data(G_OBJECT(msg), setup_key));
    if (!held) {
        soup_server_message_set_status(msg, 500, nullptr);
        return;
    }
    std::shared_ptr<SetupCall> call = *held;
    if (call->over) {
        const std::string text = too_large(max_setup_body).text;
        soup_server_message_set_status(msg, 413, nullptr);
        soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                         text.size());
        return;
    }
    GUri* uri = soup_server_message_get_uri(msg);
    std::string name = uri ? g_uri_get_path(uri) : "";
    name.erase(0, std::string_view("/api/setup/").size());
    connections_->answering(msg);
    soup_server_message_pause(msg);
    // The requests the panel sends go out as the model's own would (its proxy settings); held until answered.
    auto http = std::make_shared<Sessions>(side_->settings());
    PanelHost host;
    host.loop = loop_.get();
    host.http = http.get();
    host.self = ::geteuid();
    host.settings = [this]() -> const Settings& { return side_->settings(); };
    host.reload = [this](Settings settings) {
        const std::string path = settings.config_path;
        reload(std::move(settings));
        g_printerr("kiru-gateway: settings written by Kiru's set-up; reloaded from %s\n", path.c_str());
    };
    host.side = [images = images_](Settings settings) {
        return make_model_side(std::move(settings), images);
    };
    host.read_file = read_settings_text;
    host.write_file = write_settings_file;
    // Held until answered: libsoup frees a paused message only with its connection, which the flag tells.
    std::shared_ptr<SoupServerMessage> kept(static_cast<SoupServerMessage*>(g_object_ref(msg)),
                                            [](SoupServerMessage* m) { g_object_unref(m); });
    serve_panel(host, name, call->body, [call, kept, http](Result<std::string> answer) {
        if (call->gone) return;
        SoupServerMessage* m = kept.get();
        const bool ok = static_cast<bool>(answer);
        const std::string& text = ok ? answer.value() : answer.error();
        soup_server_message_set_status(m, ok ? 200 : 400, nullptr);
        soup_server_message_set_response(m, ok ? "application/json" : "text/plain; charset=utf-8",
                                         SOUP_MEMORY_COPY, text.data(), text.size());
        soup_server_message_unpause(m);
    });
}

void Gateway::handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer p) {
    glib::guarded("a request", [&] {
        auto* self = static_cast<Gateway*>(p);
        if (soup_server_message_get_status(msg) != 0) return;  // answered early
        // Every request that reaches here was let through by its route's head.
        if (const Route* route = route_of(path)) (self->*route->whole)(msg);
    });
}

void Gateway::admit_transcribe(SoupServerMessage* msg, const Connections::Peer& peer) {
    if (auto refusal = transcription_refusal(msg))
        return refuse_early(msg, peer.socket, refusal->first, refusal->second);
    admit_transcription(msg);
}

void Gateway::answer_transcribe(SoupServerMessage* msg) {
    serve_transcription(msg, side_);
}

void Gateway::answer_health(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC, "kiru-gateway",
                                     12);
}

void Gateway::answer_chat(SoupServerMessage* msg) {
    auto* request = static_cast<Request*>(g_object_get_data(G_OBJECT(msg), request_key));
    if (!request) {
        soup_server_message_set_status(msg, 500, nullptr);
        return;
    }
    if (request->exchange.state() != Exchange::State::reading_body) return;  // ended while reading
    Allowance::Lease slot = questions_.lease();
    if (!slot.grow(1)) {
        request->exchange.fail(busy(side_->settings().max_requests));
        return;
    }
    Connections::Peer peer = connections_->peer_of(msg);
    connections_->answering(msg);
    request->answer.hold();
    request->watch_client(peer.socket);
    request->exchange.start(std::move(slot));
}

}  // namespace kiru::gateway
