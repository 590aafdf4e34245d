// The one URL and loopback rule: what it reads, what it refuses, and what it calls this machine. The
// refusals matter as much as the readings: a host one reader takes for loopback and another resolves
// elsewhere would send a chat past the proxy, or plain, to a stranger.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/url.hpp"

using kiru::codec::is_loopback_host;
using kiru::codec::parse_authority;
using kiru::codec::parse_http_url;
using kiru::codec::url_for_display;

namespace {

// Hosts are judged by spelling: rows are accepted when written as four plain decimal parts
// starting with 127, as localhost in either case, or as an IPv6 form of ::1 or of a mapped
// 127.x.y.z. Brackets may enclose the IPv6 forms but not an IPv4 address.
TEST(Url, IsLoopbackHostByWhatIsWritten) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"127.0.0.0", true},
        {"localhost", true},
        {"LocalHost", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[0000:0::0001]", true},
        {"::ffff:127.0.0.1", true},
        {"[::FFFF:127.1.2.3]", true},
        {"::ffff:7f00:1", true},  // the same address in hex groups
        // A name that merely starts like an address.
        {"127.evil.com", false},
        {"127.0.0.1.example", false},
        {"127.0.0.1.", false},
        {"localhost.example", false},
        {"localhost.", false},
        {"xlocalhost", false},
        // Spellings that resolvers read as other addresses, or as loopback in ways not every reader
        // shares: refused as not loopback.
        {"0127.0.0.1", false},
        {"0177.0.0.1", false},
        {"127.1", false},
        {"2130706433", false},
        {"0x7f.0.0.1", false},
        {"127.0.0.256", false},
        {"127.0.0.1:80", false},
        {"[127.0.0.1]", false},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"10.0.0.1", false},
        {"::2", false},
        {"::", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},  // IPv4-compatible, not mapped
        {"1::1", false},
        {"::1%lo", false},
        {"[::1", false},
        {"::1]", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// An accepted host comes back in lower case and without its brackets, and its port as a number
// from 1 to 65535. Rows sit on both sides of each limit: 65535 is read and 65536 refused, 1 is
// read and 0 refused.
TEST(Url, ParseAuthorityReadsHostAndPortAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::string> host;  // nothing: refused
        // An accepted row that leaves this out expects the parser to report that no port was
        // written.
        std::optional<int> port = std::nullopt;
    };
    // An IPv6 address needs its brackets here, although is_loopback_host takes ::1 bare: without
    // them, the colons cannot be told from the one before a port. Leading zeros in a port are
    // harmless, so 00080 reads as 80.
    const std::vector<Case> cases = {
        {"localhost", "localhost"},
        {"LOCALHOST:47615", "localhost", 47615},
        {"api.Example.com", "api.example.com"},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"h:65535", "h", 65535},
        {"h:00080", "h", 80},
        {"[::1]", "::1"},
        {"[::1]:8080", "::1", 8080},
        {"[FE80::A:1]:443", "fe80::a:1", 443},
        {"[::ffff:127.0.0.1]:5", "::ffff:127.0.0.1", 5},
        {"under_score.example", "under_score.example"},
        {"", std::nullopt},
        {":80", std::nullopt},
        {"h:", std::nullopt},
        {"h:0", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:123456", std::nullopt},
        {"h:+80", std::nullopt},
        {"h:8 0", std::nullopt},
        {"h:80:81", std::nullopt},
        {"::1", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[]", std::nullopt},
        {"[::1", std::nullopt},
        {"[::g]", std::nullopt},
        {"[1:2:3:4:5:6:7:8:9]", std::nullopt},
        {"[1::2::3]", std::nullopt},
        {"[::1%25lo]", std::nullopt},
        {"[127.0.0.1]", std::nullopt},
        {"user@h", std::nullopt},
        {"h/path", std::nullopt},
        {"h\\x", std::nullopt},
        {"h x", std::nullopt},
        {"h%2e", std::nullopt},
        {"h\r\nX: y", std::nullopt},
        {"h,other", std::nullopt},
        {"\xD0\xBF\xD1\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_authority(c.text);
        // Has to stop the test on a mismatch: past this line either both optionals hold a value or
        // neither does, which is what makes *c.host below valid.
        ASSERT_EQ(got.has_value(), c.host.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->host, *c.host) << c.text;
        // Compares the optionals themselves, so a port filled in by default would fail a row that
        // wrote none.
        EXPECT_EQ(got->port, c.port) << c.text;
    }
}

// The URL is cut into scheme, userinfo, authority and the rest. Scheme and host are lowered, while
// userinfo and rest keep their spelling, so %40 and %3A stay encoded.
TEST(Url, ParseHttpUrlSplitsTheUrlAndRefusesOtherSchemesAndAmbiguity) {
    struct Case {
        std::string url;
        bool ok;
        // The defaults let a refused row give just its URL and false.
        std::string scheme = "", userinfo = "", host = "";
        std::optional<int> port = std::nullopt;
        std::string rest = "";
    };
    const std::vector<Case> cases = {
        {"https://api.openai.com/v1", true, "https", "", "api.openai.com", std::nullopt, "/v1"},
        {"HTTP://127.0.0.1:11434", true, "http", "", "127.0.0.1", 11434, ""},
        {"https://user:pw@H.example:8443/v1?x=1#f", true, "https", "user:pw", "h.example", 8443, "/v1?x=1#f"},
        {"http://[::1]:8080?q", true, "http", "", "::1", 8080, "?q"},
        {"http://h#frag", true, "http", "", "h", std::nullopt, "#frag"},
        {"https://:pw@h/", true, "https", ":pw", "h", std::nullopt, "/"},
        {"ftp://h/", false},
        {"http:/h", false},
        {"//h/", false},
        {"h:80", false},
        {"http://", false},
        {"http:///v1", false},
        {"http://a@b@127.0.0.1/", false},
        {"http://h:99999/", false},
        {"http://h /", false},
        {"http://h/a b", false},
        {"http://h/\t", false},
        {"http://h\\@127.0.0.1/", false},
        {"http://h\\.example@127.0.0.1/", false},
        {"http://us\xC3\xA9r@h/", false},
        {"https://user%40x:p%3Aw!$@h/", true, "https", "user%40x:p%3Aw!$", "h", std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        auto got = parse_http_url(c.url);
        ASSERT_EQ(got.has_value(), c.ok) << c.url;
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.scheme) << c.url;
        EXPECT_EQ(got->userinfo, c.userinfo) << c.url;
        EXPECT_EQ(got->authority.host, c.host) << c.url;
        EXPECT_EQ(got->authority.port, c.port) << c.url;
        // The rest keeps its leading /, ? or #, and is empty when the URL ends after the
        // authority.
        EXPECT_EQ(got->rest, c.rest) << c.url;
    }
}

// What is shown keeps scheme, host, port and path, and drops userinfo, query and fragment, since a
// key may sit in any of those three. Input that cannot be read gives a fixed text with no part of
// the input in it.
TEST(Url, ShownUrlsCarryNoCredentialsAndNeverTheUnreadableInput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:pw@h/v1", "https://h/v1"},
        {"https://api.openai.com/v1", "https://api.openai.com/v1"},
        {"HTTPS://sk-secret@API.example:8443/v1/", "https://api.example:8443/v1/"},
        {"https://h/v1?key=sk-secret#x", "https://h/v1"},
        {"http://[::1]:11434/v1", "http://[::1]:11434/v1"},
        {"https://a@b@sk-secret.example/", "(an unreadable URL)"},
        {"ftp://user:sk-secret@h/", "(an unreadable URL)"},
        {"sk-secret", "(an unreadable URL)"},
        {"https://h/sk secret", "(an unreadable URL)"},
    };
    // The whole string is compared, so the brackets around ::1 have to be there in the shown URL
    // even though the parsed host lacks them.
    for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_display(url), shown) << url;
}

}  // namespace
