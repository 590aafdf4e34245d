// The window's set-up requests as the gateway reads them: what the page sends is hostile, and a request that
// is refused writes nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "gateway/service/settings_file.hpp"
#include "gateway/setup/panel.hpp"

namespace kiru::gateway {
namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GatewaySetupPanel, RefusesWhatCouldNotGoIntoTheFileAndWritesNothing) {
    char folder[] = "/tmp/kiru-panel-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    Settings settings;
    settings.config_path = std::string(folder) + "/gateway.conf";
    const std::string before = "# mine\n[upstream]\nurl=https://api.example.com/v1\napi_key=sk-old\n";
    std::ofstream(settings.config_path) << before;
    PanelHost host;
    host.settings = [&]() -> const Settings& { return settings; };
    host.reload = [](Settings) { FAIL() << "reloaded"; };
    host.read_file = read_settings_text;
    host.write_file = write_settings_file;

    const struct {
        const char* body;
        const char* says;
    } cases[] = {
        {"[]", "объектом JSON"},
        {"not json", "объектом JSON"},
        {R"({})", "url"},
        {R"({"url": 5})", "url"},
        {R"({"url": "ftp://example.com/v1"})", "url"},
        {R"({"url": "https://example.com/v1\napi_key=x"})", "url"},
        {R"({"url": "https://example.com/v1", "key": "sk two words"})", "ключе"},
        {R"({"url": "https://example.com/v1", "key": "sk\nfoo=bar"})", "ключе"},
        {R"({"url": "https://example.com/v1", "model": "two words"})", "модели"},
        {R"({"url": "https://example.com/v1", "model": "a\n[upstream]"})", "модели"},
        {R"({"url": "http://127.0.0.1:1/v1", "speech": {"port": 22}})", "speech"},
        {R"({"url": "http://127.0.0.1:1/v1", "speech": "8080"})", "speech"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::optional<Result<std::string>> answer;
        serve_panel(host, "save", c.body, [&](Result<std::string> a) { answer = std::move(a); });
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_NE(answer->error().find(c.says), std::string::npos) << answer->error();
        EXPECT_EQ(read(settings.config_path), before);
    }
    std::system((std::string("rm -rf ") + folder).c_str());
}

}  // namespace
}  // namespace kiru::gateway
