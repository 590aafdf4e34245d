#include "platform/posix/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "support/posix/fd.hpp"
#include "support/posix/system_error.hpp"

namespace kiru::posix {

namespace fs = std::filesystem;
using platform::FileSink;

namespace {

// Writes everything it is given, keeping the first failure; later bytes are dropped.
class FdSink final : public FileSink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}

    void write(std::string_view bytes) override {
        std::size_t done = 0;
        while (error_ == 0 && done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            if (n == 0) error_ = EIO;  // no progress and no reason: never spin on it
            done += static_cast<std::size_t>(n);
        }
    }
    int error() const { return error_; }

  private:
    int fd_;
    int error_ = 0;
};

Status sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return system_error("cannot open the folder", dir, errno);
    if (::fsync(fd.get()) != 0) return system_error("cannot flush the folder", dir, errno);
    return {};
}

constexpr std::string_view temporary_infix = ".tmp-";

// XDG_DATA_HOME and HOME count only as absolute paths: a relative one is ignored, as the XDG rules say.
const char* absolute_env(const char* name) {
    const char* value = std::getenv(name);
    return (value && value[0] == '/') ? value : nullptr;
}

Result<std::filesystem::path> user_data_home() {
    if (const char* data_home = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(data_home);
    if (const char* home = absolute_env("HOME")) return std::filesystem::path(home) / ".local" / "share";

    // No usable HOME (a service started without one): the password database still knows the home folder.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == 0 && found && found->pw_dir && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir) / ".local" / "share";
    }
    return make_error(
        "the user's data folder cannot be determined: XDG_DATA_HOME and HOME are not set and user " +
        std::to_string(getuid()) + " has no home folder");
}

Status make_private_folders(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private_folders(dir.parent_path()); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return system_error("cannot create the folder", dir, errno);
    return {};
}

Result<fs::path> final_target(const fs::path& file) {
    fs::path path = file;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on links in a row
        struct stat st {};
        // Anything but a link (or nothing there yet) is the file; the calls that use it report their errors.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        while (true) {
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return system_error("cannot read the link", path, errno);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);  // the link changed since lstat
        }
        // Relative to the link's own folder, resolved by the kernel as it follows links.
        path = target.starts_with('/') ? fs::path(target) : path.parent_path() / target;
    }
    return system_error("cannot follow", file, ELOOP);
}

Result<std::optional<std::string>> read_whole_file(const fs::path& file, std::size_t spare) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return system_error("cannot read", file, errno);
    }
    if (!S_ISREG(st.st_mode)) return make_error("cannot read " + file.string() + ": not a regular file");

    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return system_error("cannot open", file, errno);
    // One byte more than the file's size, so that the end is seen without growing (unless it grew).
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size) + 1 + spare);
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t size = 0;
    while (true) {
        if (size == text.size()) text.resize(text.size() * 2);
        ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("cannot read", file, errno);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    text.resize(size);
    if (text.capacity() - text.size() < spare) text.reserve(text.size() + spare);
    return std::optional<std::string>(std::move(text));
}

// A temporary file beside the target, synced, renamed over it, and the rename synced.
Status replace_atomically(const fs::path& link, const std::function<Status(FileSink&)>& produce) {
    auto target = final_target(link);
    if (!target) return make_error(target.error());
    const fs::path& file = *target;
    const fs::path dir = file.parent_path();
    std::string temp = file.string() + std::string(temporary_infix) + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return system_error("cannot create a file in", dir, errno);

    auto fail = [&](Status status) {
        ::unlink(temp.c_str());
        return status;
    };
    FdSink out(fd.get());
    if (auto produced = produce(out); !produced) return fail(produced);
    if (out.error()) return fail(system_error("cannot write", temp, out.error()));
    if (::fsync(fd.get()) != 0) return fail(system_error("cannot flush", temp, errno));
    if (::close(fd.release()) != 0) return fail(system_error("cannot write", temp, errno));
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(system_error("cannot replace", file, errno));
    return sync_folder(dir);
}

// A save cut short by a crash or a kill leaves its temporary file. (A second instance sweeping meanwhile
// could cost the first one a save in flight, which then fails and leaves the file as it was.)
void remove_leftovers(const fs::path& file) {
    const std::string prefix = file.filename().string() + std::string(temporary_infix);
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) ::unlink(it->path().c_str());
    }
}

Result<fs::path> move_aside(const fs::path& file, std::string_view tag) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file.string() + "." + std::string(tag) + "-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        // link() refuses an existing name, where rename() would silently replace it.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) {
            return system_error("cannot keep the unreadable file as", target, errno);
        }
        // A file system without hard links: check, then rename.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(file.c_str(), target.c_str()) == 0) return target;
        return system_error("cannot keep the unreadable file as", target, errno);
    }
    return make_error("cannot find a free name to keep the unreadable file " + file.string());
}

}  // namespace

Result<fs::path> Files::user_data_home() {
    return posix::user_data_home();
}
Status Files::make_private_folders(const fs::path& dir) {
    return posix::make_private_folders(dir);
}
Result<fs::path> Files::final_target(const fs::path& path) {
    return posix::final_target(path);
}
Result<std::optional<std::string>> Files::read_whole_file(const fs::path& file, std::size_t spare) {
    return posix::read_whole_file(file, spare);
}
Status Files::replace_atomically(const fs::path& file, const std::function<Status(FileSink&)>& produce) {
    return posix::replace_atomically(file, produce);
}
void Files::remove_leftovers(const fs::path& file) {
    posix::remove_leftovers(file);
}
Result<fs::path> Files::move_aside(const fs::path& file, std::string_view tag) {
    return posix::move_aside(file, tag);
}

}  // namespace kiru::posix
