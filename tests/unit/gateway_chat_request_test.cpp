// Kiru's chat turned into the request an OpenAI-compatible server takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "codec/json_compact.hpp"
#include "codec/png.hpp"
#include "gateway/chat_request.hpp"

namespace {

using namespace kiru::gateway;
using nlohmann::json;

std::string padded(const json& payload) {
    std::string text = payload.dump();
    text.reserve(text.size() + kiru::codec::read_padding);
    return text;
}

// A real PNG of the given size (flat grey), as a data URL.
std::string png_url(int width, int height) {
    kiru::codec::ScanlineImage image;
    EXPECT_TRUE(image.reset(width, height));
    for (int y = 0; y < height; ++y) {
        image.row(y)[-1] = 0;
        std::fill(image.row(y), image.row(y) + width * 4, std::uint8_t{200});
    }
    std::vector<std::uint8_t> png;
    kiru::codec::PngEncoder encoder;
    EXPECT_TRUE(encoder.encode(image, png));
    std::string url = "data:image/png;base64,";
    kiru::codec::append_base64(png.data(), png.size(), url);
    return url;
}

json image_part(const std::string& url) {
    return {{"type", "image_url"}, {"image_url", {{"url", url}}}};
}
json audio_part(const std::string& data) {
    return {{"type", "input_audio"}, {"input_audio", {{"data", data}, {"format", "webm"}}}};
}
json text_part(const std::string& text) {
    return {{"type", "text"}, {"text", text}};
}

json upstream_json(const PreparedChat& chat, const std::vector<Transcript>& transcripts = {}) {
    return json::parse(write_upstream_request(chat, "m-1", "SYSTEM", transcripts));
}

TEST(GatewayChatRequest, SystemPromptFirstThenTheChatAsItCame) {
    json payload = {{"locale", "ru"},
                    {"persona", "kiru"},
                    {"messages",
                     {{{"role", "user"}, {"content", "Привет \"мир\"\n"}},
                      {{"role", "assistant"}, {"content", "Здравствуйте"}},
                      {{"role", "user"},
                       {"content", {image_part("https://example.com/a.png"), text_part("что это?")}}}}}};
    auto chat = prepare_chat(padded(payload), {}, nullptr);
    ASSERT_TRUE(chat) << chat.error();
    json sent = upstream_json(*chat);
    EXPECT_EQ(sent["model"], "m-1");
    EXPECT_EQ(sent["stream"], true);
    ASSERT_EQ(sent["messages"].size(), 4u);
    EXPECT_EQ(sent["messages"][0], (json{{"role", "system"}, {"content", "SYSTEM"}}));
    EXPECT_EQ(sent["messages"][1], payload["messages"][0]);
    EXPECT_EQ(sent["messages"][2], payload["messages"][1]);
    EXPECT_EQ(sent["messages"][3], payload["messages"][2]);  // an image URL that is no data URL goes as it is
}

TEST(GatewayChatRequest, OnlyTheNewestImagesTravelAndBigOnesAreScaled) {
    std::string big = png_url(3000, 1000);
    std::string small = png_url(40, 30);
    json messages = json::array();
    for (int i = 0; i < 3; ++i) {
        messages.push_back(
            {{"role", "user"}, {"content", {image_part(small), text_part("q" + std::to_string(i))}}});
        messages.push_back({{"role", "assistant"}, {"content", "a"}});
    }
    messages.push_back({{"role", "user"}, {"content", {image_part(big), text_part("last")}}});
    json payload = {{"locale", "ru"}, {"persona", "kiru"}, {"messages", messages}};

    TextCache cache(64 << 20);
    auto chat = prepare_chat(padded(payload), {2, 1500}, &cache);
    ASSERT_TRUE(chat) << chat.error();
    EXPECT_EQ(chat->images_in, 4u);
    EXPECT_EQ(chat->images_sent, 2u);
    EXPECT_EQ(chat->images_scaled, 1u);
    json sent = upstream_json(*chat);
    // The two oldest images became notes, and those messages, text alone now, are plain strings.
    for (int i : {1, 3}) {
        auto content = sent["messages"][i]["content"];
        ASSERT_TRUE(content.is_string()) << content;
        EXPECT_NE(content.get<std::string>().find("Скриншот не передан"), std::string::npos);
        EXPECT_NE(content.get<std::string>().find("q"), std::string::npos);
    }
    EXPECT_EQ(sent["messages"][5]["content"][0]["image_url"]["url"], small);  // small: byte for byte
    std::string scaled = sent["messages"][7]["content"][0]["image_url"]["url"];
    EXPECT_NE(scaled, big);
    auto head = kiru::codec::decode_base64(scaled.substr(22, 32));
    ASSERT_TRUE(head);
    auto u32 = [&](size_t at) {
        return ((*head)[at] << 24) | ((*head)[at + 1] << 16) | ((*head)[at + 2] << 8) | (*head)[at + 3];
    };
    EXPECT_EQ(u32(16), 1500);
    EXPECT_EQ(u32(20), 500);

    // The next question of the same chat takes the scaled image from the cache.
    auto again = prepare_chat(padded(payload), {2, 1500}, &cache);
    ASSERT_TRUE(again);
    EXPECT_EQ(upstream_json(*again)["messages"][7]["content"][0]["image_url"]["url"], scaled);

    // No limit on the side: the big one goes as it came; no images at all: every one a note.
    auto as_is = prepare_chat(padded(payload), {4, 0}, nullptr);
    ASSERT_TRUE(as_is);
    EXPECT_EQ(upstream_json(*as_is)["messages"][7]["content"][0]["image_url"]["url"], big);
    auto none = prepare_chat(padded(payload), {0, 2048}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(upstream_json(*none)["messages"][7]["content"].is_string());
}

TEST(GatewayChatRequest, RecordingsBecomeTranscripts) {
    json payload = {{"locale", "ru"},
                    {"persona", "kiru"},
                    {"messages",
                     {{{"role", "user"}, {"content", {audio_part("AAAA"), text_part("old")}}},
                      {{"role", "assistant"}, {"content", "ok"}},
                      {{"role", "user"}, {"content", {audio_part("BBBB")}}},
                      {{"role", "user"}, {"content", {audio_part("AAAA")}}}}}};
    auto chat = prepare_chat(padded(payload), {}, nullptr);
    ASSERT_TRUE(chat) << chat.error();
    ASSERT_EQ(chat->recordings.size(), 2u);  // the same recording twice is transcribed once
    EXPECT_EQ(chat->recordings[0].data, "AAAA");
    EXPECT_EQ(chat->recordings[1].format, "webm");

    std::vector<Transcript> transcripts{{true, "первый"}, {false, "сервер ответил 500"}};
    json sent = upstream_json(*chat, transcripts);
    EXPECT_EQ(sent["messages"][1]["content"], "🎤 первый\n\nold");
    EXPECT_NE(sent["messages"][3]["content"].get<std::string>().find("распознать не удалось"),
              std::string::npos);
    EXPECT_EQ(sent["messages"][4]["content"], "🎤 первый");
    // An older recording that failed leaves a note; the newest message's must be reported.
    EXPECT_FALSE(failed_newest_recording(*chat, transcripts));
    std::vector<Transcript> newest_failed{{false, "x"}, {true, "y"}};
    EXPECT_EQ(failed_newest_recording(*chat, newest_failed), 0u);
}

TEST(GatewayChatRequest, MalformedChatsAreNamed) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "не JSON"},
        {"[1]", "не объект"},
        {R"({"messages":5})", "messages"},
        {R"({"messages":[5]})", "сообщение 1"},
        {R"({"messages":[{"content":"x"}]})", "роли"},
        {R"({"messages":[{"role":"user","content":5}]})", "содержимое"},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url"}]}]})", "без адреса"},
        {R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{}}]}]})",
         "без данных"},
    };
    for (const auto& [text, says] : cases) {
        std::string body = text;
        auto chat = prepare_chat(body, {}, nullptr);
        ASSERT_FALSE(chat) << text;
        EXPECT_NE(chat.error().find(says), std::string::npos) << chat.error();
    }
    // Parts of kinds this gateway does not know go on as they came.
    std::string body = R"({"messages":[{"role":"user","content":[{"type":"file","file":{"id":"f1"}}]}]})";
    auto chat = prepare_chat(body, {}, nullptr);
    ASSERT_TRUE(chat) << chat.error();
    EXPECT_EQ(upstream_json(*chat)["messages"][1]["content"][0],
              (json{{"type", "file"}, {"file", {{"id", "f1"}}}}));
}

TEST(GatewayChatRequest, SystemPrompts) {
    EXPECT_NE(system_prompt("kiru", "ru", std::nullopt).find("собеседовани"), std::string::npos);
    EXPECT_NE(system_prompt("kiru", "ru", std::nullopt).find("на русском языке"), std::string::npos);
    EXPECT_NE(system_prompt("kiru", "en-US", std::nullopt).find("на английском языке"), std::string::npos);
    EXPECT_EQ(system_prompt("other", "ru", std::nullopt).find("собеседовани"), std::string::npos);
    EXPECT_NE(system_prompt("other", "de", std::nullopt).find("German"), std::string::npos);
    EXPECT_EQ(system_prompt("kiru", "ru", std::string("Мой промпт")), "Мой промпт");
}

}  // namespace
