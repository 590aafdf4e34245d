#pragma once
// The pid of a gateway that made its own socket, in gateway.pid beside that socket ($XDG_RUNTIME_DIR/kiru/),
// so that `kiru-gateway setup` can have a gateway started by hand read its new settings (SIGHUP). The gateway
// holds a lock on the file while it runs (an open file description's lock, which goes with the process
// however it ends): a file left by a gateway that was killed is known by nobody holding it, whoever has its
// pid since. Under socket activation systemd knows the pid itself and reloads the gateway through its unit.
// Main thread.

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/posix/fd.hpp"

namespace kiru::gateway {

inline constexpr const char* pid_file_name = "gateway.pid";

// The pid file this gateway wrote; removed when it goes, unless another gateway has put its own pid there
// meanwhile.
class OwnPidFile {
  public:
    // Puts this process's pid into <folder>/gateway.pid: a temporary file of mode 0600, locked, renamed into
    // place. Nothing when that fails: where the folder is read-only (systemd's ProtectHome=read-only), the
    // gateway runs on without one and setup finds none.
    static std::optional<OwnPidFile> write(const std::string& folder);

    ~OwnPidFile();
    OwnPidFile(OwnPidFile&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
        other.path_.clear();
    }
    OwnPidFile(const OwnPidFile&) = delete;
    OwnPidFile& operator=(const OwnPidFile&) = delete;
    OwnPidFile& operator=(OwnPidFile&&) = delete;

  private:
    OwnPidFile(std::string path, posix::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::string path_;
    posix::Fd lock_;  // holds the lock for as long as the gateway runs
};

// A kiru-gateway of this user that gateway.pid names.
struct RunningGateway {
    pid_t pid = 0;
    posix::Fd handle;  // a pidfd where the kernel has them: a signal through it reaches this process or none
    std::string config;  // the settings file it reads, as it named it (made absolute against its folder)
    bool config_known = false;
};

// The gateway <folder>/gateway.pid names, when the file is a regular file of `uid` that a running gateway
// holds locked, and the process it names runs the kiru-gateway executable (by /proc/PID/exe, or its command
// name where that cannot be read) with `uid` as its real and effective user. Nothing for a missing, malformed
// or unlocked file, and for a pid that has gone to any other process since (another set-up or --check of
// kiru-gateway's own included): whatever that is, it is never signalled.
std::optional<RunningGateway> find_running_gateway(const std::string& folder, uid_t uid);

// Whether `a` and `b` name one file (the same device and inode); false when either cannot be looked at.
bool same_file(const std::string& a, const std::string& b);

// Sends SIGHUP: the gateway reads its settings again. False (errno set) when it could not be sent.
bool send_reload(const RunningGateway& gateway);

}  // namespace kiru::gateway
