#pragma once
// The one reading of HTTP URLs and "host[:port]" authorities that the relay, the gateway's upstream and its
// listener share, and the one rule of what names this machine. Strict on purpose: what one program reads as
// a host another must not read differently, so anything unusual is refused rather than guessed at. Pure
// functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kiru::codec {

// "host[:port]" as in a Host header or a URL's authority; IPv6 in brackets. The host is lower-cased, its
// brackets removed. A host name is letters, digits and "-._~" (no percent-encoding, no user part); an IPv6
// literal is the plain RFC 4291 text, without a zone.
struct Authority {
    std::string host;
    std::optional<int> port;  // 1 to 65535, as given (not the scheme's default)
};
// Nothing for anything malformed: an empty host, an empty or bad port, anything else on the line.
std::optional<Authority> parse_authority(std::string_view text);

// An absolute http:// or https:// URL. The scheme is taken in any case and given in lower case; `rest` is
// the path, query and fragment as written (empty, or starting with "/", "?" or "#").
struct HttpUrl {
    std::string scheme;
    std::string userinfo;  // "user:password" or empty; a secret, never shown
    Authority authority;
    std::string rest;
};
// Nothing for another scheme, a malformed authority, more than one "@", or white space or control
// characters anywhere.
std::optional<HttpUrl> parse_http_url(std::string_view url);

// Whether a host names this machine by what is written, never by resolving it: an IPv4 literal in
// 127.0.0.0/8 (four decimal parts without leading zeros, so no spelling means another address elsewhere),
// the IPv6 loopback ::1 or an IPv4-mapped ::ffff:127.x.y.z, or "localhost" in any case. Brackets around an
// IPv6 literal are accepted.
bool is_loopback_host(std::string_view host);

// Whether a host as parse_authority gives it is an IP address, not a name: four decimal parts without leading
// zeros, or an IPv6 literal.
bool is_ip_literal(std::string_view host);

// "host" or "[v6]" for a host as parse_authority gives it.
std::string host_for_url(std::string_view host);

// The URL as it may be shown: scheme, host, port and path, without the user and password and without the
// query and fragment, where keys are sometimes put ("https://user:pw@h/v1?key=k" -> "https://h/v1").
// Anything parse_http_url refuses gives `unreadable_url`, never the input.
std::string url_for_display(std::string_view url);
inline constexpr std::string_view unreadable_url = "(an unreadable URL)";

}  // namespace kiru::codec
