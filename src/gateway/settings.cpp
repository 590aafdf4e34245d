/*
 * Loads the gateway's settings from a key file and the environment, on top of the defaults a fresh
 * Settings holds. load_settings gets the text through read_settings_file, lets GKeyFile parse it,
 * collects warnings for names that known_keys does not list, and then pulls the values out through
 * a Reader. Without a file the Reader finds nothing, so the defaults and the environment decide
 * alone. A value that fails its check stops the load with an error carrying the file's path;
 * unknown names and a listening address beyond loopback only add warnings. The environment comes
 * in as a function, so a caller can pass another lookup than process_environment.
 */
#include "gateway/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <glib.h>

#include "platform/glib/owned.hpp"

namespace kiru::gateway {

namespace {

// Closes the descriptor on each way out of the scope, so the early error returns of
// read_settings_file need no close of their own. A copy would close the same descriptor twice.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The keys each group knows. Anything else is reported, so that a misspelt key is not silently ignored.
const std::map<std::string, std::set<std::string>>& known_keys() {
    // Built once, on the first call. load_settings reads its values without asking this table, so
    // a setting added there must be listed here too, or it takes effect and is still reported as
    // ignored.
    static const std::map<std::string, std::set<std::string>> keys{
        {"upstream", {"url", "model", "api_key", "api_key_env"}},
        {"transcription", {"url", "model", "api_key", "api_key_env"}},
        {"gateway",
         {"listen", "max_images", "max_image_side", "max_body_mb", "max_requests", "system_prompt",
          "local_ports", "connect_s", "first_byte_s", "idle_s", "stall_s"}},
    };
    return keys;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Values may carry a trailing "  # comment", as in the documented example; GKeyFile keeps it as part of the
// value. A '#' with no blank before it (a URL fragment) stays.
std::string strip_comment(std::string value) {
    // Starts at 1 because a '#' counts only after a blank. "30  # half a minute" is cut at the '#'
    // and then loses its trailing blanks, leaving "30"; "a#b" stays whole.
    for (size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '#' && is_space(value[i - 1])) {
            value.resize(i);
            break;
        }
    }
    while (!value.empty() && is_space(value.back())) value.pop_back();
    size_t start = 0;
    while (start < value.size() && is_space(value[start])) ++start;
    return value.substr(start);
}

// Typed access to the key file. For integer and seconds an absent key is a success that leaves the
// output as it was, so the caller's default stands; the output changes only once the value has
// passed its check.
class Reader {
  public:
    Reader(GKeyFile* file, std::string path) : file_(file), path_(std::move(path)) {}

    std::optional<std::string> get(const char* group, const char* key, bool keep_comments = false) {
        if (!file_ || !g_key_file_has_key(file_, group, key, nullptr)) return std::nullopt;
        GError* raw = nullptr;
        // GLib hands over a newly allocated string, or an error on failure; both go into owners at
        // once, so that no return leaks them.
        glib::CharPtr value(g_key_file_get_string(file_, group, key, &raw));
        glib::ErrorPtr error(raw);
        if (!value) return std::nullopt;
        std::string text(value.get());
        if (!keep_comments) return strip_comment(std::move(text));
        // A value that is nothing but a comment ("system_prompt=   # …", as documented) is empty.
        std::string trimmed = strip_comment(text);
        // The trimmed copy only decides whether there is a value at all. What goes back is the
        // untrimmed text, so a prompt such as "Be brief # really" keeps its '#' and the word after
        // it.
        return trimmed.empty() || trimmed.starts_with('#') ? std::string() : text;
    }

    Status integer(const char* group, const char* key, long min, long max, long& out) {
        auto text = get(group, key);
        if (!text) return {};
        long value = 0;
        // from_chars stops at the first character that does not fit, so the end is compared as
        // well: "10x" parses as 10 but leaves the x and is refused. A number too large for long
        // shows in ec.
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc{} || end != text->data() + text->size() || value < min || value > max) {
            return make_error(path_ + ": [" + group + "] " + key + " must be a whole number from " +
                              std::to_string(min) + " to " + std::to_string(max) + ", not \"" + *text + "\"");
        }
        out = value;
        return {};
    }

    Status seconds(const char* group, const char* key, std::chrono::milliseconds& out) {
        auto text = get(group, key);
        if (!text) return {};
        char* end = nullptr;
        errno = 0;
        double value = std::strtod(text->c_str(), &end);
        // !(value > 0) also refuses NaN, which a test for value <= 0 would let through; infinity
        // fails the upper bound. Empty text needs its own test, since strtod then leaves end on
        // the terminator.
        if (text->empty() || *end != '\0' || errno != 0 || !(value > 0) || value > 86'400) {
            return make_error(path_ + ": [" + group + "] " + key +
                              " must be a number of seconds above 0 and at most 86400, not \"" + *text +
                              "\"");
        }
        // Adding 0.5 before the cut rounds to the nearest millisecond: 0.25 s gives 250.5 and so
        // 250. A tiny 0.0001 s gives 0.6 and so 0, which is raised to 1, so that a time above zero
        // never becomes none.
        out = std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
        if (out.count() == 0) out = std::chrono::milliseconds(1);
        return {};
    }

  private:
    // Borrowed, and null when there is no file: load_settings owns it and must keep it alive while
    // the Reader is in use.
    GKeyFile* file_;
    std::string path_;
};

// "host:port", "[v6]:port". The host is kept without brackets.
Status parse_listen(const std::string& text, Settings& s) {
    std::string host;
    std::string port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return make_error("[gateway] listen must be host:port, not \"" + text + "\"");
        // In "[::1]:8080" the ']' is at 4, so the host is the 3 characters from 1, "::1", and the
        // port starts at 6, past the "]:".
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        // A second colon without brackets is refused: in "::1:8080" nothing tells where the
        // address ends and the port begins.
        if (colon == std::string::npos || text.find(':') != colon)
            return make_error("[gateway] listen must be host:port, not \"" + text + "\"");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || ec != std::errc{} || end != port.data() + port.size() || value < 1 || value > 65535)
        return make_error("[gateway] listen must be host:port with a port from 1 to 65535, not \"" + text +
                          "\"");
    // Written only after both parts have passed, so a failed parse leaves the earlier host and
    // port in place.
    s.listen_host = host;
    s.listen_port = value;
    s.listen_loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
    return {};
}

Status parse_ports(const std::string& text, std::vector<int>& out) {
    // Collected apart and moved out at the end, so a bad item leaves the earlier list untouched.
    // Empty items are skipped: "8080,,9000" gives two ports, and an empty value gives an empty
    // list that replaces the default.
    std::vector<int> ports;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // After the last comma the end of the text stands in for one; start then becomes size + 1,
        // which ends the loop.
        if (comma == std::string::npos) comma = text.size();
        std::string item = strip_comment(text.substr(start, comma - start));
        if (!item.empty()) {
            int port = 0;
            auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
            if (ec != std::errc{} || end != item.data() + item.size() || port < 1 || port > 65535)
                return make_error("[gateway] local_ports must be ports separated by commas, not \"" + text +
                                  "\"");
            ports.push_back(port);
        }
        start = comma + 1;
    }
    out = std::move(ports);
    return {};
}

// Looks at the beginning alone, in lower case; the host and path after it are not checked here.
bool is_http_url(const std::string& url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

std::string without_trailing_slash(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// Reads the file through one descriptor, so that the permissions checked are those of the bytes read.
Result<std::string> read_settings_file(const std::string& path, mode_t& mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(path + ": " + std::strerror(errno));
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return make_error(path + ": not a regular file");
    if (st.st_size > (1 << 20)) return make_error(path + ": larger than 1 MiB, not a settings file");
    mode = st.st_mode;
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any byte did, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            return make_error(path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The size from fstat is only a first test: the file can grow while it is being read, so
        // the bytes received are counted too.
        if (text.size() > (1 << 20)) return make_error(path + ": larger than 1 MiB, not a settings file");
    }
    return text;
}

// The key of one section: api_key in the file, else the variable api_key_env names, else (upstream only)
// OPENAI_API_KEY when it is set.
Status read_key(Reader& r, const char* group, const Environment& env, bool fallback_env, std::string& key,
                std::string& source) {
    // The line's presence decides, not its content: an empty api_key gives an empty key, and no
    // variable is looked at after it.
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
    }
    // With no variable named, a section without the fallback ends here, its key and source
    // untouched.
    if (!named && !fallback_env) return {};
    // A variable set to nothing counts as unset. That is an error only when the file named it;
    // without OPENAI_API_KEY the key stays as it was and the load goes on.
    if (auto value = env(name); value && !value->empty()) {
        key = *value;
        source = "$" + name;
    } else if (named) {
        return make_error(std::string("[") + group + "] api_key_env names $" + name + ", which is not set");
    }
    return {};
}

}  // namespace

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        // Copied, since the memory getenv points at can change with the environment.
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

std::string default_config_path(const Environment& env) {
    std::string base;
    // A relative XDG_CONFIG_HOME is passed over like a missing one, as the XDG rules ask.
    // HOME=/home/u then gives /home/u/.config/kiru/gateway.conf.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
        base = *xdg;
    } else if (auto home = env("HOME"); home && !home->empty()) {
        base = *home + "/.config";
    } else {
        base = g_get_user_config_dir();
    }
    return base + "/kiru/gateway.conf";
}

Result<Settings> load_settings(const std::string& path, bool explicit_path, const Environment& env) {
    Settings s;
    s.config_path = path;

    glib::KeyFilePtr file;
    struct stat probe {};
    bool exists = ::stat(path.c_str(), &probe) == 0;
    // errno still belongs to the stat above, so no other call may come between. A missing file is
    // accepted only when explicit_path is false; other failures to reach it are errors either way.
    if (!exists && (explicit_path || errno != ENOENT)) {
        return make_error(path + ": " + std::strerror(errno));
    }
    if (exists) {
        mode_t mode = 0;
        auto text = read_settings_file(path, mode);
        if (!text) return Error{text.error()};
        file.reset(g_key_file_new());
        GError* raw = nullptr;
        if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, &raw)) {
            glib::ErrorPtr error(raw);
            return make_error(path + ": " + error->message);
        }
        bool holds_key = g_key_file_has_key(file.get(), "upstream", "api_key", nullptr) ||
                         g_key_file_has_key(file.get(), "transcription", "api_key", nullptr);
        // One permission bit for group or others is enough to stop the load: 0640 is refused, 0600
        // passes. A file that merely names a variable through api_key_env may stay open.
        if (holds_key && (mode & (S_IRWXG | S_IRWXO))) {
            return make_error(path +
                              " holds an api_key and is open to other users; make it private with:\n"
                              "    chmod 600 '" +
                              path + "'");
        }
        s.config_read = true;

        gsize group_count = 0;
        glib::StrvPtr groups(g_key_file_get_groups(file.get(), &group_count));
        for (gsize g = 0; g < group_count; ++g) {
            const char* group = groups.get()[g];
            auto known = known_keys().find(group);
            if (known == known_keys().end()) {
                s.warnings.push_back(path + ": unknown section [" + std::string(group) + "] ignored");
                // One warning stands for the whole section; its keys are not reported one by one.
                continue;
            }
            gsize key_count = 0;
            glib::StrvPtr keys(g_key_file_get_keys(file.get(), group, &key_count, nullptr));
            for (gsize k = 0; keys && k < key_count; ++k) {
                const char* key = keys.get()[k];
                if (!known->second.contains(key))
                    s.warnings.push_back(path + ": unknown setting [" + std::string(group) + "] " + key +
                                         " ignored");
            }
        }
    }

    Reader r(file.get(), path);
    // The Reader's errors already begin with the path, while those of parse_listen, parse_ports
    // and read_key do not; it is added only where it is missing.
    auto fail = [&](const Status& st) {
        return Error{st.error().starts_with(path) ? st.error() : path + ": " + st.error()};
    };

    // An empty url counts as not set and keeps the default, whereas an empty model replaces it.
    if (auto url = r.get("upstream", "url"); url && !url->empty()) {
        if (!is_http_url(*url))
            return make_error(path + ": [upstream] url must begin with http:// or https://");
        s.upstream.url = without_trailing_slash(*url);
    }
    if (auto model = r.get("upstream", "model")) s.upstream.model = *model;
    if (auto st = read_key(r, "upstream", env, true, s.upstream.api_key, s.key_source); !st) return fail(st);

    if (auto url = r.get("transcription", "url"); url && !url->empty()) {
        if (!is_http_url(*url))
            return make_error(path + ": [transcription] url must begin with http:// or https://");
        s.transcription.url = without_trailing_slash(*url);
    }
    s.transcription.model = r.get("transcription", "model").value_or("whisper-1");
    std::string transcription_source;
    if (auto st = read_key(r, "transcription", env, false, s.transcription.api_key, transcription_source);
        !st)
        return fail(st);
    // read_key leaves the source empty only when the section gives neither api_key nor
    // api_key_env.
    s.transcription_own_key = !transcription_source.empty();

    if (auto listen = r.get("gateway", "listen")) {
        if (auto st = parse_listen(*listen, s); !st) return fail(st);
    }
    if (!s.listen_loopback) {
        s.warnings.push_back("listening on " + s.listen_host + ":" + std::to_string(s.listen_port) +
                             ", which is not a loopback address: anyone who can reach it can use the model "
                             "and spend the key");
    }
    // Shared by the four limits below. The argument value = default first loads the default and
    // then passes value itself by reference; when the key is absent, integer leaves it alone and
    // the default is written back.
    long value = 0;
    if (auto st = r.integer("gateway", "max_images", 0, 10'000, value = s.max_images); !st) return fail(st);
    s.max_images = static_cast<int>(value);
    if (auto st = r.integer("gateway", "max_image_side", 0, 1'000'000, value = s.max_image_side); !st)
        return fail(st);
    s.max_image_side = static_cast<int>(value);
    if (auto st = r.integer("gateway", "max_body_mb", 1, 4096, value = static_cast<long>(s.max_body >> 20));
        !st)
        return fail(st);
    // The file counts in MiB and Settings in bytes: max_body_mb=8 is stored as 8 << 20, which is
    // 8388608.
    s.max_body = static_cast<std::size_t>(value) << 20;
    if (auto st = r.integer("gateway", "max_requests", 1, 10'000, value = s.max_requests); !st)
        return fail(st);
    s.max_requests = static_cast<int>(value);
    if (auto prompt = r.get("gateway", "system_prompt", /*keep_comments=*/true); prompt && !prompt->empty())
        s.system_prompt = *prompt;
    if (auto ports = r.get("gateway", "local_ports")) {
        if (auto st = parse_ports(*ports, s.local_ports); !st) return fail(st);
    }
    if (auto st = r.seconds("gateway", "connect_s", s.connect); !st) return fail(st);
    if (auto st = r.seconds("gateway", "first_byte_s", s.first_byte); !st) return fail(st);
    if (auto st = r.seconds("gateway", "idle_s", s.idle); !st) return fail(st);
    if (auto st = r.seconds("gateway", "stall_s", s.stall); !st) return fail(st);
    return s;
}

}  // namespace kiru::gateway
