#pragma once
// send_to_ai: the chat posted to the AI service, the streamed reply joined.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/serial_worker.hpp"
#include "bridge/command_table.hpp"
#include "codec/reply_stream.hpp"
#include "platform/http.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

// The answer to a send_to_ai call for one exchange's outcome. Pure; any thread. `streamed`: the reader that
// a 2xx body went to as it arrived (the outcome's body is then empty; it is finished here); null when the
// body is in the outcome.
// A call given up (Relay::stop) answers {"error": stopped_text, "ok": false, "stopped": true}.
bridge::Answer relay_answer(platform::HttpOutcome outcome, codec::ReplyStreamReader* streamed = nullptr);

inline constexpr std::string_view stopped_text = "Ответ остановлен";

// What of an error response's body goes into the banner: one line. An HTML page (a proxy's or a web
// server's error page) gives its title, or else its first line of text; any other body its first non-blank
// line; either cut to max_error_chars characters. Pure.
std::string error_line(std::string_view body);
inline constexpr std::size_t max_error_chars = 200;

// Serves send_to_ai calls. Reading the arguments and writing the request body (tens of megabytes with
// screenshots) happen on a worker of its own, the exchange on the HTTP client's worker, which reads the reply
// as it arrives; the answer comes back to the UI thread through Shell::post and is settled there.
//
// While a call that names its page call (bridge::Reply::call) is in flight, the reply so far is shown to the
// page as the host event "ai-progress": {"call": <its call>, "delta": <text added since the last event>,
// "seq": 0, 1, ...}, emitted on the UI thread, at most once per progress_interval and only when text was
// added. Text is gathered on the client's worker meanwhile, so that however fast the pieces come, a call
// has at most one task waiting for the UI thread; an event carries at most progress_event_bytes of it, so
// that a burst of megabytes does not hold the UI thread up (the answer soon shows it whole anyway). Once the
// exchange has ended, however it ended, the call sends no further event; its answer is the same as for the
// whole body read at once.
class Relay {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The command it serves, and its one argument.
    static constexpr std::string_view command = "send_to_ai";
    inline static const bridge::ArgSpec argument{"payload", bridge::ArgType::any};
    static constexpr std::chrono::milliseconds progress_interval{50};
    static constexpr std::size_t progress_event_bytes = 64 * 1024;

    Relay(platform::Shell& shell, std::shared_ptr<platform::HttpClient> client, std::string endpoint,
          Clock clock = std::chrono::steady_clock::now);
    // Waits for the argument worker. Destroy a relay only when no call is in flight (the program never
    // destroys it).
    ~Relay() = default;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // UI thread; returns at once. `args_text` is the call's arguments object as the page sent it.
    void send(std::string args_text, bridge::Reply reply);

    // The command that gives up a call in flight, and its argument: the call as the page names it,
    // {"s": session, "n": number}.
    static constexpr std::string_view stop_command = "stop_ai";
    inline static const bridge::ArgSpec stop_argument{"call", bridge::ArgType::any};
    // UI thread. Gives up the call in flight that the page names so: its request is aborted (its connection
    // closed, so that the gateway stops the model too) and the call answers as relay_answer does for
    // Stage::cancelled, once, through its own Reply. False when no such call is in flight (it has ended, or
    // its answer is on its way).
    bool stop(const bridge::CallId& call);
    // The stop command's adapter: {"ok": true} once asked, {"error": ..., "ok": false} for no such call.
    void stop(const nlohmann::json& call, bridge::Reply& reply);

    // A page that replaced another (a reload, or a new web process after a crash) takes over the answers the
    // one before it was waiting for. The page names the chat a call asks in with the string member `chat` of
    // send_to_ai's arguments, beside `payload`.
    static constexpr std::string_view chat_member = "chat";
    // resume_ai (no argument): the calls of page sessions earlier than the asker's that are still in flight,
    // or that ended after the asker began to load (their answer went to a page that was going), as
    // [{"call": ..., "chat": <its chat>, "seq": <its next ai-progress event's>, "text": <what the page was
    // shown>}, plus for an ended one "answer": <its answer> or "rejected": <the reason>]. An ended call is
    // handed over once; the events of one still in flight go on with its own call and seq. UI thread.
    static constexpr std::string_view resume_command = "resume_ai";
    nlohmann::json resume(double session);
    void resume(bridge::Reply& reply);
    // follow_ai {"call": ...}: answers as the named call answers once it ends (at once when it has ended and
    // its answer is still kept); {"error": ..., "ok": false} for a call the relay does not know. UI thread.
    static constexpr std::string_view follow_command = "follow_ai";
    void follow(const nlohmann::json& call, bridge::Reply& reply);

    // How long, and how many, ended calls' answers are kept for a page that may still take them over.
    static constexpr std::chrono::seconds kept_answer_time{60};
    static constexpr std::size_t kept_answers = 4;

  private:
    class Progress;
    using CallKey = std::pair<double, std::uint64_t>;
    struct Call {
        std::shared_ptr<platform::HttpCancel> cancel;  // null once ended
        std::shared_ptr<Progress> progress;
        std::optional<bridge::Answer> answer;  // once ended
        long long ended_wall_ms = 0;           // system clock, as the page's session numbers are
        std::chrono::steady_clock::time_point ended_at{};
        std::vector<bridge::Reply> followers;  // follow_ai calls waiting for the answer
    };
    void ended(const std::optional<CallKey>& key, const bridge::Answer& answer);
    void prune();

    // UI thread: the page's calls in flight, and those ended lately.
    std::map<CallKey, Call> calls_;
    platform::Shell& shell_;
    std::shared_ptr<platform::HttpClient> client_;
    std::string endpoint_;
    Clock clock_;
    bridge::Command spec_;  // name and argument, for the argument error texts
    SerialWorker worker_;   // last: its tasks use the rest
};

}  // namespace kiru::commands
