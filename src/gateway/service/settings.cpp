#include "gateway/service/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "codec/key_file.hpp"
#include "codec/text.hpp"
#include "codec/url.hpp"
#include "gateway/translation/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

// The keys each group knows. Anything else is reported, so that a misspelt key is not silently ignored.
const std::map<std::string, std::set<std::string>>& known_keys() {
    static const std::map<std::string, std::set<std::string>> keys{
        {"upstream", {"url", "model", "api_key", "api_key_env"}},
        {"transcription", {"url", "model", "api_key", "api_key_env", "local_ports"}},
        {"gateway",
         {"listen", "max_images", "max_image_side", "image_format", "max_body_mb", "max_answer_mb",
          "max_requests", "system_prompt", "local_ports", "connect_s", "first_byte_s", "idle_s", "stall_s",
          "answer_s"}},
    };
    return keys;
}

// Values may carry a trailing "  # comment", as in the documented example; the key file keeps it as part of
// the value. A '#' with no blank before it (a URL fragment) stays.
std::string strip_comment(std::string_view value) {
    for (size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            value = value.substr(0, i);
            break;
        }
    }
    return std::string(codec::trim(value, " \t"));
}

// A number as C's strtod reads it in the "C" locale, as these settings always were: blanks before it, a sign,
// decimal or hexadecimal ("0x") digits and an exponent, or "inf" and "nan". Nothing for anything else after
// it, or for a value that strtod calls out of range (beyond a double, or below its normal numbers).
std::optional<double> c_number(std::string_view text) {
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\n\v\f\r")));
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto format = std::chars_format::general;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    // from_chars would take a sign of its own, where strtod takes one alone.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value != 0 && std::abs(value) < std::numeric_limits<double>::min()) return std::nullopt;
    return negative ? -value : value;
}

// Reads values, and names where they stand for error texts. Those never quote a line or a value of the
// file: a key pasted on a line of its own, or into the wrong setting, would be printed to the terminal, the
// journal or a bug report. They name the line instead.
class Reader {
  public:
    Reader(const codec::KeyFile* file, std::string path) : file_(file), path_(std::move(path)) {}

    // "<path>:<line>" for the line that sets this key (the last, whose value counts), or that opens this
    // group when `key` is empty; else "<path>".
    std::string where(std::string_view group, std::string_view key = {}) const {
        const size_t found = !file_        ? 0
                             : key.empty() ? file_->group_line(group)
                                           : file_->key_line(group, key);
        return found ? path_ + ":" + std::to_string(found) : path_;
    }

    Error error(std::string_view group, std::string_view key, const std::string& says) const {
        return make_error(where(group, key) + ": [" + std::string(group) + "] " + std::string(key) + " " +
                          says);
    }

    // The first value that could not be read (a bad escape, not UTF-8): such a value counts as absent, which
    // must not go unnoticed.
    const std::optional<Error>& problem() const { return problem_; }

    std::optional<std::string> get(const char* group, const char* key, bool keep_comments = false) {
        const size_t line = file_ ? file_->key_line(group, key) : 0;
        if (!line) return std::nullopt;
        auto value = codec::key_file_string(file_->lines()[line - 1].value);
        if (!value) {
            if (!problem_) problem_ = error(group, key, "cannot be read: not UTF-8, or a bad \\ escape");
            return std::nullopt;
        }
        std::string text = std::move(*value);
        if (!keep_comments) return strip_comment(std::move(text));
        // A value that is nothing but a comment ("system_prompt=   # …", as documented) is empty.
        std::string trimmed = strip_comment(text);
        return trimmed.empty() || trimmed.starts_with('#') ? std::string() : text;
    }

    Status integer(const char* group, const char* key, long min, long max, long& out) {
        auto text = get(group, key);
        if (!text) return {};
        long value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc{} || end != text->data() + text->size() || value < min || value > max) {
            return error(group, key,
                         "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        }
        out = value;
        return {};
    }

    Status seconds(const char* group, const char* key, std::chrono::milliseconds& out) {
        auto text = get(group, key);
        if (!text) return {};
        auto value = c_number(*text);
        if (!value || !(*value > 0) || *value > 86'400) {
            return error(group, key, "must be a number of seconds above 0 and at most 86400");
        }
        out = std::chrono::milliseconds(static_cast<long long>(*value * 1000 + 0.5));
        if (out.count() == 0) out = std::chrono::milliseconds(1);
        return {};
    }

  private:
    const codec::KeyFile* file_;
    std::string path_;
    std::optional<Error> problem_;
};

// "host:port" or "[v6]:port", the host an IP address or localhost; empty: no TCP listener.
Status parse_listen(Reader& r, const std::string& text, Settings& s) {
    if (text.empty()) return {};
    auto authority = codec::parse_authority(text);
    if (!authority || !authority->port ||
        (authority->host != "localhost" && !codec::is_ip_literal(authority->host))) {
        return r.error(
            "gateway", "listen",
            "must be an IP address or localhost and a port from 1 to 65535, such as 127.0.0.1:47615");
    }
    s.listen_tcp = true;
    s.listen_host = authority->host;
    s.listen_port = *authority->port;
    s.listen_loopback = codec::is_loopback_host(authority->host);
    return {};
}

Status parse_ports(Reader& r, const char* group, const std::string& text, std::vector<int>& out) {
    std::vector<int> ports;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = strip_comment(text.substr(start, comma - start));
        if (!item.empty()) {
            int port = 0;
            auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
            if (ec != std::errc{} || end != item.data() + item.size() || port < 1 || port > 65535)
                return r.error(group, "local_ports", "must be ports from 1 to 65535 separated by commas");
            ports.push_back(port);
        }
        start = comma + 1;
    }
    out = std::move(ports);
    return {};
}

// The key of one section: api_key in the file, else the variable api_key_env names, else (upstream only)
// OPENAI_API_KEY when it is set.
Status read_key(Reader& r, const char* group, const Environment& env, bool fallback_env, std::string& key,
                std::string& source) {
    if (auto inline_key = r.get(group, "api_key")) {
        key = *inline_key;
        source = "api_key";
        return {};
    }
    std::string name = "OPENAI_API_KEY";
    bool named = false;
    if (auto var = r.get(group, "api_key_env")) {
        name = *var;
        named = true;
        // The name is not shown in either error: what stands there may be the key itself.
        auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
        auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        bool valid = !name.empty() && !is_digit(name.front());
        for (char c : name) valid = valid && (is_digit(c) || is_letter(c) || c == '_');
        if (!valid) {
            return r.error(
                group, "api_key_env",
                "must be the name of an environment variable that holds the key, not the key itself "
                "(that goes into api_key=)");
        }
    }
    if (!named && !fallback_env) return {};
    if (auto value = env(name); value && !value->empty()) {
        key = *value;
        source = "$" + name;
    } else if (named) {
        return r.error(group, "api_key_env",
                       "names an environment variable that is not set for kiru-gateway");
    }
    return {};
}

}  // namespace

namespace {

// The values of `file`, or with none the defaults and the environment's key, into `s`.
Result<Settings> read_values(const codec::KeyFile* file, Settings s, const std::string& path,
                             const Environment& env) {
    Reader r(file, path);
    auto fail = [&](const Status& st) {
        return Error{st.error().starts_with(path) ? st.error() : path + ": " + st.error()};
    };
    // The URL is not shown: one that cannot be read may carry a key where its user part would be.
    auto url_of = [&](const char* group) -> Result<std::optional<std::string>> {
        auto url = r.get(group, "url");
        if (!url || url->empty()) return std::optional<std::string>();
        if (!codec::parse_http_url(*url)) {
            return r.error(
                group, "url",
                "must be an http:// or https:// URL, such as https://api.openai.com/v1 (no blanks, "
                "a port from 1 to 65535)");
        }
        return std::optional<std::string>(codec::without_trailing_slash(*url));
    };

    auto upstream_url = url_of("upstream");
    if (!upstream_url) return Error{upstream_url.error()};
    if (*upstream_url) s.upstream.url = **upstream_url;
    if (auto model = r.get("upstream", "model")) s.upstream.model = *model;
    // OPENAI_API_KEY, named nowhere, goes only to a hosted server: a server on this machine is anyone's who
    // bound its port first, and one the gateway finds gets no key at all (an api_key of the file neither).
    const bool hosted = !s.upstream.url.empty() && !is_loopback_url(s.upstream.url);
    if (auto st = read_key(r, "upstream", env, hosted, s.upstream.api_key, s.key_source); !st)
        return fail(st);
    if (s.upstream.url.empty() && !s.upstream.api_key.empty()) {
        s.warnings.push_back(r.where("upstream", s.key_source == "api_key" ? "api_key" : "api_key_env") +
                             ": a key without [upstream] url is never sent: a server found on a local port "
                             "gets none");
    }

    auto transcription_url = url_of("transcription");
    if (!transcription_url) return Error{transcription_url.error()};
    if (*transcription_url) s.transcription.url = **transcription_url;
    s.transcription.model = r.get("transcription", "model").value_or("whisper-1");
    std::string transcription_source;
    if (auto st = read_key(r, "transcription", env, false, s.transcription.api_key, transcription_source);
        !st)
        return fail(st);
    s.transcription_own_key = !transcription_source.empty();

    if (auto listen = r.get("gateway", "listen")) {
        if (auto st = parse_listen(r, *listen, s); !st) return fail(st);
    }
    if (s.listen_tcp && !s.listen_loopback) {
        s.warnings.push_back("listening on " + codec::host_for_url(s.listen_host) + ":" +
                             std::to_string(s.listen_port) +
                             ", which is not a loopback address: anyone who can reach it can use the model "
                             "and spend the key");
    }
    long value = 0;
    if (auto st = r.integer("gateway", "max_images", 0, 10'000, value = s.max_images); !st) return fail(st);
    s.max_images = static_cast<int>(value);
    if (auto st = r.integer("gateway", "max_image_side", 0, 1'000'000, value = s.max_image_side); !st)
        return fail(st);
    s.max_image_side = static_cast<int>(value);
    if (auto format = r.get("gateway", "image_format")) {
        if (*format == "png") {
            s.image_format = PictureFormat::png;
        } else if (*format == "auto" || format->empty()) {
            s.image_format = PictureFormat::jpeg;
        } else {
            return r.error("gateway", "image_format", "must be auto or png");
        }
    }
    if (auto st = r.integer("gateway", "max_body_mb", 1, 4096, value = static_cast<long>(s.max_body >> 20));
        !st)
        return fail(st);
    s.max_body = static_cast<std::size_t>(value) << 20;
    if (auto st = r.integer("gateway", "max_answer_mb", 1, 32, value = static_cast<long>(s.max_answer >> 20));
        !st)
        return fail(st);
    s.max_answer = static_cast<std::size_t>(value) << 20;
    if (auto st = r.integer("gateway", "max_requests", 1, 10'000, value = s.max_requests); !st)
        return fail(st);
    s.max_requests = static_cast<int>(value);
    if (auto prompt = r.get("gateway", "system_prompt", /*keep_comments=*/true); prompt && !prompt->empty())
        s.system_prompt = *prompt;
    if (auto ports = r.get("gateway", "local_ports")) {
        if (auto st = parse_ports(r, "gateway", *ports, s.local_ports); !st) return fail(st);
    }
    if (auto ports = r.get("transcription", "local_ports")) {
        if (auto st = parse_ports(r, "transcription", *ports, s.transcription_local_ports); !st)
            return fail(st);
        s.transcription_ports_set = true;
    }
    if (auto st = r.seconds("gateway", "connect_s", s.connect); !st) return fail(st);
    if (auto st = r.seconds("gateway", "first_byte_s", s.first_byte); !st) return fail(st);
    if (auto st = r.seconds("gateway", "idle_s", s.idle); !st) return fail(st);
    if (auto st = r.seconds("gateway", "stall_s", s.stall); !st) return fail(st);
    if (auto st = r.seconds("gateway", "answer_s", s.answer); !st) return fail(st);
    if (r.problem()) return *r.problem();
    return s;
}

}  // namespace

// The process's own, the same on every platform.
Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

Result<Settings> settings_from_text(std::string_view text, const std::string& path, const Environment& env,
                                    bool open_to_others) {
    Settings s;
    s.config_path = path;
    if (text.size() > max_settings_size) return make_error(path + ": larger than 1 MiB, not a settings file");
    // The mark some editors put before UTF-8, which would count as part of the first line.
    if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
    const auto file = codec::read_key_file(text);
    // No text of a refusal quotes the line: a key pasted on a line of its own would be printed.
    if (file.refused_line()) {
        return make_error(path + ":" + std::to_string(file.refused_line()) +
                          ": this line is not a setting (name=value) inside a [section], a [section] or a "
                          "# comment");
    }
    if (file.foreign_encoding()) return make_error(path + ": not a settings file (GLib's key file format)");
    bool holds_key = file.key_line("upstream", "api_key") || file.key_line("transcription", "api_key");
    if (holds_key && open_to_others) {
        return make_error(path +
                          " holds an api_key and is open to other users; make it private with:\n"
                          "    chmod 600 '" +
                          path + "'");
    }
    s.config_read = true;

    Reader lines(&file, path);
    for (const auto& group : file.groups()) {
        auto known = known_keys().find(group);
        // Unknown names are not shown, only where they stand: what stands there may be a pasted key.
        if (known == known_keys().end()) {
            s.warnings.push_back(lines.where(group) + ": unknown section, ignored");
            continue;
        }
        // Each line, a key set twice included, as the key file's own list of keys has always had them.
        for (const auto& line : file.lines()) {
            if (line.group != group || line.key.empty() || known->second.contains(line.key)) continue;
            s.warnings.push_back(lines.where(group, line.key) + ": unknown setting in [" + group +
                                 "], ignored");
        }
    }
    return read_values(&file, std::move(s), path, env);
}

Result<Settings> default_settings(const std::string& path, const Environment& env) {
    Settings s;
    s.config_path = path;
    return read_values(nullptr, std::move(s), path, env);
}

}  // namespace kiru::gateway
