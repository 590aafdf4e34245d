/*
 * Reads and writes the gateway's settings file through the Win32 API and keeps what it writes
 * private to the user. Loading takes the text with a size cap, looks at the file's access list,
 * and gives both to the parser, which is told whether others can read the file. Writing goes to a
 * new file in the same folder, created with a restricted access list, which then replaces the
 * target in one move. The stamp of size and write time lets a caller see that the file has changed
 * without opening it.
 */
#include "gateway/inprocess/settings_file.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <vector>

#include "support/win32/handle.hpp"
#include "support/win32/text.hpp"

namespace kiru::gateway::inprocess {

namespace {

// What of a file's access lets its contents be read.
constexpr ACCESS_MASK read_rights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

// Returns the whole token buffer and not just the SID, because the TOKEN_USER at its start points
// to a SID stored further on in the same buffer. Empty on any failure.
std::vector<BYTE> current_user() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    win32::UniqueHandle token(raw);
    DWORD size = 0;
    // This call is expected to fail: with no buffer it only reports the size needed.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return {};
    std::vector<BYTE> data(size);
    if (!GetTokenInformation(token.get(), TokenUser, data.data(), size, &size)) return {};
    return data;
}

// Takes either kind of slash: `C:\a\kiru\gateway.conf` gives `C:\a\kiru`. A bare file name gives
// an empty string, which make_folders accepts as nothing to do.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Makes missing parents first, by recursion, and stops at the first folder that exists. A file
// standing where a folder is needed is an error.
Status make_folders(const std::string& folder) {
    if (folder.empty()) return {};
    const std::wstring wide = win32::to_wide(folder);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return make_error(folder + ": not a folder");
    }
    // The colon test ends the recursion at a drive: for `C:\a` the parent is `C:`, which is not a
    // folder to be made.
    if (auto parent = folder_of(folder); !parent.empty() && parent != folder && parent.back() != ':') {
        if (auto made = make_folders(parent); !made) return made;
    }
    // Another process may make the folder between the check above and this call, and that counts
    // as success.
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return win32::system_error("cannot make " + folder, GetLastError());
    return {};
}

}  // namespace

// Gives `kiru\gateway.conf` under the user's roaming application data, or an empty string when
// Windows cannot name that folder.
std::string default_settings_path() {
    PWSTR folder = nullptr;
    std::string path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
        path = win32::to_utf8(folder) + "\\kiru\\gateway.conf";
    // Run on failure too, as the shell call asks for; freeing a null pointer does nothing.
    CoTaskMemFree(folder);
    return path;
}

// Walks the access list for an entry that allows reading to anyone but the owner, LocalSystem, the
// administrators or the creator-owner placeholder. An entry letting the Users group read gives
// true; a list that is present but has no entries gives false.
Result<bool> readable_by_others(const std::string& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = win32::to_wide(path);
    DWORD status = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                         nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return win32::system_error("cannot read the permissions of " + path, status);
    bool open = false;
    // No DACL at all lets everyone in.
    if (!dacl) open = true;
    for (DWORD i = 0; dacl && i < dacl->AceCount && !open; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a denial takes nothing away from us
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;         // for what the folder holds, not the file
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        // An entry that grants no reading, such as one for writing alone, does not count as open
        // here.
        if (!(ace->Mask & read_rights)) continue;
        PSID sid = &ace->SidStart;
        if ((owner && EqualSid(sid, owner)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
            IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid))
            continue;
        open = true;
    }
    // `owner`, `dacl` and the SIDs in the loop all point into this one block, so it is freed only
    // after the last of them has been used.
    LocalFree(descriptor);
    return open;
}

// A missing file or folder is not an error and yields the default settings; any other failure to
// open is reported.
Result<Settings> load_settings_file(const std::string& path, const Environment& env) {
    const std::wstring wide = win32::to_wide(path);
    // Sharing everything, deletion included, keeps this read from blocking an editor or a save
    // that replaces the file meanwhile.
    win32::UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return default_settings(path, env);
        return win32::system_error("cannot open " + path, error);
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return make_error(path + ": not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return win32::system_error("cannot read " + path, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return make_error(path + ": not a regular file");
    // Windows gives the size in two 32-bit halves: a high half of 1 and a low half of 5 make
    // 4294967301 bytes.
    const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_settings_size) return make_error(path + ": larger than 1 MiB, not a settings file");
    std::string text;
    char buffer[8192];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
            return win32::system_error("cannot read " + path, GetLastError());
        if (n == 0) break;
        text.append(buffer, n);
        // Checked again while reading, since the file may have grown after its size was taken.
        if (text.size() > max_settings_size)
            return make_error(path + ": larger than 1 MiB, not a settings file");
    }
    auto open = readable_by_others(path);
    if (!open) return Error{open.error()};
    // `*open` tells the parser whether others can read the file. If it refuses, the text is parsed
    // once more as though private; success then shows that openness was the only objection.
    auto settings = settings_from_text(text, path, env, *open);
    // Refused only for being open to others: said the way Windows makes a file private.
    if (!settings && *open && settings_from_text(text, path, env, false))
        return make_error(path +
                          " holds an api_key and is open to other users; make it private with:\n"
                          "    icacls \"" +
                          path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"");
    return settings;
}

// The target is touched only by the final move, so a failure before it leaves the old settings as
// they were. Missing folders are made on the way and are not removed again if a later step fails.
Status write_private_file(const std::string& path, std::string_view text) {
    if (auto made = make_folders(folder_of(path)); !made) return made;
    // The user and LocalSystem, nobody else, and nothing inherited from the folder.
    auto user = current_user();
    if (user.empty()) return win32::system_error("cannot tell the current user", GetLastError());
    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text))
        return win32::system_error("cannot tell the current user", GetLastError());
    // `D:P` is an access list protected from inheritance, and each `A;;FA` entry allows full file
    // access: the first to the user's SID, the second to `SY`, LocalSystem.
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")(A;;FA;;;SY)";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return win32::system_error("cannot make a private file", GetLastError());
    // The access list is given at creation, so there is no moment when the new file exists with
    // wider access.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring target = win32::to_wide(path);
    std::wstring temp;
    win32::UniqueHandle file;
    // CREATE_NEW refuses a name already taken, so a leftover temporary file is not overwritten;
    // the next attempt changes the name's last number. Any other error ends the loop at once,
    // since another name would not help.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = target + L".tmp-" + std::to_wstring(GetTickCount64() ^ (GetCurrentThreadId() * 2654435761u)) +
               std::to_wstring(attempt);
        file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
        if (!file && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    LocalFree(descriptor);
    if (!file) return win32::system_error("cannot create a file beside " + path, GetLastError());
    auto fail = [&](Error error) {
        // The file was opened without sharing, so the handle has to be closed before the file can
        // be deleted by name.
        file.reset();
        DeleteFileW(temp.c_str());
        return error;
    };
    while (!text.empty()) {
        DWORD written = 0;
        // At most 1 MiB goes in one call, which also keeps the size within a DWORD: 2.5 MiB takes
        // at least three rounds.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        // A write that succeeds with zero bytes is treated as a failure, or the loop would never
        // end.
        if (!WriteFile(file.get(), text.data(), chunk, &written, nullptr) || written == 0)
            return fail(win32::system_error("cannot write beside " + path, GetLastError()));
        text.remove_prefix(written);
    }
    // The contents are pushed to the disk before the move, so that the settings' name does not
    // come to stand for data that was never written.
    if (!FlushFileBuffers(file.get()))
        return fail(win32::system_error("cannot flush beside " + path, GetLastError()));
    // Closed first, because the unshared handle would make the move fail.
    file.reset();
    // The temporary file is in the target's own folder, so this is a rename and not a copy, and a
    // reader opens either the old settings or the new ones.
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        return win32::system_error("cannot replace " + path, error);
    }
    return {};
}

// Meant for comparing for equality only. A file that is missing or cannot be queried gives
// nullopt, so its appearing later shows as a change; a rewrite of the same length shows through
// the write time.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(win32::to_wide(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    const std::uint64_t size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const std::uint64_t written =
        (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return std::pair{size, written};
}

}  // namespace kiru::gateway::inprocess
