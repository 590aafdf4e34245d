// The last step of `kiru-gateway setup`: the gateway that runs reads the new settings.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <gio/gio.h>

#include "gateway/service/pid_file.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/setup/setup.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"
#include "support/glib/wait.hpp"
#include "support/posix/gateway_socket.hpp"
#include "support/posix/system_error.hpp"

namespace kiru::gateway {

namespace {

constexpr const char* unit = "kiru-gateway.service";

// The exit status of a program run without input or output; nothing when it could not be started or did
// not end within `limit` (it is killed then).
std::optional<int> run_quietly(const std::vector<const char*>& argv, std::chrono::milliseconds limit) {
    glib::ObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
    g_subprocess_launcher_set_stdin_file_path(launcher.get(), "/dev/null");
    std::vector<const char*> args = argv;
    args.push_back(nullptr);
    glib::ObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), args.data(), nullptr));
    if (!process) return std::nullopt;
    bool ended = false;
    g_subprocess_wait_async(
        process.get(), nullptr,
        [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &ended);
    bool timed_out = false;
    glib::Timer limit_timer;
    limit_timer.start(limit, "a program's time limit", [&] {
        timed_out = true;
        g_subprocess_force_exit(process.get());
    });
    // Until it has been reaped, killed or not: the callback points at this frame.
    glib::run_until(nullptr, [&] { return ended; });
    if (timed_out || !g_subprocess_get_if_exited(process.get())) return std::nullopt;
    return g_subprocess_get_exit_status(process.get());
}

// What systemd does with the unit, when the gateway it runs reads the default settings file.
std::optional<std::string> through_systemd(const std::string& config, const Environment& env) {
    const std::string standard = default_config_path(env);
    if (config != standard && !same_file(config, standard)) return std::nullopt;
    auto active = run_quietly({"systemctl", "--user", "is-active", "--quiet", unit}, std::chrono::seconds(5));
    if (active != 0) return std::nullopt;
    auto reloaded =
        run_quietly({"systemctl", "--user", "try-reload-or-restart", unit}, std::chrono::seconds(30));
    if (reloaded == 0) return "Настройки применены: systemd перечитал их в " + std::string(unit) + ".";
    return "systemd не перечитал настройки в " + std::string(unit) +
           "; сделайте это сами: systemctl --user restart " + unit;
}

}  // namespace

std::string apply_settings(const std::string& config) {
    auto env = process_environment();
    if (auto done = through_systemd(config, env)) return *done;
    const uid_t uid = ::geteuid();
    const std::string later = "Работающий kiru-gateway не найден: настройки прочтёт его следующий запуск.";
    auto place = posix::gateway_socket(env("XDG_RUNTIME_DIR"), uid);
    if (!place) return later;
    // The folder is checked as Kiru checks it: a pid file where others could have put one names nobody.
    auto folder = posix::checked_socket_path(*place, uid);
    if (!folder || !*folder) return later;
    auto gateway = find_running_gateway(place->folder, uid);
    if (!gateway) return later;
    const std::string who = "kiru-gateway (pid " + std::to_string(gateway->pid) + ")";
    if (gateway->config_known && gateway->config != config && !same_file(gateway->config, config)) {
        return "Работающий " + who + " читает другой файл настроек, " + gateway->config +
               "; эти настройки прочтёт kiru-gateway, запущенный с --config " + config + ".";
    }
    if (!send_reload(*gateway))
        return "Не удалось передать " + who + " сигнал перечитать настройки: " + posix::system_text(errno);
    return "Настройки применены: " + who + " перечитывает их.";
}

}  // namespace kiru::gateway
