// The gateway's settings file: names, defaults, the key's sources, the rule that a file holding a key must be
// private, and error texts that name the line but never show what stands there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "gateway/service/settings.hpp"

namespace {

namespace fs = std::filesystem;
using kiru::gateway::Environment;
using kiru::gateway::load_settings;
using namespace std::string_literals;

// Gives each test a folder of its own and a made-up environment, so neither the user's real
// settings nor variables set on the machine can change a result.
class GatewaySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiru-gw-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Each call overwrites the same gateway.conf, so a test has one settings file at a time. The
    // mode is set explicitly because the umask would otherwise decide it, and a file that others
    // can read is refused once it holds a key. The temporary stream is closed at the end of its
    // statement, so the text is on disk before the mode changes and before load_settings opens the
    // file.
    std::string write(const std::string& text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        std::string path = dir + "/gateway.conf";
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path;
    }

    // The returned function looks in vars at the time of each call, so variables added later are
    // seen too. It holds a pointer to the fixture and must not outlive it. A name that is absent
    // gives nullopt, which differs from a variable set to an empty string.
    Environment env() {
        return [this](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }

    std::string dir;
    // Plays the part of the process environment; filling it instead of calling setenv keeps one
    // test's variables out of the next.
    std::map<std::string, std::string> vars;
};

TEST_F(GatewaySettings, TheDocumentedFileAsUsersCopyIt) {
    vars["MY_KEY"] = "sk-from-env";
    auto path = write(R"([upstream]
url=https://openrouter.ai/api/v1/        # base of the OpenAI-compatible API
model=openai/gpt-4o-mini
api_key_env=MY_KEY
[transcription]
url=https://api.openai.com/v1
model=whisper-1
local_ports=9000
[gateway]
listen=127.0.0.1:5000
max_images=2
max_image_side=1568
image_format=png
max_body_mb=64
max_answer_mb=4
system_prompt=Ты помощник # с решёткой
local_ports=11434, 9999
connect_s=2.5
first_byte_s=30
idle_s=5
answer_s=300
)");
    // The second argument says that the file was asked for by name: with true a missing file is an
    // error, with false the defaults are used, as NoFileMeansZeroConfig shows.
    auto s = load_settings(path, true, env());
    ASSERT_TRUE(s) << s.error();
    // Both the slash at the end and the comment after the blanks are cut off, leaving a base to
    // which a path can be joined without a double slash.
    EXPECT_EQ(s->upstream.url, "https://openrouter.ai/api/v1");
    EXPECT_EQ(s->upstream.model, "openai/gpt-4o-mini");
    EXPECT_EQ(s->upstream.api_key, "sk-from-env");
    // A key taken from a variable is reported as "$" and the variable's name; one written in the
    // file is reported as api_key. The key itself is not part of the source.
    EXPECT_EQ(s->key_source, "$MY_KEY");
    EXPECT_EQ(s->transcription.url, "https://api.openai.com/v1");
    EXPECT_EQ(s->transcription.api_key, "");  // another host never gets the upstream's key by default
    // local_ports occurs in two groups with separate meanings: 9000 belongs to transcription,
    // while 11434 and 9999 from [gateway] land in local_ports below.
    EXPECT_EQ(s->transcription_local_ports, std::vector<int>{9000});
    EXPECT_TRUE(s->transcription_ports_set);
    EXPECT_TRUE(s->listen_tcp);
    EXPECT_EQ(s->listen_host, "127.0.0.1");
    EXPECT_EQ(s->listen_port, 5000);
    EXPECT_TRUE(s->listen_loopback);
    EXPECT_EQ(s->max_images, 2);
    EXPECT_EQ(s->max_image_side, 1568);
    EXPECT_EQ(s->image_format, kiru::gateway::PictureFormat::png);
    // The file counts in units of 2 to the 20th bytes: 64 becomes 64 << 20, that is 67108864
    // bytes.
    EXPECT_EQ(s->max_body, std::size_t{64} << 20);
    EXPECT_EQ(s->max_answer, std::size_t{4} << 20);
    // Unlike in url, a "#" after a blank is part of the prompt here, since free text may well
    // contain one.
    EXPECT_EQ(s->system_prompt, "Ты помощник # с решёткой");
    EXPECT_EQ(s->local_ports, (std::vector<int>{11434, 9999}));
    // Times are given in seconds, fractions allowed, and kept in milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(s->connect.count(), 2500);
    EXPECT_EQ(s->first_byte.count(), 30'000);
    EXPECT_EQ(s->idle.count(), 5'000);
    // No line of the file sets this one, so 120 seconds is the default showing through among the
    // values that were given.
    EXPECT_EQ(s->stall.count(), 120'000);
    EXPECT_EQ(s->answer.count(), 300'000);
    EXPECT_TRUE(s->warnings.empty());
}

TEST_F(GatewaySettings, NoFileMeansZeroConfig) {
    vars["OPENAI_API_KEY"] = "sk-usual";
    auto s = load_settings(dir + "/absent.conf", false, env());
    ASSERT_TRUE(s) << s.error();
    // Loading succeeds without a file, so this flag is what tells defaults apart from settings
    // that were read.
    EXPECT_FALSE(s->config_read);
    EXPECT_EQ(s->upstream.url, "");
    EXPECT_EQ(s->upstream.api_key, "");  // whoever listens on a local port first gets no key
    // The port list is filled with defaults all the same, as checked below; the flag records that
    // the user did not choose them.
    EXPECT_FALSE(s->transcription_ports_set);
    EXPECT_FALSE(s->listen_tcp);  // only the per-user socket
    EXPECT_EQ(s->answer.count(), 600'000);
    EXPECT_EQ(s->max_images, 4);
    EXPECT_EQ(s->max_image_side, 0);  // the model's own size rule alone
    EXPECT_EQ(s->image_format, kiru::gateway::PictureFormat::jpeg);
    EXPECT_EQ(s->max_body, std::size_t{256} << 20);
    EXPECT_EQ(s->max_answer, std::size_t{16} << 20);
    EXPECT_EQ(s->local_ports, (std::vector<int>{11434, 8080, 1234}));
    EXPECT_EQ(s->transcription_local_ports, (std::vector<int>{8080, 8000, 9000}));

    // Given on the command line, a missing file is an error.
    EXPECT_FALSE(load_settings(dir + "/absent.conf", true, env()));
    // Set after both loads, so it has no part in them; default_config_path puts /kiru/gateway.conf
    // behind the folder it names.
    vars["XDG_CONFIG_HOME"] = "/x/config";
    EXPECT_EQ(kiru::gateway::default_config_path(env()), "/x/config/kiru/gateway.conf");
}

TEST_F(GatewaySettings, OpenAiApiKeyGoesOnlyToAHostedServer) {
    // A server on this machine is anyone's who bound its port first: it gets a key only when the file names
    // one for it, and a server found on a port gets none at all.
    vars["OPENAI_API_KEY"] = "sk-usual";
    vars["LOCAL_KEY"] = "sk-local";
    // key is what must end up in upstream.api_key for the given lines of [upstream], and warnings
    // is how many remarks the load may make about them.
    struct Case {
        std::string upstream;
        std::string key;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"url=https://api.openai.com/v1\n", "sk-usual", 0},
        {"url=http://127.0.0.1:11434/v1\n", "", 0},
        {"url=http://localhost:8080/v1\n", "", 0},
        {"url=http://[::1]:8080/v1\n", "", 0},
        {"url=http://127.0.0.1:11434/v1\napi_key_env=LOCAL_KEY\n", "sk-local", 0},
        {"url=http://127.0.0.1:11434/v1\napi_key_env=OPENAI_API_KEY\n", "sk-usual", 0},
        {"url=http://127.0.0.1:11434/v1\napi_key=sk-file\n", "sk-file", 0},
        {"model=m\n", "", 0},
        // Kept for hiding in error texts, but sent nowhere: said at start.
        {"api_key=sk-file\n", "sk-file", 1},
    };
    for (const auto& c : cases) {
        auto s = load_settings(write("[upstream]\n" + c.upstream), true, env());
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->upstream.api_key, c.key) << c.upstream;
        EXPECT_EQ(s->warnings.size(), c.warnings) << c.upstream;
    }
}

TEST_F(GatewaySettings, AKeyInAFileOthersCanReadIsRefused) {
    const std::string with_key = "[upstream]\nurl=https://api.openai.com/v1\napi_key=sk-secret-123\n";
    using P = fs::perms;
    // Mode 0644: the owner can write, and group and others can read. The url and key are the same
    // as in the accepted load further down, so the mode alone makes the difference.
    auto open = load_settings(
        write(with_key, P::owner_read | P::owner_write | P::group_read | P::others_read), true, env());
    ASSERT_FALSE(open);
    // The message has to carry the command that cures the problem, but not the key that caused the
    // refusal.
    EXPECT_NE(open.error().find("chmod 600"), std::string::npos);
    EXPECT_EQ(open.error().find("sk-secret-123"), std::string::npos);

    // write without a mode puts the same path back to 0600, so the refusal above does not linger.
    auto private_file = load_settings(write(with_key), true, env());
    ASSERT_TRUE(private_file) << private_file.error();
    EXPECT_EQ(private_file->upstream.api_key, "sk-secret-123");
    EXPECT_EQ(private_file->key_source, "api_key");

    // Without a key, a readable file is fine.
    EXPECT_TRUE(load_settings(write("[upstream]\nmodel=m\n", P::owner_read | P::group_read | P::others_read),
                              true, env()));
}

TEST_F(GatewaySettings, ListenAddsATcpListenerOnAnAddressOfItsOwn) {
    // The defaults keep rows short: refused rows need no host or port, as these are not compared,
    // and loopback is written out only where it is false.
    struct Case {
        std::string value;
        bool tcp;
        std::string host = "";
        int port = 0;
        bool loopback = true;
    };
    // Accepted hosts come back in plain form: LOCALHOST in lower case, [::1] without its brackets.
    // The whole 127.x.x.x range counts as loopback, hence 127.9.9.9. Ports 0 and 65536 lie just
    // outside the range, and ::1:8000 is refused because without brackets the port cannot be told
    // from the address.
    const std::vector<Case> cases = {
        {"", false},
        {"127.0.0.1:47615", true, "127.0.0.1", 47615},
        {"LOCALHOST:8000", true, "localhost", 8000},
        {"[::1]:8000", true, "::1", 8000},
        {"127.9.9.9:1", true, "127.9.9.9", 1},
        {"0.0.0.0:47615", true, "0.0.0.0", 47615, false},
        {"[::]:47615", true, "::", 47615, false},
        // A name that merely starts like a loopback address is no address at all.
        {"127.evil.com:80", false},
        {"127.0.0.1", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"::1:8000", false},
        {"host name:80", false},
    };
    for (const auto& c : cases) {
        auto s = load_settings(write("[gateway]\nlisten=" + c.value + "\n"), true, env());
        // An empty value also has tcp false but is no mistake: it loads without error and opens no
        // listener, so it goes on to the checks below.
        if (!c.tcp && !c.value.empty()) {
            ASSERT_FALSE(s) << c.value;
            EXPECT_EQ(s.error(),
                      dir +
                          "/gateway.conf:2: [gateway] listen must be an IP address or localhost and a "
                          "port from 1 to 65535, such as 127.0.0.1:47615");
            continue;
        }
        ASSERT_TRUE(s) << c.value << ": " << s.error();
        EXPECT_EQ(s->listen_tcp, c.tcp) << c.value;
        if (!c.tcp) continue;
        EXPECT_EQ(s->listen_host, c.host) << c.value;
        EXPECT_EQ(s->listen_port, c.port) << c.value;
        EXPECT_EQ(s->listen_loopback, c.loopback) << c.value;
        // Every other user of the machine reaches an address that is not loopback.
        EXPECT_EQ(s->warnings.size(), c.loopback ? 0u : 1u) << c.value;
    }
}

TEST_F(GatewaySettings, MistakesAreNamedByLineAndNeverShowWhatStandsThere) {
    // Whatever a line or a value holds may be the key, pasted on a line of its own or into the wrong setting.
    const std::string key = "sk-proj-Zq81-SECRET";
    vars["OPENAI_API_KEY"] = "sk-env-SECRET";
    // says may be just the beginning of the message, so the wording is spelled out in full in one
    // row and cut short in those that repeat it.
    struct Case {
        std::string text;
        std::string says;  // after "<dir>/gateway.conf"
    };
    // Lines count from 1 and include comments and blank ones; neither a byte-order mark nor CR LF
    // may shift the number. The row with a NUL needs the s suffix, since a plain literal would be
    // cut off there on its way into std::string. With the NUL before the "=", what is left of that
    // line is no setting.
    const std::vector<Case> cases = {
        {"[upstream]\nurl=https://api.openai.com/v1\n" + key + "\n",
         ":3: this line is not a setting (name=value) inside a [section], a [section] or a # comment"},
        {"# mine\n" + key + "\n[upstream]\n", ":2: this line is not a setting"},
        {"api_key=" + key + "\n[upstream]\n", ":1: this line is not a setting"},
        {"[upstream]\n\n[" + key + "\n", ":3: this line is not a setting"},
        {"[upstream]\r\nmodel=m\r\n" + key + "\r\n", ":3: this line is not a setting"},
        {"\xEF\xBB\xBF# mine\n" + key + "\n[upstream]\n", ":2: this line is not a setting"},
        {"[upstream]\nmodel=\xFF" + key + "\n", ":2: "},
        {"[upstream]\napi_key=" + key + "\\q\n",
         ":2: [upstream] api_key cannot be read: not UTF-8, or a bad \\ escape"},
        {"[upstream]\nurl=https://user:" + key + "@api.example.com/v1 x\n",
         ":2: [upstream] url must be an http:// or https:// URL, such as https://api.openai.com/v1 (no "
         "blanks, a "
         "port from 1 to 65535)"},
        {"[upstream]\nurl=ftp://" + key + "@host/\n",
         ":2: [upstream] url must be an http:// or https:// URL"},
        {"[transcription]\nurl=" + key + "\n", ":2: [transcription] url must be an http:// or https:// URL"},
        {"[upstream]\nmodel=m\napi_key_env=" + key + "\n",
         ":3: [upstream] api_key_env must be the name of an environment variable that holds the key, not the "
         "key "
         "itself (that goes into api_key=)"},
        {"[transcription]\napi_key_env=GSK_NOT_SET_SECRET\n",
         ":2: [transcription] api_key_env names an environment variable that is not set for kiru-gateway"},
        {"[gateway]\nlisten=" + key + ":80\n", ":2: [gateway] listen must be an IP address or localhost"},
        {"[gateway]\nmax_images=" + key + "\n",
         ":2: [gateway] max_images must be a whole number from 0 to 10000"},
        {"[gateway]\nmax_images=-1\n", ":2: [gateway] max_images must be a whole number from 0 to 10000"},
        {"[gateway]\nimage_format=" + key + "\n", ":2: [gateway] image_format must be auto or png"},
        {"[gateway]\nimage_format=webp\n", ":2: [gateway] image_format must be auto or png"},
        {"[gateway]\nmax_body_mb=lots\n", ":2: [gateway] max_body_mb must be a whole number from 1 to 4096"},
        {"[gateway]\nmax_answer_mb=0\n", ":2: [gateway] max_answer_mb must be a whole number from 1 to 32"},
        {"[gateway]\nfirst_byte_s=0\n", ":2: [gateway] first_byte_s must be a number of seconds above 0"},
        {"[gateway]\nanswer_s=" + key + "\n", ":2: [gateway] answer_s must be a number of seconds above 0"},
        {"[gateway]\nlocal_ports=11434," + key + "\n",
         ":2: [gateway] local_ports must be ports from 1 to 65535 separated by commas"},
        {"[transcription]\nlocal_ports=0\n",
         ":2: [transcription] local_ports must be ports from 1 to 65535 separated by commas"},
        // The last of two lines counts, as for GKeyFile.
        {"[gateway]\nidle_s=1\n[upstream]\n[gateway]\nidle_s=never\n", ":5: [gateway] idle_s"},
        // What GKeyFile refused stays refused, by the line.
        {"[upstream]\nmodel[" + key + "=m\n", ":2: this line is not a setting"},
        {"[upstream]\nmodel [ru]=m\n", ":2: this line is not a setting"},
        {"[upstream]\n" + key + "]=m\n", ":2: this line is not a setting"},
        {"[upstream]\n  =" + key + "\n", ":2: this line is not a setting"},
        {"[upstream]\n[up[" + key + "]\n", ":2: this line is not a setting"},
        {"[]\nmodel=m\n", ":1: this line is not a setting"},
        {"[upstream]\f\nmodel=m\n", ":1: this line is not a setting"},
        {"[upstream]\nmo\0del=m\n"s, ":2: this line is not a setting"},
        // A file that says it is in another encoding, which GKeyFile refused as a whole.
        {"[upstream]\nEncoding=latin1\n", ": not a settings file (GLib's key file format)"},
        {"[upstream]\nmodel=" + key + "\\\n", ":2: [upstream] model cannot be read"},
    };
    for (const auto& c : cases) {
        auto s = load_settings(write(c.text), true, env());
        ASSERT_FALSE(s) << c.text;
        // The row about Encoding has no line number in its text, because there the file is refused
        // as a whole; the other rows go on with ":" and a number.
        EXPECT_TRUE(s.error().starts_with(dir + "/gateway.conf" + c.says)) << s.error();
        // Searched apart from the prefix check, because a message could begin as expected and
        // still quote the value further on.
        EXPECT_EQ(s.error().find("SECRET"), std::string::npos) << s.error();
    }

    // Names nobody knows are reported by their line, not shown.
    auto warned = load_settings(write("[gateway]\nmax_imgs=3\n" + key + "=x\n[" + key + "]\n"), true, env());
    ASSERT_TRUE(warned) << warned.error();
    EXPECT_EQ(warned->warnings,
              (std::vector<std::string>{dir + "/gateway.conf:2: unknown setting in [gateway], ignored",
                                        dir + "/gateway.conf:3: unknown setting in [gateway], ignored",
                                        dir + "/gateway.conf:4: unknown section, ignored"}));
}

TEST_F(GatewaySettings, WhatTheKeyFileFormatAllowsIsReadAsEver) {
    // warnings defaults to 0, so a row that does not mention it also demands that nothing in its
    // text is reported.
    struct Case {
        const char* name;
        std::string text;
        std::string model;
        std::size_t warnings = 0;
    };
    // In the escapes row the file holds \sa\tb\\c with single backslashes; the expected model
    // starts at "a", without the blank that \s stands for. In the NUL row the name and "=" come
    // before the NUL, so the line is still a setting and only "junk" is lost. The repeated group
    // gives "b", as the later line wins.
    const std::vector<Case> cases{
        {"blanks before lines, around the =, after a group", "  [upstream] \t\n\tmodel \t=  m\n", "m"},
        {"comments and blank lines anywhere, in any bytes", "# a\n\n[upstream]\n   # b\n#\xFF\n\f\nmodel=m\n",
         "m"},
        {"escapes read", "[upstream]\nmodel=\\sa\\tb\\\\c\n", "a\tb\\c"},
        {"= and ; inside a value", "[upstream]\nmodel=a=b;c\n", "a=b;c"},
        {"a group named again goes on", "[upstream]\nmodel=a\n[gateway]\n[upstream]\nmodel=b\n", "b"},
        {"a NUL ends the line", "[upstream]\nmodel=m\0junk\n"s, "m"},
        {"a key in another language is some other setting", "[upstream]\nmodel=m\nmodel[ru]=м\n", "m", 1},
        {"and so is Encoding, when it says UTF-8", "[upstream]\nEncoding=utf-8\nmodel=m\n", "m", 1},
        {"a key with blanks inside", "[upstream]\nmodel=m\nmax  images=1\n", "m", 1},
    };
    for (const auto& c : cases) {
        auto s = load_settings(write(c.text), true, env());
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        EXPECT_EQ(s->upstream.model, c.model) << c.name;
        EXPECT_EQ(s->warnings.size(), c.warnings) << c.name;
    }
    // The file holds the two characters backslash and r, which become a real CR that stays in the
    // prompt; a raw CR before the line feed would belong to the line's ending and be dropped.
    auto prompt = load_settings(write("[gateway]\nsystem_prompt=one\\ntwo\\r\n"), true, env());
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(prompt->system_prompt, "one\ntwo\r");
}

TEST_F(GatewaySettings, SecondsAreNumbersAsCReadsThem) {
    // Hexadecimal forms count too: 0x10 is 16 seconds, and 0X1P3 is 1 times 2 to the 3rd, so 8
    // seconds. 0.0004 seconds is 0.4 ms and must come out as 1, since 0 ms would break the rule
    // that a time is above 0. 86400 is the largest value and is itself allowed.
    const std::vector<std::pair<std::string, long long>> read{
        {"2.5", 2500},    {"+2.5", 2500},  {".5", 500},   {"1e1", 10'000},
        {"0x10", 16'000}, {"0X1P3", 8000}, {"0.0004", 1}, {"86400", 86'400'000}};
    for (const auto& [text, ms] : read) {
        auto s = load_settings(write("[gateway]\nconnect_s=" + text + "\n"), true, env());
        ASSERT_TRUE(s) << text << ": " << s.error();
        EXPECT_EQ(s->connect.count(), ms) << text;
    }
    // Each text fails for a reason of its own: "0x" and "5s" leave characters unread after the
    // number, 1e400 is too large for a double, and 1e-310 is above 0 but below the smallest normal
    // double. inf and nan are forms that C's strtod reads, so they have to be refused by value.
    // 86400.5 is just past the upper limit.
    for (const char* text :
         {"0", "-1", "+-5", "0x", "0x-5", "1e-310", "1e400", "inf", "nan", "5s", "1,5", "86400.5"}) {
        auto s = load_settings(write("[gateway]\nconnect_s="s + text + "\n"), true, env());
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error(),
                  dir +
                      "/gateway.conf:2: [gateway] connect_s must be a number of seconds above 0 and "
                      "at most 86400");
    }
}

TEST_F(GatewaySettings, AFileAsEditorsSaveItIsRead) {
    const std::string bom = "\xEF\xBB\xBF";
    // The last row also ends without a line feed, so its final setting must be read although
    // nothing closes the line.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a byte-order mark", bom + "[upstream]\nurl=http://127.0.0.1:1/v1\nmodel=m\n"},
        {"CR LF line ends", "[upstream]\r\nurl=http://127.0.0.1:1/v1\r\nmodel=m\r\n"},
        {"both", bom + "[upstream]\r\nurl=http://127.0.0.1:1/v1\r\nmodel=m"},
    };
    for (const auto& [name, text] : cases) {
        auto s = load_settings(write(text), true, env());
        ASSERT_TRUE(s) << name << ": " << s.error();
        EXPECT_EQ(s->upstream.url, "http://127.0.0.1:1/v1") << name;
        // A CR left on the value would make this "m\r" in the CR LF rows, and a server would be
        // asked for a model of that name.
        EXPECT_EQ(s->upstream.model, "m") << name;
        EXPECT_TRUE(s->warnings.empty()) << name;
    }
}

TEST_F(GatewaySettings, OnlyARegularFileIsRead) {
    // A FIFO would block the gateway's start for ever if it were opened to wait for a writer.
    const std::string fifo = dir + "/fifo.conf";
    // No process opens the other end, so a blocking open in load_settings would hang this test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = load_settings(fifo, true, env());
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error(), fifo + ": not a regular file");
    // Opening a folder for reading can succeed on Linux and only the read then fails, so the kind
    // of file has to be checked to give the same clear message as for the FIFO.
    auto from_folder = load_settings(dir, true, env());
    ASSERT_FALSE(from_folder);
    EXPECT_EQ(from_folder.error(), dir + ": not a regular file");
}

}  // namespace
