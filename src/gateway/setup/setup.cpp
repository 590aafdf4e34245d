/*
 * Holds the set-up conversation in the terminal: it reads the arguments and the settings file,
 * looks for servers on this computer, turns the user's answers into edits of the file's text,
 * tries that text with one question to the model, and then writes it. The edits gather in one
 * SettingsText, so an end of input, thrown as Cancelled, leaves the file as it was. Server, key,
 * model and voice are settled in that order, because each step uses what the earlier ones chose.
 * The probes and the check answer through callbacks; they become blocking calls by running the
 * default main context until the answer is stored.
 */
#include "gateway/setup/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

#include <glib.h>

#include "codec/text.hpp"
#include "codec/url.hpp"
#include "codec/utf8.hpp"
#include "gateway/service/glib_loop.hpp"
#include "gateway/service/settings_file.hpp"
#include "gateway/setup/check.hpp"
#include "gateway/setup/choice.hpp"
#include "gateway/setup/setup_probe.hpp"
#include "gateway/setup/setup_terminal.hpp"
#include "gateway/translation/model_list.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/transport/server.hpp"
#include "gateway/upstream/peer_owner.hpp"
#include "gateway/upstream/soup_fetch.hpp"
#include "support/glib/owned.hpp"
#include "support/glib/wait.hpp"

namespace kiru::gateway {

namespace {

// Goes to stdout for --help, and to stderr after an argument that run_setup does not know.
constexpr const char* usage =
    "Использование: kiru-gateway setup [--config FILE]\n"
    "\n"
    "Настройка kiru-gateway в терминале. Ищет серверы моделей на этом компьютере (Ollama, llama.cpp,\n"
    "LM Studio) и серверы распознавания речи, предлагает их, OpenAI, OpenRouter или другой\n"
    "OpenAI-совместимый адрес; спрашивает ключ (он не отображается) и модель, задаёт модели один\n"
    "короткий вопрос, записывает настройки в $XDG_CONFIG_HOME/kiru/gateway.conf и сообщает о них\n"
    "работающему kiru-gateway. Enter в каждом вопросе выбирает предложенное; Ctrl+C прерывает,\n"
    "ничего не записав. Прочие строки и комментарии файла остаются как были.\n"
    "\n"
    "  --config FILE  записать настройки в FILE\n"
    "  --help         этот текст\n";

// More than a screen of names helps nobody choose; any other is typed by its name.
constexpr std::size_t max_listed = 40;

// Thrown when the terminal has no more input, from however deep in the questions. Setup::converse
// catches it, so the question loops need no way out of their own and the write is not reached.
class Cancelled {};

// The ASCII test does not depend on the locale and takes negative chars too, so the bytes of a
// UTF-8 letter do not count as blanks.
bool has_blank(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return g_ascii_isspace(c); });
}

// Unknown sight gets no note at all, so the list does not pass a missing answer off as a "no".
const char* sight_note(Sight sight) {
    switch (sight) {
        case Sight::yes:
            return " — видит картинки";
        case Sight::no:
            return " — без картинок";
        case Sight::unknown:
            break;
    }
    return "";
}

// The Prober's answers, waited for on the thread's default main context: the terminal has nothing else to
// do meanwhile. Every request is bounded by the Prober, so each wait is.
class WaitingProber {
  public:
    // The effective uid tells the Prober whose servers count as the user's own.
    explicit WaitingProber(const Settings& settings) : http_(settings), prober_(loop_, http_, ::geteuid()) {}

    LocalServers look_around(const std::vector<int>& chat_ports, const std::vector<int>& speech_ports) {
        // Each port another user listens on is logged as the gateway logs it; setup says so in its own words.
        GPrintFunc previous = g_set_printerr_handler([](const gchar*) {});
        // The handler is one for the whole process, so it is swapped around this wait alone and
        // put back right after. The empty one drops what is printed meanwhile.
        auto found = wait_for<LocalServers>(
            [&](auto done) { prober_.look_around(chat_ports, speech_ports, std::move(done)); });
        g_set_printerr_handler(previous);
        return found;
    }
    ModelOffer models(const std::string& url, const std::string& key) {
        return wait_for<ModelOffer>([&](auto done) { prober_.models(url, key, std::move(done)); });
    }
    // Three results: true, false, or nothing when the server gave no answer. pick_voice treats the
    // last as usable but unchecked.
    std::optional<bool> transcribes(const std::string& url, const std::string& key, Peer peer) {
        return wait_for<std::optional<bool>>(
            [&](auto done) { prober_.transcribes(url, key, peer, std::move(done)); });
    }

  private:
    // Starts a request through `ask`, handing it a callback that stores the answer, and turns the
    // main context until one is there. The callback writes to a local by reference, so the wait
    // must not end before it has run; for the same reason the callers may capture their arguments
    // by reference. The outer optional says whether an answer came: for T = std::optional<bool>,
    // an answer of "nothing" still fills it and ends the wait.
    template <typename T>
    T wait_for(const std::function<void(std::function<void(T)>)>& ask) {
        std::optional<T> answer;
        ask([&](T a) { answer = std::move(a); });
        glib::run_until(nullptr, [&] { return answer.has_value(); });
        return std::move(*answer);
    }

    // Members are built in the order of their declaration and destroyed in reverse: the loop and
    // the sessions must stand above the Prober that is handed them.
    GlibLoop loop_;
    Sessions http_;
    Prober prober_;
};

// The conversation, with the terminal and the servers.
class Setup {
  public:
    // prober_ is built from the member current_, not from the parameter, which has been moved from
    // by then. This needs current_ declared above prober_.
    Setup(std::string path, Settings current, SettingsText edit)
        : path_(std::move(path)), current_(std::move(current)), edit_(std::move(edit)), prober_(current_) {}

    int run();

  private:
    int converse();
    // One entry of the list the user picks from. An empty url marks the "other address" entry
    // until pick_url fills it in.
    struct Server {
        std::string url;
        std::string name;           // for the texts
        std::string default_model;  // the hosted services' own suggestion
        bool local = false;         // found here: no key, its models known already
        std::vector<ListedModel> models;
    };

    // An empty result means Enter, which the callers take as their default; the end of input is a
    // different thing and throws.
    std::string answer(std::string_view prompt) {
        auto line = terminal_.ask(prompt);
        if (!line) throw Cancelled{};
        return std::string(codec::trim(*line));
    }
    // A key, typed without echo, for `whom`; empty for none.
    std::string key_for(const std::string& whom, std::string_view enter) {
        while (true) {
            auto line = terminal_.ask_secret("Ключ API для " + whom + " (при вводе не отображается; " +
                                             std::string(enter) + "): ");
            if (!line) throw Cancelled{};
            std::string key(codec::trim(*line));
            // The ends are trimmed already, so only a blank inside the key is refused. An empty
            // key passes: it is Enter, and the caller decides what that means.
            if (!has_blank(key)) return key;
            // A blank would end the value where the gateway reads it ("a #b" is "a" and a comment).
            terminal_.say("В ключе не бывает пробелов; введите его ещё раз.");
        }
    }
    // 0-based; the default is `fallback`.
    std::size_t choose(std::size_t count, std::size_t fallback) {
        while (true) {
            std::string text = answer("Номер [" + std::to_string(fallback + 1) + "]: ");
            if (text.empty()) return fallback;
            std::size_t n = 0;
            // Turning the number back into text refuses what sscanf lets through: "2x" and "02"
            // both scan as 2, but "2" equals neither. The lower bound also keeps n - 1 from
            // wrapping at 0. With count 4, "4" returns 3 and "5" asks again.
            if (std::sscanf(text.c_str(), "%zu", &n) == 1 && std::to_string(n) == text && n >= 1 &&
                n <= count)
                return n - 1;
            terminal_.say("Введите номер от 1 до " + std::to_string(count) + ".");
        }
    }
    // Lower-cased as UTF-8, since the Russian answers lie outside ASCII: "Да" becomes "да".
    // Whatever is not one of the four words, Enter included, is a no.
    bool yes(std::string_view prompt) {
        glib::CharPtr lower(g_utf8_strdown(answer(prompt).c_str(), -1));
        const std::string_view text = lower ? lower.get() : "";
        return text == "y" || text == "yes" || text == "д" || text == "да";
    }

    Server pick_server(const LocalServers& found);
    std::string pick_url();
    std::string pick_key(const Server& server);
    std::optional<std::string> pick_model(Server& server, const std::string& key);
    void pick_voice(const LocalServers& found, const Server& server, const std::string& key);
    bool check(const std::string& text);

    std::string path_;
    // The settings as they were before this conversation; the steps compare the chosen server with
    // them to see what may be kept. They do not follow the changes made in edit_.
    Settings current_;
    // The file's text with the edits so far, in memory until converse writes it.
    SettingsText edit_;
    Terminal terminal_;
    WaitingProber prober_;
};

// The comma goes before a port when something is there already: {8080, 1234} gives "8080, 1234".
std::string join_ports(const std::vector<int>& ports) {
    std::string out;
    for (int p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
    return out;
}

// Who runs a server, for the terminal.
std::string run_by(const std::optional<std::uint32_t>& owner) {
    // Nothing reads as "owner unknown" here. In pick_server a found chat server without an owner
    // counts as the user's own instead, so its label leaves this text out.
    return owner ? "пользователь " + describe_owner(*owner) : std::string("владелец неизвестен");
}

// Fills `choices` and `labels` side by side, the same index meaning the same entry in both, so a
// push to one needs a push to the other. The local servers come first, then the two hosted
// services, then the free address. Strangers are reported and do not become choices.
Setup::Server Setup::pick_server(const LocalServers& found) {
    for (const auto& stranger : found.strangers) {
        terminal_.say("127.0.0.1:" + std::to_string(stranger.port) + " слушает не ваш сервер (" +
                      run_by(stranger.owner) + "): ему ничего не отправлено.");
    }
    std::vector<Server> choices;
    std::vector<std::string> labels;
    // Enter takes a server of the user's own; one that root or a system account runs only when chosen.
    std::optional<std::size_t> own;
    for (const auto& local : found.chat) {
        const std::string where = "127.0.0.1:" + std::to_string(local.port);
        // Left out of the choices, so a server marked local brings at least one model and
        // pick_model need not ask it for a list.
        if (local.models.empty()) {
            terminal_.say(where + " отвечает, но не называет ни одной модели для чата.");
            continue;
        }
        std::size_t seeing = 0;
        for (const auto& m : local.models) seeing += best_sight(m) == Sight::yes;
        Server s;
        s.url = local.url;
        s.name = (local.kind.empty() ? "сервер" : local.kind) + " на " + where;
        s.local = true;
        s.models = local.models;
        // Its first models by name, those that see first: enough to know the server again.
        std::string label = s.name + ":";
        // With five models a to e the label reads "a, b, c", followed by a count of 2 more.
        for (std::size_t i = 0; i < s.models.size() && i < 3; ++i) label += (i ? ", " : " ") + s.models[i].id;
        if (s.models.size() > 3) label += " и ещё " + std::to_string(s.models.size() - 3);
        if (seeing) label += " (видят картинки: " + std::to_string(seeing) + ")";
        if (local.owner) label += "; запущен: " + run_by(local.owner);
        // The size before the push is the index this entry is about to get. The first server
        // without an owner keeps the default; later ones do not replace it.
        if (!local.owner && !own) own = choices.size();
        choices.push_back(std::move(s));
        labels.push_back(std::move(label));
    }
    if (choices.empty())
        terminal_.say("Серверов моделей на этом компьютере не найдено (порты " +
                      join_ports(current_.local_ports) + ").");
    // Must stand before the push of OpenAI, whose index the size gives here. With one server
    // found, run by a system account, `own` becomes 1 and the prompt offers number 2.
    if (!own) own = choices.size();  // OpenAI
    choices.push_back({openai_url, "OpenAI", openai_model, false, {}});
    labels.push_back(std::string("OpenAI (") + openai_url + ")");
    choices.push_back({openrouter_url, "OpenRouter", openrouter_model, false, {}});
    labels.push_back(std::string("OpenRouter (") + openrouter_url + ")");
    // The empty url is the mark tested after the choice.
    choices.push_back({});
    labels.push_back("другой OpenAI-совместимый адрес");
    terminal_.say("Где модель?");
    for (std::size_t i = 0; i < choices.size(); ++i)
        terminal_.say("  " + std::to_string(i + 1) + ") " + labels[i]);
    Server chosen = choices[choose(choices.size(), *own)];
    if (chosen.url.empty()) {
        chosen.url = pick_url();
        chosen.name = codec::url_for_display(chosen.url);
    }
    return chosen;
}

std::string Setup::pick_url() {
    // The address the settings name already, when it is neither of the two offered.
    std::string known = current_.upstream.url;
    // A loopback address is not suggested either. With `known` cleared the prompt shows an
    // example, and Enter asks again instead of accepting.
    if (known == openai_url || known == openrouter_url || is_loopback_url(known)) known.clear();
    while (true) {
        std::string text = answer(known.empty() ? "Адрес API (например https://api.groq.com/openai/v1): "
                                                : "Адрес API [" + codec::url_for_display(known) + "]: ");
        if (text.empty() && !known.empty()) return known;
        if (text.empty()) continue;
        // A typed address loses its trailing slash, the form in which pick_key and pick_model
        // compare it with the settings' own.
        if (codec::parse_http_url(text)) return codec::without_trailing_slash(text);
        terminal_.say("Это не адрес http:// или https:// (пример: https://api.groq.com/openai/v1).");
    }
}

// Returns the key for the requests that follow and edits the file's key lines to match. Enter
// takes the kept key first, then the environment's, then none. A kept key leaves the lines alone;
// a typed one or the environment's is written as api_key; no key removes both lines.
std::string Setup::pick_key(const Server& server) {
    // The key the settings give this server already: from the file, or from a variable the file names. One
    // found in OPENAI_API_KEY alone goes into the file, where a gateway started by systemd sees it too.
    const bool kept = codec::without_trailing_slash(current_.upstream.url) == server.url &&
                      !current_.upstream.api_key.empty() && current_.key_source != "$OPENAI_API_KEY";
    // OPENAI_API_KEY is OpenAI's: another server is never handed it.
    auto from_env = server.url == openai_url ? process_environment()("OPENAI_API_KEY") : std::nullopt;
    // A variable set to nothing counts as unset; otherwise the hint would offer a key that is not
    // there.
    if (from_env && from_env->empty()) from_env.reset();
    const char* hint = kept       ? "Enter — прежний ключ"
                       : from_env ? "Enter — ключ из OPENAI_API_KEY"
                                  : "Enter — без ключа";
    std::string key = key_for(server.name, hint);
    if (key.empty() && kept) return current_.upstream.api_key;  // its lines stay as they are
    if (key.empty() && from_env) key = *from_env;
    if (key.empty()) {
        // Both lines go, or a key meant for an earlier server would stay in the file beside the
        // new address.
        edit_.remove("upstream", "api_key");
        edit_.remove("upstream", "api_key_env");
        return {};
    }
    // In the file: a gateway that systemd starts sees none of the shell's variables.
    edit_.set("upstream", "api_key", key);
    // The key now stands in the file itself, so the line naming a variable goes and one source is
    // left.
    edit_.remove("upstream", "api_key_env");
    return key;
}

// Gives the model's name, or nothing when there is no list, no name to suggest and the user
// pressed Enter. A server that is not local is asked for its list first, and the list is stored in
// `server`. A failed request is reported and does not end the set-up: the name can be typed.
std::optional<std::string> Setup::pick_model(Server& server, const std::string& key) {
    if (!server.local) {
        terminal_.say("Спрашиваю у " + server.name + " список моделей…");
        auto offer = prober_.models(server.url, key);
        if (!offer.error.empty())
            terminal_.say("Список моделей не получен: " + codec::printable(offer.error) + ".");
        server.models = std::move(offer.models);
    }
    auto& models = server.models;
    if (models.empty()) {
        std::string fallback = server.default_model;
        // The model in the settings is suggested only when the address is the same one, since a
        // name from one server may mean nothing to another.
        if (fallback.empty() && codec::without_trailing_slash(current_.upstream.url) == server.url)
            fallback = current_.upstream.model;
        while (true) {
            std::string text = answer(fallback.empty() ? "Имя модели (Enter — первая, какую назовёт сервер): "
                                                       : "Имя модели [" + fallback + "]: ");
            if (text.empty()) return fallback.empty() ? std::nullopt : std::optional<std::string>(fallback);
            if (usable_model_name(text)) return text;
            terminal_.say("В имени модели не бывает пробелов и управляющих символов.");
        }
    }
    // Enter takes the server's suggested model if it is listed, else the first that sees pictures,
    // else the first of all. Without a suggestion, models that see "no, yes, yes" give index 1,
    // shown as 2.
    std::size_t fallback = 0;
    auto named = std::find_if(models.begin(), models.end(),
                              [&](const ListedModel& m) { return m.id == server.default_model; });
    auto seeing = std::find_if(models.begin(), models.end(),
                               [](const ListedModel& m) { return best_sight(m) == Sight::yes; });
    if (named != models.end())
        fallback = static_cast<std::size_t>(named - models.begin());
    else if (seeing != models.end())
        fallback = static_cast<std::size_t>(seeing - models.begin());
    terminal_.say("Модели (" + server.name + "):");
    for (std::size_t i = 0; i < models.size(); ++i) {
        // The default is shown under its own number even past the limit: with 50 models and the
        // default at index 44, the lines are 1 to 40 and 45. Numbers that are not shown are
        // accepted below all the same.
        if (i >= max_listed && i != fallback) continue;
        terminal_.say("  " + std::to_string(i + 1) + ") " + models[i].id + sight_note(best_sight(models[i])));
    }
    if (models.size() > max_listed)
        terminal_.say("  … и ещё " + std::to_string(models.size() - max_listed) +
                      ": их можно ввести по имени.");
    while (true) {
        std::string text = answer("Номер или имя модели [" + std::to_string(fallback + 1) + "]: ");
        if (text.empty()) return models[fallback].id;
        std::size_t n = 0;
        // Plain digits are a position in the list, and out of range they ask again instead of
        // becoming a name. "7b" scans as 7 but does not equal "7", so it goes on to be taken as a
        // name, which need not be in the list.
        if (std::sscanf(text.c_str(), "%zu", &n) == 1 && std::to_string(n) == text) {
            if (n >= 1 && n <= models.size()) return models[n - 1].id;
            terminal_.say("Введите номер от 1 до " + std::to_string(models.size()) + " или имя модели.");
            continue;
        }
        if (usable_model_name(text)) return text;
        terminal_.say("В имени модели не бывает пробелов и управляющих символов.");
    }
}

// Tries three sources in turn and stops at the first that serves: a speech server found here, the
// chosen model server, an address the user types. Refusing every found server leads on to the
// second.
void Setup::pick_voice(const LocalServers& found, const Server& server, const std::string& key) {
    // Used when a new address is typed: the old key lines belong to the address before it.
    auto forget_key = [&] {
        edit_.remove("transcription", "api_key");
        edit_.remove("transcription", "api_key_env");
    };
    // The user's own speech server is taken as it is; one that root or a system account runs, when the user
    // says so.
    const SpeechServer* taken = nullptr;
    if (!found.speech.empty() && !found.speech.front().owner) taken = &found.speech.front();
    // Does nothing when a server is taken already, and stops asking at the first yes. `taken`
    // points into found.speech, which outlives this call.
    for (std::size_t i = 0; !taken && i < found.speech.size(); ++i) {
        const SpeechServer& speech = found.speech[i];
        if (yes("Распознавание речи: сервер на 127.0.0.1:" + std::to_string(speech.port) +
                ", запущен: " + run_by(speech.owner) + ". Взять его? [д/Н]: "))
            taken = &speech;
    }
    if (taken) {
        const SpeechServer& speech = *taken;
        const std::string where = "127.0.0.1:" + std::to_string(speech.port);
        apply_speech(edit_, speech);
        terminal_.say(std::string("Распознавание речи: ") + (speech.inference ? "whisper.cpp" : "сервер") +
                      " на " + where + ".");
        return;
    }
    const auto transcribes = prober_.transcribes(server.url, key, server.local ? Peer::found : Peer::named);
    // No answer is not a "no": the server is kept for speech with a note that it was not checked.
    // Only a definite false leads to the question for another address.
    if (!transcribes) {
        terminal_.say("Распознавание речи: через " + server.name + " (не проверено: сервер не ответил).");
        return;
    }
    if (*transcribes) {
        terminal_.say("Распознавание речи: через " + server.name + ".");
        return;
    }
    terminal_.say(
        "Для голосовых сообщений нужен сервер распознавания речи (OpenAI-совместимый, "
        "…/audio/transcriptions): у " +
        server.name + " его нет, на этом компьютере не найден.");
    const std::string known = current_.transcription.url;
    while (true) {
        std::string text = answer(known.empty() ? "Адрес сервера распознавания (Enter — пропустить): "
                                                : "Адрес сервера распознавания [Enter — прежний, " +
                                                      codec::url_for_display(known) + "]: ");
        // Enter makes no edit here, so a speech address already in the text stays together with
        // its key.
        if (text.empty()) return;
        if (!codec::parse_http_url(text)) {
            terminal_.say("Это не адрес http:// или https://.");
            continue;
        }
        const std::string url = codec::without_trailing_slash(text);
        edit_.set("transcription", "url", url);
        forget_key();
        // A loopback address is asked no key; having just dropped the old key lines, it is left
        // with none.
        if (!is_loopback_url(url)) {
            std::string speech_key = key_for(codec::url_for_display(url), "Enter — без ключа");
            if (!speech_key.empty()) edit_.set("transcription", "api_key", speech_key);
        }
        return;
    }
}

// What the gateway prints while the check runs: a failure's detail, the server's own words, is kept for the
// one line that reports it; the rest would only break up the conversation.
std::string* check_detail = nullptr;

// GLib's handler gets the text and no user data, which is why the target is a global pointer. What
// follows the marker is kept without its line end: "not answered: no such model\n" leaves "no such
// model". A later failure replaces an earlier one, and text without a marker is dropped.
void keep_detail(const gchar* text) {
    std::string_view line(text);
    for (std::string_view marker : {"not answered: ", "the answer broke off: "}) {
        if (auto at = line.find(marker); at != std::string_view::npos && check_detail) {
            line.remove_prefix(at + marker.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            *check_detail = std::string(line);
            return;
        }
    }
}

// Runs a gateway on the edited text before it is in the file, so a bad choice shows while nothing
// has been written. False covers both settings that do not load and a question that got no answer;
// converse then asks whether to write anyway.
bool Setup::check(const std::string& text) {
    auto settings = settings_from_text(text, path_, process_environment());
    if (!settings) {
        terminal_.say("Настройки не сложились: " + settings.error());
        return false;
    }
    terminal_.say("Проверяю: задаю модели " + settings->upstream.model + " один короткий вопрос…");
    std::string detail;
    check_detail = &detail;
    GPrintFunc previous = g_set_printerr_handler(keep_detail);
    CheckOutcome outcome;
    {
        // The inner block ends the gateway while the handler is still in place, so what it prints
        // on its way out does not reach the terminal. The settings are moved from here, so the
        // model's name has to be shown before this.
        Gateway gateway(std::move(settings.value()));
        outcome = ask_model(gateway);
    }
    // Both must be undone before `detail` goes out of scope, or a later message would be stored
    // through a dangling pointer.
    g_set_printerr_handler(previous);
    check_detail = nullptr;
    terminal_.say(check_report(outcome, detail));
    return outcome.end == CheckOutcome::End::answered;
}

int Setup::run() {
    // The exit code is settled before the wait for Enter. That wait calls the terminal directly
    // and not through answer(), which would throw Cancelled where nothing catches it.
    const int code = converse();
    // The first process of a terminal of its own (`x-terminal-emulator -e kiru-gateway setup`, which closes
    // when setup ends): what it said last stays until it has been read.
    if (::getsid(0) == ::getpid() && ::isatty(STDIN_FILENO) && !terminal_.input_ended())
        terminal_.ask("Нажмите Enter, чтобы закрыть окно.");
    return code;
}

// Returns 0 once the file is written and 1 on a refusal, a failed write or the end of input. What
// apply_settings reports is shown but does not change the code.
int Setup::converse() {
    terminal_.say("Настройка kiru-gateway, файл " + path_ + ".");
    terminal_.say("Ищу серверы моделей (порты " + join_ports(current_.local_ports) +
                  ") и распознавания речи (порты " + join_ports(current_.transcription_local_ports) +
                  ") на этом компьютере…");
    try {
        LocalServers found = prober_.look_around(current_.local_ports, current_.transcription_local_ports);
        Server server = pick_server(found);
        // The key's lines are pick_key's to write: kept, taken from the environment, or typed.
        std::string key = server.local ? std::string() : pick_key(server);
        // The model comes after the key, since a hosted server may want the key before it lists
        // its models. The voice comes last: it may fall back on the server and key settled here.
        auto model = pick_model(server, key);
        apply_choice(edit_, {server.url, server.local, std::nullopt, model, std::nullopt});
        pick_voice(found, server, key);

        // Taken once, so the text that is checked is exactly the text that is written.
        const std::string text = edit_.text();
        // The question comes up only after a failed check, and Enter declines it.
        if (!check(text) && !yes("Всё равно записать настройки? [д/Н]: ")) {
            terminal_.say("Настройки не записаны.");
            return 1;
        }
        if (auto written = write_settings_file(path_, text); !written) {
            terminal_.say("Настройки не записаны: " + written.error());
            return 1;
        }
        terminal_.settings_written();
        terminal_.say("Настройки записаны в " + path_ + ".");
        // Has to follow the write: it is given only the path, not the text.
        terminal_.say(apply_settings(path_));
        return 0;
    } catch (const Cancelled&) {
        terminal_.say("");
        terminal_.say("Ввод закончился: настройки не записаны.");
        return 1;
    }
}

}  // namespace

// Blocks until check_model reports. The loop and `outcome` are locals used by the pending check,
// so returning earlier would leave it with dangling references.
CheckOutcome ask_model(const Gateway& gateway, const std::function<void(const Api&)>& on_upstream) {
    std::optional<CheckOutcome> outcome;
    GlibLoop loop;
    check_model(
        loop, gateway.model_side(), [&](CheckOutcome o) { outcome = std::move(o); }, on_upstream);
    // Bounded by the check itself.
    glib::run_until(nullptr, [&] { return outcome.has_value(); });
    return *outcome;
}

// Returns 2 for wrong arguments, 1 when the file cannot be read or parsed, 0 for --help, and
// otherwise the conversation's own code.
int run_setup(const std::vector<std::string>& args) {
    // A terminal closed under it ends it through SIGHUP; a write into a closed connection must not.
    signal(SIGPIPE, SIG_IGN);
    std::string path;
    bool given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--config" && i + 1 < args.size()) {
            // Takes the next argument as the path; a --config with nothing after it fails the size
            // test and ends as an unknown argument. Given twice, the last one counts.
            path = args[++i];
            given = true;
        } else if (a.starts_with("--config=")) {
            // 9 is the length of "--config=": "--config=/tmp/a" gives "/tmp/a".
            path = a.substr(9);
            given = true;
        } else {
            std::fprintf(stderr, "kiru-gateway setup: неизвестный аргумент %s\n\n%s", a.c_str(), usage);
            return 2;
        }
    }
    auto env = process_environment();
    if (!given) path = default_config_path(env);
    // A relative path is resolved against the current directory: "a.conf" in /tmp becomes
    // "/tmp/a.conf". The file need not exist.
    if (glib::CharPtr absolute{g_canonicalize_filename(path.c_str(), nullptr)}) path = absolute.get();

    auto text = read_settings_text(path);
    if (!text) {
        std::fprintf(stderr, "kiru-gateway setup: %s\n", text.error().c_str());
        return 1;
    }
    // The file as the gateway reads it: its ports are where to look, its address and key what to keep. A
    // file the gateway cannot read is the user's to mend; it is never overwritten.
    Settings current;
    current.config_path = path;
    // Two layers: an error above means the file could not be read, nothing here means there is
    // none yet. In that case the defaults stand, with just the path filled in.
    if (*text) {
        auto loaded = load_settings(path, true, env);
        if (!loaded) {
            std::fprintf(stderr, "kiru-gateway setup: %s\nИсправьте файл или укажите другой: --config FILE\n",
                         loaded.error().c_str());
            return 1;
        }
        current = std::move(loaded.value());
    }
    // The same file a second time, now as lines to edit: load_settings gives the values, this
    // keeps the text around them. A file that is not there starts as empty text.
    auto edit = SettingsText::parse(text->value_or(""));
    if (!edit) {
        std::fprintf(stderr, "kiru-gateway setup: %s: %s\n", path.c_str(), edit.error().c_str());
        return 1;
    }
    Setup setup(path, std::move(current), std::move(edit.value()));
    return setup.run();
}

}  // namespace kiru::gateway
