// Any response body: the reply is read without crashing, reading out of bounds or hanging, and is always
// valid UTF-8 that the stream's pieces could have produced; read as it arrives, cut anywhere, it is the
// same as read whole.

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

    // The same body in pieces of 1 to 16 bytes, the cuts drawn from its own bytes.
    kiru::codec::ReplyStreamReader reader;
    std::string deltas;
    unsigned state = size ? data[0] * 2654435761u + 7 : 7;
    for (size_t at = 0; at < body.size();) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 16) % 16;
        reader.feed(std::string_view(body).substr(at, n));
        deltas += reader.take_new();
        at += n;
    }
    reader.finish();
    deltas += reader.take_new();
    if (reader.reply() != reply || deltas != reply) std::abort();
    return 0;
}
