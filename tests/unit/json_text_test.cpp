#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_text.hpp"

using kiru::codec::parse;
using kiru::codec::repair_lone_surrogates;

TEST(RepairLoneSurrogates, OnlyUnpairedEscapesChange) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: unchanged, no copy made
    };
    const Case cases[] = {
        {R"("plain text, no escapes")", nullptr},
        {R"("\n\t\"\\ \u0041")", nullptr},
        {R"("\ud83d\ude00")", nullptr},
        {R"("\uD83D\uDE00")", nullptr},
        {R"("\\ud83d")", nullptr},  // an escaped backslash, then plain letters
        {R"("a\ud83d")", R"("a\ufffd")"},
        {R"("\ude00b")", R"("\ufffdb")"},
        {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
        {R"("\ud83dx\ude00")", R"("\ufffdx\ufffd")"},
        {R"(["\ud83d","\\","\udbff"])", R"(["\ufffd","\\","\ufffd"])"},
    };
    for (const auto& c : cases) {
        auto got = repair_lone_surrogates(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(*got, c.out) << c.in;
        } else {
            EXPECT_FALSE(got.has_value()) << c.in;
        }
    }
}

TEST(Parse, ReadsOneValueAndExplainsFailures) {
    EXPECT_EQ(*parse(" {\"a\": [1, \"\\ud83d\"]} "), nlohmann::json::parse(R"({"a":[1,"\ufffd"]})"));
    for (const char* bad : {"", "{", "{} x", "\"\\u12\"", "[1,]"}) {
        auto r = parse(bad);
        EXPECT_FALSE(r.ok()) << bad;
        if (!r.ok()) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST(Parse, RefusesNestingBeyondTheBoundWithoutRunningOutOfStack) {
    using kiru::codec::max_nesting;
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
        return text + "null" + std::string(depth, '}');
    };
    const std::string too_deep = "nesting too deep: more than 1024 levels";
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {arrays(max_nesting), true},
        {objects(max_nesting), true},
        {"[" + objects(max_nesting - 1) + "]", true},
        {arrays(max_nesting + 1), false},
        {objects(max_nesting + 1), false},
        {"[" + objects(max_nesting) + "]", false},
        {std::string(200'000, '['), false},  // never closed: refused before the end is reached
        {arrays(100'000), false},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 20) << " (" << c.text.size() << " bytes)";
        if (!c.ok && !r.ok()) {
            EXPECT_EQ(r.error(), too_deep);
        }
    }
}
