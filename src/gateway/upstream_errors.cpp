/*
 * Turns what goes wrong around a model request into a Failure: an HTTP status for the client and a
 * Russian text that says what to do next. An error body passes through upstream_message, which
 * finds the server's own words, hides the keys with redact_secrets and shortens the rest;
 * from_upstream_status then picks the status and the advice. An error inside a stream is brought
 * to the same path where its code shows a limit or a key problem. The functions share no mutable
 * state, so they can be called in any order.
 */
#include "gateway/upstream_errors.hpp"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/url.hpp"
#include "codec/utf8.hpp"

namespace kiru::gateway {

namespace {

// An error body can be a whole HTML page from a proxy; the user needs its start, not all of it.
constexpr size_t max_message = 300;

// The limit counts bytes, not characters, and the ellipsis comes on top of it. A blank is written
// only when another character follows, so " a \n b " becomes "a b" with nothing at either end.
std::string shorten(std::string text) {
    // Runs of white space (an HTML page's indentation) make one blank.
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    if (out.size() > max_message) {
        // Byte 300 can fall inside a character of several bytes, so the cut moves back to the end
        // of the last whole one.
        out.resize(codec::valid_utf8_prefix(std::string_view(out).substr(0, max_message)));
        out += "…";
    }
    return out;
}

// A key shorter than this is no secret worth a blank wherever it occurs (a local server's placeholder such
// as "none" or "ollama", which ordinary words contain): it is hidden only as a bearer token.
constexpr std::size_t short_key = 8;

bool is_letter(char c) {
    // ASCII letters only, whatever the locale: a digit, a dash or a byte of a Cyrillic letter
    // keeps a word from counting as prose in redact_secrets.
    return g_ascii_isalpha(c);
}

// Where a bearer token ends: white space, quotes, brackets and separators around it in a header, a JSON
// text or an HTML page.
bool ends_token(char c) {
    return g_ascii_isspace(c) || std::string_view("\"'`<>,;\\()[]{}|").find(c) != std::string_view::npos;
}

// A missing member and one that is not a string both give an empty text, which callers take as a
// sign to try the next place.
std::string string_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return {};
}

std::string with_message(std::string text, std::string_view message) {
    if (!message.empty()) {
        text += " (";
        text += message;
        text += ")";
    }
    return text;
}

}  // namespace

std::string upstream_message(std::string_view body, const std::vector<std::string>& secrets) {
    // Keys are hidden before the text is cut: a key split by the cut would no longer match and its
    // first part would show.
    auto said = [&](const std::string& text) { return shorten(redact_secrets(text, secrets)); };
    // With exceptions off, a body that is not JSON gives a discarded value, neither object nor
    // array, and so falls through to the raw text at the end.
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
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
    // The raw body may hold any bytes, unlike strings from the JSON parser, which are valid UTF-8
    // already. JSON without a known field ends here too and is shown as it came.
    return said(codec::to_utf8_lossy(std::string(body)));
}

// The order of the checks matters: 401, 403, 408 and 429 have their own texts and must be caught
// before the general 4xx branch.
Failure from_upstream_status(int status, std::string_view body, std::string_view host,
                             std::string_view config_path, const std::vector<std::string>& secrets) {
    std::string message = upstream_message(body, secrets);
    if (status == 401 || status == 403) {
        return {status, with_message("Сервер модели " + std::string(host) + " не принял ключ API", message) +
                            ". Проверьте api_key или api_key_env в " + std::string(config_path) + "."};
    }
    if (status == 429) {
        return {429,
                with_message("Сервер модели " + std::string(host) + " ограничил число запросов", message) +
                    ". Подождите немного и спросите снова или проверьте лимиты и баланс аккаунта."};
    }
    // All three are timeouts on the server's side of the exchange, so the client gets the one
    // status 504.
    if (status == 408 || status == 504 || status == 524) {
        return {504,
                with_message("Сервер модели " + std::string(host) + " не дождался ответа модели", message) +
                    ". Спросите ещё раз."};
    }
    if (status >= 400 && status < 500) {
        std::string text = "Модель не приняла запрос";
        // Without a message the code is the only clue: an empty 422 gives " (код 422)", otherwise
        // the server's words follow a colon.
        text += message.empty() ? " (код " + std::to_string(status) + ")" : ": " + message;
        if (status == 404) text += ". Проверьте url и model в " + std::string(config_path) + ".";
        return {status, text};
    }
    // Whatever is left, such as 500 or 503, becomes 502, with the server's own status kept in the
    // text.
    return {502,
            with_message("Сервер модели " + std::string(host) + " ответил ошибкой " + std::to_string(status),
                         message) +
                ". Попробуйте позже."};
}

// Codes are matched by substring, so "rate_limit_exceeded" and "insufficient_quota" lead to 429
// and "invalid_api_key" to 401. The message is wrapped as an error body so that
// from_upstream_status can read it back; it is redacted by then, so no secrets are passed on. It
// must be valid UTF-8, or dump() throws.
Failure from_stream_error(std::string_view message, std::string_view code, std::string_view host,
                          std::string_view config_path, const std::vector<std::string>& secrets) {
    std::string c(code);
    std::string m = shorten(redact_secrets(message, secrets));
    if (c.find("rate_limit") != std::string::npos || c == "429" || c.find("quota") != std::string::npos)
        return from_upstream_status(429, nlohmann::json{{"error", {{"message", m}}}}.dump(), host,
                                    config_path);
    if (c.find("api_key") != std::string::npos || c.find("auth") != std::string::npos || c == "401")
        return from_upstream_status(401, nlohmann::json{{"error", {{"message", m}}}}.dump(), host,
                                    config_path);
    return {502, "Модель прервала ответ: " + (m.empty() ? std::string("ошибка без описания") : m)};
}

Failure not_configured(std::string_view config_path, const std::vector<int>& ports) {
    std::string list;
    for (int p : ports) {
        // The separator goes before each port but the first: 1234 and 8080 give "1234, 8080".
        if (!list.empty()) list += ", ";
        list += std::to_string(p);
    }
    return {503, "Модель не настроена: нет адреса модели, и локальный сервер (порты " + list +
                     ") не найден. Укажите модель в " + std::string(config_path) +
                     ", например:\n[upstream]\nurl=https://api.openai.com/v1\nmodel=gpt-4o-mini\n"
                     "и задайте ключ в переменной OPENAI_API_KEY, — или запустите локальный сервер, например "
                     "Ollama."};
}

Failure no_local_model(int port, std::string_view config_path) {
    return {503, "Локальный сервер на порту " + std::to_string(port) +
                     " не предлагает ни одной модели. Загрузите модель (например, ollama pull llama3.2) или "
                     "укажите модель в " +
                     std::string(config_path) + "."};
}

// The reason goes into the text unchanged; shortening or redacting it is up to the caller.
Failure unreachable(std::string_view host, std::string_view reason, std::string_view config_path) {
    return {502, "Не удалось связаться с сервером модели " + std::string(host) + ": " + std::string(reason) +
                     ". Проверьте подключение и url в " + std::string(config_path) + "."};
}

// Here no connection was made, so the advice is about the network; first_byte_timeout and
// answer_timeout cover a model that is slow to start or to finish. The seconds are only shown, not
// enforced.
Failure connect_timeout(std::string_view host, long seconds) {
    return {504, "Сервер модели " + std::string(host) + " не отвечает: нет соединения за " +
                     std::to_string(seconds) + " с. Проверьте подключение к сети."};
}

Failure first_byte_timeout(std::string_view host, long seconds) {
    return {504, "Модель на " + std::string(host) + " не начала отвечать за " + std::to_string(seconds) +
                     " с. Спросите ещё раз или выберите модель побыстрее."};
}

Failure transcription_failed(std::string_view reason, std::string_view config_path) {
    return {502, "Не удалось распознать голосовое сообщение: " + std::string(reason) +
                     ". Проверьте раздел [transcription] в " + std::string(config_path) + "."};
}

Failure preparation_timeout() {
    return {504, "Шлюз не успел подготовить картинки"};
}

Failure redirected() {
    return {502, "Сервер модели перенаправил запрос на другой адрес"};
}

Failure answer_timeout(std::string_view host, long seconds) {
    return {504, "Модель на " + std::string(host) + " не закончила ответ за " + std::to_string(seconds) +
                     " с. Спросите ещё раз."};
}

// Works in two passes: the first hides each configured key of at least short_key bytes wherever it
// occurs, the second hides what follows the word "bearer", configured or not.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    std::vector<std::string_view> keys;
    for (const auto& k : secrets) {
        if (k.size() >= short_key) keys.push_back(k);
    }
    // The longest first: a key that holds another is hidden whole.
    std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return a.size() > b.size(); });
    // With "abcdefgh" and "abcdefgh-1234" both configured, taking the shorter first would leave
    // "-1234" in view. The search goes on after the mark just written, so it ends even if a key
    // occurs in the mark.
    for (std::string_view key : keys) {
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
                            g_ascii_strncasecmp(out.data() + i, bearer.data(), bearer.size()) == 0;
        if (!starts) {
            result.push_back(out[i++]);
            continue;
        }
        const std::size_t after = i + bearer.size();
        std::size_t token = after;
        while (token < out.size() && (out[token] == ' ' || out[token] == '\t')) ++token;
        std::size_t end = token;
        while (end < out.size() && !ends_token(out[end])) ++end;
        std::string_view word(out.data() + token, end - token);
        // Compared with the full list, short keys included: "Bearer none" is hidden if "none" is
        // configured.
        const bool configured = std::find(secrets.begin(), secrets.end(), word) != secrets.end();
        // "Bearer authentication" is 14 letters and stays readable, while a word with a digit or
        // dash, or of 20 letters and more, is taken for a token.
        const bool prose = std::all_of(word.begin(), word.end(), is_letter) && word.size() < 20;
        result.append(out, i, token - i);
        // Moves to the start of the word, not past it, so a word left alone is scanned again: in
        // "bearer bearer x1" the second "bearer" still hides "x1".
        i = token;
        // "bearers", a "Bearer" at the end, a token already hidden, or a word of prose stay as they are.
        if (token == after || word.empty() || word.starts_with(secret_mark) || (prose && !configured))
            continue;
        result.append(secret_mark);
        i = end;
    }
    return result;
}

Failure bad_request(std::string_view reason) {
    return {400, "Неверный запрос к шлюзу: " + std::string(reason)};
}

Failure too_large(std::size_t limit_bytes) {
    // The shift gives whole mebibytes, rounded down: 33554432 bytes show as 32.
    return {413, "Чат слишком большой для шлюза: больше " + std::to_string(limit_bytes >> 20) +
                     " МБ. Начните новый чат или увеличьте max_body_mb."};
}

Failure forbidden(std::string_view reason) {
    return {403, "Запрос отклонён: " + std::string(reason)};
}

Failure busy(int limit) {
    return {503, "Шлюз занят: уже идёт " + std::to_string(limit) + " запросов. Спросите чуть позже."};
}

std::string url_host(std::string_view url) {
    // Only what codec/url reads, so the host shown is the one connected to; the user part never shows.
    auto parsed = codec::parse_http_url(url);
    // The input is not echoed when it cannot be parsed, since it may hold a user part.
    if (!parsed) return std::string(codec::unreadable_url);
    std::string host = codec::host_for_url(parsed->authority.host);
    // The port is shown only if the parsed URL has one.
    if (parsed->authority.port) host += ":" + std::to_string(*parsed->authority.port);
    return host;
}

bool is_loopback_url(std::string_view url) {
    auto parsed = codec::parse_http_url(url);
    // A URL that cannot be parsed counts as not loopback.
    return parsed && codec::is_loopback_host(parsed->authority.host);
}

}  // namespace kiru::gateway
