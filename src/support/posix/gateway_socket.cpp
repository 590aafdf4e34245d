#include "support/posix/gateway_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>

#include "support/posix/system_error.hpp"

namespace kiru::posix {

namespace {

constexpr std::string_view socket_name = "gateway.sock";

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What is wrong with the folder `st` describes (as lstat or fstat saw it), if anything.
std::optional<Error> wrong_folder(const std::string& folder, const struct stat& st, uid_t uid) {
    if (S_ISLNK(st.st_mode))
        return make_error(folder + " is a symbolic link, not a folder of kiru-gateway's own; remove it");
    if (!S_ISDIR(st.st_mode)) return make_error(folder + " is not a folder; remove it");
    if (st.st_uid != uid) {
        return make_error(folder + " belongs to another user (uid " + std::to_string(st.st_uid) +
                          "), who could pose as kiru-gateway there and read the chats; remove it");
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        return make_error(folder + " is open to other users (mode " + octal_mode(st.st_mode) +
                          "), who could pose as kiru-gateway there and read the chats; make it private with:"
                          " chmod 700 '" +
                          folder + "'");
    }
    return std::nullopt;
}

// Opens the folder itself, never what a symbolic link in its place names, and checks what was opened.
// `missing` tells a folder that is not there from one that is wrong.
Result<Fd> open_private_folder(const std::string& folder, uid_t uid, bool& missing) {
    missing = false;
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        missing = err == ENOENT;
        // Refused to open (a link, a file, another user's private folder): say what is there instead.
        struct stat st {};
        if (!missing && ::lstat(folder.c_str(), &st) == 0) {
            if (auto wrong = wrong_folder(folder, st, uid)) return *wrong;
        }
        return system_error("cannot open", folder, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_error("cannot read", folder, errno);
    if (auto wrong = wrong_folder(folder, st, uid)) return *wrong;
    return fd;
}

}  // namespace

Result<GatewaySocket> gateway_socket(std::optional<std::string_view> runtime_dir, uid_t uid) {
    GatewaySocket out;
    if (runtime_dir && runtime_dir->starts_with('/')) {
        std::string_view dir = *runtime_dir;
        while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
        out.folder = std::string(dir) + (dir == "/" ? "kiru" : "/kiru");
    } else {
        out.folder = "/tmp/kiru-" + std::to_string(uid);
    }
    out.path = out.folder + "/" + std::string(socket_name);
    constexpr size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
    if (out.path.size() > room) {
        return make_error("the gateway's socket " + out.path + " is longer than the " + std::to_string(room) +
                          " bytes a Unix socket's address holds; set XDG_RUNTIME_DIR to a shorter folder");
    }
    return out;
}

Result<std::optional<std::string>> checked_socket_path(const GatewaySocket& socket, uid_t uid) {
    bool missing = false;
    auto folder = open_private_folder(socket.folder, uid, missing);
    if (missing) return std::optional<std::string>();
    if (!folder) return Error{folder.error()};
    return std::optional<std::string>(socket.path);
}

Result<std::optional<std::string>> find_gateway_socket(std::optional<std::string_view> runtime_dir,
                                                       uid_t uid) {
    auto socket = gateway_socket(runtime_dir, uid);
    if (!socket) return Error{socket.error()};
    return checked_socket_path(*socket, uid);
}

Result<Fd> make_socket_folder(const GatewaySocket& socket, uid_t uid) {
    bool made = ::mkdir(socket.folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return system_error("cannot create", socket.folder, errno);
    bool missing = false;
    auto folder = open_private_folder(socket.folder, uid, missing);
    if (!folder) return folder;
    // The umask may have taken the owner's own permissions away from a folder made just now.
    if (made && ::fchmod(folder->get(), 0700) != 0)
        return system_error("cannot set the mode of", socket.folder, errno);
    return folder;
}

}  // namespace kiru::posix
