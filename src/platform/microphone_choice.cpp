/*
 * Turns the kept file's text into an answer and back, and picks from that answer and the window's
 * focus what a microphone request does; nothing here touches the disk or keeps state.
 */
#include "platform/microphone_choice.hpp"

#include <nlohmann/json.hpp>

#include "codec/json_text.hpp"

namespace kiru::platform {

MicrophoneAnswer parse_microphone_answer(std::string_view text) {
    if (text.size() > microphone_file_limit) return MicrophoneAnswer::unasked;
    auto parsed = codec::parse(text);
    if (!parsed || !parsed->is_object()) return MicrophoneAnswer::unasked;
    auto it = parsed->find("microphone");
    // The type is checked before get_ref, which throws on a mismatch: {"microphone": true} ends as
    // unasked.
    if (it == parsed->end() || !it->is_string()) return MicrophoneAnswer::unasked;
    const auto& value = it->get_ref<const std::string&>();
    if (value == "allow") return MicrophoneAnswer::allowed;
    if (value == "deny") return MicrophoneAnswer::denied;
    return MicrophoneAnswer::unasked;
}

// Not for unasked: it would be written as "deny" and read back as denied.
std::string microphone_answer_text(MicrophoneAnswer answer) {
    return answer == MicrophoneAnswer::allowed ? "{\"microphone\": \"allow\"}\n"
                                               : "{\"microphone\": \"deny\"}\n";
}

MicrophoneStep microphone_step(MicrophoneAnswer kept, bool window_active) {
    switch (kept) {
        case MicrophoneAnswer::allowed:
            return MicrophoneStep::allow;
        case MicrophoneAnswer::denied:
            return window_active ? MicrophoneStep::ask : MicrophoneStep::deny;
        case MicrophoneAnswer::unasked:
            break;
    }
    // Only unasked gets here; without focus it still asks, where a kept denial is refused.
    return window_active ? MicrophoneStep::ask : MicrophoneStep::ask_unfocused;
}

}  // namespace kiru::platform
