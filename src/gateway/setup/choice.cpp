#include "gateway/setup/choice.hpp"

#include <algorithm>

namespace kiru::gateway {

void apply_choice(SettingsText& edit, const SetupChoice& choice) {
    if (choice.local || (choice.key && choice.key->empty())) {
        edit.remove("upstream", "api_key");
        edit.remove("upstream", "api_key_env");
    } else if (choice.key) {
        // In the file: a gateway that systemd starts sees none of the shell's variables.
        edit.set("upstream", "api_key", *choice.key);
        edit.remove("upstream", "api_key_env");
    }
    edit.set("upstream", "url", choice.url);
    if (choice.model)
        edit.set("upstream", "model", *choice.model);
    else
        edit.remove("upstream", "model");
    if (choice.speech) apply_speech(edit, *choice.speech);
}

void apply_speech(SettingsText& edit, const SpeechServer& speech) {
    edit.remove("transcription", "api_key");
    edit.remove("transcription", "api_key_env");
    if (speech.inference) {
        // The transcriber reaches whisper.cpp's own form only on a port it looks at, never through url=.
        edit.remove("transcription", "url");
        edit.set("transcription", "local_ports", std::to_string(speech.port));
    } else {
        edit.set("transcription", "url", speech.url);
    }
}

bool usable_key(std::string_view key) {
    return key.size() <= 4096 && std::none_of(key.begin(), key.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u <= 0x20 || u == 0x7f;
           });
}

}  // namespace kiru::gateway
