// The window shell of kiru.exe with a small command table of its own, for the end-to-end tests of the shell
// (window, web view host, bridge, the start's failure) apart from the backends the whole program brings.
// Its start is kiru.exe's: DLLs from the system's and the program's folders only, per-monitor DPI, the UI
// thread's apartment; then the same Application. Commands:
//   ping {value}  answers {"pong": value}
//   emit {event, payload}  sends the host event, then answers
//   quit_app  ends the loop with code 0, as the tray's "Выход" does

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cstdlib>

#include "bridge/command_table.hpp"
#include "platform/win32/application.hpp"
#include "support/win32/text.hpp"

int main() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) SetProcessDPIAware();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;

    kiru::win32::Application app(GetModuleHandleW(nullptr), {.dev_tools = false});
    if (auto started = app.init(); !started) {
        kiru::win32::report_fatal(started.error());
        return 1;
    }
    kiru::bridge::CommandTable table{
        {.name = "ping",
         .arg = kiru::bridge::ArgSpec{.key = "value", .optional = true},
         .run =
             [](nlohmann::json value, kiru::bridge::Reply& reply) {
                 reply.resolve({{"pong", value}});
             }},
        {.name = "emit",
         .run =
             [&app](nlohmann::json, kiru::bridge::Reply& reply) {
                 // From a worker, as the relay's progress comes: through post.
                 auto shared = kiru::bridge::share(std::move(reply));
                 app.post([&app, shared] {
                     (void)app.emit("probe-event", {{"n", 1}, {"text", "привет"}});
                     shared->resolve(true);
                 });
             }},
        {.name = "quit_app",
         .run =
             [&app](nlohmann::json, kiru::bridge::Reply& reply) {
                 reply.resolve(nullptr);
                 app.request_exit(0);
             }},
    };
    app.set_command_table(&table);
    if (auto created = app.create_window(); !created) {
        kiru::win32::report_fatal(created.error());
        return 1;
    }
    app.when_page_listens([&app] { (void)app.emit("page-listens", nullptr); });
    int code = app.run();
    std::fflush(nullptr);
    std::_Exit(code);
}
