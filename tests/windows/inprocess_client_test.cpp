// Kiru's in-process gateway answering as kiru-gateway does: a chat asked of a fake OpenAI-compatible server
// on loopback comes back as the same reply stream the Linux gateway writes (tests/gateway's expectations),
// a request Kiru's gateway refuses is refused with the same status and text, a question given up ends as
// cancelled; the set-up panel's requests answered by kiru-gateway's own panel, its save written private and
// used from the next question; and the settings file's permissions: one readable by everyone that holds a
// key is refused, one written private is taken.

// Winsock's header before anything brings windows.h, which would bring the old winsock.h.
#include "loopback_server.hpp"

// Winsock's header before anything brings windows.h, which would bring the old winsock.h.
#include "loopback_server.hpp"

#include "gateway/inprocess/client.hpp"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <future>
#include <string>

#include "gateway/inprocess/settings_file.hpp"
#include "support/win32/text.hpp"

#include <shellapi.h>
#include <nlohmann/json.hpp>

namespace {

using kiru::platform::HttpCancel;
using kiru::platform::HttpOutcome;
using kiru::test::Flag;
using kiru::test::LoopbackServer;
using kiru::test::send_all;
namespace inprocess = kiru::gateway::inprocess;

// A folder of its own under the temporary folder, removed with what it holds.
class TempFolder {
  public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH, base);
        path_ = kiru::win32::to_utf8(base) + "kiru-inprocess-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter()++);
        CreateDirectoryW(kiru::win32::to_wide(path_).c_str(), nullptr);
    }
    ~TempFolder() {
        std::wstring from = kiru::win32::to_wide(path_) + L'\0';
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = from.c_str();
        op.fFlags = FOF_NO_UI;
        SHFileOperationW(&op);
    }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string path_;
};

void write_file(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileW(kiru::win32::to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

// Sets the file's DACL to what `sddl` says, protected from the folder's.
void set_dacl(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring wide = kiru::win32::to_wide(path);
    DWORD status = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
}

struct Asked {
    HttpOutcome outcome;
    std::string streamed;
};

Asked ask(kiru::platform::HttpClient& client, const std::string& path, const std::string& body,
          const std::string& type = "application/json", std::shared_ptr<HttpCancel> cancel = nullptr,
          std::function<void(std::string_view)> on_bytes = {}) {
    std::promise<Asked> result;
    auto streamed = std::make_shared<std::string>();
    client.post_streaming(
        "http://localhost" + path, type, body,
        [streamed, on_bytes](std::string_view bytes) {
            streamed->append(bytes);
            if (on_bytes) on_bytes(bytes);
        },
        [&result, streamed](HttpOutcome outcome) {
            result.set_value(Asked{std::move(outcome), *streamed});
        },
        std::move(cancel));
    auto future = result.get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no outcome for " << path;
        std::abort();
    }
    return future.get();
}

constexpr const char* question =
    R"({"locale":"ru","messages":[{"content":"Сколько будет 2+2?","role":"user"}],"persona":"interview"})";

std::string sse(const std::string& content, bool last) {
    std::string event = R"({"choices":[{"index":0,"delta":{"content":")" + content + R"("})" +
                        (last ? R"(,"finish_reason":"stop")" : "") + "}]}";
    return "data: " + event + "\n\n";
}

TEST(InprocessClient, AChatComesBackAsTheLinuxGatewaysReplyStream) {
    LoopbackServer model([](SOCKET s, const kiru::test::ReceivedRequest&) {
        const std::string body = sse("Четыре", false) + sse(", конечно", true) + "data: [DONE]\n\n";
        send_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    TempFolder folder;
    const std::string config = folder.file("gateway.conf");
    write_file(config, "[upstream]\nurl=" + model.url("/v1") + "\nmodel=fake-model\n");
    auto client = inprocess::make_client({config, {}});

    Asked health = ask(*client, "/api/health", "");
    EXPECT_EQ(health.outcome.status, 200);

    Asked chat = ask(*client, "/api/chat", question);
    EXPECT_EQ(chat.outcome.stage, HttpOutcome::Stage::answered) << chat.outcome.description;
    EXPECT_EQ(chat.outcome.status, 200);
    EXPECT_EQ(chat.streamed,
              "data: {\"content\":\"Четыре\"}\n\ndata: {\"content\":\", конечно\"}\n\ndata: [DONE]\n\n");
    auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    auto sent = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(sent["model"], "fake-model");
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
}

TEST(InprocessClient, RefusalsAreKiruGatewaysOwn) {
    TempFolder folder;
    const std::string config = folder.file("gateway.conf");
    write_file(config, "[upstream]\nurl=http://127.0.0.1:9/v1\nmodel=m\n[gateway]\nmax_body_mb=1\n");
    auto client = inprocess::make_client({config, {}});
    struct Case {
        const char* path;
        std::string body;
        const char* type;
        long status;
    };
    const Case cases[] = {
        {"/api/chat", question, "text/plain", 403},
        {"/api/elsewhere", "{}", "application/json", 404},
        {"/api/transcribe", "{}", "application/json", 400},
        {"/api/transcribe", std::string(5 << 20, 'x'), "application/json", 413},
    };
    for (const Case& c : cases) {
        Asked a = ask(*client, c.path, c.body, c.type);
        EXPECT_EQ(a.outcome.stage, HttpOutcome::Stage::answered) << c.path;
        EXPECT_EQ(a.outcome.status, c.status) << c.path;
        EXPECT_TRUE(a.streamed.empty()) << c.path;
        EXPECT_FALSE(a.outcome.body.empty()) << c.path;
    }
    // A chat the model's server cannot be reached for: the status and Russian text of kiru-gateway's.
    Asked unreachable = ask(*client, "/api/chat", question);
    EXPECT_EQ(unreachable.outcome.status, 502);
    EXPECT_NE(unreachable.outcome.body.find("127.0.0.1:9"), std::string::npos) << unreachable.outcome.body;
}

std::string read_file(const std::string& path) {
    HANDLE h = CreateFileW(kiru::win32::to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    CloseHandle(h);
    return text;
}

void answer_json(SOCKET s, int status, const std::string& body) {
    send_all(s, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
}

// What the panel does in Kiru's window: look around, list a server's models, check and save the choice; the
// next question goes to the model saved, and the file keeps the user's own lines and is the user's alone.
TEST(InprocessClient, TheSetUpPanelFindsTheServerListsItsModelsAndTheSavedModelAnswersNext) {
    LoopbackServer model([](SOCKET s, const kiru::test::ReceivedRequest& r) {
        if (r.target == "/v1/models")
            return answer_json(s, 200, R"({"object":"list","data":[{"id":"fake-a"},{"id":"fake-b"}]})");
        if (r.target == "/v1/chat/completions") {
            const std::string body = sse("Да", true) + "data: [DONE]\n\n";
            send_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
            return;
        }
        answer_json(s, 404, R"({"error":"not here"})");
    });
    TempFolder folder;
    const std::string config = folder.file("gateway.conf");
    const std::string port = std::to_string(model.port());
    write_file(config, "# mine\n[upstream]\nurl=http://127.0.0.1:9/v1\nmodel=old\n\n[gateway]\nlocal_ports=" +
                           port + "\n# kept too\n\n[transcription]\nlocal_ports=" + port + "\n");
    auto client = inprocess::make_client({config, {}});

    // Windows names this process as the listener's owner; Wine names none, and a port whose owner cannot be
    // told is asked nothing (inprocess_winhttp_test): the look then finds no server, and sends it nothing.
    const auto owner = inprocess::owner_of_port(model.port());
    ASSERT_TRUE(owner == inprocess::PortOwner::trusted || owner == inprocess::PortOwner::unknown);
    Asked look = ask(*client, "/api/setup/look", "{}");
    ASSERT_EQ(look.outcome.status, 200) << look.outcome.body;
    auto found = nlohmann::json::parse(look.outcome.body);
    EXPECT_TRUE(found["speech"].is_null());
    EXPECT_EQ(found["current"]["model"], "old");
    EXPECT_EQ(found["hosted"].size(), 2u);
    if (owner == inprocess::PortOwner::trusted) {
        ASSERT_EQ(found["servers"].size(), 1u) << look.outcome.body;
        EXPECT_EQ(found["servers"][0]["url"], model.url("/v1"));
        EXPECT_EQ(found["servers"][0]["name"], "сервер на 127.0.0.1:" + port);
        EXPECT_EQ(found["servers"][0]["models"].size(), 2u);
    } else {
        EXPECT_TRUE(found["servers"].empty()) << look.outcome.body;
        EXPECT_TRUE(model.requests().empty());
    }

    Asked models = ask(*client, "/api/setup/models", R"({"url":")" + model.url("/v1") + R"("})");
    ASSERT_EQ(models.outcome.status, 200) << models.outcome.body;
    auto listed = nlohmann::json::parse(models.outcome.body);
    EXPECT_EQ(listed["error"], "");
    ASSERT_EQ(listed["models"].size(), 2u);
    EXPECT_EQ(listed["models"][1]["id"], "fake-b");

    // A request the panel never sends is refused as kiru-gateway refuses it, and changes nothing.
    EXPECT_EQ(ask(*client, "/api/setup/elsewhere", "{}").outcome.status, 404);
    EXPECT_EQ(ask(*client, "/api/setup/save", "{}", "text/plain").outcome.status, 403);
    Asked malformed = ask(*client, "/api/setup/save", R"({"url":"ftp://x"})");
    EXPECT_EQ(malformed.outcome.status, 400);
    EXPECT_NE(malformed.outcome.body.find("url"), std::string::npos) << malformed.outcome.body;

    // The check asks the chosen model the way a chat would, and writes nothing.
    const std::string before = read_file(config);
    Asked check = ask(*client, "/api/setup/check",
                      R"({"url":")" + model.url("/v1") + R"(","model":"fake-b","local":true})");
    ASSERT_EQ(check.outcome.status, 200) << check.outcome.body;
    auto checked = nlohmann::json::parse(check.outcome.body);
    EXPECT_EQ(checked["ok"], true) << check.outcome.body;
    EXPECT_EQ(checked["text"], "Модель ответила: «Да».");
    EXPECT_EQ(read_file(config), before);

    Asked save = ask(*client, "/api/setup/save",
                     R"({"url":")" + model.url("/v1") + R"(","model":"fake-b","local":true})");
    ASSERT_EQ(save.outcome.status, 200) << save.outcome.body;
    auto saved = nlohmann::json::parse(save.outcome.body);
    EXPECT_EQ(saved["ok"], true) << save.outcome.body;
    EXPECT_EQ(saved["text"], "Настройки записаны в " + config + ".");
    const std::string text = read_file(config);
    EXPECT_NE(text.find("# mine\n[upstream]\nurl=" + model.url("/v1") + "\nmodel=fake-b\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# kept too\n"), std::string::npos) << text;
    auto open = inprocess::readable_by_others(config);
    ASSERT_TRUE(open) << open.error();
    EXPECT_FALSE(*open);

    Asked chat = ask(*client, "/api/chat", question);
    EXPECT_EQ(chat.outcome.status, 200) << chat.outcome.body;
    EXPECT_EQ(chat.streamed, "data: {\"content\":\"Да\"}\n\ndata: [DONE]\n\n");
    std::string asked_model;
    for (const auto& r : model.requests())
        if (r.target == "/v1/chat/completions") asked_model = nlohmann::json::parse(r.body)["model"];
    EXPECT_EQ(asked_model, "fake-b");
}

TEST(InprocessClient, AQuestionGivenUpEndsAsCancelledAndClosesTheModelsConnection) {
    Flag closed;
    LoopbackServer model([&](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n" +
                        sse("Четыре", false));
        if (kiru::test::wait_for_close(s)) closed.raise();
    });
    TempFolder folder;
    const std::string config = folder.file("gateway.conf");
    write_file(config, "[upstream]\nurl=" + model.url("/v1") + "\nmodel=fake-model\n");
    auto client = inprocess::make_client({config, {}});
    auto cancel = std::make_shared<HttpCancel>();
    Asked a = ask(*client, "/api/chat", question, "application/json", cancel,
                  [cancel](std::string_view) { cancel->cancel(); });
    EXPECT_EQ(a.outcome.stage, HttpOutcome::Stage::cancelled);
    EXPECT_EQ(a.streamed, "data: {\"content\":\"Четыре\"}\n\n");
    // Wine's WinHTTP lets the connection go only once the read blocked on it returns, which this server
    // never lets happen; Windows closes it with the request's handle.
    if (kiru::test::under_wine()) GTEST_SKIP() << "Wine keeps a connection whose read is blocked";
    EXPECT_TRUE(closed.wait());
}

TEST(InprocessSettingsFile, AKeyInAFileEveryoneMayReadIsRefusedAndAPrivateOneTaken) {
    TempFolder folder;
    const std::string path = folder.file("gateway.conf");
    const std::string text = "[upstream]\nurl=https://api.example.com/v1\napi_key=sk-test-1234567890\n";
    write_file(path, text);
    // Everyone may read it.
    set_dacl(path, L"D:P(A;;FA;;;OW)(A;;FR;;;WD)");
    auto open = inprocess::readable_by_others(path);
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE(*open);
    auto refused = inprocess::load_settings_file(path, [](const std::string&) { return std::nullopt; });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("holds an api_key and is open to other users"), std::string::npos);
    EXPECT_NE(refused.error().find("icacls"), std::string::npos);
    EXPECT_EQ(refused.error().find("sk-test"), std::string::npos);

    // Written by the set-up's way: the user's alone, and taken.
    auto written = inprocess::write_private_file(path, text);
    ASSERT_TRUE(written) << written.error();
    open = inprocess::readable_by_others(path);
    ASSERT_TRUE(open) << open.error();
    EXPECT_FALSE(*open);
    auto taken = inprocess::load_settings_file(path, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->upstream.api_key, "sk-test-1234567890");

    // Without a key, who may read it is nobody's concern.
    write_file(folder.file("open.conf"), "[upstream]\nurl=https://api.example.com/v1\n");
    set_dacl(folder.file("open.conf"), L"D:P(A;;FA;;;OW)(A;;FR;;;WD)");
    EXPECT_TRUE(inprocess::load_settings_file(folder.file("open.conf"),
                                              [](const std::string&) { return std::nullopt; }));
    // A missing file is the defaults.
    auto missing = inprocess::load_settings_file(folder.file("none.conf"),
                                                 [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->config_read);
}

}  // namespace
