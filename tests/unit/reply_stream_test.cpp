/*
 * Checks that the text of a streamed reply is put together from its "data: " lines and that bytes
 * which are not valid UTF-8 are replaced on the way. One table gives whole bodies to
 * join_reply_stream, another gives raw bytes to to_utf8_lossy, and reply_from_body is checked with
 * both concerns in one body. Its result is then the reference for ReplyStreamReader, which gets
 * the same bodies cut at different places through feed, take_new and finish.
 */
#include <gtest/gtest.h>

#include "codec/reply_stream.hpp"
#include "codec/utf8.hpp"

using kiru::codec::join_reply_stream;
using kiru::codec::reply_from_body;
using kiru::codec::to_utf8_lossy;

namespace {

struct StreamCase {
    const char* name;
    std::string body;
    std::string reply;
};

TEST(ReplyStream, JoinsThePiecesOfDataLines) {
    // Has no final line end, so the "LF" and "no final LF" rows differ in that one byte alone.
    const std::string three = "data: {\"content\":\"Hel\"}\ndata: {\"content\":\"lo\"}\ndata: [DONE]";
    // The prefix has to match exactly, with its one blank and at the start of the line, while
    // blanks after it, Unicode ones included, are dropped. [DONE] adds no text but does not end
    // the reading, hence "late". In the lone CR row both objects are on one line, which as a whole
    // is not JSON, so even the first piece is lost.
    const std::vector<StreamCase> cases = {
        {"LF", three + "\n", "Hello"},
        {"CRLF", "data: {\"content\":\"Hel\"}\r\ndata: {\"content\":\"lo\"}\r\ndata: [DONE]\r\n", "Hello"},
        {"no final LF", three, "Hello"},
        {"no blank after the colon", "data:{\"content\":\"x\"}\n", ""},
        {"blank before data", " data: {\"content\":\"x\"}\n", ""},
        {"upper-case prefix", "Data: {\"content\":\"x\"}\n", ""},
        {"extra blanks around", "data:   {\"content\":\"x\"}   \n", "x"},
        {"Unicode spaces around", "data: \xC2\xA0\xE3\x80\x80{\"content\":\"x\"}\xE2\x80\xA8\t\n", "x"},
        {"piece after DONE", "data: [DONE]\ndata: {\"content\":\"late\"}\n", "late"},
        {"DONE padded", "data:  [DONE] \ndata: {\"content\":\"y\"}", "y"},
        {"bare JSON body", "{\"content\":\"x\"}", ""},
        {"empty body", "", ""},
        {"only line ends", "\n\r\n\n", ""},
        {"skipped lines keep the others",
         "data: {\"content\":\"a\"}\n"
         "data: {\"content\":5}\n"
         "data: {\"content\":null}\n"
         "data: [\"x\"]\n"
         "data: not json\n"
         "data: {\"content\":\"a\"} x\n"
         "data: {\"other\":\"q\"}\n"
         "event: message\n"
         ": comment\n"
         "data: {\"content\":\"b\"}\n",
         "ab"},
        {"joined without separators",
         "data: {\"content\":\"a\"}\ndata: {\"content\":\" \"}\ndata: {\"content\":\"b\"}", "a b"},
        {"escaped line break", "data: {\"content\":\"one\\ntwo\\u00e9\"}", "one\ntwo\xC3\xA9"},
        {"empty pieces", "data: {\"content\":\"\"}\n", ""},
        {"a lone CR is not a line end", "data: {\"content\":\"a\"}\rdata: {\"content\":\"b\"}\n", ""},
        {"lone surrogate escape is not JSON", "data: {\"content\":\"\\ud800\"}\ndata: {\"content\":\"k\"}",
         "k"},
        {"member order does not matter", "data: {\"role\":\"assistant\",\"content\":\"z\",\"i\":1}", "z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_reply_stream(c.body), c.reply) << c.name;
    }
}

// The first literal is split after \xFF because a hex escape takes in every hex digit that
// follows, and b is one.
TEST(ReplyStream, BodiesAreReadAsUtf8WithReplacements) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The bytes of one ill-formed piece become U+FFFD, the rest of the line still counts.
    EXPECT_EQ(reply_from_body("data: {\"content\":\"a\xFF"
                              "b\"}\n"),
              "a" + fffd + "b");
    // Invalid bytes outside the JSON spoil only their own line.
    EXPECT_EQ(reply_from_body("\xFE\xFF\ndata: {\"content\":\"ok\"}"), "ok");
}

TEST(Utf8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    // A sequence cut short gives one replacement for all the bytes that could still have begun a
    // character: F0 9F 98 gives one. E0 allows only A0 to BF next, so in E0 80 80 the E0 stands
    // alone and each 80 is a stray, which makes three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xD0\x9F\xD1\x80\xD0\xB8\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98", "a" + r},           // cut short at the end
        {"\xF0\x9F\x98z", r + "z"},           // cut short before ASCII
        {"\xC0\x80", r + r},                  // never a lead byte
        {"\xE0\x80\x80", r + r + r},          // overlong
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5", r},
        {"\x80\xBF", r + r},  // stray continuation bytes
        {"\xE2\x82", r},
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"12345678\xFF"
         "abcdefgh",
         "12345678" + r + "abcdefgh"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_utf8_lossy(in), out) << testing::PrintToString(in);
    }
}

}  // namespace

namespace {

// The cuts must ascend and stay within the body, since cut - at is unsigned and substr throws when
// it starts past the end. For "abcd", the cuts {1, 3} feed "a", "bc" and "d"; no cuts feed the
// body whole.
std::string read_in_pieces(std::string_view body, const std::vector<size_t>& cuts) {
    kiru::codec::ReplyStreamReader reader;
    size_t at = 0;
    std::string deltas;
    for (size_t cut : cuts) {
        reader.feed(body.substr(at, cut - at));
        deltas += reader.take_new();
        at = cut;
    }
    reader.feed(body.substr(at));
    // Until this call nothing tells that a last line without a line end is complete, so the last
    // take_new has to come after it.
    reader.finish();
    deltas += reader.take_new();
    // An ASSERT would not compile here, as it returns without a value and this function returns a
    // string.
    EXPECT_EQ(deltas, reader.reply()) << "the deltas do not add up to the reply";
    return reader.reply();
}

TEST(ReplyStream, ReadAsItArrivesGivesTheSameReplyHoweverTheBodyIsCut) {
    // Among these are a CR LF pair and multi-byte characters that a cut can split, a last line
    // ended by a lone CR, and a body that stops inside a character.
    const std::vector<std::string> bodies = {
        "data: {\"content\":\"Hel\"}\r\ndata: {\"content\":\"lo\"}\r\ndata: [DONE]\r\n",
        "data: {\"content\":\"При\"}\ndata: [DONE]\ndata: {\"content\":\"вет 😀\"}",
        "data: \xE3\x80\x80{\"content\":\"x\"}\xE2\x80\xA8\ndata: "
        "{\"content\":\"\xF0\x9F\x98\x80\xE0\xA4\x80\"}\r",
        // Ill-formed bytes, alone and around a cut: replaced exactly as in the whole body.
        "data: {\"content\":\"a\xE0\x80z\xF0\x9F\x98\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF\"}\n",
        "\xF0\x9F\x98",
        "data: {\"content\":\"end\"}\r",
        "",
    };
    for (const auto& body : bodies) {
        std::string whole = kiru::codec::reply_from_body(body);
        EXPECT_EQ(read_in_pieces(body, {}), whole);
        std::vector<size_t> every;
        // Runs from 1 to size - 1, so both parts hold at least one byte; the empty body skips the
        // loop.
        for (size_t cut = 1; cut < body.size(); ++cut) {
            ASSERT_EQ(read_in_pieces(body, {cut}), whole) << "cut at " << cut << " of " << body;
            // Collected in ascending order, as read_in_pieces needs; three bytes give {1, 2} and
            // so three feeds of one byte.
            every.push_back(cut);
        }
        EXPECT_EQ(read_in_pieces(body, every), whole) << "byte by byte: " << body;
    }
}

}  // namespace
