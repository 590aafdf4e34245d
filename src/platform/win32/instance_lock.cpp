#include "platform/win32/instance_lock.hpp"

#include <windows.h>

#include "support/win32/text.hpp"
#include "support/win32/user_sid.hpp"

namespace kiru::win32 {

namespace {

std::string utf8(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

Error not_plain(const std::filesystem::path& file) {
    return make_error("cannot lock " + utf8(file) + ": not a plain file; remove it and start Kiru again");
}

// A folder, a link or a device in the lock file's place: the system would only say "access denied".
bool something_else_there(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& folder) {
    using Out = Result<std::optional<InstanceLock>>;
    const auto file = folder / L"instance.lock";
    auto security = PrivateSecurity::for_current_user();
    if (!security) return make_error(security.error());
    // Read access is enough to lock, so an existing lock file is taken on a read-only medium as well. A link
    // is not followed (its target may be a file anyone can replace, or one another Kiru never sees), and
    // the file is shared, so that the lock, not the sharing, is what keeps a second Kiru out.
    UniqueHandle handle(CreateFileW(
        file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD code = GetLastError();
        if (something_else_there(file)) return not_plain(file);
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        const bool folder_there =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        const bool file_there = GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (code == ERROR_WRITE_PROTECT || (code == ERROR_ACCESS_DENIED && folder_there && !file_there))
            return Out(std::nullopt);
        return system_error("cannot lock " + utf8(file), code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info))
        return system_error("cannot lock " + utf8(file), GetLastError());
    if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return not_plain(file);
    OVERLAPPED whole{};
    if (!LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION)
            return make_error("Kiru is already running for this user (" + utf8(file) + " is locked)");
        return system_error("cannot lock " + utf8(file), code);
    }
    return Out(std::optional<InstanceLock>(InstanceLock(std::move(handle))));
}

}  // namespace kiru::win32
