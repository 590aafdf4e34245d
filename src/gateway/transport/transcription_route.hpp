#pragma once
// `POST /api/transcribe`: one recording to text, for Kiru's listening, through the same transcription the
// chat's recordings take. The body is JSON, {"audio": {"data": <base64>, "format": "wav"}}, at most
// max_transcription_body bytes; the answer is {"text": …}, or a status with {"error": <Russian text>} —
// with "unavailable": true where no speech server transcribes at all. The same admission as /api/chat (no
// Origin, the Host checked, JSON only) comes first, in the server. Main loop only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libsoup/soup.h>

#include "gateway/exchange/exchange.hpp"

namespace kiru::gateway {

// Thirty seconds of 16 kHz mono WAV is 0.96 MB, 1.3 MB as base64.
inline constexpr std::size_t max_transcription_body = std::size_t{4} << 20;
// Recordings being transcribed at once; more are refused (429) rather than queued.
inline constexpr int max_transcriptions = 4;

// The early handler's part: why the request is refused before its body is read (a wrong method or type, a
// body announced too large), as a status and a text; or nothing, and then admit_transcription keeps the body
// as it comes (bounded).
std::optional<std::pair<int, std::string>> transcription_refusal(SoupServerMessage* msg);
void admit_transcription(SoupServerMessage* msg);
// The handler's part, once the body is whole: answers now or later, through the model's side.
void serve_transcription(SoupServerMessage* msg, std::shared_ptr<ModelSide> side);

}  // namespace kiru::gateway
