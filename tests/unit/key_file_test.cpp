// The settings file's reader against an independent one: GLib's GKeyFile, which read these files before.
// Files made of the pieces that matter to the format (groups good and bad, keys with locales and blanks,
// escapes, bytes that are not UTF-8, NULs, every line end) must be read and refused alike, with the same
// groups, keys and values; and what the writer escapes GKeyFile must write the same way.
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/key_file.hpp"

namespace {

using namespace std::string_literals;
using kiru::codec::key_file_string;
using kiru::codec::key_file_value;
using kiru::codec::read_key_file;

struct Reference {
    explicit Reference(const std::string& text) : file(g_key_file_new()) {
        // Every key with a locale kept, so that what is read does not hang on the test's own LANG.
        read =
            g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr);
    }
    ~Reference() { g_key_file_free(file); }
    std::vector<std::string> list(gchar** names) {
        std::vector<std::string> out;
        for (gchar** n = names; n && *n; ++n) out.emplace_back(*n);
        g_strfreev(names);
        return out;
    }
    std::optional<std::string> string(const std::string& group, const std::string& key) {
        GError* error = nullptr;
        gchar* value = g_key_file_get_string(file, group.c_str(), key.c_str(), &error);
        std::optional<std::string> out;
        if (value && !error) out = value;
        g_free(value);
        if (error) g_error_free(error);
        return out;
    }
    GKeyFile* file;
    bool read = false;
};

TEST(KeyFile, ReadsWhatGKeyFileReadsAndRefusesWhatItRefuses) {
    const std::vector<std::string> groups{
        "[upstream]",   "[gateway]",      "[x]", " [upstream]  ", "\t[gateway]",   "[upstream]\t",
        "[upstream]\f", "[upstream]\x80", "[]",  "[a[b]",         "[gate\x01way]", "[upstream] x",
        "[upstream",    "[gateway]]",     "[ü]", "[up]stream]",   "[\xFF]"};
    const std::vector<std::string> keys{"url",      "model", "Encoding", "url[ru]",  "url[ru_RU.UTF-8@x]",
                                        "url[рус]", "url[]", "url [ru]", "url[r u]", "url[ru]x",
                                        "ur]l",     "ur[l",  "url ",     "url\t",    "url\f",
                                        "max imgs", "\xFF",  "u\0rl"s,   "#url",     "=url",
                                        "  url"};
    const std::vector<std::string> values{
        "https://h/v1", "  m  ", "\\sm", "m\\", "m\\q",  "m\\;x", "a\\nb\\tc\\r", "a\\\\b", "\xFF", "x\0y"s,
        "3 # c",        "a=b;c", "",     "ü",   "UTF-8", "utf-8", "latin1",       "UTF-8 ", "\r",   "\\"};
    const std::vector<std::string> others{"",  "# c", "  # c", "junk",    "\t",    "\f",          "\r",
                                          "=", "a=b", "\0"s,   "\0junk"s, "#\xFF", "\xEF\xBB\xBF"};
    const std::vector<std::string> ends{"\n", "\n", "\r\n", "\r"};
    std::mt19937 random(30);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    // The first `good` pieces of a list are what a file may well hold; the others, one time in four.
    auto mostly = [&](const std::vector<std::string>& from, std::size_t good) {
        return from[random() % (random() % 4 ? good : from.size())];
    };
    int read = 0;
    for (int n = 0; n < 4000; ++n) {
        std::string text;
        const std::string end = pick(ends);
        if (random() % 3) text += mostly(groups, 6) + end;
        for (unsigned lines = random() % 8; lines > 0; --lines) {
            const unsigned kind = random() % 10;
            if (kind < 2)
                text += pick(groups);
            else if (kind < 8)
                text +=
                    pick({"", " ", "\t"}) + mostly(keys, 9) + pick({"=", " = ", "\t=", "= "}) + pick(values);
            else
                text += pick(others);
            text += end;
        }
        if (random() % 4 == 0 && !text.empty()) text.pop_back();

        Reference ref(text);
        const auto file = read_key_file(text);
        ASSERT_EQ(file.readable(), ref.read) << text;
        if (!ref.read) continue;
        ++read;
        ASSERT_EQ(file.groups(), ref.list(g_key_file_get_groups(ref.file, nullptr))) << text;
        for (const auto& group : file.groups()) {
            std::vector<std::string> ours;
            for (const auto& line : file.lines()) {
                if (line.group == group && !line.key.empty()) ours.push_back(line.key);
            }
            ASSERT_EQ(ours, ref.list(g_key_file_get_keys(ref.file, group.c_str(), nullptr, nullptr))) << text;
            for (const auto& key : ours) {
                EXPECT_EQ(key_file_string(file.lines()[file.key_line(group, key) - 1].value),
                          ref.string(group, key))
                    << text << "[" << group << "] " << key;
            }
        }
    }
    // Enough of both kinds for the comparison to mean something.
    EXPECT_GT(read, 500);
    EXPECT_LT(read, 3500);
}

TEST(KeyFile, ValuesAreWrittenAsGKeyFileWritesThemAndReadBackAsGiven) {
    const std::string alphabet[] = {" ", "\t", "\n", "\r", "\\", "s", ";", "#", "=", "a", "ж"};
    std::vector<std::string> texts{""};
    for (int length = 0; length < 4; ++length) {
        const std::size_t shorter = texts.size();
        for (std::size_t i = 0; i < shorter; ++i) {
            for (const auto& c : alphabet) texts.push_back(texts[i] + c);
        }
    }
    for (const auto& text : texts) {
        GKeyFile* file = g_key_file_new();
        g_key_file_set_string(file, "g", "k", text.c_str());
        gchar* written = g_key_file_get_value(file, "g", "k", nullptr);
        EXPECT_EQ(key_file_value(text), written) << text;
        g_free(written);
        g_key_file_free(file);
        EXPECT_EQ(key_file_string(key_file_value(text)), text);
    }
}

}  // namespace
