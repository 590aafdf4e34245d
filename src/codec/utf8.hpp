#pragma once
// UTF-8 checking and repair. Pure functions, any thread.

#include <string>
#include <string_view>

namespace kiru::codec {

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view bytes);

// The bytes as UTF-8 text: every ill-formed sequence becomes U+FFFD, one per maximal subpart (the
// replacement practice Unicode recommends, so "\xF0\x9F\x98" cut short is one U+FFFD and "\xC0\x80" is
// two). Valid input is returned as it came, without a copy.
std::string to_utf8_lossy(std::string bytes);

}  // namespace kiru::codec
