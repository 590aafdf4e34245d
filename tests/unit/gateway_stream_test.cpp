// The model's stream as an OpenAI-compatible server sends it, read incrementally, and the errors the user
// reads.
#include <gtest/gtest.h>

#include "codec/utf8.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/translation/upstream_stream.hpp"

namespace {

using kiru::gateway::StreamEvent;
using kiru::gateway::UpstreamStreamReader;
using Kind = StreamEvent::Kind;

std::vector<StreamEvent> read_whole(std::string_view body) {
    UpstreamStreamReader reader;
    std::vector<StreamEvent> out;
    reader.feed(body, out);
    reader.finish(out);
    return out;
}

StreamEvent piece(std::string text) {
    return {Kind::piece, std::move(text), {}};
}
StreamEvent done() {
    return {Kind::done, {}, {}};
}

std::string chunk(std::string_view delta_json) {
    return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" +
           std::string(delta_json) + R"(,"finish_reason":null}]})" + "\n\n";
}

TEST(GatewayStream, ReadsWhatServersSend) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<StreamEvent> events;
    };
    const std::vector<Case> cases{
        {"pieces and the end",
         chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"При"})") +
             chunk(R"({"content":"вет"})") + "data: [DONE]\n\n",
         {piece("При"), piece("вет"), done()}},
        {"reasoning, comments and empty deltas give nothing",
         ": keep-alive\n\n" + chunk(R"({"reasoning_content":"hmm"})") + chunk("{}") +
             chunk(R"({"content":null})") + chunk(R"({"content":"a"})") + "event: ping\nid: 3\nretry: 10\n\n",
         {piece("a")}},
        {"CR LF lines, no blank after data:, a BOM, the last event without its blank line",
         "\xEF\xBB\xBF"
         "data:"
         R"({"choices":[{"delta":{"content":"x"}}]})"
         "\r\n\r\ndata: [DONE]",
         {piece("x"), done()}},
        {"servers that leave out the blank lines",
         "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}}]}\ndata: "
         "{\"choices\":[{\"delta\":{\"content\":\"2\"}}]}\n"
         "data: [DONE]\n",
         {piece("1"), piece("2"), done()}},
        {"an error object, with its code or its type",
         chunk(R"({"content":"a"})") +
             R"(data: {"error":{"message":"Rate limit","type":"tokens","code":"rate_limit_exceeded"}})"
             "\n\n" +
             R"(data: {"error":{"message":"boom","type":"server_error"}})"
             "\n\n"
             R"(data: {"error":"plain"})"
             "\n\n",
         {piece("a"),
          {Kind::error, "Rate limit", "rate_limit_exceeded"},
          {Kind::error, "boom", "server_error"},
          {Kind::error, "plain", ""}}},
        {"a final message instead of a delta; junk in between",
         "data: not json\n\ndata: [1,2]\n\n"
         R"(data: {"choices":[{"message":{"content":"whole"}}]})"
         "\n\n",
         {piece("whole")}},
        {"an event of two data lines is one JSON text",
         "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"joined\"}}]}\n\n",
         {piece("joined")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_whole(c.body), c.events) << c.name;
        // However the bytes are cut, the same events.
        for (size_t split = 1; split < c.body.size(); ++split) {
            UpstreamStreamReader reader;
            std::vector<StreamEvent> out;
            reader.feed(std::string_view(c.body).substr(0, split), out);
            reader.feed(std::string_view(c.body).substr(split), out);
            reader.finish(out);
            ASSERT_EQ(out, c.events) << c.name << ", cut at " << split;
        }
    }
}

// A server that cuts a character in two, or sends half of a surrogate pair, still said the rest of its piece:
// the bad part becomes U+FFFD and the piece is kept.
TEST(GatewayStream, BrokenCharactersBecomeReplacementsNotLostPieces) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string content_json;  // the JSON text of `content`, as the server wrote it
        std::string piece;
    };
    const std::vector<Case> cases{
        {"a lone high surrogate", R"("a\ud800b")", "a" + fffd + "b"},
        {"a lone low surrogate", R"("\udc00")", fffd},
        {"a high surrogate followed by a letter", R"("\ud83d\u0041")", fffd + "A"},
        {"two high surrogates", R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {"a pair is a character", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"an escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
        {"a byte that is no UTF-8",
         "\"a\xFF"
         "b\"",
         "a" + fffd + "b"},
        {"a character cut short", "\"\xE2\x82\"", fffd},
        {"an overlong form", "\"\xC0\x80x\"", fffd + fffd + "x"},
    };
    for (const auto& c : cases) {
        std::string body = R"(data: {"choices":[{"delta":{"content":)" + c.content_json + "}}]}\n\n" +
                           R"(data: {"error":{"message":)" + c.content_json + "}}\n\n";
        auto events = read_whole(body);
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0], piece(c.piece)) << c.name;
        EXPECT_EQ(events[1].kind, Kind::error) << c.name;
        EXPECT_EQ(events[1].text, c.piece) << c.name;
    }
    // Servers that leave out blank lines: a value with a broken character still ends its event.
    EXPECT_EQ(read_whole("data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}\n"),
              (std::vector<StreamEvent>{piece(fffd), piece("z")}));
    // A whole completion in one JSON object, as some servers answer a streamed request.
    EXPECT_EQ(kiru::gateway::read_completion_body(R"({"choices":[{"message":{"content":"x\udfff"}}]})"),
              (std::vector<StreamEvent>{piece("x" + fffd)}));
}

TEST(GatewayStream, AnEndlessLineIsGivenUpNotHeld) {
    UpstreamStreamReader reader;
    std::vector<StreamEvent> out;
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 20 && out.empty(); ++i) reader.feed(block, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, Kind::error);
}

TEST(GatewayErrors, StatusesAndTextsForTheUser) {
    using kiru::gateway::from_stream_error;
    using kiru::gateway::from_upstream_status;
    const std::string conf = "/home/u/.config/kiru/gateway.conf";
    struct Case {
        int upstream;
        std::string body;
        int status;
        std::vector<std::string> says;     // in the banner's text
        std::vector<std::string> details;  // in the log's
    };
    const std::vector<Case> cases{
        {401,
         R"({"error":{"message":"Incorrect API key provided: sk-abc***. You can find your key at x."}})",
         401,
         {"api.example.com не принял ключ: выполните kiru-gateway setup"},
         {"Incorrect API key provided: sk-abc***. You can find", conf}},
        {403, "forbidden", 403, {"не принял ключ"}, {"forbidden"}},
        {429,
         R"({"error":{"message":"Rate limit reached"}})",
         429,
         {"лимит запросов"},
         {"Rate limit reached"}},
        // The server's own words: the first sentence, and a name's dots are no sentence's end.
        {400,
         R"({"error":{"message":"gpt-4.1 cannot read images. See the docs."}})",
         400,
         {"Модель не приняла запрос: gpt-4.1 cannot read images"},
         {"See the docs."}},
        {404, R"({"error":"model 'x' not found"})", 404, {"model 'x' not found"}, {conf}},
        {400, "", 400, {"код 400"}, {"(400)"}},
        {500,
         "<html>\n  <body>  Internal   error </body></html>",
         502,
         {"ошибкой 500"},
         {"<html> <body> Internal error"}},
        {503, R"({"detail":"overloaded"})", 502, {"ошибкой 503"}, {"overloaded"}},
    };
    for (const auto& c : cases) {
        auto f = from_upstream_status(c.upstream, c.body, "api.example.com", conf);
        EXPECT_EQ(f.status, c.status) << c.upstream << " " << c.body;
        for (const auto& s : c.says) EXPECT_NE(f.text.find(s), std::string::npos) << f.text << " lacks " << s;
        for (const auto& s : c.details)
            EXPECT_NE(f.detail.find(s), std::string::npos) << f.detail << " lacks " << s;
    }
    EXPECT_EQ(from_stream_error("Too many", "rate_limit_exceeded", "h", conf).status, 429);
    EXPECT_EQ(from_stream_error("bad key", "invalid_api_key", "h", conf).status, 401);
    auto other = from_stream_error("context too long", "", "h", conf);
    EXPECT_EQ(other.status, 502);
    EXPECT_EQ(other.text, "Модель прервала ответ: context too long");

    // A whole HTML page from a proxy is cut to its start, on a character boundary.
    std::string page(5000, 'x');
    page.replace(299, 2, "ё");
    auto cut = kiru::gateway::upstream_message(page);
    EXPECT_LT(cut.size(), 320u);
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_EQ(kiru::gateway::url_host("https://user:secret@api.example.com:8443/v1?x"),
              "api.example.com:8443");
}

// Every text the page can get, with the longest names and messages a server or a setting can bring: each
// fits the banner with Kiru's prefix (80 characters in all) and is whole or ends in "…".
TEST(GatewayErrors, EveryTextFitsTheBanner) {
    using namespace kiru::gateway;
    const std::string host = "very-long-subdomain.of-a-model-provider.example.com:8443";
    const std::string conf = "/home/someone-with-a-long-name/.config/kiru/gateway.conf";
    const std::string words(400, 'w');
    const std::string cyrillic = "Очень длинное объяснение ошибки сервера без единой точки " + words;
    const std::string model = "hf.co/someone/Some-Very-Long-Model-Name-Instruct-GGUF:Q4_K_M";
    const std::vector<int> ports{11434, 8080, 1234};
    std::vector<std::pair<std::string, Failure>> texts;
    for (int status : {400, 401, 403, 404, 408, 413, 422, 429, 500, 502, 503, 504, 524})
        for (const std::string& body :
             {std::string(), words, cyrillic, R"({"error":{"message":")" + words + R"("}})"})
            texts.emplace_back("status " + std::to_string(status),
                               from_upstream_status(status, body, host, conf));
    for (const std::string code : {"", "rate_limit", "invalid_api_key"})
        texts.emplace_back("stream " + code, from_stream_error(cyrillic, code, host, conf));
    texts.emplace_back("not configured", not_configured(conf, ports));
    texts.emplace_back("no local model", no_local_model(65535, conf));
    texts.emplace_back("no model named", no_model_named(host, conf));
    texts.emplace_back("unreadable url", unreadable_model_url(conf));
    texts.emplace_back("cannot see", model_cannot_see(model));
    texts.emplace_back("unreachable", unreachable(host, cyrillic, conf));
    texts.emplace_back("unreachable local", unreachable("127.0.0.1:11434", "Connection refused", conf));
    texts.emplace_back("connect timeout", connect_timeout(host, 86400));
    texts.emplace_back("first byte timeout", first_byte_timeout(host, 86400));
    texts.emplace_back("answer timeout", answer_timeout(host, 86400));
    texts.emplace_back("transcription", transcription_failed(cyrillic, conf));
    texts.emplace_back("no speech server", transcription_failed("нет сервера распознавания речи", conf));
    texts.emplace_back("preparation", preparation_timeout());
    texts.emplace_back("redirected", redirected());
    texts.emplace_back("broke", connection_broke(host, words));
    texts.emplace_back("receiving", receiving_too_much());
    texts.emplace_back("bad request", bad_request(cyrillic));
    texts.emplace_back("too large", too_large(std::size_t{4096} << 20));
    texts.emplace_back("forbidden", forbidden("запросы из веб-страниц не принимаются"));
    texts.emplace_back("busy", busy(100000));
    const std::string prefix = "Сайт вернул ошибку: ";
    for (const auto& [name, f] : texts) {
        SCOPED_TRACE(name + ": " + f.text);
        EXPECT_LE(text_length(prefix + f.text), 80u);
        EXPECT_GE(text_length(f.text), 15u);
        EXPECT_EQ(kiru::codec::valid_utf8_prefix(f.text), f.text.size());
        EXPECT_EQ(f.text.find('\n'), std::string::npos);
    }
    // Those that the user acts on say exactly what to run.
    EXPECT_EQ(not_configured(conf, ports).text, "Модель не настроена: выполните kiru-gateway setup");
    EXPECT_EQ(not_configured(conf, ports).detail.find("sk-"), std::string::npos);
    EXPECT_NE(not_configured(conf, ports).detail.find(conf), std::string::npos);
    EXPECT_EQ(model_cannot_see("llama3.2:3b").text,
              "Модель llama3.2:3b не видит картинки: kiru-gateway setup");
    EXPECT_EQ(from_upstream_status(401, "", "api.openai.com", conf).text,
              "api.openai.com не принял ключ: выполните kiru-gateway setup");
    EXPECT_EQ(cut_to("абвгд", 5), "абвгд");
    EXPECT_EQ(cut_to("абвгде", 5), "абвг…");
}

// A server may echo the request's Authorization header in its error: no key reaches a text for the user.
TEST(GatewayErrors, KeysAndBearerTokensAreHidden) {
    using kiru::gateway::redact_secrets;
    const std::string key = "sk-kiru-7Q2v-secret-9e1d44c0b3";
    const std::string other = "tr-other-key-0123456789";
    const std::vector<std::string> keys{key, other, "none"};
    const std::string mark(kiru::gateway::secret_mark);
    struct Case {
        std::string text;
        std::string hidden;
    };
    const std::vector<Case> cases{
        {"Incorrect API key provided: " + key + ".", "Incorrect API key provided: " + mark + "."},
        {R"({"headers":{"authorization":"Bearer )" + key + R"("}})",
         R"({"headers":{"authorization":"Bearer )" + mark + R"("}})"},
        {"two: " + key + key + " and " + other, "two: " + mark + mark + " and " + mark},
        // Any bearer token, in any case, whatever follows it; the key's own bearer line too.
        {"authorization: bearer abc.DEF-123_x", "authorization: bearer " + mark},
        {"<td>BEARER\teyJhbGciOi.eyJzdWIi.sig</td>", "<td>BEARER\t" + mark + "</td>"},
        {"Authorization: Bearer none", "Authorization: Bearer " + mark},
        {"Bearer " + key, "Bearer " + mark},
        // Prose stays, and so does a short key anywhere but after Bearer.
        {"Bearer token required; missing bearer authentication",
         "Bearer token required; missing bearer authentication"},
        {"none of the bearers", "none of the bearers"},
        {"ends with Bearer", "ends with Bearer"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, keys), c.hidden) << c.text;

    // Every text made from a server's words: the key is hidden before the text is cut, so no part of it is
    // left at the cut.
    const std::string conf = "/c.conf";
    std::string padding(280, 'x');
    const std::vector<std::string> says{
        kiru::gateway::from_upstream_status(401, R"({"error":{"message":"bad key )" + key + R"("}})", "h",
                                            conf, keys)
            .text,
        kiru::gateway::from_upstream_status(500, "<html><pre>Authorization: Bearer " + key + "</pre>", "h",
                                            conf, keys)
            .text,
        kiru::gateway::from_upstream_status(400, padding + key, "h", conf, keys).text,
        kiru::gateway::from_upstream_status(429, padding + "Bearer " + key, "h", conf).text,
        kiru::gateway::from_stream_error("echo: " + key, "invalid_api_key", "h", conf, keys).text,
        kiru::gateway::from_stream_error("echo: Bearer " + key, "", "h", conf).text,
    };
    for (const auto& text : says) {
        EXPECT_EQ(text.find("sk-kiru"), std::string::npos) << text;
        EXPECT_EQ(text.find("9e1d"), std::string::npos) << text;
    }
}

}  // namespace
