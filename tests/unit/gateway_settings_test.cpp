// The gateway's settings file: names, defaults, the key's sources, and the rule that a file holding a key
// must be private.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "gateway/settings.hpp"

namespace {

namespace fs = std::filesystem;
using kiru::gateway::Environment;
using kiru::gateway::load_settings;

class GatewaySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiru-gw-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        std::string path = dir + "/gateway.conf";
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path;
    }

    Environment env() {
        return [this](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }

    std::string dir;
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
[gateway]
listen=127.0.0.1:5000
max_images=2
max_image_side=1568
max_body_mb=64
system_prompt=Ты помощник # с решёткой
local_ports=11434, 9999
connect_s=2.5
first_byte_s=30
idle_s=5
)");
    auto s = load_settings(path, true, env());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->upstream.url, "https://openrouter.ai/api/v1");
    EXPECT_EQ(s->upstream.model, "openai/gpt-4o-mini");
    EXPECT_EQ(s->upstream.api_key, "sk-from-env");
    EXPECT_EQ(s->key_source, "$MY_KEY");
    EXPECT_EQ(s->transcription.url, "https://api.openai.com/v1");
    EXPECT_EQ(s->transcription.api_key, "");  // another host never gets the upstream's key by default
    EXPECT_EQ(s->listen_port, 5000);
    EXPECT_TRUE(s->listen_loopback);
    EXPECT_EQ(s->max_images, 2);
    EXPECT_EQ(s->max_image_side, 1568);
    EXPECT_EQ(s->max_body, std::size_t{64} << 20);
    EXPECT_EQ(s->system_prompt, "Ты помощник # с решёткой");
    EXPECT_EQ(s->local_ports, (std::vector<int>{11434, 9999}));
    EXPECT_EQ(s->connect.count(), 2500);
    EXPECT_EQ(s->first_byte.count(), 30'000);
    EXPECT_EQ(s->idle.count(), 5'000);
    EXPECT_EQ(s->stall.count(), 120'000);
    EXPECT_TRUE(s->warnings.empty());
}

TEST_F(GatewaySettings, NoFileMeansZeroConfigWithTheUsualKey) {
    vars["OPENAI_API_KEY"] = "sk-usual";
    auto s = load_settings(dir + "/absent.conf", false, env());
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->config_read);
    EXPECT_EQ(s->upstream.url, "");
    EXPECT_EQ(s->upstream.api_key, "sk-usual");
    EXPECT_EQ(s->listen_host, "127.0.0.1");
    EXPECT_EQ(s->listen_port, 47615);
    EXPECT_EQ(s->max_images, 4);
    EXPECT_EQ(s->max_image_side, 2048);
    EXPECT_EQ(s->max_body, std::size_t{256} << 20);
    EXPECT_EQ(s->local_ports, (std::vector<int>{11434, 8080, 1234}));

    // Given on the command line, a missing file is an error.
    EXPECT_FALSE(load_settings(dir + "/absent.conf", true, env()));
    vars["XDG_CONFIG_HOME"] = "/x/config";
    EXPECT_EQ(kiru::gateway::default_config_path(env()), "/x/config/kiru/gateway.conf");
}

TEST_F(GatewaySettings, AKeyInAFileOthersCanReadIsRefused) {
    const std::string with_key = "[upstream]\nurl=https://api.openai.com/v1\napi_key=sk-secret-123\n";
    using P = fs::perms;
    auto open = load_settings(
        write(with_key, P::owner_read | P::owner_write | P::group_read | P::others_read), true, env());
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().find("chmod 600"), std::string::npos);
    EXPECT_EQ(open.error().find("sk-secret-123"), std::string::npos);

    auto private_file = load_settings(write(with_key), true, env());
    ASSERT_TRUE(private_file) << private_file.error();
    EXPECT_EQ(private_file->upstream.api_key, "sk-secret-123");
    EXPECT_EQ(private_file->key_source, "api_key");

    // Without a key, a readable file is fine.
    EXPECT_TRUE(load_settings(write("[upstream]\nmodel=m\n", P::owner_read | P::group_read | P::others_read),
                              true, env()));
}

TEST_F(GatewaySettings, MistakesAreNamed) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"[gateway]\nlisten=127.0.0.1\n", "listen"},
        {"[gateway]\nlisten=127.0.0.1:99999\n", "listen"},
        {"[gateway]\nmax_images=-1\n", "max_images"},
        {"[gateway]\nmax_body_mb=lots\n", "max_body_mb"},
        {"[gateway]\nfirst_byte_s=0\n", "first_byte_s"},
        {"[gateway]\nlocal_ports=11434,x\n", "local_ports"},
        {"[upstream]\nurl=ftp://host\n", "url"},
        {"[upstream]\napi_key_env=NOT_SET_ANYWHERE\n", "NOT_SET_ANYWHERE"},
        {"not a key file\n", "gateway.conf"},
    };
    for (const auto& c : cases) {
        auto s = load_settings(write(c.text), true, env());
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
    }

    auto warned = load_settings(write("[gateway]\nlisten=0.0.0.0:47615\nmax_imgs=3\n[other]\n"), true, env());
    ASSERT_TRUE(warned) << warned.error();
    EXPECT_FALSE(warned->listen_loopback);
    ASSERT_EQ(warned->warnings.size(), 3u);
    EXPECT_NE(warned->warnings[0].find("max_imgs"), std::string::npos);
}

}  // namespace
