/*
 * Decides what a request to the page's origin gets and builds the answers as plain values.
 * target_of sorts a request into call, asset or refusal; the host then sends asset_response or
 * forbidden, or passes a call to the bridge and answers with call_headers. No state is kept
 * between requests.
 */
#include "platform/win32/web_resources.hpp"

#include "config/assets.hpp"
#include "config/settings.hpp"

namespace kiru::win32::web_resources {

namespace {

// Nothing the page is given is sniffed into another type, cached, or framed by another origin.
constexpr std::string_view common_headers =
    "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: "
    "https://app.kiru.localhost";

// The path of an own URI, without its query and fragment ("/index.html").
std::string_view path_of(std::string_view uri) {
    // Callers check is_own_uri first: substr throws std::out_of_range on a URI shorter than the
    // origin. The result is a view into the caller's string.
    std::string_view rest = uri.substr(origin.size());
    auto end = rest.find_first_of("?#");
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

}  // namespace

std::string start_uri() {
    return std::string(origin) + "/" + std::string(settings::start_page);
}

bool is_own_uri(std::string_view uri) {
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

bool is_start_page(std::string_view uri) {
    const std::string start = start_uri();
    return uri.starts_with(start) && (uri.size() == start.size() || uri[start.size()] == '#');
}

Target target_of(std::string_view method, std::string_view uri) {
    if (!is_own_uri(uri)) return Target::refused;
    // The query is cut off before comparing, so a POST to "/call?x=1" is a call, while "/call/" is
    // looked up as an asset.
    if (path_of(uri) == call_path) return method == "POST" ? Target::call : Target::refused;
    return Target::asset;
}

Response asset_response(std::string_view method, std::string_view uri) {
    if (method != "GET" && method != "HEAD") {
        return {.status = 405,
                .reason = "Method Not Allowed",
                .headers = "Allow: GET, HEAD\r\n" + std::string(common_headers),
                .body = {}};
    }
    std::optional<std::string_view> bytes;
    std::optional<std::string_view> mime;
    if (is_own_uri(uri)) {
        const std::string name = "frontend" + std::string(path_of(uri));
        // Only a file of the page's own folder: no way up out of it, no hidden second name.
        if (name.find("/..") == std::string::npos && name.find('\\') == std::string::npos &&
            name.find('%') == std::string::npos) {
            bytes = assets::find(name);
            mime = assets::mime_type(name);
        }
    }
    // A rejected name, an unknown file and a file without a known type all end here.
    if (!bytes || !mime) {
        return {.status = 404,
                .reason = "Not Found",
                .headers = "Content-Type: text/plain; charset=utf-8\r\n" + std::string(common_headers),
                .body = "not found"};
    }
    std::string type(*mime);
    if (type.starts_with("text/")) type += "; charset=utf-8";
    return {.status = 200,
            .reason = "OK",
            .headers = "Content-Type: " + type + "\r\n" + std::string(common_headers),
            .body = *bytes};
}

std::string call_headers() {
    // common_headers has no closing CR LF, so it goes last.
    return "Content-Type: application/json; charset=utf-8\r\n" + std::string(common_headers);
}

Response forbidden() {
    return {.status = 403, .reason = "Forbidden", .headers = std::string(common_headers), .body = {}};
}

}  // namespace kiru::win32::web_resources
