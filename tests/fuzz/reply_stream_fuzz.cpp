// Any response body: the reply is read without crashing, reading out of bounds or hanging, and is always
// valid UTF-8 that the stream's pieces could have produced.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/reply_stream.hpp"
#include "codec/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string repaired = kiru::codec::to_utf8_lossy(body);
    if (kiru::codec::valid_utf8_prefix(repaired) != repaired.size()) std::abort();
    if (kiru::codec::valid_utf8_prefix(body) == body.size() && repaired != body) std::abort();

    std::string reply = kiru::codec::reply_from_body(body);
    if (kiru::codec::valid_utf8_prefix(reply) != reply.size()) std::abort();
    if (reply != kiru::codec::join_reply_stream(repaired)) std::abort();

    auto trimmed = kiru::codec::trim_unicode_space(repaired);
    if (trimmed.size() > repaired.size()) std::abort();
    return 0;
}
