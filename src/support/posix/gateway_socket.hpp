#pragma once
// Where a user's kiru-gateway listens and where Kiru reaches it: a Unix socket in a folder that only its user
// can enter. The gateway holds the user's key and reads every chat, so whoever can put a socket where Kiru
// looks can pose as the gateway and read the chats; the folder's owner and mode are what stops that. Shared
// by both sides; any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "support/posix/fd.hpp"

namespace kiru::posix {

struct GatewaySocket {
    std::string folder;  // $XDG_RUNTIME_DIR/kiru, or /tmp/kiru-<uid>
    std::string path;    // <folder>/gateway.sock
};

// Pure. `runtime_dir` is $XDG_RUNTIME_DIR (nothing when unset); one that is not absolute is not used. An
// error when the path does not fit into a Unix socket's address.
Result<GatewaySocket> gateway_socket(std::optional<std::string_view> runtime_dir, uid_t uid);

// Kiru's side, before each connection; creates and changes nothing. The socket's path when its folder is a
// real folder (not a symbolic link) owned by `uid` with no permission for group or others; nothing when the
// folder is missing (no gateway has run: there is nothing to connect to); an error text that says what is
// wrong otherwise.
Result<std::optional<std::string>> checked_socket_path(const GatewaySocket& socket, uid_t uid);

// Kiru's side in one step: gateway_socket, then checked_socket_path.
Result<std::optional<std::string>> find_gateway_socket(std::optional<std::string_view> runtime_dir,
                                                       uid_t uid);

// The gateway's side: makes the folder (mode 0700) when it is missing, then checks it as above. The folder,
// opened, for locking while the socket is put in place.
Result<Fd> make_socket_folder(const GatewaySocket& socket, uid_t uid);

}  // namespace kiru::posix
