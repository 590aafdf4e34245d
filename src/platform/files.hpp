#pragma once
// Files that hold the user's own data: written whole or not at all, and never lost when they cannot be used.
// Any thread (except user_data_home); every call blocks on the disk.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kiru::platform {

// Where a file's bytes go while replace_atomically writes it. After a failure the rest is dropped; the
// failure is reported once the producer is done.
class FileSink {
  public:
    virtual void write(std::string_view bytes) = 0;

  protected:
    ~FileSink() = default;
};

// The file services of one platform; the program makes one and hands it to whatever keeps the user's data.
class Files {
  public:
    virtual ~Files() = default;

    // The per-user folder for application data that follows the user (the XDG data home on Linux, the
    // roaming application-data folder on Windows). Looked up afresh on every call, so a changed environment
    // counts. Reads the environment: call it from the thread that owns the environment (the UI thread), never
    // concurrently with setenv.
    virtual Result<std::filesystem::path> user_data_home() = 0;

    // Like `mkdir -p`, but every folder it creates is the user's alone.
    virtual Status make_private_folders(const std::filesystem::path& dir) = 0;

    // The file `path` stands for: the path itself or, when it is a symbolic link, the file at the end of its
    // links (a relative one read from the link's own folder). Anything but a link, or nothing there yet, ends
    // the chain; an error only for a link that cannot be read or a chain longer than the kernel follows.
    virtual Result<std::filesystem::path> final_target(const std::filesystem::path& path) = 0;

    // The whole content of a regular file (a link followed), with at least `spare` bytes of capacity after
    // it. Nothing when neither the file nor its folder exists; an error for anything else that is not a file.
    virtual Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& file,
                                                               std::size_t spare) = 0;

    // Replaces `file` with what `produce` writes, whole or not at all: on any failure, the producer's own
    // included, the previous file is untouched and nothing is left behind. The new file is the user's alone.
    // A link is kept: what it leads to is replaced, in that file's own folder.
    virtual Status replace_atomically(const std::filesystem::path& file,
                                      const std::function<Status(FileSink&)>& produce) = 0;

    // Removes what replace_atomically(file) left behind when the process was killed in the middle of it.
    virtual void remove_leftovers(const std::filesystem::path& file) = 0;

    // Moves a file that cannot be used out of the way, as `<file>.<tag>-<UTC time>` (with `-2`, `-3`, ...
    // when taken), under a name no file had, so that nothing written to `file` later can replace what it
    // held. Returns the new name.
    virtual Result<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                                     std::string_view tag) = 0;
};

}  // namespace kiru::platform
