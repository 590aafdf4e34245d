// What of a server's words may go to a terminal or a log line. Every case here is a byte a terminal would
// obey (an escape, a C1 control), one that starts a line of its own, or one that reorders the text around
// it; ordinary text, Russian included, passes as it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/utf8.hpp"

using kiru::codec::printable;

namespace {

TEST(Printable, LeavesNothingThatSteersATerminalOrStartsALine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"llama3.2-vision:latest", "llama3.2-vision:latest"},
        {"Модель «работает» — ёж, 漢字, 😀", "Модель «работает» — ёж, 漢字, 😀"},
        {"\u00A0\u00A9\u00E9", "\u00A0\u00A9\u00E9"},  // just above C1
        // C0, DEL: a run of them is one space.
        {"a\x1b]0;PWNED-TITLE\x07z", "a ]0;PWNED-TITLE z"},
        {"\x1b[2J\x1b[31;1mred", " [2J [31;1mred"},
        {"m\n2027-01-02T00:00:00Z 200 POST /api/chat", "m 2027-01-02T00:00:00Z 200 POST /api/chat"},
        {"one\r\ntwo\tthree", "one two three"},
        {std::string("nul\0nul", 7), "nul nul"},
        {"del\x7f.", "del ."},
        {"\x01\x02\x03\x1f", " "},
        // C1 as UTF-8 (U+0085 NEL is a line end to some, U+009B a CSI), and as raw bytes, which are no UTF-8.
        {"a\u0080b\u0085c\u009b2Jd\u009f", "a b c 2Jd "},
        {"a\x9b"
         "2Jb",
         "a?2Jb"},
        // Line and paragraph separators.
        {"a\u2028b\u2029c", "a b c"},
        // Bidi marks, embeddings, overrides and isolates are left out.
        {"gpt\u202Etxt.exe", "gpttxt.exe"},
        {"\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x", "x"},
        {"\u200D\u2010\u2065\u206A", "\u200D\u2010\u2065\u206A"},  // their neighbours pass
        // Ill-formed UTF-8: one '?' for each maximal subpart.
        {"\xC0\x80", "??"},
        {"\xED\xA0\x80", "???"},  // a surrogate
        {"\xF4\x90\x80\x80", "????"},
        {"\xE2\x82", "?"},
        {"\xE2\x82\xE2\x82\xAC", "?\u20AC"},
        {"\xFF\xFE", "??"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(printable(in), out) << testing::PrintToString(in);
    }
}

TEST(Printable, CutsAtACharacterAndSaysSo) {
    EXPECT_EQ(printable("abcdef", 6), "abcdef");
    EXPECT_EQ(printable("abcdefg", 6), "abcdef…");
    // Never inside a character: a two-byte letter that starts before the limit is kept whole.
    EXPECT_EQ(printable("абв", 3), "аб…");
    EXPECT_EQ(printable("абв", 4), "аб…");
    // The default: 300 bytes, whatever the text.
    const std::string long_text(1000, 'x');
    EXPECT_EQ(printable(long_text), std::string(300, 'x') + "…");
    const std::string escapes(1000, '\x1b');
    EXPECT_EQ(printable(escapes), " ");
}

// A banner's room is counted in characters, a cut between bytes lands where a character starts.
TEST(TextLength, CountsCharactersAndCutsBetweenThem) {
    using kiru::codec::character_start;
    using kiru::codec::cut_to;
    using kiru::codec::text_length;
    EXPECT_EQ(text_length(""), 0u);
    EXPECT_EQ(text_length("ёж 漢字 😀"), 7u);
    struct Case {
        const char* text;
        std::size_t length;
        const char* cut;
    };
    for (Case c : {Case{"абвгд", 5, "абвгд"}, Case{"абвгд", 4, "абв…"}, Case{"a😀bc", 3, "a😀…"},
                   Case{"abc", 1, "…"}, Case{"abc", 0, ""}, Case{"", 0, ""}}) {
        EXPECT_EQ(cut_to(c.text, c.length), c.cut) << c.text << " to " << c.length;
    }
    const std::string text = "aё😀";  // starts at 0, 1, 3
    for (auto [at, start] : {std::pair<std::size_t, std::size_t>{0, 0},
                             {1, 1},
                             {2, 1},
                             {3, 3},
                             {5, 3},
                             {6, 3},
                             {7, 7},
                             {100, 7}}) {
        EXPECT_EQ(character_start(text, at), start) << at;
    }
}

}  // namespace
