#pragma once
// What a set-up chose, written into the settings file's text the one way both set-ups write it (the
// terminal's conversation and Kiru's panel): the model's server, its key, the model, and a speech server
// found on this machine. The user's other lines and comments stay as they are.

#include <optional>
#include <string>

#include "gateway/service/settings_text.hpp"
#include "gateway/setup/setup_probe.hpp"

namespace kiru::gateway {

inline constexpr const char* openai_url = "https://api.openai.com/v1";
inline constexpr const char* openrouter_url = "https://openrouter.ai/api/v1";
// The hosted services' own suggestions, taken when their list does not come.
inline constexpr const char* openai_model = "gpt-4o-mini";
inline constexpr const char* openrouter_model = "openai/gpt-4o-mini";

struct SetupChoice {
    std::string url;                   // the model server's base, without a trailing slash
    bool local = false;                // found on this machine: asked without a key
    std::optional<std::string> key;    // nothing: the lines that give the server its key stay; empty: no key
    std::optional<std::string> model;  // nothing: the first the server names
    std::optional<SpeechServer> speech;  // taken for voice; nothing: the transcription lines stay
};

void apply_choice(SettingsText& edit, const SetupChoice& choice);
void apply_speech(SettingsText& edit, const SpeechServer& speech);

// A key as it can stand in the file: a blank would end the value where the gateway reads it.
bool usable_key(std::string_view key);

}  // namespace kiru::gateway
