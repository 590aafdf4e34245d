/*
 * Sends calls through command tables and checks how each one is settled. One group runs the
 * program's own table over a fake shell and opener; another builds small tables whose handlers
 * resolve, throw, do nothing or answer twice. A call's name and argument text go through dispatch
 * to a handler, and the Reply it is given fills a Settled with the answer and a count of
 * settlements. The last tests take Reply's threading and the encoded form of an Answer on their
 * own.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "bridge/command_table.hpp"
#include "call.hpp"
#include "fake_shell.hpp"
#include "program_table.hpp"

using kiru::bridge::Answer;
using kiru::bridge::ArgSpec;
using kiru::bridge::ArgType;
using kiru::bridge::CommandTable;
using kiru::bridge::Reply;
using kiru::testing::call;
using kiru::testing::FakeOpener;
using kiru::testing::FakeShell;
using nlohmann::json;

namespace {

// The table the program serves. Its chat store writes for real, so the data home is a folder of the test's.
struct RealTable : ::testing::Test {
    // Declared before the table on purpose: members are initialised in this order, so
    // XDG_DATA_HOME already points at the temporary folder when program_table runs. The table in
    // turn comes after the shell and opener it is built from, and is destroyed before them.
    std::string data_home = make_data_home();
    FakeShell shell;
    FakeOpener opener;
    CommandTable table = kiru::testing::program_table(shell, opener);

    static std::string make_data_home() {
        // Not const, because mkdtemp writes the folder's real name over the six X's in place.
        std::string pattern = (std::filesystem::temp_directory_path() / "kiru-bridge-XXXXXX").string();
        std::string dir = mkdtemp(pattern.data());
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        return dir;
    }
    ~RealTable() override {
        unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(data_home);
    }
    // Hides the imported free function of the same name, so the fixture's tests also run tasks
    // that workers post back. Waiting ends at the first settlement and a copy is returned, so a
    // second one arriving later would not show in `times`.
    kiru::testing::Settled call(const std::string& name, const std::string& args = "{}") {
        return kiru::testing::call_and_wait(table, shell, name, args);
    }
};

TEST_F(RealTable, HasEveryCommand) {
    for (const char* name : {"capture_screenshot", "send_to_ai", "stop_ai", "resume_ai", "follow_ai",
                             "open_external", "toggle_window", "quit_app", "load_chats", "save_chats"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
}

TEST_F(RealTable, UnknownNamesAreRefusedAndNothingRuns) {
    // Names must match exactly, in case and in punctuation. The empty name is looked up like the
    // others, and its refusal has two spaces in a row: "Command  not found".
    for (const char* name : {"QUIT_APP", "Quit_app", "quit-app", "", "nope"}) {
        auto s = call(name);
        EXPECT_TRUE(s.rejected_with(std::string("Command ") + name + " not found")) << s.answer.text;
    }
    EXPECT_TRUE(shell.log.empty());
}

TEST_F(RealTable, MissingArgumentTexts) {
    struct Case {
        const char* command;
        const char* key;
        const char* args;
    };
    // A key that belongs to another command does not help, and arguments that are not an object
    // count as lacking the key: ["url"] holds the word only as an element.
    for (auto c : {Case{"save_chats", "chats", "{}"}, Case{"send_to_ai", "payload", "{\"chats\":1}"},
                   Case{"open_external", "url", "{}"}, Case{"open_external", "url", "[\"url\"]"},
                   Case{"save_chats", "chats", "5"}}) {
        auto s = call(c.command, c.args);
        std::string expected = std::string("invalid args `") + c.key + "` for command `" + c.command +
                               "`: command " + c.command + " missing required key " + c.key;
        EXPECT_TRUE(s.rejected_with(expected)) << c.command << " " << c.args << " -> " << s.answer.text;
    }
}

TEST_F(RealTable, UrlOfTheWrongTypeIsRefusedAndNothingOpens) {
    for (const char* args :
         {"{\"url\":5}", "{\"url\":null}", "{\"url\":[\"https://x\"]}", "{\"url\":true}"}) {
        auto s = call("open_external", args);
        ASSERT_EQ(s.times, 1);
        ASSERT_TRUE(s.answer.rejected());
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix; the rest of the text depends on the type that was sent.
        EXPECT_EQ(s.answer.text.rfind("invalid args `url` for command `open_external`: ", 0), 0u)
            << s.answer.text;
    }
    EXPECT_EQ(call("open_external", "{\"url\":5}").answer.text,
              "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string");
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(RealTable, NullIsAPresentArgument) {
    // Accepted by the argument rules: whatever the command then answers, it is not the missing-key text.
    auto s = call("save_chats", "{\"chats\":null}");
    // Looks only for the absence of that text, so the test holds whether the store takes null or
    // refuses it.
    EXPECT_EQ(s.answer.text.find("missing required key"), std::string::npos);
}

// Brackets nested a hundred thousand deep (200 KB) once ran the host out of stack in whatever copied or
// wrote the value: every command refuses them, and the host goes on serving. Run in the sanitizer build.
TEST_F(RealTable, DeepNestingIsRefusedAndTheHostSurvives) {
    ASSERT_TRUE(call("load_chats").resolved());  // the store takes saves once it has read the file
    const std::size_t depth = 100'000;
    const std::string open(depth, '['), close(depth, ']');
    std::string objects;
    // Each level takes five characters, so 100,000 / 5 gives 20,000 nested objects: fewer than the
    // arrays, but still far past the limit of 1024.
    for (std::size_t i = 0; i < depth / 5; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth / 5, '}');
    for (const auto& [command, key] : std::vector<std::pair<std::string, std::string>>{
             {"send_to_ai", "payload"}, {"save_chats", "chats"}, {"open_external", "url"}}) {
        // All four shapes must get the same text. The unclosed one shows that depth is reported
        // ahead of a syntax error, and the bare array that it is reported ahead of a missing key.
        for (const std::string& args :
             {"{\"" + key + "\":" + open + close + "}", "{\"" + key + "\":" + objects + "}",
              "{\"" + key + "\":" + open,  // never closed
              open + close}) {
            auto s = call(command, args);
            ASSERT_EQ(s.times, 1) << command;
            ASSERT_TRUE(s.answer.rejected()) << command;
            EXPECT_EQ(s.answer.text,
                      "invalid args for command `" + command + "`: nesting too deep: more than 1024 levels")
                << command << " " << args.substr(0, 12);
        }
    }
    // Deep, but within the bound: a chat may hold that.
    const std::string fine = "{\"chats\":" + std::string(500, '[') + std::string(500, ']') + "}";
    // 500 arrays inside the outer object make 501 levels, under the 1024 allowed.
    EXPECT_TRUE(call("save_chats", fine).resolved());
    EXPECT_TRUE(call("toggle_window").resolved());
}

TEST_F(RealTable, UnknownMembersAreIgnored) {
    auto a = call("toggle_window", "{\"x\":1}");
    EXPECT_TRUE(a.resolved());
    EXPECT_EQ(a.answer.value, json({{"ok", true}}));
}

// The mechanics, with commands of the test's own.
TEST(CommandTable, EveryPathSettlesExactlyOnce) {
    CommandTable table;
    // An entry ends with two handlers, one taking parsed JSON and one taking the argument text;
    // each command here fills one and leaves the other empty.
    table.add({"echo", ArgSpec{"v", ArgType::any}, [](json v, Reply& r) { r.resolve(v); }, {}});
    table.add({"throws", std::nullopt, [](json, Reply&) { throw std::runtime_error("boom"); }, {}});
    // Returns without touching its Reply, so the rejection expected below has to come from the
    // Reply being dropped.
    table.add({"forgets", std::nullopt, [](json, Reply&) {}, {}});
    table.add({"twice",
               std::nullopt,
               [](json, Reply& r) {
                   r.resolve(1);
                   r.resolve(2);
                   r.reject("3");
               },
               {}});
    table.add({"raw", std::nullopt, {}, [](std::string text, Reply& r) { r.resolve(text); }});

    // Objects compare by content, so the different member order does not matter.
    EXPECT_EQ(call(table, "echo", R"({"v":{"b":1,"a":[null]}})").answer.value,
              json::parse(R"({"a":[null],"b":1})"));
    EXPECT_TRUE(call(table, "throws").rejected_with("boom"));
    auto forgotten = call(table, "forgets");
    EXPECT_EQ(forgotten.times, 1);
    EXPECT_TRUE(forgotten.answer.rejected());
    auto twice = call(table, "twice");
    EXPECT_EQ(twice.times, 1);
    EXPECT_EQ(twice.answer.value, 1);
    // The value is a string holding the argument text, not an object: this handler gets the text
    // unparsed.
    EXPECT_EQ(call(table, "raw", "{\"big\":1}").answer.value, "{\"big\":1}");
    auto bad = call(table, "echo", "{not json");
    EXPECT_EQ(bad.times, 1);
    EXPECT_TRUE(bad.answer.rejected());
}

TEST(CommandTable, LoneSurrogatesArriveAsReplacementCharacters) {
    CommandTable table;
    table.add({"echo", ArgSpec{"v", ArgType::any}, [](json v, Reply& r) { r.resolve(v); }, {}});
    auto s = call(table, "echo", R"({"v":"ab\ud83d","w":"\ude00x"})");
    ASSERT_TRUE(s.resolved()) << s.answer.text;
    EXPECT_EQ(s.answer.value, "ab\xEF\xBF\xBD");
}

// A Reply made on the UI thread settles there, whichever thread settles or drops it: a worker that throws
// while it holds one drops it where it is.
TEST(Reply, SettledOrDroppedOnAWorkerItSettlesOnTheThreadThatMadeIt) {
    FakeShell shell;
    const auto ui = std::this_thread::get_id();
    for (bool drop : {true, false}) {
        std::thread::id settled_on;
        std::optional<Answer> answer;
        Reply reply(
            [&](Answer a) {
                settled_on = std::this_thread::get_id();
                answer = std::move(a);
            },
            [&shell](std::function<void()> task) { shell.post(std::move(task)); });
        std::thread worker([&] {
            // Moved into a local of the worker, so that when nothing resolves it, its destructor
            // runs on that thread.
            Reply held = std::move(reply);
            if (!drop) held.resolve(7);
        });
        // Joined before `answer` is read: the worker is finished by then, and the settlement can
        // only be waiting in the shell's queue.
        worker.join();
        EXPECT_FALSE(answer) << "settled on the worker";
        shell.run_posted();
        ASSERT_TRUE(answer);
        EXPECT_EQ(settled_on, ui);
        EXPECT_EQ(answer->rejected(), drop);
    }
    // On its own thread it settles at once.
    int times = 0;
    // The posting function fails the test if it is used at all. The count is read after the
    // temporary is gone, so it also shows that destroying a settled Reply does not settle it
    // again.
    Reply([&](Answer) { ++times; }, [](std::function<void()>) { FAIL() << "posted"; }).resolve(1);
    EXPECT_EQ(times, 1);
}

TEST(Answer, WireFormKeepsMembersInNameOrderAndTextAsUtf8) {
    using kiru::bridge::encode_answer;
    EXPECT_EQ(encode_answer(Answer::resolve(kiru::bridge::ok_answer())), R"({"v":{"ok":true}})");
    // A command's own failure is still a resolved call: it travels under "v" with ok false, while
    // "e" is for rejections.
    EXPECT_EQ(encode_answer(Answer::resolve(kiru::bridge::failure_answer("Нет доступных экранов"))),
              R"({"v":{"error":"Нет доступных экранов","ok":false}})");
    EXPECT_EQ(encode_answer(Answer::resolve(json{{"text", "a"}, {"ok", true}})),
              R"({"v":{"ok":true,"text":"a"}})");
    EXPECT_EQ(encode_answer(Answer::reject("Command x not found")), R"({"e":"Command x not found"})");
    // Raw text goes into the envelope as it stands, line breaks and spaces included.
    EXPECT_EQ(encode_answer(Answer::resolve_raw("{\n  \"chats\": []\n}")), "{\"v\":{\n  \"chats\": []\n}}");
}

}  // namespace
