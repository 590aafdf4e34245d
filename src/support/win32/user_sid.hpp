#pragma once
// Who this process runs as, in the two forms the system takes: the SID's text ("S-1-5-21-…"), for names of
// kernel objects and security descriptors written as SDDL, and a descriptor that lets this user alone in.

#include <windows.h>

#include <string>

#include "base/result.hpp"

namespace kiru::win32 {

// The SID of the process token's user, as text.
Result<std::wstring> current_user_sid();

// Whether the process `pid` runs as the same user as this one; false when that cannot be told.
bool runs_as_current_user(DWORD pid);

// A self-relative security descriptor whose protected DACL grants full control to this user and to the
// system (LocalSystem), nobody else, inherited by what is created inside (for a folder).
class PrivateSecurity {
  public:
    static Result<PrivateSecurity> for_current_user();
    PrivateSecurity(PrivateSecurity&& other) noexcept;
    PrivateSecurity& operator=(PrivateSecurity&&) = delete;
    PrivateSecurity(const PrivateSecurity&) = delete;
    ~PrivateSecurity();

    // For CreateDirectoryW, CreateFileW, CreateMutexW, CreateNamedPipeW; valid while this object lives.
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  private:
    explicit PrivateSecurity(PSECURITY_DESCRIPTOR descriptor);
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace kiru::win32
