// How the gateway names the model's server in its texts, and which servers it reaches without a proxy: both
// by codec/url's one reading, so that the host shown and the host judged are the one connected to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/translation/upstream_errors.hpp"

namespace {

TEST(GatewayUrls, TheHostShownAndWhetherItIsThisMachine) {
    struct Case {
        std::string url;
        std::string shown;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:11434/v1", "127.0.0.1:11434", true},
        {"http://LOCALHOST:8080/v1", "localhost:8080", true},
        {"http://[::1]:1234/v1", "[::1]:1234", true},
        {"http://[::ffff:127.0.0.1]/v1", "[::ffff:127.0.0.1]", true},
        {"https://api.openai.com/v1", "api.openai.com", false},
        // A name that only starts like a loopback address goes through the proxy like any other.
        {"http://127.evil.com:8080/v1", "127.evil.com:8080", false},
        {"http://localhost.evil.com/v1", "localhost.evil.com", false},
        {"http://127.1/v1", "127.1", false},
        // The user part is never shown, and a URL that cannot be read shows nothing of itself.
        {"https://user:sk-secret@api.example.com:8443/v1?x", "api.example.com:8443", false},
        {"http://user:sk-secret@127.0.0.1:11434/v1", "127.0.0.1:11434", true},
        {"http://a@sk-secret@127.0.0.1/v1", "(an unreadable URL)", false},
        {"ftp://sk-secret@127.0.0.1/", "(an unreadable URL)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiru::gateway::url_host(c.url), c.shown) << c.url;
        EXPECT_EQ(kiru::gateway::is_loopback_url(c.url), c.loopback) << c.url;
    }
}

}  // namespace
