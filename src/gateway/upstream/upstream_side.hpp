#pragma once
// The model's side of a question over the platform's loop and HTTP: the servers, the model resolved, the
// pictures it sees, its transcription and its streamed call, as one settings file configures them. The
// same in kiru-gateway (GLib's loop, libsoup) and inside kiru.exe (a loop thread, WinHTTP). Loop thread only.

#include <memory>

#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"
#include "gateway/exchange/exchange.hpp"
#include "gateway/pictures/text_cache.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

// `loop` and `http` outlive the side; `keep` is held until the side goes, for a platform whose loop and HTTP
// belong to one settings file and live in it.
std::shared_ptr<ModelSide> make_upstream_side(Settings settings, Loop& loop, HttpFetch& http,
                                              std::shared_ptr<TextCache> images,
                                              std::shared_ptr<void> keep = {});

}  // namespace kiru::gateway
