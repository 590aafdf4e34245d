// What the servers' model lists say of their models, what their names say where a list is silent, and which
// of a list are offered to a user who picks one.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gateway/setup/setup_probe.hpp"
#include "gateway/translation/model_list.hpp"

using namespace kiru::gateway;

namespace {

std::vector<std::string> ids(const std::vector<ListedModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

TEST(GatewayModelList, EachServersListForm) {
    // OpenRouter's modalities, LM Studio's types, Ollama's names; a repeated, a nameless and a non-object
    // entry give nothing.
    auto openrouter = parse_model_list(R"({"data":[
        {"id":"openai/gpt-4o-mini","architecture":{"input_modalities":["text","image"]}},
        {"id":"deepseek/deepseek-r1","architecture":{"input_modalities":["text"]}},
        {"id":"x/unknown"}, {"id":"x/unknown"}, {"id":""}, 7]})");
    ASSERT_EQ(ids(openrouter),
              (std::vector<std::string>{"openai/gpt-4o-mini", "deepseek/deepseek-r1", "x/unknown"}));
    EXPECT_EQ(openrouter[0].sight, Sight::yes);
    EXPECT_EQ(openrouter[1].sight, Sight::no);
    EXPECT_EQ(openrouter[2].sight, Sight::unknown);

    auto lmstudio = parse_model_list(R"({"object":"list","data":[{"id":"qwen2-vl-7b","type":"vlm"},
        {"id":"llama-3.2-3b","type":"llm"},{"id":"nomic-embed-text","type":"embeddings"}]})");
    ASSERT_EQ(lmstudio.size(), 3u);
    EXPECT_EQ(lmstudio[0].sight, Sight::yes);
    EXPECT_EQ(lmstudio[1].sight, Sight::no);
    EXPECT_FALSE(lmstudio[2].chat);

    auto ollama = parse_model_list(R"({"models":[{"name":"llama3.2:latest"},{"model":"llava:7b"}]})");
    EXPECT_EQ(ids(ollama), (std::vector<std::string>{"llama3.2:latest", "llava:7b"}));

    for (std::string_view bad : {"", "[]", "{\"data\":{}}", "{\"data\":[1,2]}", "not json"})
        EXPECT_TRUE(parse_model_list(bad).empty()) << bad;
}

TEST(GatewayModelList, WhatANameSays) {
    const std::pair<std::string_view, Sight> cases[] = {
        {"gpt-4o-mini", Sight::yes},
        {"openai/gpt-4o-mini", Sight::yes},
        {"gpt-4.1-nano", Sight::yes},
        {"o1-mini", Sight::unknown},
        {"claude-3-5-sonnet-latest", Sight::yes},
        {"anthropic/claude-sonnet-4", Sight::yes},
        {"claude-2.1", Sight::unknown},
        {"gemini-2.0-flash", Sight::yes},
        {"llava:13b", Sight::yes},
        {"llama3.2-vision:11b", Sight::yes},
        {"qwen2.5vl:7b", Sight::yes},
        {"Qwen2.5-VL-7B-Instruct", Sight::yes},
        {"gemma3:4b", Sight::yes},
        {"gemma3:1b", Sight::unknown},
        {"minicpm-v", Sight::yes},
        {"llama3.2:3b", Sight::unknown},
        {"qwen2.5-coder:7b", Sight::unknown},
        {"gpt-3.5-turbo", Sight::unknown},
    };
    for (const auto& [name, sight] : cases) EXPECT_EQ(sight_by_name(name), sight) << name;
}

TEST(GatewayModelList, OllamaShowCapabilities) {
    EXPECT_EQ(sight_from_show(R"({"capabilities":["completion","vision"]})"), Sight::yes);
    EXPECT_EQ(sight_from_show(R"({"capabilities":["completion","tools"]})"), Sight::no);
    EXPECT_EQ(sight_from_show(R"({"modelfile":"..."})"), Sight::unknown);
    EXPECT_EQ(sight_from_show("{\"capabilities\":"), Sight::unknown);
}

TEST(GatewayModelList, WhatIsOffered) {
    // A hosted list: the chat models the size table knows or that see, the seeing ones first; embeddings,
    // speech, image makers and unknown names go.
    auto hosted = parse_model_list(R"({"data":[{"id":"gpt-3.5-turbo"},{"id":"text-embedding-3-small"},
        {"id":"whisper-1"},{"id":"tts-1-hd"},{"id":"dall-e-3"},{"id":"omni-moderation-latest"},
        {"id":"gpt-4o-mini-transcribe"},{"id":"gpt-4o-realtime-preview"},{"id":"o3-mini"},{"id":"gpt-4o-mini"},
        {"id":"babbage-002"},{"id":"gpt-4.1"}]})");
    EXPECT_EQ(ids(models_to_offer(hosted, true)),
              (std::vector<std::string>{"gpt-4o-mini", "gpt-4.1", "o3-mini"}));

    auto openrouter = parse_model_list(R"({"data":[
        {"id":"openai/o1-mini","architecture":{"input_modalities":["text"]}},
        {"id":"meta/llama-4","architecture":{"input_modalities":["text","image"]}},
        {"id":"x/text-only","architecture":{"input_modalities":["text"]}}]})");
    EXPECT_EQ(ids(models_to_offer(openrouter, true)), (std::vector<std::string>{"meta/llama-4"}));

    // A local list: all that can chat, the seeing ones first.
    auto local =
        parse_model_list(R"({"data":[{"id":"llama3.2:3b"},{"id":"nomic-embed-text"},{"id":"llava:7b"},
        {"id":"qwen2.5-coder:7b"}]})");
    EXPECT_EQ(ids(models_to_offer(local, false)),
              (std::vector<std::string>{"llava:7b", "llama3.2:3b", "qwen2.5-coder:7b"}));
}

}  // namespace

// What a server names goes onto the terminal and into the settings file: anything a reader would not see, or
// that would end the value where the file is read, keeps the name from being offered.
TEST(GatewayModelList, WhichNamesCanBeOffered) {
    const struct {
        std::string name;
        bool usable;
    } cases[] = {
        {"llama3.1:8b", true},
        {"qwen/Qwen2.5-VL-7B-Instruct", true},
        {"модель-7b", true},
        {"\xF0\x9F\x99\x82", true},  // U+1F642
        {std::string(256, 'm'), true},
        {std::string(257, 'm'), false},
        {"", false},
        {"two words", false},
        {"tab\there", false},
        {"line\nend", false},
        {"del\x7f", false},
        {"c1\xC2\x85", false},           // U+0085
        {"nbsp\xC2\xA0", false},         // U+00A0
        {"soft\xC2\xAD", false},         // U+00AD, a format character
        {"zw\xE2\x80\x8Bsp", false},     // U+200B
        {"rlo\xE2\x80\xAE", false},      // U+202E
        {"ls\xE2\x80\xA8", false},       // U+2028
        {"ideo\xE3\x80\x80", false},     // U+3000
        {"bom\xEF\xBB\xBF", false},      // U+FEFF
        {"tag\xF3\xA0\x80\x81", false},  // U+E0001
        {"bad\xFF", false},
        {"cut\xE2\x80", false},
        {"over\xC0\xAF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kiru::gateway::usable_model_name(c.name), c.usable) << c.name;
}

// The form the speech servers are asked with: what a multipart parser reads back as the two fields.
TEST(GatewayModelList, TheEmptyFormIsWellFormed) {
    auto form = kiru::gateway::text_form({{"model", "whisper-1"}, {"response_format", "json"}});
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(form.content_type.rfind(prefix, 0), 0u);
    const std::string b = form.content_type.substr(prefix.size());
    EXPECT_EQ(form.body,
              "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n--" + b +
                  "--\r\n");
}
