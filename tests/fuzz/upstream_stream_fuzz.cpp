// Any stream a model's server may send: read without crashing, reading out of bounds or hanging, and with
// the same events however the bytes are cut into reads, every text valid UTF-8 (Kiru's page gets it as JSON).
// The first input byte chooses the cuts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codec/utf8.hpp"
#include "gateway/translation/upstream_stream.hpp"

using kiru::gateway::StreamEvent;
using kiru::gateway::UpstreamStreamReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned seed = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<StreamEvent> whole;
    {
        UpstreamStreamReader reader;
        reader.feed(body, whole);
        reader.finish(whole);
    }
    std::vector<StreamEvent> cut;
    {
        UpstreamStreamReader reader;
        size_t at = 0;
        unsigned state = seed * 2654435761u + 1;
        while (at < body.size()) {
            state = state * 1103515245u + 12345u;
            size_t n = 1 + (state >> 16) % 17;
            reader.feed(body.substr(at, n), cut);
            at += n;
        }
        reader.finish(cut);
    }
    if (whole != cut) std::abort();
    for (const auto& e : whole) {
        if (e.kind == StreamEvent::Kind::piece && e.text.empty()) std::abort();
        for (const auto& text : {e.text, e.code}) {
            if (kiru::codec::valid_utf8_prefix(text) != text.size()) std::abort();
        }
    }
    return 0;
}
