#include <gtest/gtest.h>

#include "codec/json_compact.hpp"
#include "codec/json_text.hpp"

using kiru::codec::member_compact;

namespace {

// What the ordinary path writes for the member: the reference the fast path must match byte for byte.
std::optional<std::string> reference(const std::string& text) {
    auto parsed = kiru::codec::parse(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("payload")) return std::nullopt;
    return kiru::codec::dump_compact((*parsed)["payload"]);
}

TEST(JsonCompact, WritesWhatTheOrdinaryPathWrites) {
    const std::string controls =
        "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000E\\u001f";
    const std::vector<std::string> fast = {
        R"({"payload":{"messages":[],"locale":"ru","persona":"kiru"}})",
        R"({"payload":null})",
        R"({"payload":"x"})",
        R"( {"x":1, "payload" : [ 1 , -2 , 3.5 , 1e5 , 1.0 , 0.1 , 18446744073709551615 , -9223372036854775808 , true , false , null ] } )",
        R"({"payload":{"b":{"z":1,"y":[{"d":1,"c":"\u00e9\/\"\\ \u007f é 😀"}]},"a":{},"":[],"B":0,"é":1,"aa":2}})",
        R"({"payload":{"k":1,"k":2,"j":{"k":3,"k":{"deep":[[[]]]}}}})",
        R"({"payload":1,"payload":{"later":"wins"}})",
        R"({"payload":")" + controls + R"("})",
        // Escapes inside and at the ends of long runs, where the writer skips sixteen bytes at a time.
        R"({"payload":["0123456789abcdef\"0123456789abcde\u0001xyz0123456789abcdef\\","\n0123456789abcdefghij\u001f"]})",
        R"({"payload":[1.7976931348623157e308,5e-324,123456789.123456789,-0.5,2.5E-3,-0,0.0,-0.0e1]})",
    };
    for (const auto& text : fast) {
        auto got = member_compact(text, "payload");
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, reference(text)) << text;
    }
    // What the fast path leaves to the ordinary one: errors, lone surrogates, numbers it reads differently.
    const std::vector<std::string> ordinary = {
        "{}",
        "[]",
        R"({"payload":)",
        R"({"payload":1} x)",
        R"({"payload":"\ud800"})",
        R"({"payload":"\ud83d\ude00"})",
        R"({"payload":123456789012345678901234})",
        "{\"payload\":\"\xFF\"}",
    };
    for (const auto& text : ordinary) EXPECT_EQ(member_compact(text, "payload"), std::nullopt) << text;
}

}  // namespace
