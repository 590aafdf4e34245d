#pragma once
// The HTTP client as the relay sees it: one POST in, one outcome out. A libcurl backend runs the program's
// requests; the tests run that same backend against servers of their own.

#include <functional>
#include <string>

namespace kiru::platform {

struct HttpOutcome {
    enum class Stage {
        answered,        // a response came whole: status and body
        request_failed,  // nothing usable arrived: no final response head
        body_failed,     // the final response head came (status set) but its body did not arrive whole
    };
    Stage stage = Stage::request_failed;
    long status = 0;
    std::string body;
    // For the failures: the client's one-line description, such as
    // "error sending request for url (https://host/api/chat)" or "error decoding response body".
    std::string description;
};

class HttpClient {
  public:
    using Done = std::function<void(HttpOutcome)>;
    virtual ~HttpClient() = default;

    // Any thread; returns at once. Sends one POST of `body` with this content type and calls `done` exactly
    // once with its outcome, on the client's own worker thread (never inside post itself).
    virtual void post(std::string url, std::string content_type, std::string body, Done done) = 0;
};

}  // namespace kiru::platform
