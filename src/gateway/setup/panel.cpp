/*
 * Answers the set-up panel's requests: a JSON body comes in, and a JSON text or an error goes out
 * through done. serve_panel parses the body and hands it to look, models, check or save. The last
 * three turn it into a SetupChoice with choice_of; check and save then merge that choice into the
 * settings file's text with text_with and build Settings from the result. check asks the model
 * with those settings and writes nothing, while save writes the text and then reloads the host. A
 * faulty request gives an error, but settings that do not work out give an ordinary answer with ok
 * false.
 */
#include "gateway/setup/panel.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "codec/text.hpp"
#include "codec/url.hpp"
#include "gateway/exchange/exchange.hpp"
#include "gateway/service/settings_text.hpp"
#include "gateway/setup/check.hpp"
#include "gateway/setup/choice.hpp"
#include "gateway/setup/setup_probe.hpp"
#include "gateway/translation/model_list.hpp"
#include "gateway/translation/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

using nlohmann::json;
using Done = std::function<void(Result<std::string>)>;

// The names is_panel_request accepts. serve_panel compares against its own literals, so a new
// request has to be added in both places.
constexpr std::array<std::string_view, 4> requests{"look", "models", "check", "save"};

// Three answers for the panel: true, false, or null when it is not known whether the model sees
// images.
json sees(const ListedModel& model) {
    switch (best_sight(model)) {
        case Sight::yes:
            return true;
        case Sight::no:
            return false;
        case Sight::unknown:
            break;
    }
    return nullptr;
}

json models_json(const std::vector<ListedModel>& models) {
    // Made an array from the start, so that an empty list goes out as [] and not as null.
    json out = json::array();
    for (const auto& m : models) out.push_back({{"id", m.id}, {"sees", sees(m)}});
    return out;
}

// The settings' address as a choice names it, for telling whether the key the settings hold is this server's.
bool same_server(const Settings& settings, const std::string& url) {
    // Compares the text exactly, so url must come without its trailing slash, as choice_of leaves
    // it. Settings without an address match no server.
    return !settings.upstream.url.empty() && codec::without_trailing_slash(settings.upstream.url) == url;
}

// A string member of the request, when there is one; a member of another type is the request's fault.
Result<std::optional<std::string>> text_member(const json& request, const char* name) {
    auto it = request.find(name);
    // A null member counts as absent. An empty string does not: it comes back as a value, which
    // for the key means that none is wanted.
    if (it == request.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return make_error(std::string(name) + ": ожидается строка");
    return std::optional<std::string>(it->get<std::string>());
}

// The request's choice, checked as the terminal checks what is typed.
Result<SetupChoice> choice_of(const json& request, const Settings& current) {
    SetupChoice choice;
    auto url = text_member(request, "url");
    if (!url) return make_error(url.error());
    // The outer Result was tested above; this tests the optional inside it, so a request without a
    // url is refused here along with one too long or not parsed.
    if (!*url || url->value().size() > 2048 || !codec::parse_http_url(**url))
        return make_error("url: нужен адрес http:// или https://");
    choice.url = codec::without_trailing_slash(**url);
    auto key = text_member(request, "key");
    if (!key) return make_error(key.error());
    if (*key && !usable_key(**key)) return make_error("В ключе не бывает пробелов и управляющих символов.");
    choice.key = std::move(*key);
    // The key the settings hold stays only with the server it was given for; no other server is handed it.
    if (!choice.key && !same_server(current, choice.url)) choice.key = std::string();
    auto model = text_member(request, "model");
    if (!model) return make_error(model.error());
    if (*model && !(*model)->empty()) {
        if (!usable_model_name(**model))
            return make_error("В имени модели не бывает пробелов и управляющих символов.");
        choice.model = std::move(*model);
    }
    auto local = request.find("local");
    // Believed only when it is a real true and the address is on loopback: true with an address
    // elsewhere, or a string "true", counts as false and raises no error.
    choice.local =
        local != request.end() && local->is_boolean() && local->get<bool>() && is_loopback_url(choice.url);
    if (choice.local) choice.key.reset();
    auto speech = request.find("speech");
    if (speech != request.end() && !speech->is_null()) {
        if (!speech->is_object()) return make_error("speech: ожидается объект");
        auto port = speech->find("port");
        if (port == speech->end() || !port->is_number_integer()) return make_error("speech: нужен port");
        const int number = port->get<int>();
        // Only a port the settings look at: the panel passes back what the look around found there.
        if (std::find(current.transcription_local_ports.begin(), current.transcription_local_ports.end(),
                      number) == current.transcription_local_ports.end())
            return make_error("speech: порт не из transcription local_ports");
        SpeechServer server;
        server.port = number;
        auto inference = speech->find("inference");
        server.inference = inference != speech->end() && inference->is_boolean() && inference->get<bool>();
        // The address is built here from the checked port and not taken from the request. For an
        // inference server it stays empty, since apply_speech then writes the port instead.
        if (!server.inference) server.url = "http://127.0.0.1:" + std::to_string(number) + "/v1";
        choice.speech = std::move(server);
    }
    return choice;
}

// The settings file's text with the choice written in, as the terminal would write it.
Result<std::string> text_with(const PanelHost& host, const Settings& current, const SetupChoice& choice) {
    auto text = host.read_file(current.config_path);
    if (!text) return make_error(text.error());
    // A file not there yet reads as empty text, so the choice then becomes the whole of a new
    // file. The edit is made in memory; writing is left to save.
    auto edit = SettingsText::parse(text->value_or(""));
    if (!edit) return make_error(current.config_path + ": " + edit.error());
    if (choice.local) {
        edit->remove("upstream", "api_key");
        edit->remove("upstream", "api_key_env");
    }
    apply_choice(*edit, choice);
    return edit->text();
}

// For outcomes the panel shows to the user, failed ones included; a malformed request goes out as
// an error instead.
std::string answer(bool ok, const std::string& text) {
    return json{{"ok", ok}, {"text", text}}.dump();
}

void look(const PanelHost& host, Done done) {
    const Settings& current = host.settings();
    // The callback holds the prober, which keeps it alive after this function has returned.
    auto prober = std::make_shared<Prober>(*host.loop, *host.http, host.self);
    // Copied before the search starts, so the callback needs no reference to the host or its
    // settings. The panel learns only whether a key is set, not the key itself.
    json now{{"url", current.upstream.url},
             {"model", current.upstream.model},
             {"key_set", !current.upstream.api_key.empty()}};
    prober->look_around(
        current.local_ports, current.transcription_local_ports,
        [prober, now = std::move(now), done = std::move(done)](LocalServers found) mutable {
            json servers = json::array();
            for (const auto& local : found.chat) {
                // A server that lists no models leaves the user nothing to choose, so it is not
                // offered.
                if (local.models.empty()) continue;
                servers.push_back({{"url", local.url},
                                   {"name", (local.kind.empty() ? std::string("сервер") : local.kind) +
                                                " на 127.0.0.1:" + std::to_string(local.port)},
                                   {"kind", local.kind},
                                   {"own", !local.owner},
                                   {"models", models_json(local.models)}});
            }
            // Stays null when there is no speech server to offer.
            json speech = nullptr;
            if (!found.speech.empty() && !found.speech.front().owner) {
                const SpeechServer& s = found.speech.front();
                speech = {{"port", s.port},
                          {"inference", s.inference},
                          {"name", std::string(s.inference ? "whisper.cpp" : "сервер распознавания") +
                                       " на 127.0.0.1:" + std::to_string(s.port)}};
            }
            json hosted =
                json::array({{{"url", openai_url}, {"name", "OpenAI"}, {"model", openai_model}},
                             {{"url", openrouter_url}, {"name", "OpenRouter"}, {"model", openrouter_model}}});
            done(json{{"servers", std::move(servers)},
                      {"hosted", std::move(hosted)},
                      {"speech", std::move(speech)},
                      {"current", std::move(now)}}
                     .dump());
        });
}

void models(const PanelHost& host, const json& request, Done done) {
    auto choice = choice_of(request, host.settings());
    if (!choice) return done(make_error(choice.error()));
    std::string key = choice->key.value_or(host.settings().upstream.api_key);
    auto prober = std::make_shared<Prober>(*host.loop, *host.http, host.self);
    // A list that could not be had is still an answer: the offer's error travels beside the
    // models, and the panel reads both.
    prober->models(choice->url, key, [prober, done = std::move(done)](ModelOffer offer) {
        done(json{{"models", models_json(offer.models)}, {"error", offer.error}}.dump());
    });
}

void check(const PanelHost& host, const json& request, Done done) {
    const Settings& current = host.settings();
    auto choice = choice_of(request, current);
    if (!choice) return done(make_error(choice.error()));
    auto text = text_with(host, current, *choice);
    if (!text) return done(answer(false, "Настройки не сложились: " + text.error()));
    // Goes through the same reading as in save, environment included, so a choice that could not
    // be loaded is reported before the model is asked.
    auto settings = settings_from_text(*text, current.config_path, process_environment());
    if (!settings) return done(answer(false, "Настройки не сложились: " + settings.error()));
    check_model(*host.loop, host.side(std::move(settings.value())),
                [done = std::move(done)](CheckOutcome outcome) {
                    std::string text = check_report(outcome);
                    // What Kiru's banner tells to do is what the user is doing here.
                    constexpr std::string_view told = ": выполните kiru-gateway setup";
                    // Cuts out just this phrase and keeps what stands before and after it; a text
                    // without it stays as it is.
                    if (auto at = text.find(told); at != std::string::npos) text.erase(at, told.size());
                    done(answer(outcome.end == CheckOutcome::End::answered, text));
                });
}

void save(const PanelHost& host, const json& request, Done done) {
    const Settings& current = host.settings();
    auto choice = choice_of(request, current);
    if (!choice) return done(make_error(choice.error()));
    auto text = text_with(host, current, *choice);
    if (!text) return done(answer(false, "Настройки не записаны: " + text.error()));
    // Read back as the gateway will read the file: settings it could not start with are never written.
    auto settings = settings_from_text(*text, current.config_path, process_environment());
    if (!settings) return done(answer(false, "Настройки не записаны: " + settings.error()));
    // Copied because current refers to the host's settings, which the reload may replace before
    // the path is used in the last answer.
    const std::string path = current.config_path;
    // Written before the reload, so a failed write leaves the gateway running on the settings it
    // had.
    if (auto written = host.write_file(path, *text); !written)
        return done(answer(false, "Настройки не записаны: " + written.error()));
    // These settings were built from the very text just written, so the file and the running
    // gateway agree.
    host.reload(std::move(settings.value()));
    done(answer(true, "Настройки записаны в " + path + "."));
}

}  // namespace

bool is_panel_request(std::string_view name) {
    return std::find(requests.begin(), requests.end(), name) != requests.end();
}

void serve_panel(const PanelHost& host, std::string_view name, std::string_view body, Done done) {
    // With exceptions off, broken JSON gives a discarded value, which is no object, so the next
    // test catches it together with arrays and bare numbers. look reads nothing from the body but
    // needs an object all the same.
    json request = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (!request.is_object()) return done(make_error("тело запроса должно быть объектом JSON"));
    if (name == "look") return look(host, std::move(done));
    if (name == "models") return models(host, request, std::move(done));
    if (name == "check") return check(host, request, std::move(done));
    if (name == "save") return save(host, request, std::move(done));
    // Reached only by a name that is_panel_request would also turn down, so done is called for it
    // too.
    done(make_error("нет такого запроса настройки"));
}

}  // namespace kiru::gateway
