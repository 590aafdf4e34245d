#include "platform/win32/opener.hpp"

#include <windows.h>

#include <shellapi.h>

#include "support/win32/text.hpp"

namespace kiru::win32 {

Status ShellOpener::open_uri(const std::string& uri) {
    const std::wstring wide = to_wide(uri);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the hand-over is finished when this returns, as the interface says; FLAG_NO_UI: a scheme with
    // no handler is an error for the page to show, not a system dialog behind it.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wide.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return system_error("cannot open " + uri, GetLastError());
    return Status::success();
}

}  // namespace kiru::win32
