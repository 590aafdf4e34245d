#include "gateway/transport/connections.hpp"

#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

#include "support/glib/guard.hpp"

namespace kiru::gateway {

namespace {

// Out of descriptors: try again this soon even if no connection of ours closes meanwhile (another part of
// the process may free one).
constexpr std::chrono::milliseconds accept_retry{250};

bool out_of_descriptors(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
}

}  // namespace

struct Connections::Listener {
    ListeningSocket socket;
    glib::SourcePtr watch;
};

struct Connections::Connection {
    GObject* stream = nullptr;             // the GSocketConnection libsoup owns; watched, not held
    glib::ObjectPtr<GSocket> socket;       // for shutting the connection down
    glib::ObjectPtr<GSocketAddress> peer;  // the address object libsoup hands back with each message
    const Listener* listener = nullptr;
    glib::Timer deadline;
    glib::SourcePtr readable;
};

Connections::Connections(SoupServer* server, Limits limits) : server_(server), limits_(limits) {
    handlers_.push_back(g_signal_connect(
        server_, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer self) {
            glib::guarded("a request started",
                          [&] { static_cast<Connections*>(self)->on_request_started(message); });
        }),
        this));
}

Connections::~Connections() {
    for (gulong id : handlers_) g_signal_handler_disconnect(server_, id);
    for (auto& listener : listeners_) {
        if (listener->watch) g_source_destroy(listener->watch.get());
    }
    for (auto& c : connections_) {
        if (c->readable) g_source_destroy(c->readable.get());
        g_object_weak_unref(c->stream, on_gone, this);
    }
}

void Connections::accept_on(ListeningSocket socket) {
    auto listener = std::make_unique<Listener>();
    listener->socket = std::move(socket);
    g_socket_set_blocking(listener->socket.socket.get(), FALSE);
    listeners_.push_back(std::move(listener));
    if (!paused_) arm(*listeners_.back());
}

void Connections::arm(Listener& listener) {
    listener.watch.reset(g_socket_create_source(listener.socket.socket.get(), G_IO_IN, nullptr));
    struct Data {
        Connections* self;
        Listener* listener;
    };
    g_source_set_callback(
        listener.watch.get(), G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer p) -> gboolean {
            auto* d = static_cast<Data*>(p);
            glib::guarded("accepting a connection", [&] { d->self->on_acceptable(*d->listener); });
            return G_SOURCE_CONTINUE;
        }),
        glib::box(Data{this, &listener}), glib::unbox<Data>);
    g_source_attach(listener.watch.get(), nullptr);
}

void Connections::pause_accepting() {
    if (paused_) return;
    paused_ = true;
    for (auto& listener : listeners_) {
        if (listener->watch) g_source_destroy(listener->watch.get());
        listener->watch.reset();
    }
    resume_.start(accept_retry, "accepting again", [this] { resume_accepting(); });
}

void Connections::resume_accepting() {
    if (!paused_) return;
    paused_ = false;
    resume_.cancel();
    for (auto& listener : listeners_) arm(*listener);
}

void Connections::on_acceptable(Listener& listener) {
    // Everything waiting is taken at once: one wake-up per connection would let a burst queue up.
    while (!paused_) {
        GError* raw = nullptr;
        glib::ObjectPtr<GSocket> client(g_socket_accept(listener.socket.socket.get(), nullptr, &raw));
        glib::ErrorPtr error(raw);
        if (!client) {
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return;
            if (out_of_descriptors(error.get())) {
                if (!told_out_of_descriptors_)
                    g_printerr(
                        "kiru-gateway: out of file descriptors (%s); accepting again when one is free\n",
                        error->message);
                told_out_of_descriptors_ = true;
                pause_accepting();
                return;
            }
            // A connection that failed between the queue and us (reset by its peer) costs nothing else.
            return;
        }
        told_out_of_descriptors_ = false;
        // Answers go out in small pieces as the model writes them: each at once, not held back for the
        // peer's acknowledgement of the last (40 ms a piece). Not a TCP socket: nothing to set.
        if (!listener.socket.unix_socket)
            g_socket_set_option(client.get(), IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
        glib::ObjectPtr<GSocketConnection> stream(
            g_socket_connection_factory_create_connection(client.get()));
        glib::ObjectPtr<GSocketAddress> local(g_socket_get_local_address(client.get(), nullptr));
        glib::ObjectPtr<GSocketAddress> peer(g_socket_get_remote_address(client.get(), nullptr));
        if (!stream || !local || !peer) continue;

        auto connection = std::make_unique<Connection>();
        connection->stream = G_OBJECT(stream.get());
        connection->socket = std::move(client);
        connection->peer = glib::retain(peer.get());
        connection->listener = &listener;
        Connection* c = connection.get();
        c->deadline.start(limits_.head, "a request's head", [this, c] { expire(*c); });
        g_object_weak_ref(c->stream, on_gone, this);
        connections_.push_back(std::move(connection));

        GError* accept_raw = nullptr;
        if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream.get()), local.get(), peer.get(),
                                         &accept_raw)) {
            glib::ErrorPtr accept_error(accept_raw);
            g_io_stream_close(G_IO_STREAM(stream.get()), nullptr, nullptr);
        }
        // libsoup holds the connection now; when it lets go, on_gone forgets it.
    }
}

void Connections::on_gone(gpointer self, GObject* stream) {
    glib::guarded("a connection closed", [&] {
        auto* connections = static_cast<Connections*>(self);
        auto& list = connections->connections_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->stream == stream; });
        if (it != list.end()) {
            if ((*it)->readable) g_source_destroy((*it)->readable.get());
            list.erase(it);
        }
        // A descriptor is free again.
        if (connections->paused_) connections->resume_accepting();
    });
}

Connections::Connection* Connections::find(SoupServerMessage* message) const {
    GSocketAddress* peer = soup_server_message_get_remote_address(message);
    if (!peer) return nullptr;
    for (const auto& c : connections_) {
        if (c->peer.get() == peer) return c.get();
    }
    return nullptr;
}

Connections::Peer Connections::peer_of(SoupServerMessage* message) const {
    Connection* c = find(message);
    if (!c) return {};
    return {&c->listener->socket, c->socket.get()};
}

void Connections::expire(Connection& connection) {
    // Shutting the socket down makes libsoup's read end; it then closes the connection and lets it go.
    g_socket_shutdown(connection.socket.get(), TRUE, TRUE, nullptr);
}

void Connections::close(SoupServerMessage* message) {
    if (Connection* c = find(message)) expire(*c);
}

void Connections::answering(SoupServerMessage* message) {
    Connection* c = find(message);
    if (!c) return;
    c->deadline.cancel();
}

void Connections::on_request_done(SoupServerMessage* message) {
    Connection* c = find(message);
    if (!c) return;
    // A kept connection waits for its next request; once bytes come, the head has its own bound.
    c->deadline.start(limits_.idle, "an idle connection", [this, c] { expire(*c); });
    // Only whether bytes have come matters here; libsoup reads them.
    c->readable.reset(g_unix_fd_source_new(g_socket_get_fd(c->socket.get()), G_IO_IN));
    struct Data {
        Connections* self;
        Connection* connection;
    };
    g_source_set_callback(c->readable.get(), G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer p) -> gboolean {
                              auto* d = static_cast<Data*>(p);
                              glib::guarded("a request coming", [&] {
                                  Connection* c = d->connection;
                                  c->deadline.start(d->self->limits_.head, "a request's head",
                                                    [self = d->self, c] { self->expire(*c); });
                                  c->readable.reset();
                              });
                              return G_SOURCE_REMOVE;
                          }),
                          glib::box(Data{this, c}), glib::unbox<Data>);
    g_source_attach(c->readable.get(), nullptr);
}

void Connections::on_request_started(SoupServerMessage* message) {
    // libsoup may start the next request only once its bytes come, so the idle wait is armed when a request
    // ends (on_request_done), not here.
    if (!find(message)) return;
    g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                         glib::guarded("a request done",
                                       [&] { static_cast<Connections*>(self)->on_request_done(m); });
                     }),
                     this);
    g_signal_connect(message, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                         glib::guarded("a request's head", [&] {
                             auto* connections = static_cast<Connections*>(self);
                             Connection* c = connections->find(m);
                             if (!c) return;
                             if (c->readable) g_source_destroy(c->readable.get());
                             c->readable.reset();
                             c->deadline.start(connections->limits_.body_stall, "a request's body",
                                               [connections, c] { connections->expire(*c); });
                         });
                     }),
                     this);
    g_signal_connect(message, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes*, gpointer self) {
                         glib::guarded("a request's body", [&] {
                             auto* connections = static_cast<Connections*>(self);
                             Connection* c = connections->find(m);
                             if (!c || !c->deadline.pending()) return;
                             c->deadline.start(connections->limits_.body_stall, "a request's body",
                                               [connections, c] { connections->expire(*c); });
                         });
                     }),
                     this);
    g_signal_connect(message, "got-body", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                         glib::guarded("a request's whole body",
                                       [&] { static_cast<Connections*>(self)->answering(m); });
                     }),
                     this);
}

}  // namespace kiru::gateway
