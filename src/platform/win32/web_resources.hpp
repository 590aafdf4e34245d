#pragma once
// What the page's origin serves, as the WebView2 host's WebResourceRequested handler asks: the page's files
// from memory (config/assets.hpp) under https://app.kiru.localhost/, the bridge's calls at /call, nothing
// else. No WebView2 types: the rules are the same for every request and testable without a runtime.

#include <optional>
#include <string>
#include <string_view>

namespace kiru::win32::web_resources {

inline constexpr std::string_view origin = "https://app.kiru.localhost";
// Every request to the origin goes through the host (AddWebResourceRequestedFilter).
inline constexpr wchar_t filter[] = L"https://app.kiru.localhost/*";
inline constexpr std::string_view call_path = "/call";

// "https://app.kiru.localhost/index.html".
std::string start_uri();
// Under the origin, "https://app.kiru.localhost/…", the origin's own slash included.
bool is_own_uri(std::string_view uri);
// The start page itself, with nothing after it but a fragment: the one document this view ever shows.
bool is_start_page(std::string_view uri);

enum class Target { asset, call, refused };
// What a request to `uri` is: a call (POST to /call, query and all), a file of the page, or refused.
Target target_of(std::string_view method, std::string_view uri);

// A response the host makes: status, reason phrase, headers in WebView2's form ("Name: value" lines joined
// by CR LF), and the body (for a file, the compiled-in bytes themselves, which live as long as the process).
struct Response {
    int status = 200;
    std::string reason;
    std::string headers;
    std::string_view body;
};

// The file for a GET of `uri` under the origin; 404 for a name the page does not have, 405 for another
// method. The query and fragment are not part of the name.
Response asset_response(std::string_view method, std::string_view uri);

// The headers of a call's answer (its body is the answer's wire form).
std::string call_headers();
// The answer to a request that is not the page's to make (another origin, a GET of /call): 403.
Response forbidden();

}  // namespace kiru::win32::web_resources
