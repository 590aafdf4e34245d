/*
 * Takes http and https URLs apart, refusing several spellings that readers take differently, and
 * judges and prints hosts. parse_http_url checks the whole text for blanks, splits off scheme,
 * rest and user part in that order, and hands what is left to parse_authority, which checks host
 * and port. The address parsers turn literals into bytes, so that is_loopback_host compares values
 * and not spellings. A parser that fails returns an empty optional, which url_for_display turns
 * into a fixed text.
 */
#include "codec/url.hpp"

#include <array>
#include <cstdint>

namespace kiru::codec {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -1 marks a character that is no hex digit, so 0 stays a valid value.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_name_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Four decimal parts of 0 to 255. A leading zero is refused: inet_aton reads "0177" as octal 127 and
// "0127" as 87, so a zero-padded part names different addresses to different readers.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<uint8_t, 4> out{};
    size_t part = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        // At most three digits are read, so a fourth stands where the dot must be and is refused,
        // as in "1234.0.0.1".
        int value = 0;
        while (i < text.size() && is_digit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        out[part++] = static_cast<uint8_t>(value);
        if (part == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

// RFC 4291's text forms: eight groups of one to four hex digits, at most one "::" for a run of zero groups,
// and an IPv4 literal in place of the last two groups.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
    std::array<uint16_t, 8> groups{};
    size_t count = 0;
    std::optional<size_t> gap;  // where "::" stands, as a group index
    size_t i = 0;
    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) return std::array<uint8_t, 16>{};
    } else if (text.starts_with(':')) {
        return std::nullopt;
    }
    while (i < text.size()) {
        if (count == 8) return std::nullopt;
        // An IPv4 tail: the rest holds a dot before any further colon.
        size_t next_colon = text.find(':', i);
        size_t next_dot = text.find('.', i);
        // With no colon left next_colon is npos, the largest value, so a dot still compares as
        // before it.
        if (next_dot != std::string_view::npos && next_dot < next_colon) {
            // The IPv4 literal fills two groups, so at most six may stand before it.
            if (count > 6) return std::nullopt;
            auto v4 = parse_ipv4(text.substr(i));
            if (!v4) return std::nullopt;
            groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            i = text.size();
            break;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && i - start < 4 && hex_value(text[i]) >= 0)
            value = value * 16 + hex_value(text[i++]);
        if (i == start) return std::nullopt;
        groups[count++] = static_cast<uint16_t>(value);
        if (i == text.size()) break;
        if (text[i] != ':') return std::nullopt;
        ++i;
        // A second colon in a row is the gap; it may end the text, as in "1::".
        if (i < text.size() && text[i] == ':') {
            if (gap) return std::nullopt;
            gap = count;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return std::nullopt;  // a single trailing colon
        }
    }
    // A gap must stand for at least one group, so seven is the most beside it; without one all
    // eight are needed.
    if (gap ? count > 7 : count != 8) return std::nullopt;
    std::array<uint16_t, 8> full{};
    if (gap) {
        // The groups after the gap move to the end: "1::2:3" has gap 1 and tail 2, so 2 and 3 land
        // in groups 6 and 7.
        size_t tail = count - *gap;
        for (size_t k = 0; k < *gap; ++k) full[k] = groups[k];
        for (size_t k = 0; k < tail; ++k) full[8 - tail + k] = groups[*gap + k];
    } else {
        full = groups;
    }
    std::array<uint8_t, 16> out{};
    for (size_t k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xFF);
    }
    return out;
}

std::optional<int> parse_port(std::string_view text) {
    // Five digits at most keep the value far from overflow; zeros in front are accepted, so
    // "00080" is 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// RFC 3986's userinfo: unreserved, percent-encoded, sub-delims and ':'. Anything else, a backslash above all
// (which WHATWG readers take for "/", ending the authority before the "@"), means readers disagree.
bool is_userinfo_char(char c) {
    return is_name_char(c) || c == '%' || c == ':' ||
           std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool has_space_or_control(std::string_view text) {
    for (char c : text) {
        // Unsigned, or bytes from 0x80 up would be negative where char is signed and count as
        // controls.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return true;
    }
    return false;
}

}  // namespace

// The host is stored in lower case and without brackets, which host_for_url puts back.
std::optional<Authority> parse_authority(std::string_view text) {
    Authority out;
    std::string_view port;
    bool has_port = false;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inner = text.substr(1, close - 1);
        if (!parse_ipv6(inner)) return std::nullopt;
        out.host = lowered(inner);
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            has_port = true;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1"
        // leaves ":1" as the port.
        size_t colon = text.find(':');
        std::string_view host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) return std::nullopt;
        for (char c : host) {
            if (!is_name_char(c)) return std::nullopt;
        }
        out.host = lowered(host);
    }
    // A colon with nothing after it is refused, since parse_port takes no empty text.
    if (has_port) {
        out.port = parse_port(port);
        if (!out.port) return std::nullopt;
    }
    return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    if (has_space_or_control(url)) return std::nullopt;
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    HttpUrl out;
    if (equals_nocase(scheme, "http")) {
        out.scheme = "http";
    } else if (equals_nocase(scheme, "https")) {
        out.scheme = "https";
    } else {
        return std::nullopt;
    }
    std::string_view after = url.substr(colon + 3);
    size_t end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    if (end != std::string_view::npos) out.rest = std::string(after.substr(end));
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        // Readers disagree on which "@" ends the user part; with only one there is nothing to disagree on.
        if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
        out.userinfo = std::string(authority.substr(0, at));
        for (char c : out.userinfo) {
            if (!is_userinfo_char(c)) return std::nullopt;
        }
        authority.remove_prefix(at + 1);
    }
    auto parsed = parse_authority(authority);
    if (!parsed) return std::nullopt;
    out.authority = std::move(*parsed);
    return out;
}

// Takes the host without brackets: "[::1]" is no literal here.
bool is_ip_literal(std::string_view host) {
    return parse_ipv4(host) || parse_ipv6(host);
}

// Judges the text alone, with no name lookup. An IPv6 address may come with or without brackets.
bool is_loopback_host(std::string_view host) {
    if (equals_nocase(host, "localhost")) return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (auto v4 = parse_ipv4(host)) {
        return (*v4)[0] == 127;
    }
    auto v6 = parse_ipv6(host);
    if (!v6) return false;
    const auto& a = *v6;
    bool zeros_before = true;
    for (size_t k = 0; k < 10; ++k) zeros_before = zeros_before && a[k] == 0;
    if (!zeros_before) return false;
    if (a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0) return a[15] == 1;  // ::1
    return a[10] == 0xFF && a[11] == 0xFF && a[12] == 127;  // ::ffff:127.x
}

// A colon can only mean an IPv6 literal in a host from parse_authority. The host must come without
// brackets, or it gets a second pair.
std::string host_for_url(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string url_for_display(std::string_view url) {
    auto parsed = parse_http_url(url);
    // Text that does not parse is not echoed, as a user part in it could not be found and removed.
    if (!parsed) return std::string(unreadable_url);
    std::string out = parsed->scheme + "://" + host_for_url(parsed->authority.host);
    if (parsed->authority.port) out += ":" + std::to_string(*parsed->authority.port);
    std::string_view rest = parsed->rest;
    out += rest.substr(0, rest.find_first_of("?#"));
    return out;
}

}  // namespace kiru::codec
