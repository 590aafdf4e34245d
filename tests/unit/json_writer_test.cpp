// The writer from both of its sources. The bytes of each form are checked against their references
// elsewhere (the compact one against nlohmann in json_compact_test, the pretty one against Python in
// store_test); here, that the two sources agree, where the forms part, and the chunked sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_text.hpp"
#include "codec/json_writer.hpp"

namespace {

using kiru::codec::JsonLayout;
using kiru::codec::JsonSink;
using kiru::codec::write_json;

std::string from_dom(const std::string& text, JsonLayout layout) {
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    EXPECT_EQ(parser.parse(text).get(value), simdjson::SUCCESS) << text;
    std::string out;
    JsonSink sink(out);
    EXPECT_TRUE(write_json(sink, value, layout));
    return out;
}

std::string from_model(const nlohmann::json& value, JsonLayout layout) {
    std::string out;
    JsonSink sink(out);
    EXPECT_TRUE(write_json(sink, value, layout));
    return out;
}

TEST(JsonWriter, BothSourcesWriteTheSameBytes) {
    const std::vector<std::string> texts = {
        R"({"b":[1,-2,{"z":null,"y":true}],"a":{},"":[],"é":"\u0001\"\\\n","aa":false})",
        R"({"k":1,"k":{"k":2,"j":[[],{}]},"k":[3]})",
        R"([0,-0,18446744073709551615,-9223372036854775808,0.1,-0.0,1e15,1e16,2.5e-5,1e-7])",
        R"("0123456789abcdef\t0123456789abcdef😀")",
    };
    for (const auto& text : texts) {
        auto model = kiru::codec::parse(text);
        ASSERT_TRUE(model) << text;
        for (auto layout : {JsonLayout::compact, JsonLayout::pretty}) {
            EXPECT_EQ(from_dom(text, layout), from_model(*model, layout)) << text;
        }
        EXPECT_EQ(from_model(*model, JsonLayout::compact), kiru::codec::dump_compact(*model)) << text;
    }
    EXPECT_EQ(from_dom(R"({"b":[1,{}],"a":[]})", JsonLayout::pretty),
              "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

// Each form keeps its reference's numbers: nlohmann's for the request, Python's for the chat file.
TEST(JsonWriter, NumbersFollowEachFormsReference) {
    const std::string text = "[1e15,-1234567890123456.7,4.1752050594835e78,1e16,0.0001,1.5e-5]";
    EXPECT_EQ(from_dom(text, JsonLayout::compact),
              "[1e+15,-1.2345678901234567e+15,4.1752050594835004e+78,1e+16,0.0001,1.5e-05]");
    EXPECT_EQ(
        from_dom(text, JsonLayout::pretty),
        "[\n  1000000000000000.0,\n  -1234567890123456.8,\n  4.1752050594835e+78,\n  1e+16,\n  0.0001,\n"
        "  1.5e-05\n]");
}

TEST(JsonWriter, AChunkedSinkHandsOverTheSameTextBetweenValues) {
    nlohmann::json value = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) value.push_back({{"n", i}, {"text", std::string(37, 'x')}});
    const std::string whole = from_model(value, JsonLayout::pretty);

    std::string buffer, drained;
    std::vector<size_t> handed;
    JsonSink sink(buffer, 1000, [&](std::string_view text) {
        handed.push_back(text.size());
        drained.append(text);
    });
    ASSERT_TRUE(write_json(sink, value, JsonLayout::pretty));
    sink.flush();
    EXPECT_EQ(drained, whole);
    EXPECT_TRUE(buffer.empty());
    ASSERT_GT(handed.size(), 2u);
    for (size_t i = 0; i + 1 < handed.size(); ++i) {
        EXPECT_GE(handed[i], 1000u);
        EXPECT_LT(handed[i], 1100u);  // handed over as soon as a value ends past the chunk
    }
}

TEST(JsonWriter, NestingDeeperThanTheLimitIsRefused) {
    auto nested = [](size_t levels) {
        nlohmann::json value = nlohmann::json::array();
        for (size_t i = 1; i < levels; ++i) value = nlohmann::json::array({std::move(value)});
        return value;
    };
    std::string out;
    JsonSink sink(out);
    EXPECT_TRUE(write_json(sink, nested(kiru::codec::max_nesting + 1), JsonLayout::compact));
    EXPECT_FALSE(write_json(sink, nested(kiru::codec::max_nesting + 2), JsonLayout::compact));
}

}  // namespace
