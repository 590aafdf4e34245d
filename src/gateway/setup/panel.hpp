#pragma once
// The set-up Kiru's own window offers: the terminal set-up's steps as requests to the running gateway, over
// the user's own socket only. Each takes the request's JSON object and answers with a JSON object, from the
// loop, once:
//   look    {}                              → {"servers": [{"url", "name", "kind", "owner", "models":
//            [{"id", "sees": true|false|null}]}], "hosted": [{"url", "name", "model"}], "speech":
//            {"port", "name"} | null, "current": {"url", "model", "key_set"}}
//   models  {"url", "key"?}                 → {"models": [...], "error": text}
//   check   {"url", "key"?, "model"?, "speech"?} → {"ok": bool, "text": one line}
//   save    the same                        → {"ok": bool, "text": one line}; the settings file written as
//            the terminal writes it, and read by this gateway for the next question
// A key is taken, never given back: "key" absent keeps the key the settings hold for that address. Texts
// for the user are Russian, one line each. Main loop only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

class ModelSide;
class TextCache;

struct PanelHost {
    // The settings the gateway runs on now.
    std::function<const Settings&()> settings;
    // Has the gateway run on these from the next question on.
    std::function<void(Settings)> reload;
    std::shared_ptr<TextCache> images;
};

// Whether `name` is one of the panel's requests.
bool is_panel_request(std::string_view name);

// `done` gets the answer's JSON text, or a refusal of a malformed request (its text for a 400).
void serve_panel(const PanelHost& host, std::string_view name, std::string_view body,
                 std::function<void(Result<std::string>)> done);

}  // namespace kiru::gateway
