// What `kiru-gateway setup` does to the user's settings file: the settings it changes, every other line as it
// was, values that read back as they were given (through the gateway's own reading), the file replaced with
// mode 0600 in a folder of mode 0700, and the pid file the gateway leaves beside its socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway/service/pid_file.hpp"
#include "gateway/service/settings_file.hpp"

namespace {

namespace fs = std::filesystem;
using kiru::gateway::SettingsText;

// Answers each lookup with "not set", so what settings_from_text returns rests on the text alone
// and not on a key that happens to be set on the machine running the tests.
std::optional<std::string> no_variables(const std::string&) {
    return std::nullopt;
}

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with non-empty text also shows that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat looks at the path itself, so for a symbolic link this gives the link's own mode and not
// its target's. The mask 07777 drops the file type but keeps setuid, setgid and sticky, so a stray
// special bit fails a comparison with 0600 as well.
int mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 07777);
}

class GatewaySetupFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kiru-gw-settings-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

// One row: before is parsed, change is applied to the result, and the whole text is compared with
// after byte for byte, so an unwanted change to some other line shows too.
struct Edit {
    const char* name;
    std::string before;
    std::function<void(SettingsText&)> change;
    std::string after;
};

TEST(GatewaySettingsText, ChangesItsSettingsAndLeavesEveryOtherLine) {
    const std::string own =
        "# mine\n[gateway]\nlocal_ports = 11434   # Ollama\n\n# voice\n[transcription]\nmodel=w\n";
    // A changed or added setting is written as name=value without blanks, while lines that are not
    // its own keep their spacing: "local_ports = 11434" stays as typed in the rows that touch
    // other settings.
    const std::vector<Edit> edits{
        {"a setting in place, spacing and comment of its line gone with it",
         "[upstream]\nurl = https://old/v1   # old\n# the model\nmodel=m\n",
         [](SettingsText& t) { t.set("upstream", "url", "http://127.0.0.1:11434/v1"); },
         "[upstream]\nurl=http://127.0.0.1:11434/v1\n# the model\nmodel=m\n"},
        {"a new setting after the group's last one, before the comment that leads into the next group", own,
         [](SettingsText& t) { t.set("gateway", "max_images", "2"); },
         "# mine\n[gateway]\nlocal_ports = 11434   # Ollama\nmax_images=2\n\n# "
         "voice\n[transcription]\nmodel=w\n"},
        {"a group the file lacks, at its end after a blank line", own,
         [](SettingsText& t) {
             // The first call has to create the group, and the second must find it there and add
             // below url; a second [upstream] header or blank line would not match.
             t.set("upstream", "url", "https://api.openai.com/v1");
             t.set("upstream", "model", "gpt-4o-mini");
         },
         own + "\n[upstream]\nurl=https://api.openai.com/v1\nmodel=gpt-4o-mini\n"},
        {"a group named twice: the setting changes in both, as either would be read",
         "[upstream]\napi_key=a\n[gateway]\nmax_images=1\n[upstream]\napi_key=b\n",
         [](SettingsText& t) { t.set("upstream", "api_key", "c"); },
         "[upstream]\napi_key=c\n[gateway]\nmax_images=1\n[upstream]\napi_key=c\n"},
        {"removed everywhere, only in its own group, translations kept",
         "[upstream]\napi_key=a\napi_key[ru]=б\n[transcription]\napi_key=t\n[upstream]\n  api_key =b\n",
         [](SettingsText& t) { t.remove("upstream", "api_key"); },
         "[upstream]\napi_key[ru]=б\n[transcription]\napi_key=t\n[upstream]\n"},
        {"lines ending in CR keep their ending", "[upstream]\r\nurl=x\r\n",
         [](SettingsText& t) { t.set("upstream", "url", "http://h/v1"); },
         "[upstream]\r\nurl=http://h/v1\r\n"},
        {"a byte-order mark stays before the first line, which is read as ever",
         "\xEF\xBB\xBF[upstream]\nurl=x\n", [](SettingsText& t) { t.set("upstream", "url", "http://h/v1"); },
         "\xEF\xBB\xBF[upstream]\nurl=http://h/v1\n"},
        {"lines added to a file of CR LF lines end as its own do", "# mine\r\n[gateway]\r\nmax_images=2\r\n",
         [](SettingsText& t) {
             // The two calls take different paths: the first appends to a group the text has, the
             // second creates one, whose blank line, header and setting must each end in CR LF.
             t.set("gateway", "local_ports", "1");
             t.set("upstream", "url", "http://h/v1");
         },
         "# mine\r\n[gateway]\r\nmax_images=2\r\nlocal_ports=1\r\n\r\n[upstream]\r\nurl=http://h/v1\r\n"},
        {"and its last line, without an end before, gets one as well", "\xEF\xBB\xBF[upstream]\r\nurl=x",
         [](SettingsText& t) { t.set("upstream", "model", "m"); },
         "\xEF\xBB\xBF[upstream]\r\nurl=x\r\nmodel=m\r\n"},
        {"a new file", "", [](SettingsText& t) { t.set("upstream", "model", "m"); }, "[upstream]\nmodel=m\n"},
    };
    for (const auto& e : edits) {
        auto text = SettingsText::parse(e.before);
        ASSERT_TRUE(text) << e.name << ": " << text.error();
        e.change(*text);
        EXPECT_EQ(text->text(), e.after) << e.name;
    }
}

TEST(GatewaySettingsText, RefusesWhatIsNoKeyFileWithoutQuotingIt) {
    // The line has no group above it and no "=", so parse refuses it; the error may say so, but
    // without repeating a line that is shaped like a key.
    auto text = SettingsText::parse("sk-pasted-key-on-a-line-of-its-own\n");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().find("sk-pasted"), std::string::npos) << text.error();
}

TEST(GatewaySettingsText, ValuesReadBackByTheGatewayAsGiven) {
    // What the format gives a meaning of its own: a backslash, "=", a list's ";", brackets, a leading "#".
    const std::vector<std::string> values{
        "sk-plain-0123456789", "sk\\back\\s", "sk=a;b", "[sk]", "#sk", "ключ", "s\nk\r"};
    // Each value goes out through set and comes back through the gateway's reader, so escaping and
    // unescaping must mirror each other. The last value holds a real line feed, which would split
    // the setting into two lines if written raw.
    for (const auto& value : values) {
        auto text = SettingsText::parse("[upstream]\nurl=http://127.0.0.1:1/v1\n");
        ASSERT_TRUE(text);
        text->set("upstream", "api_key", value);
        // Only api_key is compared below; the same value in model checks that its line is accepted
        // as well.
        text->set("upstream", "model", value);
        auto settings = kiru::gateway::settings_from_text(text->text(), "/home/u/.config/kiru/gateway.conf",
                                                          no_variables);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->upstream.api_key, value);
        EXPECT_EQ(settings->config_path, "/home/u/.config/kiru/gateway.conf");
    }
}

TEST(GatewaySettingsText, TheGatewaysErrorsNameTheFileToBe) {
    auto settings = kiru::gateway::settings_from_text("[gateway]\nmax_images=many\n", "/home/u/gateway.conf",
                                                      no_variables);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().rfind("/home/u/gateway.conf:2: ", 0), 0u) << settings.error();
}

TEST_F(GatewaySetupFiles, WrittenPrivateInAPrivateFolderMadeForIt) {
    // Neither config nor kiru exists at this point, so the write has to create both levels.
    const std::string path = dir + "/config/kiru/gateway.conf";
    ASSERT_TRUE(kiru::gateway::write_settings_file(path, "[upstream]\napi_key=k\n"));
    EXPECT_EQ(slurp(path), "[upstream]\napi_key=k\n");
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(dir + "/config/kiru"), 0700);
    // Replacing an open one: what is left is the new file alone.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    // The file now has mode 0644 and other content, so the checks below show that the mode is set
    // afresh and not carried over from the file being replaced.
    ASSERT_TRUE(kiru::gateway::write_settings_file(path, "new\n"));
    EXPECT_EQ(slurp(path), "new\n");
    EXPECT_EQ(mode_of(path), 0600);
    std::vector<std::string> names;
    // Listing the folder would reveal a temporary file left behind by the replacement.
    for (const auto& entry : fs::directory_iterator(dir + "/config/kiru"))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"gateway.conf"});
}

TEST_F(GatewaySetupFiles, ALinkToTheSettingsStaysALink) {
    fs::create_directories(dir + "/dotfiles");
    std::ofstream(dir + "/dotfiles/gateway.conf") << "old\n";
    fs::create_directories(dir + "/kiru");
    // A relative link target is resolved from the folder that holds the link, so ../dotfiles leads
    // from dir/kiru to dir/dotfiles, whatever the test's working directory is.
    fs::create_symlink("../dotfiles/gateway.conf", dir + "/kiru/gateway.conf");
    ASSERT_TRUE(kiru::gateway::write_settings_file(dir + "/kiru/gateway.conf", "new\n"));
    // is_symlink does not follow the link. Renaming a new file over the link's own path would turn
    // it into a regular file and leave "old" in dotfiles.
    EXPECT_TRUE(fs::is_symlink(dir + "/kiru/gateway.conf"));
    EXPECT_EQ(slurp(dir + "/dotfiles/gateway.conf"), "new\n");
}

TEST_F(GatewaySetupFiles, ThePidFileNamesTheGatewayUntilItGoes) {
    const std::string path = dir + "/" + kiru::gateway::pid_file_name;
    {
        // own has to live to the end of this block: its destruction is what removes the file, as
        // the check after the block expects.
        auto own = kiru::gateway::OwnPidFile::write(dir);
        ASSERT_TRUE(own);
        EXPECT_EQ(slurp(path), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(mode_of(path), 0600);
        // This process is no kiru-gateway: the file is found, its process is not taken for one.
        EXPECT_FALSE(kiru::gateway::find_running_gateway(dir, ::geteuid()));
    }
    EXPECT_FALSE(fs::exists(path));
    {
        auto own = kiru::gateway::OwnPidFile::write(dir);
        ASSERT_TRUE(own);
        // Another gateway's since: it stays.
        std::ofstream(path) << "4242\n";
    }
    // Destroying own must leave a file whose number is no longer this process's; removal by path
    // alone would make the other gateway impossible to find through it.
    EXPECT_EQ(slurp(path), "4242\n");
    // Unlike write_settings_file, which makes the folders it needs, this fails when the folder is
    // missing.
    EXPECT_FALSE(kiru::gateway::OwnPidFile::write(dir + "/missing"));
}

}  // namespace
