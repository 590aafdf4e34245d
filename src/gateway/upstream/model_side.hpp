#pragma once
// The model's side of a question as one settings file configures it: the servers, the model resolved, the
// pictures it sees, its transcription and its streamed call. Main loop only.

#include <memory>

#include "gateway/exchange/exchange.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

// Rebuilt when the settings are reloaded; the questions in flight keep the one they started with.
std::shared_ptr<ModelSide> make_model_side(Settings settings, std::shared_ptr<TextCache> images);

}  // namespace kiru::gateway
