// What the page's origin serves: the compiled-in files with their types, the calls, and nothing else.

#include "platform/win32/web_resources.hpp"

#include <gtest/gtest.h>

#include "config/assets.hpp"

namespace kiru::win32::web_resources {
namespace {

// A row is asset whenever the URI lies under the page's origin and is not a refused call, so
// /callx counts as an asset even for a POST; whether such a file exists, and which methods it
// takes, is asset_response's part. Query and fragment do not hide /call, and an origin with no
// slash after it is refused.
TEST(WebResources, TargetsOfRequests) {
    struct Case {
        const char* method;
        const char* uri;
        Target target;
    } cases[] = {
        {"GET", "https://app.kiru.localhost/index.html", Target::asset},
        {"GET", "https://app.kiru.localhost/vendor/prism.js?x=1", Target::asset},
        {"POST", "https://app.kiru.localhost/call?s=1&n=0&c=ping&l=2&k=1&p=0", Target::call},
        {"POST", "https://app.kiru.localhost/call#x", Target::call},
        // A call is a POST; a GET of it (a link, an image) is nothing.
        {"GET", "https://app.kiru.localhost/call?s=1&n=0&c=quit_app&l=2&k=1&p=0", Target::refused},
        {"POST", "https://app.kiru.localhost/callx", Target::asset},
        // Lookalike origins and other schemes.
        {"POST", "https://app.kiru.localhost.example.com/call", Target::refused},
        {"POST", "https://app.kiru.localhost:8443/call", Target::refused},
        {"POST", "http://app.kiru.localhost/call", Target::refused},
        {"GET", "https://app.kiru.localhost", Target::refused},
        {"GET", "https://example.com/index.html", Target::refused},
    };
    // The method and URI are printed on failure, since the loop gives every row the same source
    // line.
    for (const auto& c : cases) EXPECT_EQ(target_of(c.method, c.uri), c.target) << c.method << " " << c.uri;
}

TEST(WebResources, TheFilesAreTheCompiledInBytesWithTheirTypes) {
    struct Case {
        const char* uri;
        const char* file;
        const char* type;
    } cases[] = {
        {"https://app.kiru.localhost/index.html", "frontend/index.html", "text/html; charset=utf-8"},
        {"https://app.kiru.localhost/app.js", "frontend/app.js", "text/javascript; charset=utf-8"},
        {"https://app.kiru.localhost/markdown.js?v=2#top", "frontend/markdown.js",
         "text/javascript; charset=utf-8"},
        {"https://app.kiru.localhost/vendor/markdown-it.js", "frontend/vendor/markdown-it.js",
         "text/javascript; charset=utf-8"},
    };
    for (const auto& c : cases) {
        // The query and fragment of a row must not take part in the lookup: markdown.js?v=2#top is
        // expected to give the bytes of frontend/markdown.js.
        auto r = asset_response("GET", c.uri);
        EXPECT_EQ(r.status, 200) << c.uri;
        auto bytes = assets::find(c.file);
        // ASSERT rather than EXPECT, because the next lines dereference the result; a file that is
        // not compiled in ends the whole test here.
        ASSERT_TRUE(bytes) << c.file;
        EXPECT_EQ(r.body.data(), bytes->data()) << "served from where it lives, not a copy";
        EXPECT_EQ(r.body.size(), bytes->size());
        // The closing \r\n pins the whole value, so a type with anything added after the charset
        // would not match.
        EXPECT_NE(r.headers.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
            << r.headers;
        EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    }
}

TEST(WebResources, NothingElseIsServed) {
    const char* missing[] = {
        "https://app.kiru.localhost/",
        "https://app.kiru.localhost/nothing.js",
        // The icons and the bridge's script are compiled in, but are not the page's files.
        "https://app.kiru.localhost/../icons/icon-32.png",
        "https://app.kiru.localhost/%2e%2e/src/bridge/page_side.js",
        "https://app.kiru.localhost/..\\src\\bridge\\page_side.js",
        "https://app.kiru.localhost/vendor/../index.html",
        "https://example.com/index.html",
    };
    // The list mixes a bare slash, an unknown name, paths with dot segments (plain,
    // percent-encoded, with backslashes) and a foreign origin. All must look the same from
    // outside: 404 and one fixed body.
    for (const char* uri : missing) {
        auto r = asset_response("GET", uri);
        EXPECT_EQ(r.status, 404) << uri;
        EXPECT_TRUE(r.body == "not found") << uri;
    }
    // The file exists, so these show that a wrong method is answered with 405 and not with 404.
    EXPECT_EQ(asset_response("POST", "https://app.kiru.localhost/index.html").status, 405);
    EXPECT_EQ(asset_response("PUT", "https://app.kiru.localhost/index.html").status, 405);
    EXPECT_EQ(forbidden().status, 403);
}

// A fragment leaves the document the same, so #chat is still the start page, while a query or one
// more letter makes it another URI. In the last line the text before @ is user information and the
// host is example.com.
TEST(WebResources, TheStartPageIsTheOneDocument) {
    EXPECT_EQ(start_uri(), "https://app.kiru.localhost/index.html");
    EXPECT_TRUE(is_start_page("https://app.kiru.localhost/index.html"));
    EXPECT_TRUE(is_start_page("https://app.kiru.localhost/index.html#chat"));
    EXPECT_FALSE(is_start_page("https://app.kiru.localhost/index.html?x"));
    EXPECT_FALSE(is_start_page("https://app.kiru.localhost/index.htmlx"));
    EXPECT_FALSE(is_start_page("https://app.kiru.localhost/call"));
    EXPECT_FALSE(is_start_page("https://example.com/index.html"));
    EXPECT_TRUE(is_own_uri("https://app.kiru.localhost/x"));
    EXPECT_FALSE(is_own_uri("https://app.kiru.localhost@example.com/x"));
}

}  // namespace
}  // namespace kiru::win32::web_resources
