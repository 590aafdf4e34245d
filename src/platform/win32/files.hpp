#pragma once
// The user's files on Windows: the roaming application-data folder, folders only the user may enter, and
// whole-file replacement by a flushed temporary file moved over the old one.

#include "platform/files.hpp"

namespace kiru::win32 {

class Files final : public platform::Files {
  public:
    Result<std::filesystem::path> user_data_home() override;
    Status make_private_folders(const std::filesystem::path& dir) override;
    Result<std::filesystem::path> final_target(const std::filesystem::path& path) override;
    Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& file,
                                                       std::size_t spare) override;
    Status replace_atomically(const std::filesystem::path& file,
                              const std::function<Status(platform::FileSink&)>& produce) override;
    void remove_leftovers(const std::filesystem::path& file) override;
    Result<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                             std::string_view tag) override;
};

}  // namespace kiru::win32
