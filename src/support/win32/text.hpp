#pragma once
// Windows speaks UTF-16; everything above the platform speaks UTF-8. Conversions at the edge, and the
// system's own words for its errors.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kiru::win32 {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD, as the system itself converts.
std::wstring to_wide(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// FormatMessageW's text for a Win32 error code (or an HRESULT), without its trailing line break; the code
// in hexadecimal when the system has no text for it.
std::string system_text(unsigned long code);

// "<what>: <system text>", such as "cannot open C:\x\chats.json: Access is denied."
Error system_error(std::string_view what, unsigned long code);

}  // namespace kiru::win32
