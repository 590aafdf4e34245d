// Kiru's chat turned into the request an OpenAI-compatible server takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "codec/json_compact.hpp"
#include "codec/png.hpp"
#include "gateway/translation/chat_request.hpp"

#include <limits>
#include <stop_token>
#include <thread>

namespace {

using namespace kiru::gateway;
using kiru::Result;
using nlohmann::json;

std::string padded(const json& payload) {
    std::string text = payload.dump();
    text.reserve(text.size() + kiru::codec::read_padding);
    return text;
}

std::string url_of(const kiru::codec::ScanlineImage& image) {
    std::vector<std::uint8_t> png;
    kiru::codec::PngEncoder encoder;
    EXPECT_TRUE(encoder.encode(image, png));
    std::string url = "data:image/png;base64,";
    kiru::codec::append_base64(png.data(), png.size(), url);
    return url;
}

// A real PNG of the given size (flat grey), as a data URL.
std::string png_url(int width, int height) {
    kiru::codec::ScanlineImage image;
    EXPECT_TRUE(image.reset(width, height));
    for (int y = 0; y < height; ++y) {
        image.row(y)[-1] = 0;
        std::fill(image.row(y), image.row(y) + width * 4, std::uint8_t{200});
    }
    return url_of(image);
}

// An opaque screen with some detail, so that it is smaller as a JPEG.
std::string opaque_png_url(int width, int height) {
    kiru::codec::ScanlineImage image;
    EXPECT_TRUE(image.reset(width, height));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            bool ink = (x / 4 + y / 9) % 5 == 0;
            row[x * 4] = ink ? 30 : 250;
            row[x * 4 + 1] = ink ? 90 : 250;
            row[x * 4 + 2] = ink ? 160 : 250;
            row[x * 4 + 3] = 255;
        }
    }
    return url_of(image);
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
    auto chat = prepare_chat(padded(payload), {.max_images = 2, .max_image_side = 1500}, &cache);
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
    // The picture is translucent: it stays a PNG whatever the format.
    auto png_size = [](const std::string& url) {
        EXPECT_TRUE(url.starts_with("data:image/png;base64,")) << url.substr(0, 30);
        auto head = kiru::codec::decode_base64(url.substr(22, 32));
        EXPECT_TRUE(head);
        if (!head) return std::pair{0, 0};
        auto u32 = [&](size_t at) {
            return ((*head)[at] << 24) | ((*head)[at + 1] << 16) | ((*head)[at + 2] << 8) | (*head)[at + 3];
        };
        return std::pair{u32(16), u32(20)};
    };
    EXPECT_EQ(png_size(scaled), (std::pair{1500, 500}));

    // The next question of the same chat takes the scaled image from the cache.
    auto again = prepare_chat(padded(payload), {.max_images = 2, .max_image_side = 1500}, &cache);
    ASSERT_TRUE(again);
    EXPECT_EQ(upstream_json(*again)["messages"][7]["content"][0]["image_url"]["url"], scaled);

    // No cap on the side: the general rule alone (long side 1568); no images at all: every one a note.
    auto ruled = prepare_chat(padded(payload), {.max_images = 4, .max_image_side = 0}, nullptr);
    ASSERT_TRUE(ruled);
    EXPECT_EQ(png_size(upstream_json(*ruled)["messages"][7]["content"][0]["image_url"]["url"]),
              (std::pair{1568, 523}));
    auto none = prepare_chat(padded(payload), {.max_images = 0, .max_image_side = 2048}, nullptr);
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

// A recording saved without its data (or with data that is no base64) is one that cannot be transcribed: it
// must not make the chat unanswerable for good.
TEST(GatewayChatRequest, RecordingsWithoutDataAreRecordingsThatFailed) {
    for (json broken : {json{{"type", "input_audio"}, {"input_audio", {{"data", ""}, {"format", "webm"}}}},
                        json{{"type", "input_audio"}, {"input_audio", json::object()}},
                        json{{"type", "input_audio"}, {"input_audio", "AAAA"}}}) {
        SCOPED_TRACE(broken.dump());
        json payload = {{"messages",
                         {{{"role", "user"}, {"content", {broken, text_part("old")}}},
                          {{"role", "assistant"}, {"content", "ok"}},
                          {{"role", "user"}, {"content", "new"}}}}};
        auto chat = prepare_chat(padded(payload), {}, nullptr);
        ASSERT_TRUE(chat) << chat.error();
        ASSERT_EQ(chat->recordings.size(), 1u);
        EXPECT_TRUE(chat->recordings[0].data.empty());
        // The transcriber fails such a recording without asking anyone.
        std::vector<Transcript> failed{{false, "запись пуста"}};
        EXPECT_FALSE(failed_newest_recording(*chat, failed));
        EXPECT_EQ(upstream_json(*chat, failed)["messages"][1]["content"],
                  "[Голосовое сообщение: распознать не удалось]\n\nold");

        // In the newest message it fails the question, as any failed transcription does.
        payload["messages"].push_back({{"role", "user"}, {"content", {broken}}});
        auto newest = prepare_chat(padded(payload), {}, nullptr);
        ASSERT_TRUE(newest) << newest.error();
        EXPECT_EQ(failed_newest_recording(*newest, failed), 0u);
    }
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

// A PNG header is a few bytes, and may claim a picture of gigabytes: over 50 million pixels it is never
// decoded, and a note stands in for it without taking the place of a picture that can go.
TEST(GatewayChatRequest, PicturesTooLargeToDecodeGiveWayToANote) {
    auto header_url = [](std::uint32_t width, std::uint32_t height) {
        std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                      0,    0,   0,   13,  'I',  'H',  'D',  'R'};
        for (std::uint32_t v : {width, height})
            for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
        png.insert(png.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
        png.resize(1000, 0);  // no picture data: decoding would fail, and the test would see the URL go on
        std::string url = "data:image/png;base64,";
        kiru::codec::append_base64(png.data(), png.size(), url);
        return url;
    };
    std::string bomb = header_url(16384, 16384);
    std::string just_over = header_url(7072, 7071);  // 50 006 112 pixels
    std::string small = png_url(40, 30);
    json payload = {
        {"messages",
         {{{"role", "user"}, {"content", {image_part(small), text_part("old")}}},
          {{"role", "user"}, {"content", {image_part(just_over), image_part(bomb), text_part("q")}}}}}};
    auto chat = prepare_chat(padded(payload), {.max_images = 1, .max_image_side = 2048}, nullptr);
    ASSERT_TRUE(chat) << chat.error();
    EXPECT_EQ(chat->images_in, 3u);
    EXPECT_EQ(chat->images_sent, 1u);
    json sent = upstream_json(*chat);
    EXPECT_EQ(sent["messages"][1]["content"][0]["image_url"]["url"], small);
    std::string newest = sent["messages"][2]["content"].get<std::string>();
    EXPECT_NE(newest.find("16384×16384"), std::string::npos) << newest;
    EXPECT_NE(newest.find("7072×7071"), std::string::npos) << newest;
    EXPECT_EQ(newest.find("base64"), std::string::npos);
    EXPECT_NE(newest.find("\n\nq"), std::string::npos);
}

// Each question's pictures are sized by the rule of its model, which may become known only after the chat
// was read; a picture prepared for one model is never what another gets from the cache.
TEST(GatewayChatRequest, PicturesFollowTheModelsRuleAndTheCacheTellsRulesApart) {
    std::string screen = opaque_png_url(3840, 2160);
    json payload = {{"messages", {{{"role", "user"}, {"content", {image_part(screen), text_part("q")}}}}}};
    auto jpeg_size = [](const std::string& url) {
        // The SOF0 segment of a baseline JPEG: FF C0, length, precision, height, width.
        auto bytes =
            kiru::codec::decode_base64(url.substr(std::string_view("data:image/jpeg;base64,").size()));
        EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,") && bytes) << url.substr(0, 30);
        if (!bytes) return std::pair{0, 0};
        for (std::size_t i = 2; i + 8 < bytes->size(); ++i) {
            if ((*bytes)[i] == 0xFF && (*bytes)[i + 1] == 0xC0) {
                return std::pair{((*bytes)[i + 7] << 8) | (*bytes)[i + 8],
                                 ((*bytes)[i + 5] << 8) | (*bytes)[i + 6]};
            }
        }
        ADD_FAILURE() << "no baseline frame header";
        return std::pair{0, 0};
    };
    struct Case {
        std::string model;
        std::pair<int, int> size;
    };
    TextCache cache(64 << 20);
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : {Case{"gpt-4o-mini", {1365, 768}}, Case{"claude-3-5-sonnet-latest", {1429, 804}},
                              Case{"qwen2.5-vl:7b", {1460, 821}}}) {
            SCOPED_TRACE(c.model + (round ? ", from the cache" : ""));
            ChatOptions options;
            options.model = c.model;
            auto chat = prepare_chat(padded(payload), options, &cache);
            ASSERT_TRUE(chat) << chat.error();
            EXPECT_EQ(chat->images_scaled, 1u);
            EXPECT_EQ(jpeg_size(upstream_json(*chat)["messages"][1]["content"][0]["image_url"]["url"]),
                      c.size);
        }
    }
}

// A client that has gone takes its question's work with it: before the chat is read, and while its pictures
// wait for room among everyone else's.
TEST(GatewayChatRequest, WorkForAClientThatHasGoneStops) {
    json payload = {
        {"messages", {{{"role", "user"}, {"content", {image_part(png_url(3000, 100)), text_part("q")}}}}}};
    std::stop_source gone;
    gone.request_stop();
    EXPECT_FALSE(
        prepare_chat(padded(payload), {.max_images = 4, .max_image_side = 1000}, nullptr, gone.get_token()));

    // Every byte of the process's room for pixels is taken: the question waits, and stops when told to.
    auto all = PixelBudget::process().acquire(std::numeric_limits<std::size_t>::max(), {});
    ASSERT_TRUE(all);
    std::stop_source leaving;
    std::optional<Result<PreparedChat>> result;
    std::thread worker([&] {
        result = prepare_chat(padded(payload), {.max_images = 4, .max_image_side = 1000}, nullptr,
                              leaving.get_token());
    });
    leaving.request_stop();
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);

    // With room again, the same question is answered.
    all.reset();
    auto chat = prepare_chat(padded(payload), {.max_images = 4, .max_image_side = 1000}, nullptr,
                             std::stop_source().get_token());
    ASSERT_TRUE(chat) << chat.error();
    EXPECT_EQ(chat->images_scaled, 1u);
}

TEST(GatewayChatRequest, SystemPrompts) {
    EXPECT_NE(system_prompt("kiru", "ru", std::nullopt).find("собеседовани"), std::string::npos);
    EXPECT_NE(system_prompt("kiru", "ru", std::nullopt).find("на русском языке"), std::string::npos);
    EXPECT_NE(system_prompt("kiru", "en-US", std::nullopt).find("на английском языке"), std::string::npos);
    EXPECT_EQ(system_prompt("other", "ru", std::nullopt).find("собеседовани"), std::string::npos);
    EXPECT_NE(system_prompt("other", "de", std::nullopt).find("German"), std::string::npos);
    EXPECT_EQ(system_prompt("kiru", "ru", std::string("Мой промпт")), "Мой промпт");
    // The page shows answers as plain text: every built-in prompt asks for no Markdown.
    for (const auto& [persona, locale] : {std::pair{"kiru", "ru"}, std::pair{"kiru", "en"},
                                          std::pair{"other", "ru"}, std::pair{"other", "de"}}) {
        EXPECT_NE(system_prompt(persona, locale, std::nullopt).find("Markdown"), std::string::npos)
            << persona << " " << locale;
    }
    EXPECT_NE(system_prompt("kiru", "ru", std::nullopt).find("произнести вслух"), std::string::npos);
}

}  // namespace
