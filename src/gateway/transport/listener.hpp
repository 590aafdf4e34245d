#pragma once
// Where the gateway listens. By default only on a Unix socket in a folder that only its user can enter
// ($XDG_RUNTIME_DIR/kiru/gateway.sock, or /tmp/kiru-<uid>/gateway.sock): the gateway spends the user's key
// and reads every chat, and a TCP port is reached by every local user. A TCP listener is added only when
// listen= asks for one. Under systemd's socket activation the sockets systemd passed are used instead.
// Main thread, at start.

#include <sys/types.h>

#include <string>
#include <vector>

#include <gio/gio.h>

#include "base/result.hpp"
#include "gateway/service/settings.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

struct ListeningSocket {
    glib::ObjectPtr<GSocket> socket;  // bound, listening, non-blocking
    std::string description;          // "unix:/run/user/1000/kiru/gateway.sock", "http://127.0.0.1:47615"
    bool unix_socket = false;
    bool loopback = true;  // a Unix socket, or a TCP address of this machine (codec::is_loopback_host)
    std::string host;      // TCP only: the address listened on, as written ("localhost" as 127.0.0.1)
    int port = 0;          // TCP only
};

// The socket file this gateway made; removed when it goes, unless another gateway has put its own there
// meanwhile.
class OwnSocketFile {
  public:
    OwnSocketFile(std::string path, dev_t device, ino_t inode)
        : path_(std::move(path)), device_(device), inode_(inode) {}
    ~OwnSocketFile();
    OwnSocketFile(OwnSocketFile&& other) noexcept
        : path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
        other.path_.clear();
    }
    OwnSocketFile(const OwnSocketFile&) = delete;
    OwnSocketFile& operator=(const OwnSocketFile&) = delete;
    OwnSocketFile& operator=(OwnSocketFile&&) = delete;

  private:
    std::string path_;
    dev_t device_;
    ino_t inode_;
};

struct Listeners {
    std::vector<ListeningSocket> sockets;
    std::vector<OwnSocketFile> files;  // keep them until the gateway ends cleanly
    std::string own_folder;            // the user's socket's folder, when this gateway made the socket there
};

// With LISTEN_PID naming this process and LISTEN_FDS set, every socket systemd passed (fds 3 on), Unix or
// TCP, and the variables are unset. Otherwise the user's socket (posix::gateway_socket, mode 0600 in a
// folder of mode 0700 made where missing), plus a TCP listener when settings.listen_tcp. An existing socket
// is never taken from a gateway that listens on it ("another kiru-gateway already listens on <path>"); one
// nobody listens on is stale and replaced. Errors are texts for the terminal.
Result<Listeners> open_listeners(const Settings& settings, const Environment& env);

}  // namespace kiru::gateway
