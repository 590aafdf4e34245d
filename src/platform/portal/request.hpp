#pragma once
// One call of a portal method that answers through a Request object (org.freedesktop.portal.Request), as
// the Screenshot, ScreenCast and GlobalShortcuts portals do: the call, the subscription to its Response,
// the bound on the wait and the giving up, in one place.
//
// The answer comes as a signal from the object whose path the portal derives from our name on the bus and
// a token of ours: it is subscribed to before the call, so that an answer quicker than the call's own
// reply is not missed, and a portal that names another path in its reply (those before 0.9 chose it
// themselves) is followed there; an answer already sent to the first one is then lost, and the bound ends
// the wait. Once a handler has been called, or the request cancelled or gone, nothing more is called.
// Handlers run on the thread-default main context of send() (or listen()). One thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;
typedef struct _GVariant GVariant;

namespace kiru::portal {

class Request {
  public:
    struct Call {
        const char* interface = nullptr;
        const char* method = nullptr;
        // The arguments, made with the request's handle token (floating: the call takes them).
        std::function<GVariant*(const std::string& token)> args = {};
        // The bus's bound on the call's own reply; -1: GDBus's default.
        int timeout_ms = -1;
    };
    struct Handlers {
        // The Response: its code (0 success, 1 cancelled by the user, 2 ended otherwise) and its results,
        // which live for the call.
        std::function<void(std::uint32_t code, GVariant* results)> answered = {};
        // The call refused, by the bus or the portal (never for a cancel of ours).
        std::function<void(const GError* error)> refused = {};
        // A Response of another shape than (ua{sv}). Unset: it is passed over and the wait goes on.
        std::function<void()> malformed = {};
        // No Response within the bound, where one is given.
        std::function<void()> expired = {};
    };

    Request() = default;
    // Cancels what is under way.
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Calls the method on the portal and waits for its Response, `bound` at the most where given. Cancels
    // the request this object had under way.
    void send(GDBusConnection* bus, Call call, Handlers handlers,
              std::optional<std::chrono::milliseconds> bound = std::nullopt);
    // Only waits for the Response at `handle`, calling nothing: a request given up on whose late answer is
    // still wanted.
    void listen(GDBusConnection* bus, const std::string& handle, Handlers handlers,
                std::optional<std::chrono::milliseconds> bound = std::nullopt);

    // Sent or listened for, and not yet answered, refused, expired or cancelled.
    bool waiting() const;
    // Where the Response is awaited; empty when not waiting.
    std::string handle() const;
    // Whether the last call's own reply is still to come: it comes to the main context of the send() even
    // after a cancel, and must find that context there.
    bool call_pending() const;

    // Stops waiting: the call is cancelled, and no handler is called any more.
    void cancel();
    // cancel(), and asks the portal to end the request, which takes its question off the screen.
    void close();

    struct State;

  private:
    void start(GDBusConnection* bus, const std::string& handle, Handlers handlers,
               std::optional<std::chrono::milliseconds> bound);

    std::shared_ptr<State> state_;
    std::uint64_t sent_ = 0;  // tokens made, for the next one's name
};

}  // namespace kiru::portal
