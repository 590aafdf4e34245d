/*
 * Answers WebKit's requests for the page from assets compiled into the program, and decides which
 * URIs count as the program's own. A request passes from serve() through an origin check and a
 * lookup by path to either a stream over the asset's bytes or a not-found error. The URI tests
 * share one origin prefix, so serving and page checks agree.
 */
#include "platform/gtk/asset_scheme.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "config/assets.hpp"
#include "config/settings.hpp"
#include "support/glib/owned.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gtk::asset_scheme {

namespace {

void serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string_view> bytes;
    std::optional<std::string_view> mime;
    if (is_own_uri(uri) && path && path[0] == '/') {
        // The path keeps its leading slash, so "/a.css" is looked up as "frontend/a.css".
        std::string name = std::string("frontend") + path;
        bytes = assets::find(name);
        mime = assets::mime_type(name);
    }
    if (!bytes || !mime) {
        glib::ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : ""));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The assets live as long as the process: the stream reads them where they are.
    auto stream = glib::adopt(g_memory_input_stream_new_from_data(bytes->data(), bytes->size(), nullptr));
    auto response =
        glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    std::string type = std::string(*mime);
    // Without a charset WebKit would have to guess the encoding of text; other types go out
    // unchanged.
    if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The closing slash matters to prefix tests: without it, an origin that merely begins with the
// same characters would match.
std::string origin_prefix() {
    return std::string(settings::asset_origin) + "/";
}

std::string start_uri() {
    return origin_prefix() + std::string(settings::start_page);
}

bool is_start_page(const char* uri) {
    if (!uri) return false;
    const std::string start = start_uri();
    // A matching prefix proves the URI is at least that long, so this index is at worst its
    // terminating null. A fragment is accepted; a query or longer path is not.
    return std::strncmp(uri, start.c_str(), start.size()) == 0 &&
           (uri[start.size()] == 0 || uri[start.size()] == '#');
}

bool is_own_uri(const char* uri) {
    if (!uri) return false;
    const std::string prefix = origin_prefix();
    return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

bool shows_own_page(WebKitWebView* view) {
    return view && is_own_uri(webkit_web_view_get_uri(view));
}

// Exceptions must not unwind into WebKit's C code, and a request left unfinished would keep the
// page waiting, so failure is answered with an error as well.
void serve(WebKitURISchemeRequest* request) noexcept {
    if (!glib::guarded("serving the page", false, [&] {
            serve_asset(request);
            return true;
        })) {
        glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "not served"));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }
}

}  // namespace kiru::gtk::asset_scheme
