#pragma once
// This test program started again as a child running one of its disabled tests (a helper role: a second
// Kiru, a save to be killed), its output kept out of the parent's report. Its environment is the parent's,
// so a parent passes what the child needs in variables set before the start.

#include <windows.h>

#include <string>
#include <string_view>

#include "support/win32/handle.hpp"

namespace kiru::win32::testing {

// The child's process, or none (GetLastError() says why). `test`: "Suite.Name" of a DISABLED_ suite.
inline UniqueHandle start_self(std::wstring_view test) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=" + std::wstring(test);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle nul(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = startup.hStdError = nul.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return UniqueHandle();
    CloseHandle(process.hThread);
    return UniqueHandle(process.hProcess);
}

// A variable of this process's environment, empty when unset.
inline std::wstring environment(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

}  // namespace kiru::win32::testing
