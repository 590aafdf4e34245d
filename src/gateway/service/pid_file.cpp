#include "gateway/service/pid_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "gateway/service/settings.hpp"

namespace kiru::gateway {

namespace {

// At most `limit` bytes of a file; nothing when it cannot be opened or read, or is longer.
std::optional<std::string> read_small(const std::string& path, std::size_t limit, int flags = 0) {
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
}

std::optional<std::string> link_target(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string base_name(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

std::optional<long> whole_number(std::string_view text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// NUL-separated strings, as /proc/PID/cmdline and environ hold them.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Whether the process runs the gateway's executable as `uid`, real and effective.
bool is_gateway_of(pid_t pid, uid_t uid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto status = read_small(proc + "/status", 64 * 1024);
    if (!status) return false;
    auto at = status->find("\nUid:");
    if (at == std::string::npos) return false;
    std::string_view line(*status);
    line = line.substr(at + 5, line.find('\n', at + 1) - at - 5);
    std::vector<long> ids;
    while (!line.empty()) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::size_t end = line.find_first_of(" \t");
        if (end == std::string_view::npos) end = line.size();
        if (end == 0) break;
        auto id = whole_number(line.substr(0, end));
        if (!id) return false;
        ids.push_back(*id);
        line.remove_prefix(end);
    }
    if (ids.size() < 2 || ids[0] != static_cast<long>(uid) || ids[1] != static_cast<long>(uid)) return false;
    if (auto exe = link_target(proc + "/exe")) {
        std::string name = base_name(*exe);
        // An executable replaced since it started (an upgrade) is still the gateway.
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        return name == "kiru-gateway";
    }
    auto comm = read_small(proc + "/comm", 256);
    return comm && (*comm == "kiru-gateway\n" || *comm == "kiru-gateway");
}

// The settings file the gateway reads: its --config, else the default of its own environment.
void find_config(pid_t pid, RunningGateway& gateway) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto cmdline = read_small(proc + "/cmdline", 256 * 1024);
    if (!cmdline) return;
    auto args = split_nul(*cmdline);
    std::optional<std::string> config;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size()) {
            config = args[++i];
        } else if (args[i].starts_with("--config=")) {
            config = args[i].substr(9);
        }
    }
    if (!config) {
        auto environ = read_small(proc + "/environ", 4 << 20);
        if (!environ) return;
        std::map<std::string, std::string> vars;
        for (const auto& entry : split_nul(*environ)) {
            if (auto eq = entry.find('='); eq != std::string::npos)
                vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
        config = default_config_path([&](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        });
    }
    if (!config->starts_with('/')) {
        auto cwd = link_target(proc + "/cwd");
        if (!cwd) return;
        config = *cwd + "/" + *config;
    }
    gateway.config = *config;
    gateway.config_known = true;
}

// The whole file, for writing (`type` F_WRLCK) or reading.
struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Whether anyone holds a lock on the file: a gateway that runs.
bool locked(int fd) {
    struct flock probe = whole_file(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

std::optional<OwnPidFile> OwnPidFile::write(const std::string& folder) {
    const std::string path = folder + "/" + pid_file_name;
    std::string temp = path + ".tmp-XXXXXX";
    posix::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return std::nullopt;
    const std::string text = std::to_string(::getpid()) + "\n";
    // Locked before it has its name: the file is never there unlocked while this gateway runs.
    struct flock lock = whole_file(F_WRLCK);
    bool written = ::fchmod(fd.get(), 0600) == 0 &&
                   ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    return OwnPidFile(path, std::move(fd));
}

OwnPidFile::~OwnPidFile() {
    if (path_.empty()) return;
    auto text = read_small(path_, 64, O_NOFOLLOW);
    if (text && *text == std::to_string(::getpid()) + "\n") ::unlink(path_.c_str());
}

std::optional<RunningGateway> find_running_gateway(const std::string& folder, uid_t uid) {
    const std::string path = folder + "/" + pid_file_name;
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_size > 64)
        return std::nullopt;
    char buffer[65];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 1 || n > 64 || buffer[n - 1] != '\n') return std::nullopt;
    auto number = whole_number(std::string_view(buffer, static_cast<std::size_t>(n - 1)));
    // Never the init of a namespace, never setup itself, nothing that is no single process.
    if (!number || *number <= 1 || *number > INT_MAX || *number == ::getpid()) return std::nullopt;
    RunningGateway gateway;
    gateway.pid = static_cast<pid_t>(*number);
    // Held before the process is looked at: should it end and its pid go to another program meanwhile, the
    // signal goes nowhere.
    gateway.handle.reset(open_pidfd(gateway.pid));
    if (!gateway.handle && errno != ENOSYS) return std::nullopt;
    // Still held once the pid is: the gateway that wrote it ran after that, so the pid was still its own.
    if (!locked(fd.get())) return std::nullopt;
    if (!is_gateway_of(gateway.pid, uid)) return std::nullopt;
    find_config(gateway.pid, gateway);
    return gateway;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool send_reload(const RunningGateway& gateway) {
#ifdef SYS_pidfd_send_signal
    if (gateway.handle)
        return ::syscall(SYS_pidfd_send_signal, gateway.handle.get(), SIGHUP, nullptr, 0) == 0;
#endif
    return ::kill(gateway.pid, SIGHUP) == 0;
}

}  // namespace kiru::gateway
