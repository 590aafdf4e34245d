#pragma once
// The user's answer to the microphone question, kept across runs in the data folder
// (<user data home>/com.kiru.desktop/microphone.json), so that the question is asked once per user, not per
// run. No GUI types; the backend reads and writes the file.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiru::platform {

enum class MicrophoneAnswer { unasked, allowed, denied };

inline constexpr std::string_view microphone_file_name = "microphone.json";
// The file is a few bytes; anything longer is not ours and is not read.
inline constexpr std::size_t microphone_file_limit = 4096;

// {"microphone": "allow"} or "deny"; anything else (no file, another text, a damaged file) is unasked.
MicrophoneAnswer parse_microphone_answer(std::string_view text);
// The file's text for `answer` (allowed or denied).
std::string microphone_answer_text(MicrophoneAnswer answer);

enum class MicrophoneStep {
    allow,          // granted at once
    deny,           // refused at once; the page says why
    ask,            // the question over the window, which has the focus
    ask_unfocused,  // the question shown above the others without taking the keyboard from the program in use
};

// What a request for the microphone does. A "deny" kept from before is asked again only when the user is in
// Kiru (the window has the focus): that is someone who pressed the record button, not a shortcut or the tray
// reaching a user who said no.
MicrophoneStep microphone_step(MicrophoneAnswer kept, bool window_active);

}  // namespace kiru::platform
