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
// for the user are Russian, one line each. Loop thread only. Free of the platform: kiru-gateway answers
// them over GLib and libsoup, kiru.exe in-process over its own loop and WinHTTP.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

class ModelSide;

struct PanelHost {
    // What the looking, the lists and the check run over; both outlive every answer.
    Loop* loop = nullptr;
    HttpFetch* http = nullptr;
    // The uid this process runs as: its servers are the user's own. Nothing where the system tells none.
    std::optional<std::uint32_t> self;
    // The settings the gateway runs on now.
    std::function<const Settings&()> settings;
    // Has the gateway run on these from the next question on.
    std::function<void(Settings)> reload;
    // The model's side of `settings` over `loop`, for the check.
    std::function<std::shared_ptr<ModelSide>(Settings)> side;
    // The settings file's text, nothing when it is not there yet; and the file replaced by `text` in one
    // step, readable by the user alone.
    std::function<Result<std::optional<std::string>>(const std::string& path)> read_file;
    std::function<Status(const std::string& path, std::string_view text)> write_file;
};

// Whether `name` is one of the panel's requests.
bool is_panel_request(std::string_view name);

// `done` gets the answer's JSON text, or a refusal of a malformed request (its text for a 400).
void serve_panel(const PanelHost& host, std::string_view name, std::string_view body,
                 std::function<void(Result<std::string>)> done);

}  // namespace kiru::gateway
