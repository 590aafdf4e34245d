/*
 * Checks two decisions about the microphone: what the text of a kept answer means when read back,
 * and whether a request is allowed, denied or put to the user, given that answer and whether the
 * program is active. Both are plain functions, run over tables of cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/microphone_choice.hpp"

using kiru::platform::microphone_answer_text;
using kiru::platform::microphone_step;
using kiru::platform::MicrophoneAnswer;
using kiru::platform::MicrophoneStep;
using kiru::platform::parse_microphone_answer;

namespace {

TEST(MicrophoneChoice, TheKeptAnswerReadsBackAndAnythingElseIsUnasked) {
    for (auto answer : {MicrophoneAnswer::allowed, MicrophoneAnswer::denied}) {
        EXPECT_EQ(parse_microphone_answer(microphone_answer_text(answer)), answer);
    }
    // The last text is well-formed JSON that does say allow, yet with 5000 characters of padding
    // it must not count as an answer. The substr(0, 60) below keeps that padding out of a failure
    // message.
    const std::string unasked[] = {
        "",
        "allow",
        R"({"microphone": "yes"})",
        R"({"microphone": true})",
        R"(["allow"])",
        R"({"microphone": "allow")",  // cut short
        R"({"microphone": "allow", "pad": ")" + std::string(5000, 'x') + "\"}",
    };
    for (const auto& text : unasked) {
        EXPECT_EQ(parse_microphone_answer(text), MicrophoneAnswer::unasked) << text.substr(0, 60);
    }
}

TEST(MicrophoneChoice, AQuestionNeverTakesTheKeyboardFromAnotherProgram) {
    struct Case {
        MicrophoneAnswer kept;
        bool active;
        MicrophoneStep step;
    };
    const Case cases[] = {
        {MicrophoneAnswer::allowed, true, MicrophoneStep::allow},
        {MicrophoneAnswer::allowed, false, MicrophoneStep::allow},
        {MicrophoneAnswer::unasked, true, MicrophoneStep::ask},
        {MicrophoneAnswer::unasked, false, MicrophoneStep::ask_unfocused},
        {MicrophoneAnswer::denied, true, MicrophoneStep::ask},  // the user pressed record in Kiru itself
        {MicrophoneAnswer::denied, false, MicrophoneStep::deny},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(microphone_step(c.kept, c.active), c.step)
            << static_cast<int>(c.kept) << " active " << c.active;
    }
}

}  // namespace
