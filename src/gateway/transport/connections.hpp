#pragma once
// The gateway's connections from Kiru's side, accepted here rather than by libsoup so that every one is
// bounded: a request's head must come within `head` (10 s), its body may stall at most `body_stall` (30 s)
// between bytes, and a kept connection idle for `idle` (60 s) is closed. Accepting pauses while the process
// is out of descriptors and resumes as soon as one is free (or after a short wait), instead of stopping for
// good. Main loop only.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "gateway/transport/listener.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

class Connections {
  public:
    struct Limits {
        std::chrono::milliseconds head{10'000};
        std::chrono::milliseconds body_stall{30'000};
        std::chrono::milliseconds idle{60'000};
    };

    Connections(SoupServer* server, Limits limits);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Starts accepting on a listening socket.
    void accept_on(ListeningSocket listener);

    // What the server asks about a request's connection; nothing for a message it does not know.
    struct Peer {
        const ListeningSocket* listener = nullptr;
        GSocket* socket = nullptr;
    };
    Peer peer_of(SoupServerMessage* message) const;

    // The request's head has come and it is being answered, not read: the connection's clocks stop until
    // the answer is written.
    void answering(SoupServerMessage* message);
    // Closes a request's connection now (an unread body, a refused request).
    void close(SoupServerMessage* message);

    std::size_t open() const { return connections_.size(); }

  private:
    struct Listener;
    struct Connection;

    void arm(Listener& listener);
    void on_acceptable(Listener& listener);
    void pause_accepting();
    void resume_accepting();
    void on_request_started(SoupServerMessage* message);
    void on_request_done(SoupServerMessage* message);
    Connection* find(SoupServerMessage* message) const;
    void expire(Connection& connection);
    static void on_gone(gpointer self, GObject* connection);

    SoupServer* server_;
    Limits limits_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<Connection>> connections_;
    bool paused_ = false;
    bool told_out_of_descriptors_ = false;
    glib::Timer resume_;
    std::vector<gulong> handlers_;
};

}  // namespace kiru::gateway
