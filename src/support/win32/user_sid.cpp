#include "support/win32/user_sid.hpp"

#include <sddl.h>

#include <utility>
#include <vector>

#include "support/win32/handle.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

// The TOKEN_USER of a process's token; empty with GetLastError() set when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

}  // namespace

bool runs_as_current_user(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    const auto theirs = token_user(process.get());
    const auto ours = token_user(GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return false;
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid);
}

Result<std::wstring> current_user_sid() {
    const auto buffer = token_user(GetCurrentProcess());
    if (buffer.empty()) return system_error("cannot read this process's user", GetLastError());
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text))
        return system_error("cannot read this process's user", GetLastError());
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

Result<PrivateSecurity> PrivateSecurity::for_current_user() {
    auto sid = current_user_sid();
    if (!sid) return make_error(sid.error());
    // P: protected, so nothing the folder above grants flows in; OICI: files and folders made inside inherit
    // the same entries; FA: full control. SY, the system itself, can read anything through its privileges
    // whatever the DACL says: its entry costs no privacy, and keeps what runs as the system without using
    // them (the profile service copying a roaming profile, backup agents) from failing on these files. No
    // one else is let in, the administrators included, as 0700 lets no other user in on Linux.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return system_error("cannot describe a private folder", GetLastError());
    return PrivateSecurity(descriptor);
}

PrivateSecurity::PrivateSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

PrivateSecurity::PrivateSecurity(PrivateSecurity&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)), attributes_(other.attributes_) {
    other.attributes_.lpSecurityDescriptor = nullptr;
}

PrivateSecurity::~PrivateSecurity() {
    if (descriptor_) LocalFree(descriptor_);
}

}  // namespace kiru::win32
