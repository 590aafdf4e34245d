// The chat store against a real, temporary data home: the file's exact bytes (checked against Python's
// json module as an independent writer), the rules that keep the user's chats, the order of calls on the
// writer thread, and SIGKILL in the middle of saves.

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "call.hpp"
#include "commands/store.hpp"
#include "fake_shell.hpp"
#include "platform/posix/heap.hpp"
#include "program_table.hpp"

namespace fs = std::filesystem;
using kiru::commands::ChatStore;
using kiru::testing::Settled;
using json = nlohmann::json;

namespace {

// The test thread plays the UI thread and runs what the writer hands back.
using PostingShell = kiru::testing::FakeShell;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string save_args(const std::string& value_text) {
    return R"({"chats":)" + value_text + "}";
}

// Drops the permission checks root skips from this thread's effective set; threads started meanwhile keep
// the reduced set, so a writer started now meets the file modes as any user would.
class WithoutPermissionOverride {
  public:
    WithoutPermissionOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

struct StoreTest : ::testing::Test {
    fs::path home;
    PostingShell shell;
    kiru::testing::FakeOpener opener;
    std::atomic<int> heap_releases{0};  // the store's calls of the platform's heap release, as the program's
    std::shared_ptr<ChatStore> store;
    kiru::bridge::CommandTable table;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kiru-store-XXXXXX").string();
        home = mkdtemp(pattern.data());
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        use_new_store();
    }
    void TearDown() override {
        table = {};
        store.reset();
        std::error_code ignored;
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ignored);
        if (fs::exists(folder()))
            fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(home, ignored);
        unsetenv("XDG_DATA_HOME");
    }
    // A store whose writer thread is started by the next call, from this thread as it is then.
    void use_new_store() {
        table = {};
        store = std::make_shared<ChatStore>(shell, kiru::testing::real_files(), [this] {
            ++heap_releases;
            kiru::posix::release_free_heap();
        });
        table = kiru::testing::program_table(shell, opener, {.chat_store = store});
    }

    fs::path folder() const { return home / "com.kiru.desktop"; }
    fs::path file() const { return folder() / "chats.json"; }

    Settled call(const std::string& name, const std::string& args = "{}") {
        Settled s;
        table.dispatch(name, args, kiru::testing::capture(s));
        EXPECT_TRUE(shell.run_until([&] { return s.times > 0; }));
        return s;
    }
    Settled save(const std::string& value_text) { return call("save_chats", save_args(value_text)); }
    // The loaded value, parsed the way the page's bridge reads the answer.
    json load_value() {
        auto s = call("load_chats");
        EXPECT_TRUE(s.resolved()) << s.answer.text;
        EXPECT_EQ(s.answer.kind, kiru::bridge::Answer::Kind::raw_json);
        return json::parse(kiru::bridge::encode_answer(s.answer)).at("v");
    }
};

// ---- The file's exact form -----------------------------------------------------------------------------

TEST_F(StoreTest, AnEmptyListIsThreeLinesAndMembersAreSortedByName) {
    EXPECT_TRUE(save(R"({"chats":[]})").resolved());
    EXPECT_EQ(read_bytes(file()), "{\n  \"chats\": []\n}");

    const std::string page_list = R"({"chats":[{"id":"cm4x1","title":"Чат","messages":[
        {"role":"user","text":"Привет 😀\nмир","images":[],"audio":null},
        {"role":"assistant","text":"Ок"}]}]})";
    auto s = save(page_list);
    EXPECT_EQ(s.answer.value, json({{"ok", true}}));
    EXPECT_EQ(read_bytes(file()),
              "{\n"
              "  \"chats\": [\n"
              "    {\n"
              "      \"id\": \"cm4x1\",\n"
              "      \"messages\": [\n"
              "        {\n"
              "          \"audio\": null,\n"
              "          \"images\": [],\n"
              "          \"role\": \"user\",\n"
              "          \"text\": \"Привет 😀\\nмир\"\n"
              "        },\n"
              "        {\n"
              "          \"role\": \"assistant\",\n"
              "          \"text\": \"Ок\"\n"
              "        }\n"
              "      ],\n"
              "      \"title\": \"Чат\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Python's json module is an independent writer of the same form; every value must come out byte for byte.
TEST_F(StoreTest, TheFileIsWhatPythonsJsonDumpsWrites) {
    std::vector<std::string> cases = {
        "null",
        "true",
        R"("")",
        "[]",
        "{}",
        R"({"chats":[]})",
        R"({"chats":[{"id":"c1","messages":[],"title":"Чат"}]})",
        R"({"b":1,"a":{"z":[],"y":{},"x":[[],[{}]]},"A":null,"_":false,"я":"Ё","é":"e","😀":"🎤 [Голос]","":0})",
        R"(["\u0000\u0001\u0007\b\t\n\u000b\f\r\u000e\u001b\u001f", " \"quoted\" \\ back / slash \u007f \u0080 \u2028 \ud83d\ude00"])",
        R"(["\u00e9 written as an escape", "\u00E9", "\/"])",
        R"({"dup":1,"dup":2,"k":{"dup":"a","x":0,"dup":"b"}})",
        R"([0,-0,1,-1,42,9007199254740993,-9223372036854775808,18446744073709551615])",
        R"([0.0,-0.0,1.0,1.5,-2.25,0.1,0.0001,0.00001,1e-7,123.456,1e15,1e16,1.5e16,1e21,1E+2,5e-324,1.7976931348623157e308,2.5e-5,100.0])",
        R"({"chats":[{"id":"cm4x2abcd","messages":[{"audio":{"dataUrl":"data:audio/mp4;base64,AAAA","format":"m4a"},"images":["data:image/png;base64,iVBORw0KGgo="],"role":"user","text":"🎤 [Голос] 📸 [Скриншот] вопрос"},{"role":"assistant","text":"line1\r\nline2\ttab"}],"title":"вопрос"}]})",
    };
    // Shortest round-trip digits and the switch between positional and exponent forms, on many doubles.
    std::mt19937_64 random(20261215);
    std::string doubles = "[";
    for (int i = 0; i < 3000; ++i) {
        double d;
        if (i % 3 == 0) {
            uint64_t bits = random();
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d)) d = 0.5;
        } else {
            d = std::ldexp(static_cast<double>(random() % 1000000) / 7.0,
                           static_cast<int>(random() % 120) - 60);
        }
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        doubles += (i ? "," : "") + std::string(buffer);
    }
    cases.push_back(doubles + "]");

    fs::path input = home / "cases.jsonl";
    {
        std::ofstream out(input, std::ios::binary);
        for (const auto& c : cases) out << c << "\n";
    }
    const std::string script =
        "import json, sys\n"
        "out = []\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    out.append(json.dumps(json.loads(line), indent=2, ensure_ascii=False, sort_keys=True))\n"
        "sys.stdout.buffer.write('\\0'.join(out).encode('utf-8'))\n";
    fs::path script_file = home / "dump.py";
    write_bytes(script_file, script);
    std::string command = "/usr/bin/python3 " + script_file.string() + " " + input.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string python;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) python.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << "python3 failed";

    std::vector<std::string> expected;
    for (size_t start = 0;;) {
        size_t end = python.find('\0', start);
        expected.push_back(python.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        auto s = save(cases[i]);
        ASSERT_TRUE(s.resolved()) << cases[i] << ": " << s.answer.text;
        EXPECT_EQ(read_bytes(file()), expected[i]) << "case " << i << ": " << cases[i].substr(0, 200);
    }
}

TEST_F(StoreTest, ALoneSurrogateIsKeptAsTheReplacementCharacter) {
    // A title cut at 26 UTF-16 units can end in half an emoji; the page's JSON holds that half as an escape.
    auto s = save(
        R"({"chats":[{"id":"c1","messages":[],"title":"Вопрос про \ud83d","x":"\ude00 \ud83d\ude00"}]})");
    ASSERT_TRUE(s.resolved()) << s.answer.text;
    EXPECT_EQ(load_value(),
              json::parse(R"({"chats":[{"id":"c1","messages":[],"title":"Вопрос про �","x":"� 😀"}]})"));
}

// ---- Loading -------------------------------------------------------------------------------------------

TEST_F(StoreTest, NoFileLoadsAnEmptyListAndCreatesNothing) {
    EXPECT_EQ(load_value(), json::parse(R"({"chats":[]})"));
    EXPECT_FALSE(fs::exists(folder()));

    ASSERT_TRUE(save(R"({"chats":[{"id":"c1"}]})").resolved());
    EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"chats.json"});
}

TEST_F(StoreTest, AFileIsAnsweredUnchangedWhateverItsShape) {
    fs::create_directories(folder());
    const std::string texts[] = {
        " [1, 2, {\"a\": \"b\"}] \n",
        "{\"chats\": \"not a list\", \"z\": 1, \"a\": 2}",
        "\"just a string\"",
        "123456789012345678901234567890",  // beyond 64 bits: the general reader takes it
        "{\"t\": \"\\ud83d lone\", \"u\": \"\\u00e9\\n\"}",
    };
    for (const auto& text : texts) {
        write_bytes(file(), text);
        auto s = call("load_chats");
        ASSERT_TRUE(s.resolved()) << text << ": " << s.answer.text;
        EXPECT_EQ(s.answer.text, text);
    }
    // A byte-order mark from an editor is not part of the value.
    write_bytes(file(), "\xEF\xBB\xBF{\"chats\": []}");
    EXPECT_EQ(call("load_chats").answer.text, "{\"chats\": []}");
}

TEST_F(StoreTest, AnUnreadableFileIsKeptAsideAndTheLoadRejected) {
    fs::create_directories(folder());
    const std::string texts[] = {
        "",
        "   \n",
        "not json",
        "{\"chats\": [}",
        "{\"chats\": []} trailing",
        "[1] [2]",
        "{\"a\": \"\xff\xfe\"}",
        "{\"a\": \"tab\tinside\"}",
        "{\"a\": \"\\x\"}",
        "[01]",
        "{\"chats\": [",
        "[1,]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[tru]",
        "[nul]",
        "[1.]",
        "[-]",
        "[+1]",
        "[.5]",
        "[1e]",
        "{\"a\":\"\\u12g4\"}",
        "[\"unterminated]",
        "]",
    };
    std::vector<std::string> kept;
    for (const auto& text : texts) {
        write_bytes(file(), text);
        auto s = call("load_chats");
        EXPECT_EQ(s.times, 1);
        EXPECT_TRUE(s.answer.rejected()) << text;
        EXPECT_FALSE(fs::exists(file())) << text;
        // The bytes are still on disk, under a name of their own: never one kept earlier.
        auto names = names_in(folder());
        ASSERT_EQ(names.size(), kept.size() + 1) << text;
        std::string added;
        for (const auto& n : names) {
            if (std::find(kept.begin(), kept.end(), n) == kept.end()) added = n;
        }
        EXPECT_TRUE(added.starts_with("chats.json.corrupt-")) << added;
        EXPECT_EQ(read_bytes(folder() / added), text);
        kept.push_back(added);
    }
    // The page then starts afresh; its save does not touch what was kept.
    EXPECT_EQ(load_value(), json::parse(R"({"chats":[]})"));
    EXPECT_TRUE(save(R"({"chats":[]})").resolved());
    EXPECT_EQ(names_in(folder()).size(), kept.size() + 1);
}

// A load that fails because the file cannot be read now leaves the file where it is, and no save may replace
// chats the page never saw until a load has read them; only content that can never load is set aside.
TEST_F(StoreTest, ALoadThatFailsSetsAsideOnlyUnusableContent) {
    const std::string stored = "{\n  \"chats\": [\n    {\n      \"id\": \"kept\"\n    }\n  ]\n}";
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    struct Row {
        const char* name;
        std::string content;
        std::function<void()> fault, mend;
        std::string text;  // in the rejection
        bool set_aside;
    };
    const Row rows[] = {
        {"empty", "", {}, {}, "is empty", true},
        {"not JSON", "{\"chats\": [", {}, {}, "is not JSON", true},
        {"not UTF-8", "{\"a\": \"\xff\"}", {}, {}, "is not valid UTF-8", true},
        {"no permission to read the file", stored, [&] { fs::permissions(file(), fs::perms::none); },
         [&] { fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write); },
         "cannot open " + file().string() + ": Permission denied", false},
        {"no permission to look into the folder", stored,
         [&] { fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_write); },
         [&] { fs::permissions(folder(), fs::perms::owner_all); },
         "cannot read " + file().string() + ": Permission denied", false},
        {"no file descriptor left", stored,
         [&] {
             // Every number from the lowest free one up is beyond the limit.
             int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ::close(lowest);
             rlimit none = files;
             none.rlim_cur = static_cast<rlim_t>(lowest);
             setrlimit(RLIMIT_NOFILE, &none);
         },
         [&] { setrlimit(RLIMIT_NOFILE, &files); },
         "cannot open " + file().string() + ": Too many open files", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        write_bytes(file(), row.content);
        WithoutPermissionOverride as_a_user;
        use_new_store();
        if (row.fault) row.fault();
        auto load = call("load_chats");
        if (row.mend) row.mend();
        ASSERT_TRUE(load.answer.rejected());
        EXPECT_NE(load.answer.text.find(row.text), std::string::npos) << load.answer.text;

        auto names = names_in(folder());
        if (row.set_aside) {
            // Out of the way under a name of its own; the page starts afresh and may save at once.
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with("chats.json.corrupt-")) << names[0];
            EXPECT_EQ(read_bytes(folder() / names[0]), row.content);
            EXPECT_TRUE(save(R"({"chats":[]})").resolved());
            continue;
        }
        EXPECT_EQ(names, std::vector<std::string>{"chats.json"});
        // The page's first change would replace the whole list with one chat: refused with the load's text,
        // however often, until a load has read the file.
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(save(R"({"chats":[{"id":"new"}]})").rejected_with(load.answer.text));
        EXPECT_EQ(read_bytes(file()), stored);
        EXPECT_EQ(load_value(), json::parse(stored));
        EXPECT_TRUE(save(R"({"chats":[{"id":"new"}]})").resolved());
        EXPECT_EQ(json::parse(read_bytes(file())), json::parse(R"({"chats":[{"id":"new"}]})"));
    }
}

// Dotfiles kept in a repository are often linked into place: the link stays, what it leads to is replaced.
TEST_F(StoreTest, ALinkedFileStaysALinkAndWhatItLeadsToIsReplaced) {
    const fs::path dotfiles = home / "dotfiles" / "kiru";
    const fs::path target = dotfiles / "chats.json";
    fs::create_directories(dotfiles);
    fs::create_directories(folder());
    write_bytes(target, R"({"chats": [{"id": "before"}]})");
    fs::create_symlink("../dotfiles/kiru/chats.json", file());  // relative to the link's folder
    auto link_intact = [&] {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
        EXPECT_EQ(fs::read_symlink(file()), "../dotfiles/kiru/chats.json");
        EXPECT_EQ(names_in(folder()), std::vector<std::string>{"chats.json"});
    };

    EXPECT_EQ(load_value(), json::parse(R"({"chats": [{"id": "before"}]})"));
    ASSERT_TRUE(save(R"({"chats":[{"id":"after"}]})").resolved());
    link_intact();
    EXPECT_EQ(read_bytes(target), "{\n  \"chats\": [\n    {\n      \"id\": \"after\"\n    }\n  ]\n}");
    EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"chats.json"});  // no temporary file left

    // Unusable content is set aside beside the file it is in; the link then leads nowhere until the next
    // save writes the file again.
    write_bytes(target, "not json");
    EXPECT_TRUE(call("load_chats").answer.rejected());
    link_intact();
    auto names = names_in(dotfiles);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("chats.json.corrupt-")) << names[0];
    EXPECT_EQ(load_value(), json::parse(R"({"chats":[]})"));
    ASSERT_TRUE(save(R"({"chats":[]})").resolved());
    link_intact();
    EXPECT_EQ(read_bytes(target), "{\n  \"chats\": []\n}");
}

TEST_F(StoreTest, AFolderInTheFilesPlaceIsRefusedAndLeftAlone) {
    fs::create_directories(file() / "inside");
    auto load = call("load_chats");
    EXPECT_TRUE(load.answer.rejected());
    EXPECT_NE(load.answer.text.find("chats.json"), std::string::npos) << load.answer.text;
    auto s = save(R"({"chats":[]})");
    EXPECT_TRUE(s.answer.rejected());
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"chats.json"});  // no temporary file left
}

// ---- Saving --------------------------------------------------------------------------------------------

TEST_F(StoreTest, AFailedSaveLeavesThePreviousFileExactlyAsItWas) {
    ASSERT_TRUE(save(R"({"chats":[{"id":"before"}]})").resolved());
    const std::string before = read_bytes(file());

    {
        // A data folder the user cannot write to.
        WithoutPermissionOverride as_a_user;
        fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
        use_new_store();
        auto s = save(R"({"chats":[{"id":"after"}]})");
        EXPECT_TRUE(s.answer.rejected());
        EXPECT_NE(s.answer.text.find("Permission denied"), std::string::npos) << s.answer.text;
        EXPECT_EQ(read_bytes(file()), before);
        fs::permissions(folder(), fs::perms::owner_all);
        use_new_store();
    }

    // A write that fails part-way (the disk fills up): the file size limit stands in for a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    auto s = save(R"({"chats":[{"id":"after","text":")" + std::string(100000, 'x') + "\"}]}");
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(s.answer.rejected());
    EXPECT_NE(s.answer.text.find("File too large"), std::string::npos) << s.answer.text;
    EXPECT_EQ(read_bytes(file()), before);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"chats.json"});
}

TEST_F(StoreTest, MalformedCallsAreRefusedBeforeTheFileIsTouched) {
    ASSERT_TRUE(save("[1]").resolved());
    const std::string before = read_bytes(file());
    auto missing = call("save_chats", R"({"other":1})");
    EXPECT_TRUE(missing.rejected_with(
        "invalid args `chats` for command `save_chats`: command save_chats missing required key chats"));
    EXPECT_TRUE(call("save_chats", "[]").answer.rejected());
    auto broken = call("save_chats", R"({"chats": [1,)");
    EXPECT_TRUE(broken.answer.rejected());
    EXPECT_TRUE(broken.answer.text.starts_with("invalid args for command `save_chats`: "))
        << broken.answer.text;
    EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(StoreTest, CallsTakeEffectAndAnswerInTheOrderTheyWereMade) {
    // Queued back to back, as the page does it: each load sees every save made before it.
    std::vector<Settled> settled(6);
    std::vector<int> order;
    auto issue = [&](int i, const std::string& name, const std::string& args) {
        table.dispatch(name, args, kiru::bridge::Reply([&, i](kiru::bridge::Answer a) {
                           settled[i].times++;
                           settled[i].answer = std::move(a);
                           order.push_back(i);
                       }));
    };
    issue(0, "load_chats", "{}");
    issue(1, "save_chats", save_args(R"({"chats":[{"id":"first"}]})"));
    issue(2, "load_chats", "{}");
    issue(3, "save_chats",
          save_args(R"({"chats":[{"id":"second","big":")" + std::string(3 << 20, 'b') + "\"}]}"));
    issue(4, "save_chats", save_args(R"({"chats":[{"id":"third"}]})"));
    issue(5, "load_chats", "{}");
    EXPECT_TRUE(shell.run_until([&] { return order.size() == settled.size(); }));

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    auto value = [&](int i) { return json::parse(kiru::bridge::encode_answer(settled[i].answer)).at("v"); };
    EXPECT_EQ(value(0), json::parse(R"({"chats":[]})"));
    EXPECT_EQ(value(2), json::parse(R"({"chats":[{"id":"first"}]})"));
    EXPECT_EQ(value(5), json::parse(R"({"chats":[{"id":"third"}]})"));

    // drain() returns only when everything queued is on disk.
    issue(0, "save_chats", save_args(R"({"chats":[{"id":"last"}]})"));
    store->drain();
    EXPECT_EQ(json::parse(read_bytes(file())), json::parse(R"({"chats":[{"id":"last"}]})"));
    EXPECT_TRUE(shell.run_until([&] { return order.size() == 7; }));
}

// Holds the writer in its first hand-back until opened, so that the calls made meanwhile queue up behind it.
class GatedShell : public PostingShell {
  public:
    void post(std::function<void()> task) override {
        {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        PostingShell::post(std::move(task));
    }
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

// Each save carries the whole list, so of the saves waiting in a row only the newest is written; the ones it
// replaced share its answer, failure included, and are never answered before it is on disk.
TEST_F(StoreTest, WaitingSavesInARowAreWrittenOnceAndShareTheNewestOnesAnswer) {
    const std::string missing_chats =
        "invalid args `chats` for command `save_chats`: command save_chats missing required key chats";
    const std::string a = save_args(R"({"chats":[{"id":"a"}]})"), c = save_args(R"({"chats":[{"id":"c"}]})");
    const std::string broken = R"({"other":1})";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> calls;  // made while the writer is busy
        std::vector<std::string> answers;                        // "ok", a loaded id, or a rejection's text
        std::string stored_id;
    };
    const Row rows[] = {
        {"a broken save in the middle is never run",
         {{"save_chats", a}, {"save_chats", broken}, {"save_chats", c}},
         {"ok", "ok", "ok"},
         "c"},
        {"the newest fails: so do the ones it replaced",
         {{"save_chats", a}, {"save_chats", broken}},
         {missing_chats, missing_chats},
         "before"},
        {"a load in between sees the save before it",
         {{"save_chats", a}, {"load_chats", "{}"}, {"save_chats", c}},
         {"ok", "a", "ok"},
         "c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(save(R"({"chats":[{"id":"before"}]})").resolved());
        GatedShell gated;
        auto held = std::make_shared<ChatStore>(gated, kiru::testing::real_files());
        auto gated_table = kiru::testing::program_table(gated, opener, {.chat_store = held});

        Settled first;
        gated_table.dispatch("load_chats", "{}", kiru::testing::capture(first));
        ASSERT_TRUE(gated.wait_until_held());
        std::vector<Settled> settled(row.calls.size());
        std::vector<size_t> order;
        for (size_t i = 0; i < row.calls.size(); ++i) {
            gated_table.dispatch(row.calls[i].first, row.calls[i].second,
                                 kiru::bridge::Reply([&, i](kiru::bridge::Answer answer) {
                                     settled[i].times++;
                                     settled[i].answer = std::move(answer);
                                     order.push_back(i);
                                 }));
        }
        gated.open();
        ASSERT_TRUE(gated.run_until([&] { return order.size() == row.calls.size(); }));
        EXPECT_TRUE(first.resolved());

        for (size_t i = 0; i < row.calls.size(); ++i) {
            EXPECT_EQ(order[i], i);
            const auto& answer = settled[i].answer;
            EXPECT_EQ(settled[i].times, 1);
            if (row.calls[i].first == "load_chats") {
                auto value = json::parse(kiru::bridge::encode_answer(answer)).at("v");
                EXPECT_EQ(value.at("chats").at(0).at("id"), row.answers[i]) << value;
            } else if (row.answers[i] == "ok") {
                EXPECT_FALSE(answer.rejected()) << i << ": " << answer.text;
            } else {
                EXPECT_TRUE(answer.rejected() && answer.text == row.answers[i]) << i << ": " << answer.text;
            }
        }
        EXPECT_EQ(json::parse(read_bytes(file())).at("chats").at(0).at("id"), row.stored_id);
        gated_table = {};
        held.reset();
    }
}

// What one big list made the writer's buffers grow to goes back after it, the heap's free memory with it; a
// small list's stay warm.
TEST_F(StoreTest, BuffersGrownForABigListAreGivenBackAfterIt) {
    const std::string small = R"({"chats":[{"id":"s","text":")" + std::string(1 << 20, 's') + "\"}]}";
    ASSERT_TRUE(save(small).resolved());
    store->drain();
    EXPECT_GE(store->largest_warm_buffer(), size_t{1} << 20);
    EXPECT_EQ(heap_releases, 0);

    const std::string big =
        R"({"chats":[{"id":"b","text":")" + std::string(3 * ChatStore::keep_warm, 'b') + "\"}]}";
    ASSERT_TRUE(save(big).resolved());
    store->drain();
    EXPECT_LE(store->largest_warm_buffer(), ChatStore::keep_warm);
    EXPECT_EQ(heap_releases, 1);
    EXPECT_EQ(call("load_chats").answer.text.size(), read_bytes(file()).size());
    store->drain();
    EXPECT_LE(store->largest_warm_buffer(), ChatStore::keep_warm);
    EXPECT_EQ(heap_releases, 2);  // the loaded list grew the probe's buffer

    ASSERT_TRUE(save(small).resolved());
    store->drain();
    EXPECT_EQ(json::parse(read_bytes(file())), json::parse(small));
    EXPECT_EQ(heap_releases, 2);
}

// ---- Crashes -------------------------------------------------------------------------------------------

// The value a crash-test child saves at step k: sizes differ from step to step, so a torn file cannot pass
// for a whole one.
json crash_value(int k) {
    size_t size = 50000 + static_cast<size_t>(k % 7) * 150000;
    return json{
        {"chats",
         json::array({json{
             {"id", "c" + std::to_string(k)},
             {"messages", json::array({json{{"role", "user"}, {"text", std::string(size, 'a' + k % 26)}}})},
             {"title", "Чат"}}})}};
}

[[noreturn]] void crash_child(int ready_fd, int first) {
    PostingShell shell;
    {
        ChatStore store(shell, kiru::testing::real_files());
        for (int k = first;; ++k) {
            bool done = false;
            store.save(json{{"chats", crash_value(k)}}.dump(),
                       kiru::bridge::Reply([&](kiru::bridge::Answer a) {
                           if (a.rejected()) _exit(3);
                           done = true;
                       }));
            if (k == first) {
                char byte = 1;
                if (write(ready_fd, &byte, 1) != 1) _exit(4);
            }
            shell.run_until([&] { return done; });
        }
    }
}

TEST_F(StoreTest, AChildKilledWhileSavingAlwaysLeavesAWholeFile) {
    ASSERT_TRUE(save(crash_value(0).dump()).resolved());
    std::mt19937 random(4);
    int first = 1;
    for (int round = 0; round < 120; ++round, first += 1000) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            crash_child(fds[1], first);
        }
        close(fds[1]);
        char byte = 0;
        ASSERT_EQ(read(fds[0], &byte, 1), 1) << "the child did not start";
        close(fds[0]);
        // A random moment inside the child's stream of saves.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

        json stored = json::parse(read_bytes(file()));  // throws, failing the test, on a torn file
        std::string id = stored.at("chats").at(0).at("id");
        int k = std::stoi(id.substr(1));
        ASSERT_EQ(stored, crash_value(k)) << "round " << round;
    }
    int cut = 0;
    for (const auto& name : names_in(folder())) cut += name.find(".tmp-") != std::string::npos;
    std::printf("%d of the kills landed inside a write\n", cut);
    // The next start's load collects what the cut saves left behind.
    EXPECT_EQ(load_value(), json::parse(read_bytes(file())));
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"chats.json"});
}

}  // namespace
