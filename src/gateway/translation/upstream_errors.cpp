/*
 * Words the ways a question to a model can fail as a Failure: an HTTP status, a short Russian text
 * sized for a banner and, for most, a longer English detail. An error body from the server goes
 * through upstream_message, which hides secrets before it shortens, and from_upstream_status picks
 * the wording by status; from_stream_error sends rate and key errors down the same path. Hosts and
 * reasons of unknown length are fitted by with_host and with_reason, which share out banner_length
 * as text_length measures it. The short text may lose part of a host or reason that the detail
 * still gives. Nothing is kept between calls.
 */
#include "gateway/translation/upstream_errors.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/ascii.hpp"
#include "codec/url.hpp"
#include "codec/utf8.hpp"

namespace kiru::gateway {

namespace {

// An error body can be a whole HTML page from a proxy; the user needs its start, not all of it.
constexpr size_t max_message = 300;

std::string shorten(std::string text) {
    // Runs of white space (an HTML page's indentation) make one blank.
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            // A blank is only noted here and written ahead of the next visible character, so none
            // is left at the end; none is noted while the output is empty. "  a \n b " becomes "a
            // b".
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    if (out.size() > max_message) {
        // max_message counts bytes, and a cut at 300 could fall inside a Cyrillic letter, which
        // takes two. Taking the length of the valid UTF-8 prefix may end the text a little
        // earlier; the ellipsis comes on top.
        out.resize(codec::valid_utf8_prefix(std::string_view(out).substr(0, max_message)));
        out += "…";
    }
    return out;
}

// A key shorter than this is no secret worth a blank wherever it occurs (a local server's placeholder such
// as "none" or "ollama", which ordinary words contain): it is hidden only as a bearer token.
constexpr std::size_t short_key = 8;

// ASCII letters only. A digit, a dash or a byte of another script makes a word fail, which
// redact_secrets takes as the mark of a token rather than of prose.
bool is_letter(char c) {
    return codec::is_ascii_alpha(c);
}

// Where a bearer token ends: white space, quotes, brackets and separators around it in a header, a JSON
// text or an HTML page.
bool ends_token(char c) {
    return codec::is_ascii_space(c) ||
           std::string_view("\"'`<>,;\\()[]{}|").find(c) != std::string_view::npos;
}

// A member that is absent, null or not a string comes back empty, so callers need to test for
// emptiness alone.
std::string string_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return {};
}

std::size_t lead_length(std::string_view text) {
    return text_length(text);
}

// `lead`, the host and `tail`, the host cut to what room the banner leaves it.
std::string with_host(std::string_view host, std::string_view lead, std::string_view tail) {
    const std::size_t fixed = lead_length(lead) + lead_length(tail);
    // The sizes are unsigned, so they are compared before they are subtracted. If the fixed text
    // leaves 20, the host may take 20; if it leaves 5, the host still gets 8 to stay recognizable,
    // and the text may then pass banner_length.
    const std::size_t room = banner_length > fixed + 8 ? banner_length - fixed : 8;
    return std::string(lead) + cut_to(host, room) + std::string(tail);
}

// The host first, then `tail`.
std::string with_host(std::string_view host, std::string_view tail) {
    return with_host(host, "", tail);
}

// "lead: reason", the reason's first sentence as far as there is room; none when there is hardly any.
std::string with_reason(std::string_view lead, std::string_view reason) {
    std::string text(lead);
    const std::size_t used = lead_length(lead) + 2;
    // The 2 above is for the ": " between lead and reason. With fewer than 6 left after that, the
    // reason is dropped and the lead stands alone.
    if (reason.empty() || used + 6 > banner_length) return text;
    return text + ": " + first_sentence(reason, banner_length - used);
}

// Whether a host as url_host writes it is this machine's.
bool is_loopback_host_text(std::string_view host) {
    return host.starts_with("127.") || host.starts_with("[::1]") || host.starts_with("localhost");
}

}  // namespace

std::size_t text_length(std::string_view text) {
    return codec::text_length(text);
}

std::string cut_to(std::string_view text, std::size_t length) {
    std::string out = codec::cut_to(text, length);
    // The steps below count on a shortened text ending in an ellipsis. A text that came back
    // whole, or empty, has none and must leave here, or the resize would take its own last bytes.
    if (out.empty() || out == text) return out;
    // A cut just after a blank would leave it before the ellipsis.
    constexpr std::string_view ellipsis = "…";
    // Takes the ellipsis off, by its size in bytes, so that blanks before it can go: "the model …"
    // becomes "the model…".
    out.resize(out.size() - ellipsis.size());
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.append(ellipsis);
}

std::string first_sentence(std::string_view message, std::size_t length) {
    std::string_view m = message;
    // Stopping one short of the end keeps m[i + 1] in range and, written as a sum, also holds for
    // an empty message. A full stop at the very end is taken off after the loop.
    for (std::size_t i = 0; i + 1 < m.size(); ++i) {
        // A full stop followed by a space ends the sentence; one inside a name ("gpt-4.1", "api.openai.com")
        // does not.
        if ((m[i] == '.' || m[i] == '!' || m[i] == '?' || m[i] == ';') && m[i + 1] == ' ') {
            // A full stop or semicolon is dropped, a question or exclamation mark stays: "No such
            // model. Try again" gives "No such model", "Really? Yes" gives "Really?".
            m = m.substr(0, m[i] == '.' || m[i] == ';' ? i : i + 1);
            break;
        }
        if (m[i] == '\n') {
            m = m.substr(0, i);
            break;
        }
    }
    while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.remove_suffix(1);
    return cut_to(m, length);
}

std::string upstream_message(std::string_view body, const std::vector<std::string>& secrets) {
    // Hiding comes before shortening: a key cut in half at the limit would no longer match and its
    // first part would show.
    auto said = [&](const std::string& text) { return shorten(redact_secrets(text, secrets)); };
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
        // The shapes are tried from the most specific on, and one without a usable message falls
        // through to the next: an "error" object with an empty "message" still lets a top-level
        // "message" or "detail" speak.
        if (auto error = value.find("error"); error != value.end()) {
            if (error->is_string()) return said(error->get<std::string>());
            if (error->is_object()) {
                if (auto m = string_member(*error, "message"); !m.empty()) return said(m);
            }
        }
        for (const char* name : {"message", "detail"}) {
            if (auto m = string_member(value, name); !m.empty()) return said(m);
        }
    }
    // A list of errors, as some gateways in front of models answer.
    if (value.is_array() && !value.empty() && value[0].is_object()) {
        if (auto error = value[0].find("error"); error != value[0].end() && error->is_object()) {
            if (auto m = string_member(*error, "message"); !m.empty()) return said(m);
        }
    }
    // Reached by plain text and HTML, but also by JSON whose message is in none of the places
    // above, such as a "detail" that is an array: its raw text is shown. The lossy conversion
    // comes first, so that the later steps work on valid UTF-8.
    return said(codec::to_utf8_lossy(std::string(body)));
}

Failure from_upstream_status(int status, std::string_view body, std::string_view host,
                             std::string_view config_path, const std::vector<std::string>& secrets) {
    // Already without secrets and at most a few hundred bytes, so it can go whole into the detail;
    // the banner takes just its first sentence.
    const std::string message = upstream_message(body, secrets);
    const std::string said = message.empty() ? "" : " It said: " + message;
    const std::string code = std::to_string(status);
    if (status == 401 || status == 403) {
        return {status, with_host(host, " не принял ключ: выполните kiru-gateway setup"),
                "the model's server " + std::string(host) + " refused the key (" + code +
                    "); check api_key or api_key_env in " + std::string(config_path) + "." + said};
    }
    if (status == 429) {
        return {429, with_host(host, ": лимит запросов, спросите чуть позже"),
                "the model's server " + std::string(host) +
                    " limits the requests (429); wait a little, or check the account's limits and balance." +
                    said};
    }
    // The three forms of a timeout reach the client as 504; the server's own code stays in the
    // detail.
    if (status == 408 || status == 504 || status == 524) {
        return {504, with_host(host, " не дождался модели: спросите ещё раз"),
                "the model's server " + std::string(host) + " gave up waiting for the model (" + code + ")." +
                    said};
    }
    // What remains of the 4xx range. This branch must stay below those for 401, 403, 408 and 429,
    // which it would otherwise swallow.
    if (status >= 400 && status < 500) {
        const std::string lead = "Модель не приняла запрос";
        // The 2 subtracted is the ": " between the lead and the server's sentence.
        std::string text = message.empty()
                               ? lead + " (код " + code + ")"
                               : lead + ": " + first_sentence(message, banner_length - lead_length(lead) - 2);
        std::string detail =
            "the model's server " + std::string(host) + " refused the request (" + code + ")";
        // A 404 can come from a wrong path as well as from an unknown model, so the detail names
        // both settings.
        if (status == 404) detail += "; check url and model in " + std::string(config_path);
        return {status, cut_to(text, banner_length), detail + "." + said};
    }
    // Besides the remaining 5xx codes this takes whatever lies outside 400 to 499, so a 302 passed
    // in would be reported as a 502 with 302 in its text.
    return {502, with_host(host, " ответил ошибкой " + code + ": спросите позже"),
            "the model's server " + std::string(host) + " failed (" + code + ")." + said};
}

Failure from_stream_error(std::string_view message, std::string_view code, std::string_view host,
                          std::string_view config_path, const std::vector<std::string>& secrets) {
    std::string c(code);
    // Secrets are hidden here once, which is why the calls below pass none.
    std::string m = shorten(redact_secrets(message, secrets));
    // A stream's error has no HTTP status, so one is chosen from the code's text:
    // "insufficient_quota" counts as 429. The message is wrapped in the JSON shape
    // upstream_message reads, so that the wording stays the same as for a refusal by status.
    if (c.find("rate_limit") != std::string::npos || c == "429" || c.find("quota") != std::string::npos)
        return from_upstream_status(429, nlohmann::json{{"error", {{"message", m}}}}.dump(), host,
                                    config_path);
    // Found anywhere in the code, so "invalid_api_key" and "authentication_error" both become a
    // 401.
    if (c.find("api_key") != std::string::npos || c.find("auth") != std::string::npos || c == "401")
        return from_upstream_status(401, nlohmann::json{{"error", {{"message", m}}}}.dump(), host,
                                    config_path);
    // Neither the limits nor the key: a 502 with the first sentence of the message, or with words
    // saying that none was given.
    const std::string lead = "Модель прервала ответ: ";
    return {502,
            lead + (m.empty() ? std::string("без объяснений")
                              : first_sentence(m, banner_length - lead_length(lead))),
            "the model's stream reported an error" + (m.empty() ? std::string(".") : ": " + m)};
}

Failure not_configured(std::string_view config_path, const std::vector<int>& ports) {
    std::string list;
    for (int p : ports) {
        // The comma goes before each port but the first, so {8080, 1234} reads "8080, 1234".
        if (!list.empty()) list += ", ";
        list += std::to_string(p);
    }
    return {503, "Модель не настроена: выполните kiru-gateway setup",
            "no model is set and no local model server answers on 127.0.0.1 (ports " + list +
                "). Run kiru-gateway setup, or set [upstream] url and model (and api_key) in " +
                std::string(config_path) + ", or start a local server such as Ollama."};
}

Failure no_local_model(int port, std::string_view config_path) {
    return {503, "Нет моделей на порту " + std::to_string(port) + ": загрузите модель",
            "the local server on port " + std::to_string(port) +
                " offers no model. Load one (for example ollama pull llama3.2) or set [upstream] model in " +
                std::string(config_path) + "."};
}

// with_host may cut the host in the banner; the detail gives it whole.
Failure no_model_named(std::string_view host, std::string_view config_path) {
    return {503, with_host(host, " не назвал моделей: kiru-gateway setup"),
            "the model's server " + std::string(host) + " lists no model; set [upstream] model in " +
                std::string(config_path) + "."};
}

Failure unreadable_model_url(std::string_view config_path) {
    return {502, "Адрес модели не читается: выполните kiru-gateway setup",
            "the model's url cannot be read; check [upstream] url in " + std::string(config_path) + "."};
}

Failure model_cannot_see(std::string_view model) {
    // Both lengths are taken from banner_length below in unsigned arithmetic, with no lower bound
    // as with_host has. Together they must stay shorter than the banner, or the difference wraps
    // round to a huge one; mind this when changing either text.
    const std::string_view lead = "Модель ", tail = " не видит картинки: kiru-gateway setup";
    // Ollama's default tag says nothing and takes the room of the name.
    const std::string_view name = model.ends_with(":latest") ? model.substr(0, model.size() - 7) : model;
    return {422,
            std::string(lead) + cut_to(name, banner_length - lead_length(lead) - lead_length(tail)) +
                std::string(tail),
            "the question has a picture, and the model " + std::string(model) +
                " takes none, nor does any other model its server offers. Run kiru-gateway setup to choose "
                "one that does (llava, gemma3, qwen2.5vl, llama3.2-vision, ...)."};
}

Failure unreachable(std::string_view host, std::string_view reason, std::string_view config_path) {
    std::string detail = "the model's server " + std::string(host) +
                         " cannot be reached: " + std::string(reason) +
                         ". Check the connection and [upstream] url in " + std::string(config_path) + ".";
    // On this machine the advice is to start the server, so the banner leaves the reason to the
    // detail.
    if (is_loopback_host_text(host))
        return {502, with_host(host, " не отвечает: запустите сервер модели"), std::move(detail)};
    // The host no longer than leaves the reason room.
    return {502, with_reason("Нет связи с " + cut_to(host, 26), reason), std::move(detail)};
}

Failure stranger_server(std::string_view where, std::optional<std::uint32_t> owner,
                        std::string_view config_path) {
    // The test is whether an owner is known, not its value: uid 0 is written as "uid 0" and not as
    // unknown.
    const std::string who = owner ? "uid " + std::to_string(*owner) : std::string("владелец неизвестен");
    return {502, with_host(where, " — сервер другого пользователя (" + who + ")"),
            "the server at " + std::string(where) +
                (owner ? " runs as uid " + std::to_string(*owner) + ", another user of this machine"
                       : " could not be told to be the user's own") +
                "; nothing was sent to it. Start your own model server, or name one in [upstream] url in " +
                std::string(config_path) + "."};
}

// Three waits on the model's server have failures of their own, each a 504: this one for the
// connection, first_byte_timeout for the start of the answer and answer_timeout for its end.
Failure connect_timeout(std::string_view host, long seconds) {
    return {504, with_host(host, " не отвечает " + std::to_string(seconds) + " с: проверьте сеть"),
            "no connection to " + std::string(host) + " in " + std::to_string(seconds) + " s."};
}

Failure first_byte_timeout(std::string_view host, long seconds) {
    return {504, "Модель молчит " + std::to_string(seconds) + " с: спросите ещё раз",
            "the model on " + std::string(host) + " did not begin to answer in " + std::to_string(seconds) +
                " s; ask again or choose a faster model (first_byte_s sets the wait)."};
}

// The banner takes the reason's first sentence, if there is room for it, and the detail the whole
// reason.
Failure transcription_failed(std::string_view reason, std::string_view config_path) {
    return {502, with_reason("Голос не распознан", reason),
            "the voice recording could not be transcribed: " + std::string(reason) +
                ". Run kiru-gateway setup, or check [transcription] in " + std::string(config_path) + "."};
}

// There is nothing to add for the log or the user, so the detail stays empty, as it does in
// forbidden.
Failure preparation_timeout() {
    return {504, "Шлюз не успел подготовить картинки: спросите ещё раз", {}};
}

Failure redirected() {
    return {502, "Сервер модели перенаправил запрос: проверьте url",
            "the model's server redirected the request; nothing the gateway was not told of may answer. "
            "Check [upstream] url."};
}

Failure answer_timeout(std::string_view host, long seconds) {
    return {504, "Модель не закончила за " + std::to_string(seconds) + " с: спросите ещё раз",
            "the model on " + std::string(host) + " did not finish its answer in " + std::to_string(seconds) +
                " s (answer_s)."};
}

// Meant for a break before any of the answer has come, as the detail says; from_stream_error words
// an error that the stream itself reports.
Failure connection_broke(std::string_view host, std::string_view reason) {
    return {
        502, with_host(host, ": связь оборвалась, спросите ещё раз"),
        "the connection to " + std::string(host) + " broke before the answer began: " + std::string(reason)};
}

Failure receiving_too_much() {
    return {503, "Шлюз занят приёмом данных: спросите чуть позже",
            "too many bodies are being received at once (max_body_mb × max_requests)."};
}

// Works in two passes. The first replaces each configured key that is long enough wherever it
// stands; the second hides what follows the word "bearer", whether or not it is a configured key.
// The second leaves the marks of the first as they are.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    std::vector<std::string_view> keys;
    for (const auto& k : secrets) {
        // The length test also keeps out an empty key, which find would match at each position, so
        // that the loop below would never end.
        if (k.size() >= short_key) keys.push_back(k);
    }
    // The longest first: a key that holds another is hidden whole.
    std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return a.size() > b.size(); });
    // With "abcdefgh" replaced before "abcdefgh-prod", the "-prod" of the longer key would stay
    // visible; hence the order.
    for (std::string_view key : keys) {
        // The search goes on behind the mark just written, so a key that happens to occur inside
        // secret_mark is not found there again and again.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + secret_mark.size()))
            out.replace(at, key.size(), secret_mark);
    }

    static constexpr std::string_view bearer = "bearer";
    std::string result;
    result.reserve(out.size());
    std::size_t i = 0;
    while (i < out.size()) {
        // Glued to what comes before it ("…xBearer sk-…") it still introduces a token.
        const bool starts = out.size() - i > bearer.size() &&
                            codec::ascii_iequals(std::string_view(out).substr(i, bearer.size()), bearer);
        // Copies one byte and looks again from the next, which is how a "bearer" in the middle of
        // a word is found. One that ends the text fails the size test above and is copied the same
        // way.
        if (!starts) {
            result.push_back(out[i++]);
            continue;
        }
        const std::size_t after = i + bearer.size();
        std::size_t token = after;
        while (token < out.size() && (out[token] == ' ' || out[token] == '\t')) ++token;
        // The text from i to token is the word with its blanks, and from token to end the token
        // itself: in "Bearer sk-12 failed" these are "Bearer " and "sk-12".
        std::size_t end = token;
        while (end < out.size() && !ends_token(out[end])) ++end;
        std::string_view word(out.data() + token, end - token);
        // Compared with the full list and not with keys, so that a short configured key such as
        // "ollama" is hidden here, though the first pass left it alone.
        const bool configured = std::find(secrets.begin(), secrets.end(), word) != secrets.end();
        // Fewer than 20 letters and nothing else reads as a word: "authentication" in "bearer
        // authentication failed" is kept, unless it is itself a configured key.
        const bool prose = std::all_of(word.begin(), word.end(), is_letter) && word.size() < 20;
        result.append(out, i, token - i);
        // Set before the test below, so a word that is kept goes through the loop like other text.
        // In "bearer bearer sk-12" the second "bearer" is kept as prose, then found in its turn,
        // and "sk-12" is hidden. token is always past the old i, so the loop moves on.
        i = token;
        // "bearers", a "Bearer" at the end, a token already hidden, or a word of prose stay as they are.
        if (token == after || word.empty() || word.starts_with(secret_mark) || (prose && !configured))
            continue;
        result.append(secret_mark);
        // The character that ended the token is not part of it and is copied next, so quotes and
        // brackets around a token survive.
        i = end;
    }
    return result;
}

Failure bad_request(std::string_view reason) {
    return {400, with_reason("Неверный запрос к шлюзу", reason),
            "a malformed request: " + std::string(reason)};
}

Failure too_large(std::size_t limit_bytes) {
    // Shifting by 20 turns bytes into units of 1048576 and drops the fraction: 52428800 shows as
    // 50.
    return {413, "Чат больше " + std::to_string(limit_bytes >> 20) + " МБ: начните новый чат",
            "the chat is larger than max_body_mb (" + std::to_string(limit_bytes >> 20) + " MB)."};
}

Failure forbidden(std::string_view reason) {
    return {403, with_reason("Запрос отклонён", reason), {}};
}

// Counts questions under way, where receiving_too_much is about the bodies still coming in; both
// are 503, and the texts tell them apart.
Failure busy(int limit) {
    return {503, "Шлюз занят другими вопросами: спросите чуть позже",
            "max_requests (" + std::to_string(limit) + ") questions are being answered already."};
}

std::string url_host(std::string_view url) {
    // Only what codec/url reads, so the host shown is the one connected to; the user part never shows.
    auto parsed = codec::parse_http_url(url);
    // An unreadable url gives a fixed text in place of a host, so callers always have something to
    // put into a message.
    if (!parsed) return std::string(codec::unreadable_url);
    std::string host = codec::host_for_url(parsed->authority.host);
    if (parsed->authority.port) host += ":" + std::to_string(*parsed->authority.port);
    return host;
}

bool is_loopback_url(std::string_view url) {
    auto parsed = codec::parse_http_url(url);
    // A url that cannot be read counts as not being this machine's.
    return parsed && codec::is_loopback_host(parsed->authority.host);
}

}  // namespace kiru::gateway
