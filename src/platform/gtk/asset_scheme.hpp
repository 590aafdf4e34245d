#pragma once
// The page's own origin, kiru://app: its files come from the compiled-in assets, and it is the one origin
// whose page may call the host. UI thread only.

#include <string>

#include <webkit2/webkit2.h>

namespace kiru::gtk::asset_scheme {

// "kiru://app/": every URI of the page's origin starts so.
std::string origin_prefix();
// The page this view shows, and the only one.
std::string start_uri();
// The start page, with or without a fragment.
bool is_start_page(const char* uri);
bool is_own_uri(const char* uri);
// `view` exists and shows a document of the page's origin.
bool shows_own_page(WebKitWebView* view);

// Answers a request for kiru://app/<name> with frontend/<name> from memory, or with an error when there is
// no such file. Answers exactly once, whatever happens.
void serve(WebKitURISchemeRequest* request) noexcept;

}  // namespace kiru::gtk::asset_scheme
