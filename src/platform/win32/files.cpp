#include "platform/win32/files.hpp"

#include <windows.h>

#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "support/win32/handle.hpp"
#include "support/win32/text.hpp"
#include "support/win32/user_sid.hpp"

namespace kiru::win32 {

namespace fs = std::filesystem;
using platform::FileSink;

namespace {

std::string utf8(const fs::path& path) {
    return to_utf8(path.native());
}

// "<what> <path>: <system text>", the shape the POSIX backend gives its errors.
Error file_error(std::string_view what, const fs::path& path, DWORD code) {
    return system_error(std::string(what) + " " + utf8(path), code);
}

// Writes everything it is given, keeping the first failure; later bytes are dropped.
class HandleSink final : public FileSink {
  public:
    explicit HandleSink(HANDLE file) : file_(file) {}

    void write(std::string_view bytes) override {
        std::size_t done = 0;
        while (error_ == 0 && done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file_, bytes.data() + done, chunk, &written, nullptr)) {
                error_ = GetLastError();
                break;
            }
            if (written == 0) error_ = ERROR_WRITE_FAULT;  // no progress and no reason: never spin on it
            done += written;
        }
    }
    DWORD error() const { return error_; }

  private:
    HANDLE file_;
    DWORD error_ = 0;
};

constexpr std::wstring_view temporary_infix = L".tmp-";

bool is_folder(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Neither the file nor a folder on its way there exists (ENOENT and ENOTDIR on POSIX).
bool not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

Result<fs::path> user_data_home() {
    wchar_t* folder = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    fs::path path = SUCCEEDED(found) && folder ? fs::path(folder) : fs::path();
    CoTaskMemFree(folder);
    if (FAILED(found))
        return system_error("the user's data folder cannot be determined", static_cast<DWORD>(found));
    return path;
}

// Each folder made is the user's alone: a protected DACL, this user's full control and the system's (see
// PrivateSecurity for why the system's), inherited by everything made inside.
Status make_private_folders(const fs::path& dir, PrivateSecurity& security) {
    if (is_folder(dir)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private_folders(dir.parent_path(), security); !made) return made;
    }
    if (!CreateDirectoryW(dir.c_str(), security.attributes())) {
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS || !is_folder(dir))
            return file_error("cannot create the folder", dir, code);
    }
    return {};
}

// The part of a symbolic link's reparse data that names its target (the layout of REPARSE_DATA_BUFFER's
// SymbolicLinkReparseBuffer, which MinGW's user-mode headers lack).
struct SymlinkData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    ULONG flags;
};
constexpr ULONG symlink_relative = 1;

// What the link at `path` leads to, as written in it; nothing when `path` is not a symbolic link.
Result<std::optional<std::wstring>> read_link(const fs::path& path) {
    UniqueHandle link(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!link) return file_error("cannot read the link", path, GetLastError());
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &size, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_NOT_A_REPARSE_POINT) return std::optional<std::wstring>();
        return file_error("cannot read the link", path, code);
    }
    SymlinkData head{};
    if (size < sizeof head)
        return make_error("cannot read the link " + utf8(path) + ": malformed reparse data");
    std::memcpy(&head, buffer.data(), sizeof head);
    // Other reparse points (a cloud file's placeholder, a deduplicated file) are files in their own right.
    if (head.tag != IO_REPARSE_TAG_SYMLINK) return std::optional<std::wstring>();
    const std::size_t start = sizeof head + head.substitute_offset;
    if (start + head.substitute_length > size || head.substitute_length % 2 != 0)
        return make_error("cannot read the link " + utf8(path) + ": malformed reparse data");
    std::wstring target(head.substitute_length / 2, L'\0');
    std::memcpy(target.data(), buffer.data() + start, head.substitute_length);
    if (!(head.flags & symlink_relative)) {
        // An absolute target in the object manager's form: \??\C:\x or \??\UNC\server\share\x.
        if (target.starts_with(L"\\??\\UNC\\"))
            target = L"\\\\" + target.substr(8);
        else if (target.starts_with(L"\\??\\"))
            target = target.substr(4);
    }
    return std::optional<std::wstring>(std::move(target));
}

Result<fs::path> final_target(const fs::path& file) {
    fs::path path = file;
    for (int hops = 0; hops < 63; ++hops) {  // the system's own limit on reparse points in a row
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // Anything but a link (or nothing there yet) is the file; the calls that use it report their errors.
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return path;
        auto target = read_link(path);
        if (!target) return make_error(target.error());
        if (!*target) return path;
        // Relative to the link's own folder.
        const fs::path next(**target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return file_error("cannot follow", file, ERROR_CANT_RESOLVE_FILENAME);
}

Result<std::optional<std::string>> read_whole_file(const fs::path& file, std::size_t spare) {
    UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle) {
        const DWORD code = GetLastError();
        if (not_found(code)) return std::optional<std::string>();
        // A folder cannot be opened as a file: the system says only "access denied".
        if (is_folder(file)) return make_error("cannot read " + utf8(file) + ": not a regular file");
        return file_error("cannot open", file, code);
    }
    if (GetFileType(handle.get()) != FILE_TYPE_DISK)
        return make_error("cannot read " + utf8(file) + ": not a regular file");
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle.get(), &length)) return file_error("cannot read", file, GetLastError());
    if (static_cast<unsigned long long>(length.QuadPart) >= std::string().max_size() / 2)
        return file_error("cannot read", file, ERROR_NOT_ENOUGH_MEMORY);
    // One byte more than the file's size, so that the end is seen without growing (unless it grew).
    std::string text;
    text.reserve(static_cast<std::size_t>(length.QuadPart) + 1 + spare);
    text.resize(static_cast<std::size_t>(length.QuadPart) + 1);
    std::size_t size = 0;
    while (true) {
        if (size == text.size()) text.resize(text.size() * 2);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - size, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(handle.get(), text.data() + size, want, &got, nullptr))
            return file_error("cannot read", file, GetLastError());
        if (got == 0) break;
        size += got;
    }
    text.resize(size);
    if (text.capacity() - text.size() < spare) text.reserve(text.size() + spare);
    return std::optional<std::string>(std::move(text));
}

// A name beside `file` that no file has, created and open for writing (CREATE_NEW decides), made private.
Result<std::pair<fs::path, UniqueHandle>> create_temporary(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    auto security = PrivateSecurity::for_current_user();
    if (!security) return make_error(security.error());
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[32];
        std::swprintf(suffix, 32, L"%08lx%04x", GetCurrentProcessId(), counter.fetch_add(1) & 0xffff);
        fs::path temp = file.native() + std::wstring(temporary_infix) + suffix;
        // Not shared: while it is written, no other process (a second Kiru sweeping leftovers) can open or
        // delete it.
        UniqueHandle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle) return std::pair<fs::path, UniqueHandle>(std::move(temp), std::move(handle));
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            return file_error("cannot create a file in", file.parent_path(), code);
    }
    return file_error("cannot create a file in", file.parent_path(), ERROR_FILE_EXISTS);
}

// A temporary file beside the target, flushed, moved over it with the move itself written through.
Status replace_atomically(const fs::path& link, const std::function<Status(FileSink&)>& produce) {
    auto target = final_target(link);
    if (!target) return make_error(target.error());
    const fs::path& file = *target;
    auto created = create_temporary(file);
    if (!created) return make_error(created.error());
    auto& [temp, handle] = *created;

    auto fail = [&](Status status) {
        handle.reset();
        DeleteFileW(temp.c_str());
        return status;
    };
    HandleSink out(handle.get());
    if (auto produced = produce(out); !produced) return fail(produced);
    if (out.error()) return fail(file_error("cannot write", temp, out.error()));
    if (!FlushFileBuffers(handle.get())) return fail(file_error("cannot flush", temp, GetLastError()));
    if (!CloseHandle(handle.release())) return fail(file_error("cannot write", temp, GetLastError()));
    if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(file_error("cannot replace", file, GetLastError()));
    return {};
}

// A save cut short by a crash or a kill leaves its temporary file. One still being written by another
// process is open unshared, so it cannot be deleted and stays.
void remove_leftovers(const fs::path& file) {
    const std::wstring prefix = file.filename().native() + std::wstring(temporary_infix);
    const fs::path pattern = file.parent_path() / (prefix + L"*");
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // The pattern also matches short 8.3 names; only the long name counts.
        const std::wstring_view name(found.cFileName);
        if (!name.starts_with(prefix) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        DeleteFileW((file.parent_path() / fs::path(name)).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

Result<fs::path> move_aside(const fs::path& file, std::string_view tag) {
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    wchar_t stamp[32];
    std::swprintf(stamp, 32, L"%04u%02u%02uT%02u%02u%02uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                  utc.wMinute, utc.wSecond);
    const std::wstring base = file.native() + L"." + to_wide(tag) + L"-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        fs::path target = n == 1 ? fs::path(base) : fs::path(base + L"-" + std::to_wstring(n));
        // Without MOVEFILE_REPLACE_EXISTING the move refuses a name that is taken, where a check first and a
        // move after could replace a file made in between.
        if (MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return target;
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) continue;
        return file_error("cannot keep the unreadable file as", target, code);
    }
    return make_error("cannot find a free name to keep the unreadable file " + utf8(file));
}

}  // namespace

Result<fs::path> Files::user_data_home() {
    return win32::user_data_home();
}
Status Files::make_private_folders(const fs::path& dir) {
    auto security = PrivateSecurity::for_current_user();
    if (!security) return make_error(security.error());
    return win32::make_private_folders(dir, *security);
}
Result<fs::path> Files::final_target(const fs::path& path) {
    return win32::final_target(path);
}
Result<std::optional<std::string>> Files::read_whole_file(const fs::path& file, std::size_t spare) {
    return win32::read_whole_file(file, spare);
}
Status Files::replace_atomically(const fs::path& file, const std::function<Status(FileSink&)>& produce) {
    return win32::replace_atomically(file, produce);
}
void Files::remove_leftovers(const fs::path& file) {
    win32::remove_leftovers(file);
}
Result<fs::path> Files::move_aside(const fs::path& file, std::string_view tag) {
    return win32::move_aside(file, tag);
}

}  // namespace kiru::win32
